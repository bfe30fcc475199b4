// query_bench: times the result queries on a crawl database, as the results
// table, the issue sidebar and the post-crawl analysis run them.
//
//   query_bench --db /tmp/crawl_100k.db [--runs 3]
//
// Every query runs `runs` times; the table shows the rows it matched, the
// wall time of the first run, the median wall time, the CPU time of the
// calling thread (SQLite runs in it) in the first run and its median, in
// milliseconds, and the target. The first run of a view also counts it; later
// chunks of the same view reuse the count. On a busy machine the wall time
// mostly measures the wait for a core, so the verdict is taken on the CPU
// time; the load average is printed beside it.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "backend/storage/database.h"
#include "backend/storage/issue_counts.h"
#include "backend/storage/page_details.h"
#include "backend/storage/page_sets.h"
#include "backend/storage/paged_query.h"
#include "backend/storage/summaries.h"

namespace brightwren::storage {
namespace {

struct Timing {
  double first = 0, median = 0, cpu = 0, firstCPU = 0;
  int64_t rows = 0;
  std::string error;
};

// Runs `query` (which returns the rows it matched) `runs` times under the
// shared database lock, as the service methods do.
double threadCPUMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " " + five;
}

Timing measure(int runs, const std::function<Result<int64_t>(Database&)>& query) {
  std::vector<double> ms, cpu;
  Timing t;
  for (int i = 0; i < runs; ++i) {
    double cpuStart = threadCPUMs();
    auto start = std::chrono::steady_clock::now();
    Error err = WithDB([&](Database& db) -> Error {
      Result<int64_t> rows = query(db);
      if (!rows.ok()) return rows.error();
      t.rows = *rows;
      return {};
    });
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    cpu.push_back(threadCPUMs() - cpuStart);
    if (err) {
      t.error = err.message();
      break;
    }
  }
  t.first = ms.front();
  t.firstCPU = cpu.front();
  std::sort(ms.begin(), ms.end());
  t.median = ms[ms.size() / 2];
  std::sort(cpu.begin(), cpu.end());
  t.cpu = cpu[cpu.size() / 2];
  return t;
}

// The verdict is taken on the slower of the first run's CPU time (which
// counts the view when its count is not remembered yet) and the median's.
void report(const std::string& name, const Timing& t, double targetMs) {
  if (!t.error.empty()) {
    std::printf("%-62s error: %s\n", name.c_str(), t.error.c_str());
    return;
  }
  double judged = std::max(t.cpu, t.firstCPU);
  std::string verdict = targetMs <= 0 ? "" : judged <= targetMs ? "ok" : "MISS";
  std::string target = targetMs <= 0 ? "-" : std::to_string(static_cast<int>(targetMs));
  std::printf("%-62s %9lld %9.1f %9.1f %9.1f %9.1f %7s %5s\n", name.c_str(), static_cast<long long>(t.rows), t.first,
              t.median, t.firstCPU, t.cpu, target.c_str(), verdict.c_str());
  std::fflush(stdout);
}

QueryFilter filter(std::string category, std::string subFilter = "", std::string sortBy = "", bool desc = false,
                   int64_t offset = 0) {
  QueryFilter f;
  f.Category = std::move(category);
  f.SubFilter = std::move(subFilter);
  f.SortBy = std::move(sortBy);
  f.SortDesc = desc;
  f.Offset = offset;
  f.Limit = 250;  // the interface's chunk
  return f;
}

std::function<Result<int64_t>(Database&)> paged(QueryFilter f) {
  return [f](Database& db) -> Result<int64_t> {
    Result<PageResultChunk> chunk = ExecutePagedQuery(&db, f);
    if (!chunk.ok()) return chunk.error();
    return chunk->TotalCount;
  };
}

std::string describe(const QueryFilter& f) {
  std::string s = f.Category.empty() ? "(no category)" : f.Category;
  if (!f.SubFilter.empty()) s += "/" + f.SubFilter;
  if (!f.ActiveIssue.empty()) s += " issue=" + f.ActiveIssue;
  if (!f.Search.empty()) s += " search='" + f.Search + "'";
  if (!f.SortBy.empty()) s += std::string(" by ") + f.SortBy + (f.SortDesc ? " desc" : " asc");
  s += f.Offset == 0 ? " [first page]" : " [offset " + std::to_string(f.Offset) + "]";
  return s;
}

// The counts during a crawl: after the first call of a pin, each call adds
// the rows written since the one before. Three seconds of a crawl at 2,500
// pages/s (7,500 pages, copies of stored ones under new URLs, with their
// redirect hops and structured data) are written between calls, then
// removed again. The copies come from the middle of the table.
void runningCounts(int runs) {
  constexpr int64_t kNewPages = 7500;
  auto running = [](Database& db) -> Result<int64_t> {
    Result<IssueCounts> c = ExecuteRunningIssueCounts(&db);
    if (!c.ok()) return c.error();
    return c->Status2xxIndexable;
  };
  PinCurrentDatabase(true);
  report("running counts, first call of a crawl", measure(1, running), 0);
  std::vector<double> ms, cpu;
  Timing t;
  for (int i = 0; i < runs; ++i) {
    Error err = WithDB([&](Database& db) -> Error {
      Result<int64_t> mark = db.QueryInt("SELECT MAX(id) FROM pages");
      if (!mark.ok()) return mark.error();
      std::string copy = fmt::format(
          "INSERT INTO pages (url, title, status_code, h1, h1_count, h2, body_hash, description, canonical, "
          "indexable, in_sitemap, is_external, content_type) SELECT url || '?copy={0}', title, status_code, h1, "
          "h1_count, h2, body_hash, description, canonical, indexable, in_sitemap, is_external, content_type "
          "FROM pages WHERE id > {1} / {2} AND id <= {1} / {2} + {3};"
          "INSERT INTO redirect_hops (initial_url, hop_number, source_url, target_url, status_code, latency_ms, "
          "is_loop) SELECT initial_url || '?copy={0}', hop_number, source_url, target_url, status_code, latency_ms, "
          "is_loop FROM redirect_hops WHERE initial_url IN (SELECT url FROM pages WHERE id > {1} / {2} AND id <= {1} / {2} + {3});"
          "INSERT INTO structured_data (page_url, schema_type, is_valid, error_msg, raw_json) SELECT page_url || "
          "'?copy={0}', schema_type, is_valid, error_msg, raw_json FROM structured_data WHERE page_url IN "
          "(SELECT url FROM pages WHERE id > {1} / {2} AND id <= {1} / {2} + {3});",
          i, *mark, 2, kNewPages);
      return db.Exec(copy);
    });
    if (err) {
      t.error = err.message();
      break;
    }
    Timing one = measure(1, running);
    ms.push_back(one.median);
    cpu.push_back(one.cpu);
    t.rows = one.rows;
  }
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    std::sort(cpu.begin(), cpu.end());
    t.first = ms.front();
    t.median = ms[ms.size() / 2];
    t.cpu = cpu[cpu.size() / 2];
  }
  report("running counts after 7,500 new pages", t, 100);
  PinCurrentDatabase(false);
  WithDB([](Database& db) -> Error {
    return db.Exec("DELETE FROM pages WHERE url LIKE '%?copy=%'; DELETE FROM redirect_hops WHERE initial_url LIKE "
                   "'%?copy=%'; DELETE FROM structured_data WHERE page_url LIKE '%?copy=%';");
  }).Ignore();
}

