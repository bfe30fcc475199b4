/*
 * Builds crawl requests from the crawl configuration and turns client responses into page, text
 * and asset results. Fetch tries the renderer first and falls back to fetchHTML, which retries
 * retryable failures with backoff and keeps only HTML bodies through PageBody. FetchText caps its
 * body at kMaxTextBytes, and CheckAsset tries HEAD before falling back to a ranged GET. newRequest
 * adds credentials and custom headers only for URLs that InSite accepts, and TimingFromPhases
 * turns libcurl's cumulative phase marks into milliseconds per phase.
 */
#include "backend/crawler/http/fetcher.h"

#include <arpa/inet.h>

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "backend/crawler/http/custom_headers.h"
#include "backend/crawler/http/retry.h"
#include "backend/crawler/url/url.h"
#include "backend/telemetry/logger.h"
#include "backend/text/text.h"

namespace brightwren::http {
namespace {

// True when the URL's host is a literal IP address, so no name lookup takes
// place.
bool hostIsLiteral(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // Any bracketed host is taken as an IPv6 literal without being parsed.
  if (!authority.empty() && authority.front() == '[') return true;
  std::string host(authority.substr(0, authority.find(':')));
  in_addr addr{};
  return inet_pton(AF_INET, host.c_str(), &addr) == 1;
}

int64_t msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

bool isRedirect(int64_t status) { return status >= 300 && status <= 399; }

void logFailure(std::string_view what, std::string_view url, const Error& err) {
  telemetry::LogWarn(what, {{"url", std::string(url)}, {"error", err.message()}});
}

// Collects an HTML body up to kMaxPageBytes; any other body is drained up to
// kDrainLimit so the connection stays usable.
class PageBody {
 public:
  // Whether to keep the body is settled on the first chunk and holds for the rest of it. Redirect
  // bodies are drained even when they are HTML.
  bool Add(int64_t status, const HeaderMap& headers, std::string_view chunk) {
    if (!decided_) {
      keep_ = !isRedirect(status) && HeaderValue(headers, "Content-Type").find("text/html") != std::string_view::npos;
      decided_ = true;
    }
    if (!keep_) {
      drained_ += static_cast<int64_t>(chunk.size());
      // Past kDrainLimit this returns false, which ends the transfer and closes the connection
      // instead of reading the rest.
      return drained_ <= kDrainLimit;
    }
    // Once the body is full, room is 0 and nothing more is appended. A longer page is cut at
    // kMaxPageBytes and reading stops with no error, so the page is kept truncated.
    size_t room = static_cast<size_t>(kMaxPageBytes) - body_.size();
    body_.append(chunk.substr(0, room));
    return body_.size() < static_cast<size_t>(kMaxPageBytes);
  }
  std::string Take() { return std::move(body_); }

