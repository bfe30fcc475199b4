#include "backend/api/results_api.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "backend/analysis/link_graph.h"
#include "backend/crawler/http/custom_headers.h"
#include "backend/crawler/render/client.h"
#include "backend/crawler/url/split.h"
#include "backend/platform/shell.h"
#include "backend/project/config.h"
#include "backend/storage/database.h"
#include "backend/storage/flush_hook.h"

namespace brightwren::api {

namespace {

using storage::Database;

// Runs a detail query under the shared database lock.
template <typename T, typename Query>
Result<RowList<T>> underLock(Query&& query) {
  RowList<T> list;
  Error err = storage::WithDB([&](Database& db) -> Error {
    Result<std::vector<T>> rows = query(db);
    if (!rows.ok()) return rows.error();
    list.Rows = std::move(*rows);
    return {};
  });
  if (err) return err;
  return list;
}

// Flushes the batch writer, then runs a detail query on the current database
// without holding its lock; nothing when no database is open.
template <typename T, typename Query>
Result<RowList<T>> afterFlush(Query&& query) {
  storage::FlushPendingWrites();  // Before taking the lock: the flush takes it too.
  Result<std::shared_ptr<Database>> db = storage::GetDB();
  if (!db.ok()) return RowList<T>{};
  Result<std::vector<T>> rows = query(**db);
  if (!rows.ok()) return rows.error();
  return RowList<T>{std::move(*rows)};
}

// A folder of the site tree while it is built; the map keeps the children in
// byte order of their segments.
struct TreeNode {
  std::string name;
  std::string path;
  int64_t count = 0;
  std::map<std::string, std::unique_ptr<TreeNode>> children;
};

// The decoded path of a stored URL without its leading and trailing
// slashes; false when the URL does not parse. The scheme, host, query and
// fragment play no part.
bool trimmedPath(std::string_view url, std::string& out) {
  url::URLParts parts;
  if (url::SplitURL(url, parts) != nullptr) return false;
  if (!url::PercentDecode(parts.path, false, out)) return false;
  size_t first = out.find_first_not_of('/');
  if (first == std::string::npos) {
    out.clear();
  } else {
    out.erase(out.find_last_not_of('/') + 1);
    out.erase(0, first);
  }
  return true;
}

// Counts one page under root along its trimmed path. Consecutive slashes
// give empty segments, which become nodes of their own.
void addPage(TreeNode& root, std::string_view path) {
  ++root.count;
  if (path.empty()) return;
  TreeNode* node = &root;
  std::string running;
  for (;;) {
    size_t slash = path.find('/');
    std::string segment(path.substr(0, slash));
    running += '/';
    running += segment;
    std::unique_ptr<TreeNode>& child = node->children[segment];
    if (!child) child = std::make_unique<TreeNode>(TreeNode{segment, running, 0, {}});
    ++child->count;
    node = child.get();
    if (slash == std::string_view::npos) return;
    path.remove_prefix(slash + 1);
  }
}

StructureNode toStructure(const TreeNode& node) {
  StructureNode out{node.name, node.path, node.count, {}};
  out.Children.reserve(node.children.size());
  for (const auto& [segment, child] : node.children) out.Children.push_back(toStructure(*child));
  return out;
}

// The image type of a base64 screenshot, told by its first bytes: "RIFF"
// (WebP) and the PNG signature encode to fixed prefixes; anything else is
// taken for JPEG.
std::string_view screenshotType(std::string_view base64) {
  if (base64.starts_with("UklGR")) return "image/webp";
  if (base64.starts_with("iVBOR")) return "image/png";
  return "image/jpeg";
}

}  // namespace

void to_json(Json& j, const StructureNode& n) {
  j = Json{{"name", n.Name}, {"path", n.Path}, {"count", n.Count}, {"children", Json::array()}};
  for (const StructureNode& child : n.Children) j["children"].push_back(child);
}

void to_json(Json& j, const ResponseTimeBuckets& b) {
  j = Json{{"under500ms", b.Under500ms},
           {"between500msAnd1s", b.Between500msAnd1s},
           {"between1sAnd2s", b.Between1sAnd2s},
           {"over2s", b.Over2s},
           {"total", b.Total}};
}

void to_json(Json& j, const LivePreviewResult& r) {
  j = Json{{"url", r.URL},
           {"html", r.HTML},
           {"statusCode", r.StatusCode},
           {"headers", r.Headers},
           {"responseTimeMs", r.ResponseTimeMs},
           {"screenshot", r.Screenshot}};
  if (!r.Error.empty()) j["error"] = r.Error;
}

Result<storage::PageResultChunk> ResultsAPI::GetPagedPages(const storage::QueryFilter& filter) {
  storage::PageResultChunk chunk;
  Error err = storage::WithDB([&](Database& db) -> Error {
    Result<storage::PageResultChunk> result = storage::ExecutePagedQuery(&db, filter);
    if (!result.ok()) return result.error();
    chunk = std::move(*result);
    return {};
  });
  if (err) return err;
  return chunk;
}

Result<std::vector<storage::PageRecord>> ResultsAPI::GetAllPages() {
  storage::QueryFilter all;
  all.Limit = kAllPagesLimit;
  Result<storage::PageResultChunk> chunk = GetPagedPages(all);
  if (!chunk.ok()) return chunk.error();
  return std::move(chunk->Pages);
}

Result<storage::IssueCounts> ResultsAPI::GetIssueCounts() {
  storage::IssueCounts counts;
  // A running crawl keeps its counts up as it writes; the counts after it
  // are exact.
  const bool crawling = storage::IsCurrentDatabasePinned();
  Error err = storage::WithDB([&](Database& db) -> Error {
    Result<storage::IssueCounts> result =
        crawling ? storage::ExecuteRunningIssueCounts(&db) : storage::ExecuteIssueCounts(&db);
    if (!result.ok()) return result.error();
    counts = *result;
    return {};
  });
  if (err) return err;
  return counts;
}

Result<RowList<storage::LinkRecord>> ResultsAPI::GetInlinks(const std::string& url) {
  return underLock<storage::LinkRecord>([&](Database& db) { return storage::GetInlinks(db, url); });
}

Result<RowList<storage::LinkRecord>> ResultsAPI::GetOutlinks(const std::string& url) {
  return underLock<storage::LinkRecord>([&](Database& db) { return storage::GetOutlinks(db, url); });
}

Result<RowList<storage::RedirectHopRecord>> ResultsAPI::GetRedirectHops(const std::string& url) {
  return underLock<storage::RedirectHopRecord>([&](Database& db) { return storage::GetRedirectHops(db, url); });
}

Result<RowList<std::string>> ResultsAPI::GetOrphanPages(const std::string& rootURL) {
  return underLock<std::string>([&](Database& db) { return storage::GetOrphanPages(db, rootURL); });
}

Result<RowList<storage::ImageRecord>> ResultsAPI::GetPageImages(const std::string& pageURL) {
  return afterFlush<storage::ImageRecord>([&](Database& db) { return storage::GetPageImages(db, pageURL); });
}

Result<RowList<storage::HreflangRecord>> ResultsAPI::GetPageHreflangs(const std::string& pageURL) {
  return afterFlush<storage::HreflangRecord>(
      [&](Database& db) { return storage::GetPageHreflangs(db, pageURL); });
}

Result<RowList<storage::StructuredDataRecord>> ResultsAPI::GetPageStructuredData(const std::string& pageURL) {
  return afterFlush<storage::StructuredDataRecord>(
      [&](Database& db) { return storage::GetPageStructuredData(db, pageURL); });
}

Result<storage::ImageAssetChunk> ResultsAPI::GetPagedImages(const std::string& filterKey, const std::string& search,
                                                            int64_t offset, int64_t limit) {
  storage::FlushPendingWrites();  // Before taking the lock: the flush takes it too.
  Result<std::shared_ptr<Database>> db = storage::GetDB();
  if (!db.ok()) return storage::ImageAssetChunk{};
  return storage::GetPagedImages(**db, filterKey, search, offset, limit);
}

Result<RowList<StructureNode>> ResultsAPI::GetSiteStructure() {
  storage::FlushPendingWrites();  // Before taking the lock: the flush takes it too.
  TreeNode root{"/", "/", 0, {}};
  Error err = storage::WithDB([&](Database& db) -> Error {
    Result<Database::Lease> conn = db.Acquire();
    if (!conn.ok()) return conn.error();
    Result<storage::Statement> stmt =
        (*conn)->Prepare("SELECT url FROM pages WHERE status_code != 0 ORDER BY url ASC");
    if (!stmt.ok()) return stmt.error();
    std::string path;
    for (;;) {
      Result<bool> row = stmt->Step();
      if (!row.ok()) return row.error();
      if (!*row) return {};
      if (stmt->IsNull(0) || !trimmedPath(stmt->TextView(0), path)) continue;
      addPage(root, path);
    }
  });
  if (err) return err;
  if (root.count == 0 && root.children.empty()) return RowList<StructureNode>{};
  return RowList<StructureNode>{{toStructure(root)}};
}

Result<ResponseTimeBuckets> ResultsAPI::GetResponseTimeBuckets() {
  storage::FlushPendingWrites();  // Before taking the lock: the flush takes it too.
  ResponseTimeBuckets buckets;
  Error err = storage::WithDB([&](Database& db) -> Error {
    Result<Database::Lease> conn = db.Acquire();
    if (!conn.ok()) return conn.error();
    Result<storage::Statement> stmt = (*conn)->Prepare(R"sql(
      SELECT
        COUNT(CASE WHEN response_time_ms < 500 AND status_code != 0 THEN 1 END),
        COUNT(CASE WHEN response_time_ms >= 500 AND response_time_ms < 1000 AND status_code != 0 THEN 1 END),
        COUNT(CASE WHEN response_time_ms >= 1000 AND response_time_ms < 2000 AND status_code != 0 THEN 1 END),
        COUNT(CASE WHEN response_time_ms >= 2000 AND status_code != 0 THEN 1 END),
        COUNT(CASE WHEN status_code != 0 THEN 1 END)
      FROM pages)sql");
    if (!stmt.ok()) return stmt.error();
    Result<bool> row = stmt->Step();
    if (!row.ok()) return row.error();
    if (!*row) return {};
    buckets = {stmt->Int(0), stmt->Int(1), stmt->Int(2), stmt->Int(3), stmt->Int(4)};
    return {};
  });
  if (err) return err;
  return buckets;
}

LivePreviewResult ResultsAPI::RenderLivePreview(const std::string& url, const std::string& device, bool fullPage) {
  // A page not crawled yet, and any failed read, counts as unknown (0) and
  // is rendered.
  int64_t status = 0;
  (void)storage::WithDB([&](Database& db) -> Error {
    Result<Database::Lease> conn = db.Acquire();
    if (!conn.ok()) return conn.error();
    Result<storage::Statement> stmt = (*conn)->Prepare("SELECT status_code FROM pages WHERE url = ?");
    if (!stmt.ok()) return stmt.error();
    Result<bool> row = stmt->BindAll(url).Step();
    if (row.ok() && *row) status = stmt->Int(0);
    return {};
  });
  // Only a page that answered 200, or one not crawled yet, is rendered: an
  // error page or a redirect has nothing of its own to show.
  if (status != 0 && status != 200) {
    return {.URL = url,
            .StatusCode = status,
            .Error = fmt::format(
                "Render preview skipped: HTTP {} is not eligible for visual rendering (requires 200 OK)", status)};
  }

  std::shared_ptr<const project::CrawlConfig> config = project::CurrentConfig();
  render::RenderRequest request;
  request.URL = url;
  // At least 20 s, as a cold browser start plus a screenshot outlasts short
  // crawl time-outs; capped at a day to keep the product in range.
  request.TimeoutMs = std::max<int64_t>(std::min<int64_t>(config->TimeoutSec, 86400) * 1000, 20000);
  request.UserAgent = config->UserAgent;
  // The renderer's reading of the header lines: names keep their case and a
  // later line wins; lines that could not be sent as a header are dropped.
  request.Headers = http::ParseRendererHeaders(config->CustomHeaders);
  request.CaptureScreenshot = true;
  request.Device = device;
  request.FullPage = fullPage;

  Result<render::RenderResponse> rendered = render::RendererClient().Render(request);
  if (!rendered.ok()) return {.URL = url, .Error = "Sidecar connection error: " + rendered.error().message()};
  render::RenderResponse& r = *rendered;
  LivePreviewResult out{.URL = url,
                        .HTML = std::move(r.HTML),
                        .StatusCode = r.StatusCode,
                        .Headers = std::move(r.Headers),
                        .ResponseTimeMs = r.ResponseTimeMs,
                        .Error = std::move(r.Error)};
  if (!r.ScreenshotBase64.empty()) {
    out.Screenshot = fmt::format("data:{};base64,{}", screenshotType(r.ScreenshotBase64), r.ScreenshotBase64);
  }
  return out;
}

bool ResultsAPI::OpenBrowserURL(const std::string& url) {
  // Only web pages: a file: or javascript: URL from a crawled page must not
  // reach the desktop's opener.
  return platform::IsWebURL(url) && platform::OpenWithDefaultProgram(url);
}

Error ResultsAPI::AnalyzeGraph(const std::string& startURL) {
  storage::FlushPendingWrites();  // Without the database lock: the flush takes it.
  return analysis::RunPostCrawlAnalysis(startURL, project::CurrentConfig()->ComputePageRank);
}

Result<std::string> ResultsAPI::ExecuteExport(const ExportRequest& request) {
  Result<std::string> path = RunExport(request);
  if (!path.ok()) return path.error();
  if (request.AutoOpen && !path->empty()) platform::OpenWithDefaultProgram(*path);
  return path;
}

Result<int64_t> ResultsAPI::CopyTableToClipboard(const storage::QueryFilter& filter) {
  storage::FlushPendingWrites();  // Before taking the lock: the flush takes it too.
  storage::WhereClause where = storage::BuildWhereClause(filter);
  int64_t count = 0;
  Error err = storage::WithDB([&](Database& db) -> Error {
    Result<Database::Lease> conn = db.Acquire();
    if (!conn.ok()) return conn.error();
    std::string sql = "SELECT COUNT(*) FROM pages" + where.sql;
    Result<storage::Statement> stmt = (*conn)->Prepare(sql);
    if (!stmt.ok()) return stmt.error();
    int index = 0;
    for (const std::string& arg : where.args) stmt->Bind(++index, arg);
    Result<bool> row = stmt->Step();
    if (!row.ok()) return row.error();
    count = *row ? stmt->Int(0) : 0;
    return {};
  });
  if (err) return err;
  if (count == 0 || !shell_) return count;
  // The copy outlives this call; it holds the shell by reference count.
  std::thread([shell = shell_, filter, count] { streamTableToClipboard(*shell, filter, count); }).detach();
  return count;
}

std::string ResultsAPI::GetDefaultExportDirectory() { return DefaultExportDirectory(); }

Result<std::string> ResultsAPI::SelectExportDirectory(const std::string& start) {
  if (!shell_) return Errorf("context not initialized");
  return shell_->OpenDirectoryDialog(
      {.Title = "Select Destination Folder", .DefaultDirectory = start.empty() ? DefaultExportDirectory() : start});
}

RowList<WaybackYearSummary> ResultsAPI::GetWaybackYears(const std::string& url) {
  return {ProcessWayback().GetYears(url)};
}

std::vector<WaybackSnapshot> ResultsAPI::GetWaybackCalendar(const std::string& url, int64_t year) {
  return ProcessWayback().GetCalendar(url, year);
}

Result<std::vector<WaybackSnapshot>> ResultsAPI::GetDaySnapshots(const std::string& url, const std::string& date) {
  return ProcessWayback().GetDaySnapshots(url, date);
}

Result<std::string> ResultsAPI::GetSnapshotHTML(const std::string& snapshotURL) {
  return ProcessWayback().GetSnapshotHTML(snapshotURL);
}

std::vector<WaybackSnapshot> ResultsAPI::GetWaybackSnapshots(const std::string& url) {
  return ProcessWayback().GetSnapshots(url);
}

bool ResultsAPI::ClearWaybackCache(const std::string& url) { return ProcessWayback().ClearCache(url); }

void ResultsAPI::streamTableToClipboard(platform::Shell& shell, const storage::QueryFilter& filter, int64_t count) {
  const std::vector<project::ExtractionRule> rules = project::CurrentConfig()->CustomExtractors;
  std::string text;
  text.reserve(static_cast<size_t>(std::min<int64_t>(count, int64_t{1} << 22)) * 220);
  std::vector<std::string> headers = ExportHeaders(rules);
  for (size_t i = 0; i < headers.size(); ++i) (text += i ? "\t" : "") += headers[i];
  text += '\n';
  int64_t copied = 0;
  Error err = ForEachExportRow(filter, rules, [&](const std::vector<std::string>& cells) -> Error {
    for (size_t i = 0; i < cells.size(); ++i) (text += i ? "\t" : "") += EscapeClipboardCell(cells[i]);
    text += '\n';
    if (++copied % kClipboardProgressEvery == 0)
      shell.Emit("clipboard:progress", Json{{"copied", copied}, {"total", count}});
    return {};
  });
  if (err) {
    shell.Emit("clipboard:error", err.message());
    return;
  }
  if (Error set = shell.SetClipboardText(std::move(text))) {
    shell.Emit("clipboard:error", set.message());
    return;
  }
  shell.Emit("clipboard:complete", copied);
}

}  // namespace brightwren::api