void summaryRebuild(int runs, double rebuildMs) {
  report("summary rebuild (image_summary + external_summary)",
         measure(runs, [](Database& db) -> Result<int64_t> {
           if (Error err = MaterializeResourceSummaries(&db)) return err;
           return db.QueryInt("SELECT (SELECT COUNT(*) FROM image_summary) + (SELECT COUNT(*) FROM external_summary)");
         }),
         rebuildMs);
}

// The issue counts, from scratch and stored, the summary rebuild and the
// running counts of a crawl.
void counts(int runs, double countsMs, double rebuildMs, bool withSets) {
  auto issueCounts = [](Database& db) -> Result<int64_t> {
    Result<IssueCounts> c = ExecuteIssueCounts(&db);
    if (!c.ok()) return c.error();
    return c->Status2xxIndexable;
  };
  // From scratch: every kept count is dropped first.
  auto recount = [&](Database& db) -> Result<int64_t> {
    if (Error err = db.Exec("DELETE FROM issue_totals; DELETE FROM image_issue_totals")) return err;
    return issueCounts(db);
  };
  // After a write to the pages that leaves the page sets current (as the
  // analysis's graph metrics do): the image counts stay kept.
  auto afterWrite = [&](Database& db) -> Result<int64_t> {
    if (Error err = db.Exec("UPDATE pages SET depth = depth WHERE id = (SELECT MIN(id) FROM pages)")) return err;
    return issueCounts(db);
  };
  report("GetIssueCounts from scratch (image summary empty)", measure(runs, recount), countsMs);
  report("GetIssueCounts (stored)", measure(runs, issueCounts), countsMs);
  summaryRebuild(runs, rebuildMs);
  report("GetIssueCounts from scratch (with image counts)", measure(runs, recount), countsMs);
  report("GetIssueCounts after a page write (image counts kept)", measure(runs, afterWrite), countsMs);
  // A re-audit's write of one page in the middle of the crawl, retitled to a
  // title other pages share and back: the page sets stay current.
  auto reaudit = [](Database& db) -> Result<int64_t> {
    Result<Database::Lease> conn = db.Acquire();
    if (!conn.ok()) return conn.error();
    Result<Statement> page = (*conn)->Prepare("SELECT url FROM pages WHERE id = (SELECT MAX(id) / 2 FROM pages)");
    if (!page.ok()) return page.error();
    Result<bool> found = page->Step();
    if (!found.ok()) return found.error();
    const std::string url(page->TextView(0));
    for (const char* title : {"(SELECT title FROM pages WHERE id = 1)", "title || ' (again)'"})
      if (Error err = WritePageKeepingSets(**conn, url, [&](Connection& c) {
            return c.Exec(fmt::format("UPDATE pages SET title = {} WHERE id = (SELECT MAX(id) / 2 FROM pages)", title));
          }))
        return err;
    return (*conn)->QueryInt("SELECT COUNT(*) FROM page_sets WHERE code = 0");
  };
  if (withSets) {
    report("one-page write keeping the page sets, twice", measure(runs, reaudit), 0);
    report("GetIssueCounts after it", measure(1, issueCounts), countsMs);
  }
  report("GetIssueCounts (stored)", measure(runs, issueCounts), countsMs);
  runningCounts(runs);
  // The sidebar's next call after the crawl's writes keeps the counts again,
  // as the views below find them after an analysis.
  report("GetIssueCounts from scratch (after the new pages went)", measure(1, issueCounts), countsMs);
}

