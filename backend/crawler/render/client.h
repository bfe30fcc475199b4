#pragma once

// The JavaScript renderer's client: render requests to the sidecar started
// by the supervisor (supervisor.h), the renderer path of Fetch, and the
// screenshots that come back.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "backend/crawler/http/fetcher.h"
#include "backend/error.h"
#include "backend/json.h"
#include "backend/project/config.h"

namespace brightwren::render {

// The header every request to the sidecar carries its per-launch token in.
inline constexpr std::string_view kRendererTokenHeader = "X-Brightwren-Token";
inline constexpr std::string_view kDefaultRendererEndpoint = "http://127.0.0.1:9222";

// The body of POST /render. Empty, false and absent fields after TimeoutMs
// are left out of the JSON.
struct RenderRequest {
  std::string URL;
  int64_t TimeoutMs = 0;  // What the sidecar may spend, its queueing included.
  std::string UserAgent;
  std::map<std::string, std::string> Headers;  // Written in ascending key order.
  bool CaptureScreenshot = false;
  std::string Device;  // "desktop", "mobile" or "tablet".
  bool FullPage = false;
};

void to_json(Json& j, const RenderRequest& r);

// The sidecar's answer. When the page's first response was a redirect, that
// response is described (its status and headers, Location among them) and
// HTML is empty; HTML is also empty for a page that is not text/html.
struct RenderResponse {
  std::string URL;
  std::string HTML;
  int64_t StatusCode = 0;
  std::map<std::string, std::string> Headers;  // One value per name.
  int64_t ResponseTimeMs = 0;
  std::string ScreenshotBase64;  // Standard base64 of a WebP image; "" when none was asked for.
  std::string Error;             // Non-empty when the page could not be rendered.
};

// Reads a sidecar answer; missing keys keep their defaults and unknown keys
// are ignored. Fails on text that is not a JSON object or on a field of the
// wrong type.
Result<RenderResponse> ParseRenderResponse(std::string_view body);

// A renderer client: where the sidecar listens and the token it expects.
// Thread-safe; reading the target never waits for a sidecar start.
class Client {
 public:
  explicit Client(std::string endpoint);

  // The base URL of the sidecar; kDefaultRendererEndpoint when unset.
  std::string GetEndpoint() const;
  // Replaces the endpoint and the token sent with every request together, so
  // no request pairs one sidecar's address with another's token.
  void SetEndpoint(std::string endpoint, std::string token = "");

  // Renders one page: makes sure a healthy sidecar runs, then POSTs the
  // request. A call that gets no answer restarts the sidecar only when its
  // health check fails too (one slow page must not end every other worker's
  // render), then tries once more. The HTTP time-out is the render time-out
  // plus a margin, so a slow render is not taken for a dead sidecar. A
  // response whose Error is set is a successful call.
  Result<RenderResponse> Render(const RenderRequest& request);

  // Where requests go: the endpoint with its token.
  struct Target {
    std::string endpoint;
    std::string token;
  };

 private:
  Target target() const;

  mutable std::shared_mutex mu;  // Guards endpoint_ and token_.
  std::string endpoint_;
  std::string token_;
};

// The process-wide client every caller uses; the supervisor points it at
// each sidecar it starts.
Client& RendererClient();

// The renderer path of Fetch: renders url under config through
// RendererClient, storing the screenshot when the configuration asks for
// one. Custom headers go only to pages inside ctx's site. On failure it
// writes a "[RENDERER FAILED]" line to stderr and returns nullopt, so Fetch
// fetches the page over plain HTTP instead.
std::optional<http::FetchResult> RenderPage(std::string_view url, const project::CrawlConfig& config,
                                      const http::RequestContext& ctx);

// The "screenshots" folder of the application-data folder, created with its
// parents (0755). The path comes back with the creation error, if any.
struct ScreenshotsDir {
  std::filesystem::path Path;
  Error Err;
};
ScreenshotsDir GetScreenshotsDir();

// Stores a screenshot as <first 16 bytes of SHA-256(pageURL) in hex>.webp in
// the screenshots folder, replacing an earlier one of the same page, and
// returns its path. An empty base64 text stores nothing and returns "".
Result<std::filesystem::path> SaveScreenshot(std::string_view pageURL, std::string_view base64);

// The file name SaveScreenshot uses for a page.
std::string ScreenshotFileName(std::string_view pageURL);

// Decodes standard base64 (padding required; CR and LF are skipped).
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace brightwren::render
