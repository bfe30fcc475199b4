/*
 * Renders pages through an HTTP sidecar and turns its answers into fetch results. RenderPage
 * builds a RenderRequest from the crawl config and passes it to the process-wide Client.
 * Client::Render makes sure the supervisor is up, posts the JSON, and parses the reply. When no
 * reply arrives, it asks the health endpoint; only a sidecar that fails that check is restarted,
 * and the render is then retried once. The endpoint and token share one lock: reads take a shared
 * lock and SetEndpoint takes an exclusive one. Screenshots are base64-decoded and written under
 * the app data directory, named by a hash of the URL.
 */
#include "backend/crawler/render/client.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "backend/crawler/http/custom_headers.h"
#include "backend/crawler/render/sidecar_http.h"
#include "backend/crawler/render/supervisor.h"
#include "backend/platform/app_dir.h"
#include "backend/telemetry/logger.h"

namespace brightwren::render {
namespace {

using namespace std::chrono_literals;

// Added to the render time-out for the HTTP exchange with the sidecar: its
// own deadline covers queueing and the page, this covers the rest (the
// screenshot's encoding, the answer's transfer).
constexpr auto kClientMargin = 15s;
// The whole exchange when a request names no render time-out.
constexpr auto kDefaultClientTimeout = 45s;
// A rendered page is cut at kMaxPageBytes; a full-page screenshot may add
// tens of megabytes of base64.
constexpr size_t kMaxResponseBytes = 128u << 20;

// For example, TimeoutMs 30000 gives 30 s plus the 15 s margin, 45 s in all. Zero or a negative
// value gives a flat 45 s with no margin added.
std::chrono::milliseconds clientTimeoutFor(const RenderRequest& request) {
  if (request.TimeoutMs <= 0) return kDefaultClientTimeout;
  // Beyond a day is as good as no limit, and keeps the arithmetic in range.
  return std::chrono::milliseconds(std::min<int64_t>(request.TimeoutMs, 86'400'000)) + kClientMargin;
}

// Covers only the standard alphabet. '-', '_', spaces and every other byte give -1.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Writes data to path through a temporary file and a rename, so a reader
// never sees half a screenshot.
Error writeFileReplacing(const std::filesystem::path& path, std::string_view data) {
  // The temporary file sits next to the target, so the rename stays within one directory and
  // replaces any older file in a single step. O_TRUNC clears a leftover temporary file.
  const std::string tmp = path.string() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Errorf("{}: {}", tmp, std::strerror(errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // A write interrupted by a signal is retried. Short writes loop until every byte is written.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error err = Errorf("{}: {}", tmp, std::strerror(errno));
      ::close(fd);
      ::unlink(tmp.c_str());
      return err;
    }
    done += static_cast<size_t>(n);
  }
  // A failure in close counts as well. On either failure the temporary file is removed, so the old
  // screenshot, if any, remains.
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = Errorf("{}: {}", path.string(), std::strerror(errno));
    ::unlink(tmp.c_str());
    return err;
  }
  return Error();
}

// GET /health answered with 200 within 400 ms, asked up to three times: a
// sidecar under a heavy load may miss one answer.
bool answersHealth(const Client::Target& t) {
  // Each try allows 400 ms and at most 64 KiB of reply, so the whole check waits about 1.2 s at
  // worst.
  for (int i = 0; i < 3; ++i) {
    SidecarReply health = CallSidecar(t.endpoint + "/health", t.token, "", false, 400ms, 64 * 1024);
    if (health.Received && health.StatusCode == 200) return true;
  }
  return false;
}

}  // namespace

// nlohmann finds this function through Json(request) in Render. "url" and "timeoutMs" are always
// sent; the other fields are sent only when they are non-empty or true.
void to_json(Json& j, const RenderRequest& r) {
  j = Json{{"url", r.URL}, {"timeoutMs", r.TimeoutMs}};
  if (!r.UserAgent.empty()) j["userAgent"] = r.UserAgent;
  if (!r.Headers.empty()) j["headers"] = r.Headers;
  if (r.CaptureScreenshot) j["captureScreenshot"] = true;
  if (!r.Device.empty()) j["device"] = r.Device;
  if (r.FullPage) j["fullPage"] = true;
}

