#pragma once

// The results service the interface calls for its tables, issue counts and
// detail panel, and for the views computed on request: the site's folder
// tree, the response-time bands and a live preview through the renderer. It
// turns calls into storage queries on the current crawl database and hands
// their records back; every argument and result converts to and from JSON
// with the keys the interface uses.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/api/export.h"
#include "backend/api/wayback.h"
#include "backend/error.h"
#include "backend/json.h"
#include "backend/platform/shell.h"
#include "backend/storage/issue_counts.h"
#include "backend/storage/page_details.h"
#include "backend/storage/paged_query.h"
#include "backend/storage/query_filter.h"
#include "backend/storage/records.h"

namespace brightwren::api {

// A list of rows that crosses to the interface as JSON null when it holds
// none; the interface treats null and an empty list alike.
template <typename T>
struct RowList {
  std::vector<T> Rows;

  bool operator==(const RowList&) const = default;
};

template <typename T>
void to_json(Json& j, const RowList<T>& list) {
  if (list.Rows.empty()) {
    j = nullptr;
  } else {
    j = list.Rows;
  }
}

// One folder of the site tree: Name is its path segment ("/" for the root),
// Path the segments from the root joined by "/" ("/" for the root), Count the
// pages whose decoded path passes through or ends at it. Children come in
// ascending byte order of their names.
struct StructureNode {
  std::string Name;
  std::string Path;
  int64_t Count = 0;
  std::vector<StructureNode> Children;

  bool operator==(const StructureNode&) const = default;
};

// "children" is [] for a leaf, never null.
void to_json(Json& j, const StructureNode& n);

// Pages with a response by response time; each band includes its lower
// bound, so 500 ms counts as between500msAnd1s.
struct ResponseTimeBuckets {
  int64_t Under500ms = 0;
  int64_t Between500msAnd1s = 0;
  int64_t Between1sAnd2s = 0;
  int64_t Over2s = 0;
  int64_t Total = 0;

  bool operator==(const ResponseTimeBuckets&) const = default;
};

void to_json(Json& j, const ResponseTimeBuckets& b);

// One page as the renderer shows it now. Every failure arrives in Error, so
// the interface shows it in place of the page.
struct LivePreviewResult {
  std::string URL;
  std::string HTML;
  int64_t StatusCode = 0;
  std::map<std::string, std::string> Headers;
  int64_t ResponseTimeMs = 0;
  std::string Screenshot;  // A data URL; "" when the renderer sent none.
  std::string Error;       // Left out of the JSON when empty.
};

void to_json(Json& j, const LivePreviewResult& r);

// A request to send the results table, with the table's filter and sort,
// to a new Google spreadsheet of a linked account.
struct GoogleSheetsExportRequest {
  storage::QueryFilter Filter;
  std::string SpreadsheetTitle;  // "" means "Brightwren Export".
  std::string AccountEmail;
  bool AutoOpen = false;  // Open the new spreadsheet in the default browser.
};

// JSON keys: filter, spreadsheetTitle, accountEmail, autoOpen.
void to_json(Json& j, const GoogleSheetsExportRequest& r);
void from_json(const Json& j, GoogleSheetsExportRequest& r);

struct GoogleSheetsExportResponse {
  std::string SpreadsheetURL;
  int64_t RowsExported = 0;  // Data rows, the header not counted.
};

// JSON keys: spreadsheetUrl, rowsExported.
void to_json(Json& j, const GoogleSheetsExportResponse& r);

// Rows sent to a spreadsheet per append call, the header row included.
inline constexpr size_t kSheetsRowsPerAppend = 5000;

// Its methods may run concurrently on any threads.
class ResultsAPI {
 public:
  // The window shell, for the dialogs and clipboard of the exports; set once
  // at start-up, before the interface can call anything.
  void SetContext(std::shared_ptr<platform::Shell> shell) { shell_ = std::move(shell); }

  // GetAllPages returns at most this many rows.
  static constexpr int64_t kAllPagesLimit = 100000;

  // One page of the results table under the shared database lock.
  Result<storage::PageResultChunk> GetPagedPages(const storage::QueryFilter& filter);
  // Every row of `pages`, external ones included, in insertion order.
  Result<std::vector<storage::PageRecord>> GetAllPages();
  Result<storage::IssueCounts> GetIssueCounts();

  // These four hold the shared database lock and fail with "database is not
  // initialized or closed" when no database is open.
  Result<RowList<storage::LinkRecord>> GetInlinks(const std::string& url);
  Result<RowList<storage::LinkRecord>> GetOutlinks(const std::string& url);
  Result<RowList<storage::RedirectHopRecord>> GetRedirectHops(const std::string& url);
  Result<RowList<std::string>> GetOrphanPages(const std::string& rootURL);

