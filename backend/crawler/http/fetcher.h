#pragma once

// The crawler's way onto the network for pages, text files and assets.
// Nothing here throws or returns an error: a request that cannot be made or
// answered comes back as status 0 with an empty body and no headers, and the
// reason goes to the structured log. Every function may be called from any
// number of threads; each thread fetches on its own connections (see
// client.h).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "backend/crawler/http/client.h"
#include "backend/crawler/http/header_map.h"
#include "backend/crawler/url/url.h"
#include "backend/json.h"
#include "backend/project/config.h"

namespace brightwren::http {

// Per-phase times of one fetch attempt in whole milliseconds. A phase that
// was not reached, or did not happen (no lookup for a literal address or a
// reused connection, no handshake for plain HTTP), stays 0.
struct NetworkTiming {
  int64_t DNSLookupMs = 0;
  int64_t TCPConnectMs = 0;    // The last connect attempt's.
  int64_t TLSHandshakeMs = 0;
  int64_t TTFBMs = 0;          // From the request being sent to the first response byte.
  int64_t TotalMs = 0;         // Set by FetchHTML, see there.

  bool operator==(const NetworkTiming&) const = default;
};

void to_json(Json& j, const NetworkTiming& t);

inline constexpr int64_t kMaxPageBytes = 10 * 1024 * 1024;  // A longer HTML body is cut here.
inline constexpr int64_t kMaxTextBytes = 512 * 1024;        // A longer text file is cut here.
inline constexpr int64_t kAssetReadBytes = 2048;            // Read and dropped by a ranged asset GET.
inline constexpr std::string_view kDefaultUserAgent = "Brightwren/1.0";
inline constexpr std::string_view kAssetUserAgent = "Brightwren/1.0 (AssetVerifier)";

struct FetchResult {
  std::string Body;
  int64_t StatusCode = 0;
  HeaderMap Headers;
  int64_t TotalMs = 0;
  int64_t TTFBMs = 0;
};

struct RequestContext;

// The renderer's place in Fetch: when the configuration asks for JavaScript
// rendering and the request context carries one, Fetch hands the page to it
// first (the crawl passes the renderer client's RenderPage). It returns the
// rendered page, or nullopt after logging why it failed, and Fetch then
// fetches the page over plain HTTP. It runs on crawl workers, many at once,
// and must send the custom headers only when the page is inside ctx's site.
using RenderHook = std::function<std::optional<FetchResult>(
    std::string_view url, const project::CrawlConfig& config, const RequestContext& ctx)>;

// Whom a request is made for.
struct RequestContext {
  // The sites the crawl's basic credentials and custom headers belong to
  // (the start URL's, or every listed URL's): they are sent only to URLs
  // inside them, never to another host, port or scheme; with none they are
  // sent nowhere.
  std::shared_ptr<const url::SiteSet> Sites;
  // The crawl's stop signal: ends a back-off wait at once, and with it the
  // retries. A request in flight is finished (within its time-out), so its
  // answer is real.
  std::stop_token Stop;
  // The page renderer; none fetches every page over plain HTTP.
  RenderHook Render;
  // The configuration the request is made under: user agent, credentials,
  // custom headers, time-out, rendering, redirect hops, robots. A crawl
  // passes its run's snapshot and a service call the configuration it read,
  // so a request never picks up a change made while it is under way. Null
  // means the default configuration.
  std::shared_ptr<const project::CrawlConfig> Config;
};

// ctx's configuration, or the default one when it carries none.
const project::CrawlConfig& RequestConfig(const RequestContext& ctx);

struct HTMLResult {
  std::string Body;
  int64_t StatusCode = 0;
  HeaderMap Headers;
  NetworkTiming Timing;
};

struct TextResult {
  std::string Body;
  int64_t StatusCode = 0;
};

struct AssetResult {
  int64_t StatusCode = 0;
  std::string ContentType;
  int64_t SizeBytes = 0;

  bool operator==(const AssetResult&) const = default;
};

// The page pipeline's fetch: ctx's renderer when ctx's configuration turns
// rendering on and it
// succeeds (the render time standing for TotalMs and TTFBMs), otherwise
// FetchHTML's body, status, headers, TotalMs and TTFBMs.
FetchResult Fetch(std::string_view url, const RequestContext& ctx = {});

// One page over HTTP, redirects not followed, with up to kRetryPolicy's
// retries (see retry.h) for 429, 502, 503, 504 and transient transport
// errors. The body is returned only for a non-redirect whose Content-Type
// holds "text/html" (case-sensitive), cut at kMaxPageBytes; such a body that
// could not be read to its end makes the fetch a failed one (status 0, no
// headers), without retries. For a page TotalMs
// spans every attempt and wait, otherwise it is the last attempt's time. A
// stop during a back-off ends the retries: the last answer is handled as
// final.
HTMLResult FetchHTML(std::string_view url, const RequestContext& ctx = {});

// A small text file (robots.txt): one attempt, redirects not followed, the
// body up to kMaxTextBytes whatever the status and type. A body cut short by
// a transport error fails the fetch (status 0).
TextResult FetchText(std::string_view url, const RequestContext& ctx = {});

// Status, media type and size of an asset, on the calling thread's
// keep-alive connections of the asset pool (client.h), following
// redirects: HEAD, then a ranged GET when HEAD gets no answer, 405 or 501 (a
// 206 then counts as 200, and the size is the total of its Content-Range,
// which is also used when Content-Length is missing). No credentials or
// custom headers are sent.
// timeoutSec below 1 means 10; an empty userAgent means kAssetUserAgent.
AssetResult CheckAsset(std::string_view url, int64_t timeoutSec, std::string_view userAgent);

// A Content-Length value: trimmed, base-10; 0 for empty, malformed,
// negative or out-of-range text.
int64_t parseContentLength(std::string_view text);

// True when url is inside ctx's site, so credentials and custom headers may
// go to it.
bool InSite(std::string_view url, const RequestContext& ctx);

// The page request for url under config: User-Agent, then (inside ctx's site
// only) Basic credentials and the custom headers; redirects not followed;
// the configured time-out.
Request newRequest(std::string_view url, const project::CrawlConfig& config, const RequestContext& ctx);

// timeoutSec seconds, or 10 s when it is 0 or less.
std::chrono::milliseconds clientTimeout(int64_t timeoutSec);

// The phases of one transfer as NetworkTiming, TotalMs left 0.
NetworkTiming TimingFromPhases(const Response& response, std::string_view url);

}  // namespace brightwren::http
