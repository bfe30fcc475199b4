// The page pipeline: one queued URL through the robots check, fetch,
// redirect trace, parse and audit to stored records, newly queued URLs and
// one completion signal.

#include <mutex>

#include "backend/analysis/audit.h"
#include "backend/crawler/discovery/sitemap_registry.h"
#include "backend/crawler/http/fetcher.h"
#include "backend/crawler/http/redirect_trace.h"
#include "backend/crawler/http/response_headers.h"
#include "backend/crawler/page/extractor.h"
#include "backend/crawler/page/html_parser.h"
#include "backend/crawler/page/structured_data.h"
#include "backend/crawler/robots/robots.h"
#include "backend/crawler/url/split.h"
#include "backend/crawler/url/url.h"
#include "backend/orchestrator/asset_verifier.h"
#include "backend/orchestrator/worker_pool.h"
#include "backend/storage/batch_writer.h"
#include "backend/telemetry/logger.h"
#include "backend/telemetry/metrics.h"
#include "backend/telemetry/traces.h"

namespace brightwren::orchestrator {

namespace {

// Shared by the stored row and the reported result of a robots-blocked page, so both carry the
// same description text.
constexpr const char* kRobotsDescription = "Disallowed by robots.txt";

std::mutex faultMu;  // Guards faultHook.
// Installed by SetPipelineFaultHook and read only through runFaultHook. An empty hook means no
// call is made.
FaultHook faultHook;

// Copies the hook under the lock and calls it after the lock is released. A hook that blocks
// therefore does not stall SetPipelineFaultHook. A hook that itself calls SetPipelineFaultHook
// would deadlock on the non-recursive mutex if it ran inside the lock.
void runFaultHook(const std::string& pageURL) {
  FaultHook hook;
  {
    std::scoped_lock lock(faultMu);
    hook = faultHook;
  }
  if (hook) hook(pageURL);
}

// The URL without its query (and fragment), re-normalised; the URL itself
// when it does not parse.
std::string withoutQuery(const std::string& url) {
  size_t q = url.find('?');
  if (q == std::string::npos) return url;
  return url::Normalize(url.substr(0, q));
}

// Holds one engine for one rule set at a time. Each call compares the whole rule vector under the
// lock. A different set replaces the engine, so alternating rule sets rebuild on every switch.
// Workers still holding the previous shared_ptr keep that engine alive until they drop it.
std::shared_ptr<const page::ExtractorEngine> engineFor(const std::vector<project::ExtractionRule>& rules) {
  // Workers share one engine per rule set; rebuilding the RE2 programs for
  // every page would dominate the cost of a regex rule.
  static std::mutex mu;
  static std::vector<project::ExtractionRule> cachedRules;
  static std::shared_ptr<const page::ExtractorEngine> cached;
  std::scoped_lock lock(mu);
  if (!cached || cachedRules != rules) {
    cached = std::make_shared<const page::ExtractorEngine>(rules);
    cachedRules = rules;
  }
  return cached;
}

}  // namespace

// Takes effect from the next runFaultHook call, since that call copies the hook afresh. Passing an
// empty hook turns the calls off.
void SetPipelineFaultHook(FaultHook hook) {
  std::scoped_lock lock(faultMu);
  faultHook = std::move(hook);
}

// Runs one frontier item to completion on a worker thread. It checks robots, fetches, and then
// takes one of three paths: a redirect trace, an HTML parse, or neither. It then stores the page
// and its links and queues the URLs found. Each stop check after slow work returns without
// storing, which leaves the item for a resume.
void WorkerPool::processItem(const frontier::Item& item) {
  // Every way out releases the item as it was received; an item left
  // unfinished by a stop is kept for a resume.
  struct Release {
    Scheduler& s;
    const frontier::Item& item;
    bool finished = false;
    ~Release() {
      // Abandon comes before CompleteWork, so a stopped, unfinished item is recorded for resume
      // before the scheduler counts it done. CompleteWork runs on every exit, finished or not.
      if (!finished && s.IsStopped()) s.Abandon(item);
      s.CompleteWork(item);
    }
  } release{*scheduler_, item};
  Scheduler& s = *scheduler_;
  if (s.IsStopped()) return;

  const project::CrawlConfig& config = *run_.Config;
  const std::string pageURL = url::Normalize(item.URL);
  const std::string& startURL = s.startURL();
  // Built once per page from the start URL. With CrawlSubdomains on, subdomains of the start host
  // also count as in site.
  const url::DomainMatcher inSite(startURL, config.CrawlSubdomains);
  const bool internal = inSite(pageURL);
  const bool inSitemap = discovery::IsInSitemap(pageURL);
  storage::BatchWriter* const writer = run_.Writer.get();
  // Carries the scheduler's stop token, so the robots check and the fetch can be cut short when
  // the run stops.
  const http::RequestContext ctx = run_.Request(s.stopToken());
  const std::string_view startPath = url::ScopePath(startURL);
  // Whether a URL found through this page may be queued: the same test for
  // a link and for the end of a redirect chain. targetInSite is
  // inSite(target), which a link has at hand already (each test parses it).
  auto inCrawlScope = [&](const std::string& target, bool targetInSite) {
    // An internal target needs CrawlInternal and an external one needs FollowExternal; otherwise
    // nothing further is tested.
    if (!(targetInSite ? config.CrawlInternal : config.FollowExternal)) return false;
    // The subfolder limit applies only when the start URL has a real subfolder scope. An empty
    // scope or "/" means the whole site. With a start scope of "/blog/", a target whose scope path
    // is "/shop/" is refused.
    if (!config.CrawlOutsideSubfolder && !startPath.empty() && startPath != "/")
      return url::ScopePath(target).starts_with(startPath);
    return true;
  };

  // A disallowed page is never fetched. Its row carries only the description, depth, sitemap and
  // external flags, with the status left at its default.
  if (config.RespectRobots && !robots::IsAllowed(pageURL, ctx)) {
    // A stop during the robots lookup leaves finished false, so the destructor abandons the item
    // instead of storing a half-known result.
    if (s.IsStopped()) return;
    if (writer) {
      storage::PageRecord blocked;
      blocked.URL = pageURL;
      blocked.Description = kRobotsDescription;
      blocked.Depth = item.Depth;
      blocked.InSitemap = inSitemap;
      blocked.IsExternal = !internal;
      writer->QueuePage(std::move(blocked));
    }
    CrawlResult result;
    result.URL = pageURL;
    result.Description = kRobotsDescription;
    result.BlockedByRobots = true;
    // Set just before the push, so a stop arriving after this point no longer abandons an item
    // whose result was delivered.
    release.finished = true;
    results_->Push(std::move(result));
    return;
  }

  http::FetchResult fetched = http::Fetch(pageURL, ctx);
  // A fetch interrupted by a stop stores nothing; the item is kept for a resume.
  if (s.IsStopped()) return;

  telemetry::CountFetch(static_cast<int64_t>(fetched.Body.size()));
  telemetry::Traces().Record(pageURL, fetched.StatusCode, fetched.TTFBMs, fetched.TotalMs);
  // Status 0 stands for a fetch with no HTTP status, so it is logged together with every 4xx and
  // 5xx.
  if (fetched.StatusCode == 0 || fetched.StatusCode > 399)
    telemetry::LogWarn("Crawled URL returned error or non-200 status",
                       {{"url", pageURL}, {"statusCode", fetched.StatusCode}});

  storage::PageRecord page;
  page.URL = pageURL;
  page.StatusCode = fetched.StatusCode;
  page.ResponseTimeMs = fetched.TotalMs;
  page.TTFBMs = fetched.TTFBMs;
  page.Depth = item.Depth;
  page.InSitemap = inSitemap;
  page.IsExternal = !internal;
  std::vector<storage::LinkRecord> links;
  // Held back until the page row is queued (see the loop at the end). Links and the canonical go
  // in at priority 1; pagination goes in at its own priority.
  std::vector<std::pair<std::vector<std::string>, int>> found;  // URLs to queue, with their priority
  // Every response's headers count: a PDF is noindexed by its X-Robots-Tag.
  const http::ResponseHeaderInfo headers = http::ParseResponseHeaders(&fetched.Headers);
  page.ContentType = headers.MimeType;
  bool noindex = headers.NoIndex;

  // A 3xx with no headers at all is not treated as a redirect and falls to the body branch. A 3xx
  // with headers but no Location produces no link, no trace and no queued URL, and its body is not
  // parsed.
  const bool isRedirect = fetched.StatusCode >= 300 && fetched.StatusCode <= 399 && !fetched.Headers.empty();
  if (isRedirect) {
    if (!headers.Location.empty()) {
      page.RedirectURL = url::ResolveAbsolute(pageURL, headers.Location);
      std::string target = url::Normalize(page.RedirectURL);
      bool targetInternal = inSite(target);
      // The redirect is also recorded as a link, with anchor text such as "Redirect (301)", typed
      // by whether the first target is in site.
      links.push_back({pageURL, target, "Redirect (" + std::to_string(fetched.StatusCode) + ")",
                       targetInternal ? "internal" : "external"});
      // The trace runs to its end even when the run stops meanwhile.
      http::RedirectTrace trace =
          http::TraceFromHopContext(run_.Request(), pageURL, fetched.StatusCode, fetched.TotalMs, target);
      // Hops are dropped, not written, when the run stopped during the trace, even though the
      // trace itself ran to its end.
      if (!trace.Hops.empty() && writer && !s.IsStopped()) writer->QueueRedirectHops(trace.Hops);
      // Where the chain ends is what would be crawled, so that is what must
      // be inside the crawl's scope, wherever the first hop pointed.
      std::string final = trace.FinalURL.empty() ? target : url::Normalize(trace.FinalURL);
      // A looping chain queues nothing. Otherwise the end of the chain is queued at priority 1
      // only if it passes the same scope test as a link.
      if (!trace.LoopDetected && !final.empty() && inCrawlScope(final, inSite(final)))
        found.push_back({{std::move(final)}, 1});
    }
  } else if (!fetched.Body.empty()) {
    // Runs immediately before each HTML parse, never for redirects or empty bodies.
    runFaultHook(pageURL);
    page::HTMLDocument doc = page::ParseHTML(pageURL, fetched.Body);
    const page::Metadata& meta = doc.Metadata;
    // The document is parsed in full regardless of these switches; each switch only decides
    // whether its field is copied into the row.
    if (config.ExtractTitle) page.Title = meta.Title;
    if (config.ExtractDescription) page.Description = meta.Description;
    if (config.ExtractH1) {
      page.H1 = meta.H1;
      page.H1Count = meta.H1Count;
    }
    if (config.ExtractH2) {
      page.H2 = meta.H2;
      page.H2Count = meta.H2Count;
    }
    if (config.ExtractWordCount) page.WordCount = meta.WordCount;
    if (config.ExtractTextRatio) page.TextRatio = meta.TextRatio;
    if (config.ComputeBodyHash) page.BodyHash = meta.BodyHash;
    if (config.CrawlPagination) {
      page.RelPrev = meta.RelPrev;
      page.RelNext = meta.RelNext;
    }
    // A canonical in the HTML wins over one from the Link header. Neither is stored unless
    // CrawlCanonicals is on.
    if (config.CrawlCanonicals) page.Canonical = !meta.Canonical.empty() ? meta.Canonical : headers.Canonical;
    page.Charset = !meta.Charset.empty() ? meta.Charset : headers.Charset;
    // Either source is enough: a noindex in the headers or in the meta tags makes the page
    // noindex, and the same holds for nofollow on the next line.
    noindex = noindex || meta.NoIndex;
    const bool nofollowPage = headers.NoFollow || meta.NoFollow;
    // Counts every extracted link, including those dropped below for an empty normalised target.
    page.Outlinks = static_cast<int64_t>(doc.Links.size());
    page.ImagesCount = static_cast<int64_t>(doc.Images.size());

    // Images are neither stored nor verified without a writer. Images with an empty URL are
    // skipped in both lists but still counted in ImagesCount.
    if (!doc.Images.empty() && writer && !s.IsStopped()) {
      std::vector<storage::ImageRecord> images;
      std::vector<std::string> toVerify;
      for (const page::ExtractedImage& img : doc.Images) {
        if (img.URL.empty()) continue;
        images.push_back({pageURL, img.URL, img.AltText});
        // Only internal images are verified unless CheckExternalImages is set. Submission also
        // needs CrawlImages and a verifier.
        if (inSite(img.URL) || config.CheckExternalImages)
          toVerify.push_back(img.URL);
      }
      writer->QueueImages(std::move(images));
      if (run_.Verifier && config.CrawlImages && !toVerify.empty()) run_.Verifier->Submit(toVerify);
    }
    if (config.CrawlHreflang && !doc.Hreflangs.empty() && writer && !s.IsStopped()) {
      std::vector<storage::HreflangRecord> tags;
      for (const page::ExtractedHreflang& h : doc.Hreflangs) {
        // Hreflang targets are normalised, and any that normalise to empty are dropped.
        std::string target = url::Normalize(h.URL);
        if (!target.empty()) tags.push_back({pageURL, h.Lang, std::move(target)});
      }
      writer->QueueHreflangs(std::move(tags));
    }
    if (!doc.StructuredData.empty() && writer && !s.IsStopped()) {
      std::vector<storage::StructuredDataRecord> blocks = page::ParseStructuredData(pageURL, doc.StructuredData);
      if (!blocks.empty()) writer->QueueStructuredData(std::move(blocks));
    }
    // Runs on the raw response body, not the parsed document, through the engine shared across
    // workers.
    if (!config.CustomExtractors.empty()) page.CustomExtractions = engineFor(config.CustomExtractors)->Extract(fetched.Body);

    // Links on a page outside 2xx are still recorded, but none of them, nor its pagination or
    // canonical, is queued.
    const bool non2xx = fetched.StatusCode < 200 || fetched.StatusCode > 299;
    std::vector<std::string> submit;
    links.reserve(doc.Links.size());
    for (const page::ExtractedLink& link : doc.Links) {
      std::string target = url::Normalize(link.URL);
      if (target.empty()) continue;
      // With IgnoreQueryParams, the stripped URL is the one both stored as a link and queued.
      if (config.IgnoreQueryParams) target = withoutQuery(target);
      if (target.empty()) continue;
      bool linkInternal = inSite(target);
      // The checks run in this order, so a nofollow link to an internal page is stored as
      // "nofollow", not "internal". An iframe link keeps the type "iframe" even under a page-level
      // nofollow.
      std::string type = link.LinkType == "iframe"     ? "iframe"
                         : link.LinkType == "nofollow" ? "nofollow"
                         : linkInternal                ? "internal"
                                                       : "external";
      // A page-level nofollow marks every link on the page. An internal nofollow link with
      // FollowInternalNofollow off is recorded but not queued.
      bool nofollow = nofollowPage || link.LinkType == "nofollow";
      bool allowNofollow = linkInternal ? config.FollowInternalNofollow : config.FollowExternalNofollow;
      if (!non2xx && (!nofollow || allowNofollow) && inCrawlScope(target, linkInternal)) submit.push_back(target);
      links.push_back({pageURL, std::move(target), link.AnchorText, std::move(type)});
    }
    std::vector<std::string> pagination;
    if (!non2xx && config.CrawlPagination) {
      // Rel next and prev are tested with inSite on their raw value, not with inCrawlScope. They
      // are then normalised, and an empty result is dropped.
      for (const std::string* rel : {&meta.RelNext, &meta.RelPrev}) {
        if (rel->empty() || !inSite(*rel)) continue;
        std::string normalized = url::Normalize(*rel);
        if (!normalized.empty()) pagination.push_back(std::move(normalized));
      }
    }
    // Only an in-site canonical is followed. It joins the links in the priority-1 batch.
    if (!non2xx && config.CrawlCanonicals && config.AlwaysFollowCanonicals && !page.Canonical.empty() &&
        inSite(page.Canonical)) {
      std::string canonical = url::Normalize(page.Canonical);
      if (!canonical.empty()) submit.push_back(std::move(canonical));
    }
    if (!submit.empty()) found.push_back({std::move(submit), 1});
    if (!pagination.empty())
      found.push_back({std::move(pagination), config.PaginationPriority <= 1 ? 3 : config.PaginationPriority});
  }

  // A stop during parsing stores nothing for this page; the item is abandoned for resume.
  if (s.IsStopped()) return;

  // With EvaluateIndexability off, every page, even an error page, is stored as indexable.
  page.Indexable = config.EvaluateIndexability
                       ? analysis::EvaluateIndexability(page.StatusCode, false, noindex, page.Canonical, pageURL).indexable
                       : true;

  // The result copies the page's fields here, before the page is moved into the writer below,
  // where it would be left moved-from.
  CrawlResult result;
  result.URL = pageURL;
  result.Title = page.Title;
  result.Description = page.Description;
  result.H1 = page.H1;
  result.H1Count = page.H1Count;
  result.H2 = page.H2;
  result.H2Count = page.H2Count;
  result.WordCount = page.WordCount;
  result.TextRatio = page.TextRatio;
  result.BodyHash = page.BodyHash;
  result.Canonical = page.Canonical;
  result.Indexable = page.Indexable;
  result.Charset = page.Charset;
  result.Links = page.Outlinks;
  result.StatusCode = page.StatusCode;
  result.RedirectURL = page.RedirectURL;
  result.ResponseTimeMs = page.ResponseTimeMs;
  result.TTFBMs = page.TTFBMs;
  result.CustomExtractions = page.CustomExtractions;

  if (writer) {
    // The page row is queued before its links and before any URL found on it is submitted.
    writer->QueuePage(std::move(page));
    if (!links.empty()) writer->QueueLinks(std::move(links));
  }
  // Only now do the URLs found here go to the queue: a page is stored before
  // any page found through it, so the start URL is the first row of a fresh
  // crawl (the orphan test leaves that row out).
  for (auto& [urls, priority] : found)
    if (!s.IsStopped()) s.SubmitDiscoveredLinksWithPriority(std::move(urls), item.Depth, priority);
  release.finished = true;
  results_->Push(std::move(result));
}

}  // namespace brightwren::orchestrator