 private:
  bool decided_ = false;
  bool keep_ = false;
  int64_t drained_ = 0;
  std::string body_;
};

HTMLResult fetchHTML(std::string_view url, const project::CrawlConfig& config, const RequestContext& ctx) {
  const auto start = std::chrono::steady_clock::now();
  HTMLResult out;
  // Each attempt builds a new request and PageBody, so a retry never appends to an earlier
  // attempt's body.
  for (int64_t attempt = 0;; ++attempt) {
    Request request = newRequest(url, config, ctx);
    PageBody body;
    request.OnBody = [&body](int64_t status, const HeaderMap& headers, std::string_view chunk) {
      return body.Add(status, headers, chunk);
    };
    Response resp = Perform(request);
    const int64_t d = resp.ElapsedMs;
    NetworkTiming timing = TimingFromPhases(resp, url);
    timing.TotalMs = d;
    // When the phase marks give no first-byte time but a response arrived, the whole elapsed time
    // stands in for it.
    if (timing.TTFBMs == 0 && resp.Received) timing.TTFBMs = d;

    // Only a failure before any response counts as a transport error for retry; a body error after
    // the headers arrived is judged by its status code alone.
    const Error transportErr = resp.Received ? Error() : resp.Err;
    if (IsRetryable(resp.StatusCode, transportErr) && attempt < kRetryPolicy.MaxRetries) {
      auto wait = CalculateBackoff(attempt, kRetryPolicy, resp.Received ? &resp.Headers : nullptr);
      // When WaitUnlessStopped returns false there is no retry, and this attempt's response
      // becomes the result.
      if (WaitUnlessStopped(wait, ctx.Stop)) continue;
    }
    out.Timing = timing;
    if (!resp.Received) {
      logFailure("page fetch failed", url, resp.Err);
      out.Timing.TotalMs = msSince(start);
      return out;
    }
    out.StatusCode = resp.StatusCode;
    out.Headers = std::move(resp.Headers);
    // Redirects come back with status and headers but no body; following them is left to the
    // caller.
    if (isRedirect(out.StatusCode)) return out;
    std::string text = body.Take();
    // A non-HTML answer keeps its status and headers but gets an empty body.
    if (HeaderValue(out.Headers, "Content-Type").find("text/html") == std::string_view::npos) return out;
    if (resp.Err) {
      // A page not read to its end (a time-out or a connection closed
      // before its Content-Length) is a failed fetch, never an empty page.
      logFailure("page body read failed", url, resp.Err);
      out.StatusCode = 0;
      out.Headers.clear();
      out.Timing.TotalMs = msSince(start);
      return out;
    }
    out.Body = std::move(text);
    out.Timing.TotalMs = msSince(start);
    return out;
  }
}

}  // namespace

void to_json(Json& j, const NetworkTiming& t) {
  j = Json{{"dnsLookupMs", t.DNSLookupMs},
           {"tcpConnectMs", t.TCPConnectMs},
           {"tlsHandshakeMs", t.TLSHandshakeMs},
           {"ttfbMs", t.TTFBMs},
           {"totalMs", t.TotalMs}};
}

const project::CrawlConfig& RequestConfig(const RequestContext& ctx) {
  static const project::CrawlConfig* const kDefaults = new project::CrawlConfig;  // Never destroyed.
  return ctx.Config ? *ctx.Config : *kDefaults;
}

FetchResult Fetch(std::string_view url, const RequestContext& ctx) {
  const project::CrawlConfig& config = RequestConfig(ctx);
  // A renderer that returns nullopt falls back to the plain fetch.
  if (config.RenderJS && ctx.Render) {
    std::optional<FetchResult> rendered = ctx.Render(url, config, ctx);
    if (rendered) return std::move(*rendered);
  }
  HTMLResult page = fetchHTML(url, config, ctx);
  return {std::move(page.Body), page.StatusCode, std::move(page.Headers), page.Timing.TotalMs, page.Timing.TTFBMs};
}

HTMLResult FetchHTML(std::string_view url, const RequestContext& ctx) {
  return fetchHTML(url, RequestConfig(ctx), ctx);
}

TextResult FetchText(std::string_view url, const RequestContext& ctx) {
  Request request = newRequest(url, RequestConfig(ctx), ctx);
  std::string body;
  request.OnBody = [&body](int64_t, const HeaderMap&, std::string_view chunk) {
    // Each chunk is clipped to the room left, and reading stops at the cap with no error. There is
    // no retry and no content-type filter here.
    body.append(chunk.substr(0, static_cast<size_t>(kMaxTextBytes) - body.size()));
    return body.size() < static_cast<size_t>(kMaxTextBytes);
  };
  Response resp = Perform(request);
  if (!resp.Received) {
    logFailure("text fetch failed", url, resp.Err);
    return {};
  }
  if (resp.Err) {
    logFailure("text body read failed", url, resp.Err);
    return {};
  }
  return {std::move(body), resp.StatusCode};
}

AssetResult CheckAsset(std::string_view url, int64_t timeoutSec, std::string_view userAgent) {
  Request request;
  request.URL = std::string(url);
  request.UserAgent = userAgent.empty() ? std::string(kAssetUserAgent) : std::string(userAgent);
  request.Timeout = clientTimeout(timeoutSec);
  request.FollowRedirects = true;
  request.Pool = PoolKind::kAsset;
  auto mediaType = [](const HeaderMap& headers) {
    std::string_view ct = HeaderValue(headers, "Content-Type");
    return std::string(text::TrimSpace(ct.substr(0, ct.find(';'))));
  };

  request.Head = true;
  Response head = Perform(request);
  // A 405 or 501 means HEAD is not supported, so a GET follows. Any other received status, such as
  // 404, is the answer as it stands.
  if (head.Received && head.StatusCode != 405 && head.StatusCode != 501) {
    return {head.StatusCode, mediaType(head.Headers), parseContentLength(HeaderValue(head.Headers, "Content-Length"))};
  }

  request.Head = false;
  // The range asks for the first 1025 bytes; the reader still stops after kAssetReadBytes in case
  // the server ignores Range.
  request.Range = "0-1024";
  int64_t read = 0;
  request.OnBody = [&read](int64_t, const HeaderMap&, std::string_view chunk) {
    read += static_cast<int64_t>(chunk.size());
    return read < kAssetReadBytes;
  };
  Response get = Perform(request);
  if (!get.Received) {
    logFailure("asset check failed", url, get.Err);
    return {};
  }
  // A partial answer's Content-Length is the length of the range; the
  // asset's size is the total after the "/" of its Content-Range.
  int64_t total = 0;
  std::string_view range = HeaderValue(get.Headers, "Content-Range");
  if (size_t slash = range.rfind('/'); slash != std::string_view::npos) total = parseContentLength(range.substr(slash + 1));
  int64_t size = parseContentLength(HeaderValue(get.Headers, "Content-Length"));
  // With "Content-Range: bytes 0-1024/52000", Content-Length 1025 and status 206, the size is
  // 52000. A 200 with no Content-Length but a Content-Range total also takes that total.
  if (total > 0 && (size == 0 || get.StatusCode == 206)) size = total;
  // A 206 is reported as 200, so a ranged success looks the same to callers as a plain one.
  return {get.StatusCode == 206 ? 200 : get.StatusCode, mediaType(get.Headers), size};
}

// Empty, signed other than "+", non-digit or overflowing text gives 0, so 0 also means unknown.
// The check keeps n*10+digit at most INT64_MAX, so "9223372036854775808" yields 0.
int64_t parseContentLength(std::string_view text) {
  text = text::TrimSpace(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    if (n > (INT64_MAX - (c - '0')) / 10) return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

bool InSite(std::string_view url, const RequestContext& ctx) {
  // With no Sites, no URL counts as in the site, so no credentials or custom headers are sent.
  return ctx.Sites && ctx.Sites->Contains(url);
}

Request newRequest(std::string_view url, const project::CrawlConfig& config, const RequestContext& ctx) {
  Request r;
  r.URL = std::string(url);
  r.UserAgent = config.UserAgent.empty() ? std::string(kDefaultUserAgent) : config.UserAgent;
  if (InSite(url, ctx)) {
    // Either field being set turns on Basic authorisation, even when the other is empty.
    if (!config.BasicAuthUser.empty() || !config.BasicAuthPassword.empty()) {
      r.BasicAuth = true;
      r.User = config.BasicAuthUser;
      r.Password = config.BasicAuthPassword;
    }
    r.Headers = ParseCustomHeaders(config.CustomHeaders);
  }
  r.Timeout = clientTimeout(config.TimeoutSec);
  r.Pool = PoolKind::kDefault;
  return r;
}

std::chrono::milliseconds clientTimeout(int64_t timeoutSec) {
  // A time-out of zero or less means the 10 s default.
  if (timeoutSec <= 0) return std::chrono::seconds(10);
  // Beyond a day is as good as no limit, and keeps the arithmetic in range.
  return std::chrono::seconds(std::min<int64_t>(timeoutSec, 86400));
}

NetworkTiming TimingFromPhases(const Response& response, std::string_view url) {
  const PhaseTimes& p = response.Phases;
  NetworkTiming t;
  if (response.NewConnection) {
    // A reused connection leaves all connection phases at 0, and a literal IP host leaves DNS at
    // 0. For marks of 12000, 30000 and 75000 µs, DNS is 12, TCP 18 and TLS 45 ms.
    if (!hostIsLiteral(url)) t.DNSLookupMs = p.NameLookupUs / 1000;
    if (p.ConnectUs > 0) t.TCPConnectMs = std::max<int64_t>(0, p.ConnectUs - p.NameLookupUs) / 1000;
    if (p.AppConnectUs > 0) t.TLSHandshakeMs = std::max<int64_t>(0, p.AppConnectUs - p.ConnectUs) / 1000;
  }
  if (p.StartTransferUs > 0 && p.PreTransferUs > 0) {
    // Marks of 80000 and 90500 µs give 10 ms, because integer division drops the remainder.
    t.TTFBMs = std::max<int64_t>(0, p.StartTransferUs - p.PreTransferUs) / 1000;
  }
  return t;
}

}  // namespace brightwren::http
