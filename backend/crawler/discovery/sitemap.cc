/*
 * Fetches a sitemap and streams its body through a SitemapStream, which hands out page URLs and
 * collects child sitemap URLs. It then descends into those children depth first. One
 * SitemapBudget, passed by reference through every call, records the files fetched, the bytes and
 * URLs read, and whether a bound stopped the reading. The recursion checks the budget before each
 * fetch and before each child. FetchAndParseSitemap collects the streamed URLs into a vector and
 * registers each one.
 */
#include "backend/crawler/discovery/sitemap.h"

#include <cstdio>
#include <optional>

#include "backend/crawler/discovery/sitemap_registry.h"
#include "backend/crawler/discovery/sitemap_stream.h"
#include "backend/crawler/http/client.h"
#include "backend/crawler/http/header_map.h"
#include "backend/crawler/url/url.h"
#include "backend/telemetry/logger.h"
#include "backend/text/text.h"

namespace brightwren::discovery {
namespace {

bool endsWithGz(std::string_view url) {
  std::string lower = text::ToLowerASCII(url);
  // Case-insensitive, so a name ending in ".GZ" counts too.
  return lower.size() >= 3 && lower.compare(lower.size() - 3, 3, ".gz") == 0;
}

// The client removed a Content-Encoding, so the body arrives plain even when
// the name ends in ".gz".
bool clientDecoded(const http::HeaderMap& headers) {
  std::string_view enc = text::TrimSpace(http::HeaderValue(headers, "Content-Encoding"));
  // Any encoding other than identity counts as removed by the client, so the body is not inflated
  // a second time.
  return !enc.empty() && !text::EqualsIgnoreCaseASCII(enc, "identity");
}

// Notes that a bound of the ingestion was reached, once.
void warnCapped(SitemapBudget& budget, std::string_view sitemapURL, const char* what) {
  // Only the first bound reached is logged; the flag also stops the remaining children and the
  // remaining sitemaps of the seeding.
  if (budget.capped) return;
  budget.capped = true;
  telemetry::LogWarn("sitemap reading stopped at its limit",
                     telemetry::LogFields{
                         {"sitemap", std::string(sitemapURL)}, {"limit", what}, {"urls", budget.urls}, {"bytes", budget.bytes}});
  std::fprintf(stderr, "[SITEMAP WARN] Sitemap reading stopped at %s (%lld URLs, %lld bytes read); the rest is not crawled\n",
               what, static_cast<long long>(budget.urls), static_cast<long long>(budget.bytes));
}

}  // namespace

Result<int64_t> StreamSitemap(std::string_view sitemapURL, int64_t timeoutSec, SitemapBudget& budget,
                              const SitemapURLSink& sink, std::stop_token stop) {
  if (timeoutSec <= 0) timeoutSec = 10;
  return parseSitemapRecursive(sitemapURL, timeoutSec, 0, kMaxSitemapDepth, budget, sink, stop);
}

Result<std::vector<std::string>> FetchAndParseSitemap(std::string_view sitemapURL, int64_t timeoutSec,
                                                      std::stop_token stop) {
  SitemapBudget budget;
  return FetchAndParseSitemap(sitemapURL, timeoutSec, budget, std::move(stop));
}

Result<std::vector<std::string>> FetchAndParseSitemap(std::string_view sitemapURL, int64_t timeoutSec,
                                                      SitemapBudget& budget, std::stop_token stop) {
  std::vector<std::string> urls;
  Result<int64_t> read = StreamSitemap(sitemapURL, timeoutSec, budget,
                                       [&](std::string url) {
                                         RegisterSitemapURL(url);
                                         urls.push_back(std::move(url));
                                       },
                                       std::move(stop));
  if (!read.ok()) return read.error();
  return urls;
}

Result<int64_t> parseSitemapRecursive(std::string_view sitemapURL, int64_t timeoutSec, int64_t depth,
                                      int64_t maxDepth, SitemapBudget& budget, const SitemapURLSink& sink,
                                      const std::stop_token& stop) {
  // The depth check comes first, so a too-deep child fails before its URL is normalised, and its
  // parent then skips it.
  if (depth > maxDepth) return Errorf("exceeded max sitemap index depth of {}", maxDepth);
  std::string key = url::Normalize(sitemapURL);
  // A URL that does not normalise is keyed by its raw text.
  if (key.empty()) key = std::string(sitemapURL);
  // Checked before the file limit, so a repeated file neither fails nor counts as a file.
  if (budget.visited.contains(key)) return int64_t{0};
  if (budget.files >= kMaxSitemapFiles) {
    return Errorf("not reading sitemap {}: limit of {} sitemap files reached", sitemapURL, kMaxSitemapFiles);
  }
  // A spent byte or URL budget ends quietly, without marking the file visited.
  if (budget.bytes >= budget.maxBytes || budget.urls >= budget.maxURLs) return int64_t{0};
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
  // This file may read what the ingestion has left, up to its own limit.
  const int64_t room = std::min(kMaxSitemapBytes, budget.maxBytes - budget.bytes);
  int64_t handed = 0;
  std::optional<SitemapStream> stream;
  // Built on the first 200 body chunk, or after the response when none came, because whether to
  // inflate depends on the response's Content-Encoding.
  auto start = [&](const http::HeaderMap& headers) {
    stream.emplace(gzipName && !clientDecoded(headers), room);
    stream->OnURL([&](std::string url) {
      // Returning false tells the stream to stop; the URL that met the bound is neither counted
      // nor handed over.
      if (budget.urls >= budget.maxURLs) {
        warnCapped(budget, sitemapURL, "its limit of URLs");
        return false;
      }
      ++budget.urls;
      ++handed;
      sink(std::move(url));
      return true;
    });
  };
  request.OnBody = [&](int64_t status, const http::HeaderMap& headers, std::string_view chunk) {
    if (status != 200) return false;  // Failed below; its body is not read.
    if (!stream) start(headers);
    return stream->Feed(chunk);
  };
  http::Response resp = Perform(request);
  // Received false means no response came at all; a status other than 200 fails next, before any
  // body is parsed.
  if (!resp.Received) return Wrap(resp.Err, "failed to fetch sitemap {}", sitemapURL);
  if (resp.StatusCode != 200) return Errorf("failed to fetch sitemap {}: HTTP {}", sitemapURL, resp.StatusCode);
  // An empty 200 body still gets a stream, so Finish and the counts below work.
  if (!stream) start(resp.Headers);
  // A body cut short by a transport error is read as far as it came.
  stream->Finish();
  budget.bytes += stream->Bytes();
  // Warns only when the ingestion's remaining bytes, not the per-file limit, set the room; a
  // single file cut at its own limit does not set capped.
  if (stream->Capped() && room < kMaxSitemapBytes) warnCapped(budget, sitemapURL, "its limit of decompressed bytes");
  // URLs already handed to the sink stay there even though this call fails.
  if (stream->GzipError()) return Wrap(stream->GzipError(), "failed to initialize gzip reader for {}", sitemapURL);

  // Children are moved out before the stream is destroyed, so its parsing state is freed before
  // the recursion goes deeper.
  std::vector<std::string> children = std::move(stream->Sitemaps());
  stream.reset();
  for (const std::string& child : children) {
    if (stop.stop_requested() || budget.capped) break;
    Result<int64_t> sub = parseSitemapRecursive(child, timeoutSec, depth + 1, maxDepth, budget, sink, stop);
    // A failed child adds nothing, and its error is dropped.
    if (sub.ok()) handed += *sub;
  }
  // This file's URLs plus those of every child that succeeded.
  return handed;
}

}  // namespace brightwren::discovery