Result<RenderResponse> ParseRenderResponse(std::string_view body) {
  try {
    Json j = Json::parse(body);
    if (!j.is_object()) return Error("invalid render response: not a JSON object");
    RenderResponse r;
    ReadField(j, "url", r.URL);
    ReadField(j, "html", r.HTML);
    ReadField(j, "statusCode", r.StatusCode);
    if (auto it = j.find("headers"); it != j.end() && it->is_object()) {
      for (const auto& [name, value] : it->items()) {
        // Header values that are not strings are dropped rather than rejected.
        if (value.is_string()) r.Headers[name] = value.get<std::string>();
      }
    }
    ReadField(j, "responseTimeMs", r.ResponseTimeMs);
    ReadField(j, "screenshotBase64", r.ScreenshotBase64);
    ReadField(j, "error", r.Error);
    return r;
  } catch (const Json::exception& e) {
    return Errorf("invalid render response: {}", e.what());
  }
}

Client::Client(std::string endpoint) : endpoint_(std::move(endpoint)) {}

std::string Client::GetEndpoint() const { return target().endpoint; }

void Client::SetEndpoint(std::string endpoint, std::string token) {
  // The endpoint and token change under one exclusive lock, so target() never pairs a new endpoint
  // with an old token.
  std::scoped_lock lock(mu);
  endpoint_ = std::move(endpoint);
  token_ = std::move(token);
}

Client::Target Client::target() const {
  std::shared_lock lock(mu);
  // An empty endpoint falls back to kDefaultRendererEndpoint.
  return {endpoint_.empty() ? std::string(kDefaultRendererEndpoint) : endpoint_, token_};
}

Result<RenderResponse> Client::Render(const RenderRequest& request) {
  if (Error err = EnsureSupervisor()) return Wrap(err, "sidecar startup failed");
  std::string body;
  try {
    // Compact output with non-ASCII kept as is. Invalid UTF-8 in the URL or headers is replaced
    // with U+FFFD instead of throwing.
    body = Json(request).dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const Json::exception& e) {
    return Errorf("failed encoding render request: {}", e.what());
  }
  const auto timeout = clientTimeoutFor(request);
  auto post = [&](const Target& t) {
    return CallSidecar(t.endpoint + "/render", t.token, body, true, timeout, kMaxResponseBytes);
  };

  // A snapshot is taken so that the health check probes the same sidecar the post went to.
  Target first = target();
  SidecarReply reply = post(first);
  // Received is false only when no HTTP answer came back. An error status still counts as received
  // and goes on to parsing.
  if (!reply.Received) {
    // A sidecar that still answers its health check is only slow or busy;
    // restarting it would end every other worker's render.
    if (answersHealth(first)) return Wrap(reply.Err, "sidecar connection failed");
    // If the restart fails, the original connection error is reported, not the restart's.
    if (Error err = RestartSupervisor()) return Wrap(reply.Err, "sidecar connection failed");
    // The target is read again, since it may have changed during the restart. There is only this
    // one retry.
    reply = post(target());
    if (!reply.Received) return Wrap(reply.Err, "sidecar connection failed");
  }
  return ParseRenderResponse(reply.Body);
}

Client& RendererClient() {
  // Never destroyed: sidecar watchers and workers may use it while the
  // process ends.
  static auto* client = new Client(std::string(kDefaultRendererEndpoint));
  return *client;
}

std::optional<http::FetchResult> RenderPage(std::string_view url, const project::CrawlConfig& config,
                                      const http::RequestContext& ctx) {
  RenderRequest request;
  request.URL = std::string(url);
  // Seconds become milliseconds, capped at one day. A zero or negative setting gives 10000 ms. For
  // example, TimeoutSec 30 becomes 30000 ms, and the client then waits 45 s.
  request.TimeoutMs = config.TimeoutSec > 0 ? std::min<int64_t>(config.TimeoutSec, 86400) * 1000 : 10000;
  request.UserAgent = config.UserAgent;
  // Custom headers go only to URLs that InSite accepts for this context.
  if (http::InSite(url, ctx)) request.Headers = http::ParseRendererHeaders(config.CustomHeaders);
  request.CaptureScreenshot = config.CaptureScreenshots;
  request.Device = config.DefaultViewport.empty() ? "desktop" : config.DefaultViewport;

  Result<RenderResponse> rendered = RendererClient().Render(request);
  if (!rendered.ok()) {
    std::fprintf(stderr, "[RENDERER FAILED] Sidecar connection error on %s: %s\n", request.URL.c_str(),
                 rendered.error().message().c_str());
    return std::nullopt;
  }
  RenderResponse& r = *rendered;
  // An error reported by the renderer discards the page, even if HTML came with it.
  if (!r.Error.empty()) {
    std::fprintf(stderr, "[RENDERER FAILED] Playwright error rendering %s: %s\n", request.URL.c_str(),
                 r.Error.c_str());
    return std::nullopt;
  }
  // A screenshot that cannot be stored is only logged; the page is still returned.
  if (config.CaptureScreenshots && !r.ScreenshotBase64.empty()) {
    Result<std::filesystem::path> saved = SaveScreenshot(url, r.ScreenshotBase64);
    if (!saved.ok()) telemetry::LogWarn("screenshot not stored", {{"url", request.URL}, {"error", saved.error().message()}});
  }
  http::FetchResult out;
  if (r.HTML.size() > static_cast<size_t>(http::kMaxPageBytes)) r.HTML.resize(static_cast<size_t>(http::kMaxPageBytes));
  out.Body = std::move(r.HTML);
  out.StatusCode = r.StatusCode;
  // Each header becomes a single-value list under its canonical name.
  for (auto& [name, value] : r.Headers) out.Headers[http::CanonicalHeaderKey(name)] = {std::move(value)};
  out.TotalMs = r.ResponseTimeMs;
  // The sidecar reports one time, which fills both the total and the time-to-first-byte fields.
  out.TTFBMs = r.ResponseTimeMs;
  return out;
}

