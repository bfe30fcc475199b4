// Re-auditing one stored page in place: fetched once, parsed like the page
// pipeline does, and written straight into the current crawl database.

#include <functional>
#include <map>

#include "backend/analysis/audit.h"
#include "backend/crawler/http/fetcher.h"
#include "backend/crawler/http/redirect_trace.h"
#include "backend/crawler/http/response_headers.h"
#include "backend/crawler/page/extractor.h"
#include "backend/crawler/page/html_parser.h"
#include "backend/crawler/page/structured_data.h"
#include "backend/crawler/render/client.h"
#include "backend/crawler/robots/robots.h"
#include "backend/crawler/url/url.h"
#include "backend/orchestrator/engine.h"
#include "backend/project/config.h"
#include "backend/storage/database.h"
#include "backend/storage/page_sets.h"
#include "backend/storage/records.h"
#include "backend/storage/sqlite.h"

namespace brightwren::orchestrator {

namespace {

// Runs sql once per record with the values `bind` gives; failures ignored.
template <typename T, typename BindFn>
void runEach(storage::Connection& conn, const char* sql, const std::vector<T>& records, BindFn bind) {
  // Prepares the statement once. For each record it binds, runs and resets it, because the reset
  // is what lets the same statement run again. A failed prepare skips every record. A failed run
  // is ignored, so later records are still tried.
  Result<storage::Statement> stmt = conn.Prepare(sql);
  if (!stmt.ok()) return;
  for (const T& r : records) {
    bind(*stmt, r);
    stmt->Run().Ignore();
    stmt->Reset();
  }
}

// Prepares and runs a single statement bound to one URL. A failure at either step is ignored.
void runOnce(storage::Connection& conn, const char* sql, const std::string& url) {
  if (Result<storage::Statement> stmt = conn.Prepare(sql); stmt.ok()) stmt->BindAll(url).Run().Ignore();
}

}  // namespace

// Re-fetches one URL and rewrites its rows. Unlike the page pipeline it has no stop token, ignores
// the extraction switches, and queues nothing. An error comes back only for a missing database or
// a failed store; an unreachable page still stores a row.
Error ReAuditUrl(const std::string& url) {
  Result<std::shared_ptr<storage::Database>> db = storage::GetDB();
  if (!db.ok()) return Error("database not initialized");
  // Taken once, so a config change made during the re-audit does not affect it.
  const std::shared_ptr<const project::CrawlConfig> config = project::CurrentConfig();
  const std::string pageURL = url::Normalize(url);
  // Credentials and custom headers go to the page's own host only.
  const http::RequestContext ctx{std::make_shared<const url::SiteSet>(std::vector<std::string>{pageURL}, false), {},
                                 render::RenderPage, config};

  // Every write goes in one transaction that keeps the analysis's page sets
  // current, so the tables and counts stay quick after a re-audit.
  auto store = [&](const std::function<Error(storage::Connection&)>& write) -> Error {
    // Each store leases its own connection, held only for the duration of that one write.
    Result<storage::Database::Lease> conn = (*db)->Acquire();
    if (!conn.ok()) return conn.error();
    return storage::WritePageKeepingSets(**conn, pageURL, write);
  };

  // A blocked page is not fetched. Only an existing row is updated, so its other columns, such as
  // title, keep their values, and a URL without a row still has none afterwards.
  if (config->RespectRobots && !robots::IsAllowed(pageURL, ctx)) {
    return store([&](storage::Connection& conn) -> Error {
      Result<storage::Statement> stmt = conn.Prepare(
          "UPDATE pages SET status_code = 0, description = 'Disallowed by robots.txt', indexable = 0 WHERE url = ?");
      if (!stmt.ok()) return stmt.error();
      return stmt->BindAll(pageURL).Run();
    });
  }

  http::FetchResult fetched = http::Fetch(pageURL, ctx);
  storage::PageRecord page;
  page.URL = pageURL;
  page.StatusCode = fetched.StatusCode;
  page.ResponseTimeMs = fetched.TotalMs;
  page.TTFBMs = fetched.TTFBMs;
  // Every response's headers count: a PDF is noindexed by its X-Robots-Tag.
  const http::ResponseHeaderInfo headers = http::ParseResponseHeaders(&fetched.Headers);
  page.ContentType = headers.MimeType;
  bool noindex = headers.NoIndex;

  // The page's own rows in the other tables, written before its row.
  std::function<void(storage::Connection&)> writeRows = [](storage::Connection&) {};
  // This branch rewrites only redirect_hops, so the page's stored images and structured data stay.
  // A 3xx without Location leaves the trace empty, which deletes the old hops and inserts none.
  if (fetched.StatusCode >= 300 && fetched.StatusCode <= 399 && !fetched.Headers.empty()) {
    http::RedirectTrace trace;
    if (!headers.Location.empty()) {
      page.RedirectURL = url::ResolveAbsolute(pageURL, headers.Location);
      trace = http::TraceFromHopContext(ctx, pageURL, fetched.StatusCode, fetched.TotalMs,
                                           url::Normalize(page.RedirectURL));
    }
    // Captures pageURL by reference, which is safe because the lambda runs inside store before
    // this function returns.
    writeRows = [&, trace = std::move(trace)](storage::Connection& conn) {
      // The old hops are deleted first, so the new trace replaces them instead of mixing hop
      // numbers with them.
      runOnce(conn, "DELETE FROM redirect_hops WHERE initial_url = ?", pageURL);
      runEach(conn,
              "INSERT INTO redirect_hops (initial_url, hop_number, source_url, target_url, status_code, latency_ms,"
              " is_loop) VALUES (?, ?, ?, ?, ?, ?, ?)",
              trace.Hops, [](storage::Statement& s, const storage::RedirectHopRecord& r) {
                s.BindAll(r.InitialURL, r.HopNumber, r.SourceURL, r.TargetURL, r.StatusCode, r.LatencyMs, r.IsLoop);
              });
    };
  } else if (!fetched.Body.empty()) {
    // Every field is taken from the parse whatever the config's extraction switches say.
    page::HTMLDocument doc = page::ParseHTML(pageURL, fetched.Body);
    const page::Metadata& meta = doc.Metadata;
    page.Title = meta.Title;
    page.Description = meta.Description;
    page.H1 = meta.H1;
    page.H1Count = meta.H1Count;
    page.H2 = meta.H2;
    page.H2Count = meta.H2Count;
    page.WordCount = meta.WordCount;
    page.TextRatio = meta.TextRatio;
    page.BodyHash = meta.BodyHash;
    page.RelPrev = meta.RelPrev;
    page.RelNext = meta.RelNext;
    page.Outlinks = static_cast<int64_t>(doc.Links.size());
    page.ImagesCount = static_cast<int64_t>(doc.Images.size());
    page.Canonical = !meta.Canonical.empty() ? meta.Canonical : headers.Canonical;
    page.Charset = !meta.Charset.empty() ? meta.Charset : headers.Charset;
    noindex = noindex || meta.NoIndex;

    std::vector<storage::StructuredDataRecord> blocks;
    if (!doc.StructuredData.empty()) blocks = page::ParseStructuredData(pageURL, doc.StructuredData);
    // Images with an empty URL are not stored, but ImagesCount above was taken before this erase
    // and still counts them.
    std::erase_if(doc.Images, [](const page::ExtractedImage& img) { return img.URL.empty(); });
    // This branch replaces images and structured data but leaves redirect_hops alone. A page that
    // used to redirect keeps its old hops.
    writeRows = [&, images = std::move(doc.Images), blocks = std::move(blocks)](storage::Connection& conn) {
      runOnce(conn, "DELETE FROM images WHERE page_url = ?", pageURL);
      // Verification columns are written as status 0, empty content type and size 0, since nothing
      // is verified here.
      runEach(conn,
              "INSERT INTO images (page_url, image_url, alt_text, status_code, content_type, size_bytes)"
              " VALUES (?, ?, ?, 0, '', 0)",
              images, [&](storage::Statement& s, const page::ExtractedImage& img) {
                s.BindAll(pageURL, img.URL, img.AltText);
              });
      runOnce(conn, "DELETE FROM structured_data WHERE page_url = ?", pageURL);
      runEach(conn,
              "INSERT INTO structured_data (page_url, schema_type, is_valid, error_msg, raw_json)"
              " VALUES (?, ?, ?, ?, ?)",
              blocks, [](storage::Statement& s, const storage::StructuredDataRecord& r) {
                s.BindAll(r.PageURL, r.SchemaType, r.IsValid, r.ErrorMsg, r.RawJSON);
              });
    };
    // Builds a fresh engine for this one page instead of using the shared cache of the page
    // pipeline.
    if (!config->CustomExtractors.empty())
      page.CustomExtractions = page::ExtractorEngine(config->CustomExtractors).Extract(fetched.Body);
  }

  page.Indexable =
      analysis::EvaluateIndexability(page.StatusCode, false, noindex, page.Canonical, pageURL).indexable;
  // The page's other-table rows are written first, in the same transaction as the page row and its
  // page sets.
  return store([&](storage::Connection& conn) -> Error {
    writeRows(conn);
    // The upsert sets only the listed columns. On an existing row, analysis columns such as depth,
    // inlinks and pagerank keep their stored values; a new row gets their defaults.
    Result<storage::Statement> stmt = conn.Prepare(
        "INSERT INTO pages (url, title, status_code, response_time_ms, ttfb_ms, redirect_url, outlinks, h1,"
        " h1_count, h2, h2_count, word_count, text_ratio, body_hash, description, canonical, indexable, charset,"
        " custom_extractions, images_count, rel_prev, rel_next, content_type)"
        " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
        " ON CONFLICT(url) DO UPDATE SET title = excluded.title, status_code = excluded.status_code,"
        " response_time_ms = excluded.response_time_ms, ttfb_ms = excluded.ttfb_ms,"
        " redirect_url = excluded.redirect_url, outlinks = excluded.outlinks, h1 = excluded.h1,"
        " h1_count = excluded.h1_count, h2 = excluded.h2, h2_count = excluded.h2_count,"
        " word_count = excluded.word_count, text_ratio = excluded.text_ratio, body_hash = excluded.body_hash,"
        " description = excluded.description, canonical = excluded.canonical, indexable = excluded.indexable,"
        " charset = excluded.charset, custom_extractions = excluded.custom_extractions,"
        " images_count = excluded.images_count, rel_prev = excluded.rel_prev, rel_next = excluded.rel_next,"
        " content_type = excluded.content_type");
    if (!stmt.ok()) return stmt.error();
    const storage::PageRecord& p = page;
    return stmt
        ->BindAll(p.URL, p.Title, p.StatusCode, p.ResponseTimeMs, p.TTFBMs, p.RedirectURL, p.Outlinks, p.H1,
                  p.H1Count, p.H2, p.H2Count, p.WordCount, p.TextRatio, p.BodyHash, p.Description, p.Canonical,
                  p.Indexable, p.Charset, storage::EncodeExtractions(p.CustomExtractions), p.ImagesCount,
                  p.RelPrev, p.RelNext, p.ContentType)
        .Run();
  });
}

}  // namespace brightwren::orchestrator
