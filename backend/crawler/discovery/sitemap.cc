#include "backend/crawler/discovery/sitemap.h"

#include <optional>

#include "backend/crawler/discovery/sitemap_registry.h"
#include "backend/crawler/discovery/sitemap_stream.h"
#include "backend/crawler/http/client.h"
#include "backend/crawler/http/header_map.h"
#include "backend/crawler/url/url.h"
#include "backend/text/text.h"

namespace brightwren::discovery {
namespace {

bool endsWithGz(std::string_view url) {
  std::string lower = text::ToLowerASCII(url);
  return lower.size() >= 3 && lower.compare(lower.size() - 3, 3, ".gz") == 0;
}

// The client removed a Content-Encoding, so the body arrives plain even when
// the name ends in ".gz".
bool clientDecoded(const http::HeaderMap& headers) {
  std::string_view enc = text::TrimSpace(http::HeaderValue(headers, "Content-Encoding"));
  return !enc.empty() && !text::EqualsIgnoreCaseASCII(enc, "identity");
}

}  // namespace

Result<std::vector<std::string>> FetchAndParseSitemap(std::string_view sitemapURL, int64_t timeoutSec,
                                                      std::stop_token stop) {
  SitemapBudget budget;
  return FetchAndParseSitemap(sitemapURL, timeoutSec, budget, std::move(stop));
}

Result<std::vector<std::string>> FetchAndParseSitemap(std::string_view sitemapURL, int64_t timeoutSec,
                                                      SitemapBudget& budget, std::stop_token stop) {
  if (timeoutSec <= 0) timeoutSec = 10;
  Result<std::vector<std::string>> urls =
      parseSitemapRecursive(sitemapURL, timeoutSec, 0, kMaxSitemapDepth, budget, stop);
  if (urls.ok()) {
    for (const std::string& u : *urls) RegisterSitemapURL(u);
  }
  return urls;
}

Result<std::vector<std::string>> parseSitemapRecursive(std::string_view sitemapURL, int64_t timeoutSec, int64_t depth,
                                                       int64_t maxDepth, SitemapBudget& budget,
                                                       const std::stop_token& stop) {
  if (depth > maxDepth) return Errorf("exceeded max sitemap index depth of {}", maxDepth);
  std::string key = url::Normalize(sitemapURL);
  if (key.empty()) key = std::string(sitemapURL);
  if (budget.visited.contains(key)) return std::vector<std::string>{};
  if (budget.files >= kMaxSitemapFiles) {
    return Errorf("not reading sitemap {}: limit of {} sitemap files reached", sitemapURL, kMaxSitemapFiles);
  }
  budget.visited.insert(std::move(key));
  ++budget.files;

  http::Request request;
  request.URL = std::string(sitemapURL);
  request.UserAgent = budget.userAgent.empty() ? std::string(kSitemapUserAgent) : budget.userAgent;
  request.Timeout = std::chrono::seconds(std::clamp<int64_t>(timeoutSec, 1, 86400));
  request.FollowRedirects = true;
  request.Pool = http::PoolKind::kDefault;
  request.Stop = stop;
  const bool gzipName = endsWithGz(sitemapURL);
  std::optional<SitemapStream> stream;
  request.OnBody = [&](int64_t status, const http::HeaderMap& headers, std::string_view chunk) {
    if (status != 200) return false;  // Failed below; its body is not read.
    if (!stream) stream.emplace(gzipName && !clientDecoded(headers));
    return stream->Feed(chunk);
  };
  http::Response resp = Perform(request);
  if (!resp.Received) return Wrap(resp.Err, "failed to fetch sitemap {}", sitemapURL);
  if (resp.StatusCode != 200) return Errorf("failed to fetch sitemap {}: HTTP {}", sitemapURL, resp.StatusCode);
  if (!stream) stream.emplace(gzipName && !clientDecoded(resp.Headers));
  // A body cut short by a transport error is read as far as it came.
  stream->Finish();
  if (stream->GzipError()) return Wrap(stream->GzipError(), "failed to initialize gzip reader for {}", sitemapURL);

  std::vector<std::string> urls = std::move(stream->URLs());
  std::vector<std::string> children = std::move(stream->Sitemaps());
  stream.reset();
  for (const std::string& child : children) {
    if (stop.stop_requested()) break;
    Result<std::vector<std::string>> sub = parseSitemapRecursive(child, timeoutSec, depth + 1, maxDepth, budget, stop);
    if (!sub.ok()) continue;
    urls.insert(urls.end(), std::make_move_iterator(sub->begin()), std::make_move_iterator(sub->end()));
  }
  return urls;
}

}  // namespace brightwren::discovery