ScreenshotsDir GetScreenshotsDir() {
  ScreenshotsDir out;
  // Path is set even when creating the directory fails. Callers must check Err first.
  out.Path = platform::AppDataDir() / "screenshots";
  out.Err = platform::EnsureDir(out.Path);
  return out;
}

Result<std::filesystem::path> SaveScreenshot(std::string_view pageURL, std::string_view base64) {
  // An empty screenshot succeeds with an empty path and writes nothing.
  if (base64.empty()) return std::filesystem::path();
  Result<std::string> bytes = DecodeBase64(base64);
  if (!bytes.ok()) return Wrap(bytes.error(), "failed decoding screenshot base64");
  ScreenshotsDir dir = GetScreenshotsDir();
  if (dir.Err) return dir.Err;
  std::filesystem::path path = dir.Path / ScreenshotFileName(pageURL);
  if (Error err = writeFileReplacing(path, *bytes)) return Wrap(err, "failed writing screenshot to disk");
  return path;
}

std::string ScreenshotFileName(std::string_view pageURL) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Only the first 16 bytes of the SHA-256 digest are used, giving 32 hex characters plus ".webp".
  // The same URL always maps to the same file, so a later render replaces the earlier screenshot.
  EVP_Digest(pageURL.data(), pageURL.size(), digest, &len, EVP_sha256(), nullptr);
  std::string name;
  for (int i = 0; i < 16; ++i) name += fmt::format("{:02x}", digest[i]);
  return name + ".webp";
}

// A strict decoder. CR and LF are skipped anywhere; any other byte outside the alphabet is
// rejected. The symbol count must be a multiple of four, and "=" may appear only at the end, at
// most twice.
Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int held = 0;      // Sextets in acc.
  int padding = 0;   // "=" seen; only more "=" may follow.
  size_t symbols = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    ++symbols;
    if (c == '=') {
      // At least two sextets must come before padding. For example, "QQ==" holds two sextets when
      // its first "=" arrives.
      if (held < 2 || padding == 2) return Errorf("illegal base64 data at input byte {}", i);
      ++padding;
      continue;
    }
    int v = base64Value(c);
    if (v < 0 || padding > 0) return Errorf("illegal base64 data at input byte {}", i);
    // acc holds up to 24 bits, and every four symbols are flushed as three bytes.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++held == 4) {
      out += static_cast<char>((acc >> 16) & 0xff);
      out += static_cast<char>((acc >> 8) & 0xff);
      out += static_cast<char>(acc & 0xff);
      acc = 0;
      held = 0;
    }
  }
  // Length and padding errors report the end of the input as their position.
  if (symbols % 4 != 0) return Errorf("illegal base64 data at input byte {}", text.size());
  if (padding > 0) {
    if (held + padding != 4) return Errorf("illegal base64 data at input byte {}", text.size());
    // Shifting aligns the held sextets as if the padding were zeros. For "QQ==", acc is 16 << 6 |
    // 16 = 1040; shifting it left 12 gives 0x410000, so the decoded byte is 0x41.
    acc <<= 6 * padding;
    out += static_cast<char>((acc >> 16) & 0xff);
    if (held == 3) out += static_cast<char>((acc >> 8) & 0xff);
  }
  return out;
}

}  // namespace brightwren::render