  // These four flush the running crawl's buffered records first, so pages
  // just crawled are included, then read without the database lock; with no
  // database open they return nothing and no error.
  Result<RowList<storage::ImageRecord>> GetPageImages(const std::string& pageURL);
  Result<RowList<storage::HreflangRecord>> GetPageHreflangs(const std::string& pageURL);
  Result<RowList<storage::StructuredDataRecord>> GetPageStructuredData(const std::string& pageURL);
  Result<storage::ImageAssetChunk> GetPagedImages(const std::string& filterKey, const std::string& search,
                                                  int64_t offset, int64_t limit);

  // The site's folder tree, counting every page with a response, internal
  // or external, by its decoded path alone: pages of different hosts with
  // one path share a node. A list holding the root alone, or no rows for a
  // crawl without such pages. Flushes the running crawl's buffered records
  // first; holds the shared database lock for the read.
  Result<RowList<StructureNode>> GetSiteStructure();
  // Flushes like GetSiteStructure; pages without a response count nowhere.
  Result<ResponseTimeBuckets> GetResponseTimeBuckets();

  // Renders url through the renderer with a screenshot, at the viewport
  // `device` ("desktop", "tablet" or "mobile"), the whole page when
  // fullPage is set. A page stored with a status other than 200 is not
  // rendered. Never fails: what went wrong is the result's Error.
  LivePreviewResult RenderLivePreview(const std::string& url, const std::string& device, bool fullPage);

  // Opens an http or https URL with a host in the default browser; false
  // for any other URL or when the browser could not be started.
  bool OpenBrowserURL(const std::string& url);

  // The linked Google accounts' e-mail addresses, in byte order.
  std::vector<std::string> GetGoogleAccounts();
  // Unlinks an account; always true (an unknown address changes nothing).
  bool RemoveGoogleAccount(const std::string& email);
  // Links a Google account: opens the consent page in the default browser
  // and waits, up to the configured time-out (120 s), for Google to send the
  // browser back to a listener on 127.0.0.1. The linked address, or why
  // linking failed ("state mismatch", "no code received", "authentication
  // timed out", ...).
  Result<std::string> ConnectGoogleAccount();
  // Sends the rows the filter selects, as the file exports write them, to a
  // new spreadsheet of the account: the header and rows in append calls of
  // 5,000 rows, every cell as literal text. An expired token is refreshed
  // first and the new one stored.
  Result<GoogleSheetsExportResponse> ExportToGoogleSheets(const GoogleSheetsExportRequest& request);

  // Flushes the running crawl's buffered records, then recomputes depth,
  // inlinks and PageRank (when the configuration asks for it) from startURL.
  Error AnalyzeGraph(const std::string& startURL);

  // Writes the rows the request's filter selects (every one, in its sort
  // order) to a CSV, TSV or XLSX file in the request's folder and answers the
  // path written (the first part's, for a split delimited export). Only the
  // final element of the file name is used. With AutoOpen the file is then
  // opened with its default program.
  Result<std::string> ExecuteExport(const ExportRequest& request);
  // Counts the rows the filter selects and, when there are any, builds their
  // tab-separated text in the background and puts it on the clipboard,
  // reporting "clipboard:progress" every 5,000 rows, then
  // "clipboard:complete" or one "clipboard:error". Answers the count at once.
  Result<int64_t> CopyTableToClipboard(const storage::QueryFilter& filter);
  std::string GetDefaultExportDirectory();
  // The folder chooser, opening at `start` or the default export folder;
  // "" when cancelled.
  Result<std::string> SelectExportDirectory(const std::string& start);

  // The page's captures in the web archive (see WaybackBrowser); the archive
  // host is the process's setting.
  RowList<WaybackYearSummary> GetWaybackYears(const std::string& url);
  std::vector<WaybackSnapshot> GetWaybackCalendar(const std::string& url, int64_t year);
  Result<std::vector<WaybackSnapshot>> GetDaySnapshots(const std::string& url, const std::string& date);
  Result<std::string> GetSnapshotHTML(const std::string& snapshotURL);
  std::vector<WaybackSnapshot> GetWaybackSnapshots(const std::string& url);
  bool ClearWaybackCache(const std::string& url);

  // A clipboard copy reports its progress after every this many rows.
  static constexpr int64_t kClipboardProgressEvery = 5000;

 private:
  // Builds the clipboard text of the filter's rows and hands it to the shell;
  // runs on a thread of its own, each failure reported by one event.
  static void streamTableToClipboard(platform::Shell& shell, const storage::QueryFilter& filter, int64_t count);

  std::shared_ptr<platform::Shell> shell_;
};

}  // namespace brightwren::api