// The page sets as the post-crawl analysis writes them, or none (as during a
// crawl, when every view evaluates its conditions).
void pageSets(bool write) {
  report(write ? "page sets and view counts written (post-crawl analysis)" : "page sets and view counts dropped",
         measure(1, [write](Database& db) -> Result<int64_t> {
           if (Error err = write ? WritePageSets(&db) : db.Exec("DELETE FROM page_sets")) return err;
           if (Error err = write ? WriteViewCounts(&db) : db.Exec("DELETE FROM issue_totals")) return err;
           return db.QueryInt("SELECT COUNT(*) FROM page_sets");
         }),
         0);
}


int run(const std::string& path, int runs, bool countsOnly, bool withSets, bool summaryOnly, bool searchOnly) {
  if (Error err = SwitchDatabase(path)) {
    std::fprintf(stderr, "query_bench: %s\n", err.message().c_str());
    return 1;
  }
  Result<int64_t> pages = GetTotalPagesCount();
  std::printf("%s: %lld pages with a response, %d runs per query, load average %s\n\n", path.c_str(),
              static_cast<long long>(pages.ok() ? *pages : -1), runs, loadAverage().c_str());
  std::printf("%-62s %9s %9s %9s %9s %9s %7s %5s\n", "query", "rows", "first", "median", "cpu1", "cpu", "target", "");

  constexpr double kFirstPageMs = 200, kSortMs = 300, kSearchMs = 300, kDetailMs = 50, kCountsMs = 1000,
                   kRebuildMs = 20000;
  if (summaryOnly) {
    summaryRebuild(runs, kRebuildMs);
    std::printf("\nload average %s\n", loadAverage().c_str());
    return 0;
  }
  // Searches of every length: words, a phrase, a path, two letters that no
  // page holds, two that a few hold, and single characters rare and common.
  auto searches = [&] {
    for (const char* search : {"leather", "item 4242", "/category-3/", "zz", "kn", "j", "e"}) {
      for (const char* category : {"", "internal"}) {
        QueryFilter f = filter(category);
        f.Search = search;
        report(describe(f), measure(runs, paged(f)), kSearchMs);
        f.SortBy = "title";
        report(describe(f), measure(runs, paged(f)), kSearchMs);
      }
    }
  };
  if (searchOnly) {
    searches();
    std::printf("\nload average %s\n", loadAverage().c_str());
    return 0;
  }
  pageSets(withSets);
  if (countsOnly) {
    counts(runs, kCountsMs, kRebuildMs, withSets);
    std::printf("\nload average %s\n", loadAverage().c_str());
    return 0;
  }
  // Every category with each of its sub-filters, first page.
  struct View {
    const char* category;
    std::vector<const char*> subFilters;
  };
  const View kViews[] = {
      {"internal", {"all", "2xx", "3xx", "errors", "blocked"}},
      {"indexability", {"all", "blocked", "noindex", "indexable", "canonicalized"}},
      {"snippets", {"all", "over60", "missing", "under30", "duplicate", "desc_missing", "desc_over160"}},
      {"content",
       {"all", "missing", "h2_missing", "multiple", "duplicate", "duplicate_hash", "low_word_count"}},
      {"redirects", {"all", "301", "302", "loops", "chains", "canonical_redirect"}},
      {"architecture", {"all", "deep", "orphans", "no_outlinks", "top_pagerank"}},
      {"sitemaps", {"all", "in_sitemap", "not_in_sitemap", "sitemap_orphans", "sitemap_non_indexable"}},
      {"schema", {"all", "valid", "no_schema", "invalid_json", "missing_type"}},
      {"hreflang", {"all", "invalid_lang", "missing_self", "target_broken", "non_reciprocal"}},
      {"custom", {"all", "empty", "extracted"}},
  };
  // The chunk at offset 0, in the middle and at the end of a view, as the
  // grid asks for them while the scroll bar is dragged.
  auto acrossTheView = [&](QueryFilter f, double targetMs, bool firstOnly) {
    Timing first = measure(runs, paged(f));
    report(describe(f), first, targetMs);
    if (firstOnly || first.rows <= 250) return;
    for (int64_t offset : {first.rows / 2, first.rows - 250}) {
      f.Offset = offset;
      report(describe(f), measure(runs, paged(f)), targetMs);
    }
  };
  for (const View& v : kViews)
    for (const char* sub : v.subFilters) acrossTheView(filter(v.category, sub), kFirstPageMs, std::string(sub) != "all");

  struct Sort {
    const char* category;
    const char* key;
    bool desc;
  };
  const Sort kSorts[] = {
      {"internal", "url", false},         {"internal", "title", false},        {"internal", "titleLen", true},
      {"internal", "statusCode", false},  {"internal", "responseTimeMs", true}, {"internal", "ttfbMs", false},
      {"internal", "redirectUrl", false}, {"internal", "links", true},         {"internal", "h1", false},
      {"internal", "h1Count", true},      {"internal", "h2", false},           {"internal", "h2Count", false},
      {"internal", "wordCount", false},   {"internal", "textRatio", true},     {"internal", "bodyHash", false},
      {"internal", "canonical", false},   {"internal", "indexable", true},     {"internal", "charset", false},
      {"internal", "depth", false},       {"internal", "inlinks", true},       {"internal", "uniqueInlinks", true},
      {"internal", "pageRank", true},     {"internal", "imagesCount", false},  {"internal", "description", false},
      {"snippets", "title", false},       {"content", "h1", true},             {"architecture", "depth", true},
      {"redirects", "url", false},        {"custom", "wordCount", true},
  };
  for (const Sort& s : kSorts) acrossTheView(filter(s.category, "all", s.key, s.desc), kSortMs, false);
  {
    QueryFilter f = filter("indexability", "noindex", "title");
    acrossTheView(f, kSortMs, false);
  }

  searches();
  for (const char* issue : {"title_duplicate", "h1_duplicate", "canonical_loop", "canonical_broken", "orphans",
                            "redirect_chain", "hreflang_non_reciprocal", "schema_invalid_json", "noindex"}) {
    QueryFilter f = filter("");
    f.ActiveIssue = issue;
    report(describe(f), measure(runs, paged(f)), kFirstPageMs);
  }

  counts(runs, kCountsMs, kRebuildMs, withSets);

  for (const char* category : {"images", "external"}) {
    for (const char* sort : {"", "url"}) {
      for (int64_t offset : {int64_t{0}, int64_t{50000}}) {
        QueryFilter f = filter(category, "", sort, false, offset);
        report(describe(f), measure(runs, paged(f)), offset == 0 ? kFirstPageMs : kSortMs);
      }
    }
  }
  for (const char* sub : {"missing_alt", "broken"}) {
    QueryFilter f = filter("images", sub);
    report(describe(f), measure(runs, paged(f)), kFirstPageMs);
  }
  {
    QueryFilter f = filter("external", "nofollow");
    report(describe(f), measure(runs, paged(f)), kFirstPageMs);
  }

  // Detail panel queries for an ordinary item page.
  std::string item;
  if (Error err = WithDB([&](Database& db) -> Error {
        Result<Database::Lease> conn = db.Acquire();
        if (!conn.ok()) return conn.error();
        Result<Statement> stmt = (*conn)->Prepare("SELECT url FROM pages WHERE id = 5000");
        if (!stmt.ok()) return stmt.error();
        if (Result<bool> row = stmt->Step(); row.ok() && *row) item = stmt->Text(0);
        return {};
      }))
    std::fprintf(stderr, "query_bench: %s\n", err.message().c_str());
  auto size = [](auto result) -> Result<int64_t> {
    if (!result.ok()) return result.error();
    return static_cast<int64_t>(result->size());
  };
  report("GetInlinks(item page)", measure(runs, [&](Database& db) { return size(GetInlinks(db, item)); }), kDetailMs);
  report("GetOutlinks(item page)", measure(runs, [&](Database& db) { return size(GetOutlinks(db, item)); }),
         kDetailMs);
  report("GetRedirectHops(item page)", measure(runs, [&](Database& db) { return size(GetRedirectHops(db, item)); }),
         kDetailMs);
  report("GetPageImages(item page)", measure(runs, [&](Database& db) { return size(GetPageImages(db, item)); }),
         kDetailMs);
  report("GetPageHreflangs(item page)",
         measure(runs, [&](Database& db) { return size(GetPageHreflangs(db, item)); }), kDetailMs);
  report("GetPageStructuredData(item page)",
         measure(runs, [&](Database& db) { return size(GetPageStructuredData(db, item)); }), kDetailMs);
  report("GetPagedImages(missing_alt) [first page]", measure(runs, [](Database& db) -> Result<int64_t> {
           Result<ImageAssetChunk> c = GetPagedImages(db, "missing_alt", "", 0, 250);
           if (!c.ok()) return c.error();
           return c->TotalCount;
         }),
         kDetailMs);
  std::printf("\nload average %s\n", loadAverage().c_str());
  return 0;
}

}  // namespace
}  // namespace brightwren::storage

int main(int argc, char** argv) {
  std::string path;
  int runs = 3;
  CLI::App app("Times the result queries on a crawl database");
  app.add_option("--db", path, "crawl database (for example from gen_crawl_db)")->required();
  app.add_option("--runs", runs, "runs per query")->check(CLI::Range(1, 100));
  bool countsOnly = false, withoutSets = false, summaryOnly = false, searchOnly = false;
  app.add_flag("--summary-only", summaryOnly, "only the summary rebuild");
  app.add_flag("--search-only", searchOnly, "only the searches, first thing after opening the file");
  app.add_flag("--counts-only", countsOnly, "only the issue counts and the summary rebuild");
  app.add_flag("--without-page-sets", withoutSets, "drop the stored page sets first, as a crawl's writes do");
  CLI11_PARSE(app, argc, argv);
  return brightwren::storage::run(path, runs, countsOnly, !withoutSets, summaryOnly, searchOnly);
}
