#include "backend/project/compare.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "backend/project/archive.h"
#include "backend/project/project.h"
#include "backend/storage/crawl_file.h"
#include "backend/storage/database.h"

namespace brightwren::project {

namespace {

std::string lowerASCII(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The final element of a path (either separator) without the text from its
// last dot: C:\x\old-crawl.db gives old-crawl.
std::string fileLabel(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string currentProjectName() {
  std::shared_ptr<Project> p = CurrentProject();
  std::shared_lock lock(p->mu);
  return p->Manifest.Name;
}

// One side of a comparison, open for reading; releasing it (the destructor)
// closes what it opened and removes its temporary folder.
class CrawlSource {
 public:
  CrawlSource() = default;
  CrawlSource(const CrawlSource&) = delete;
  CrawlSource& operator=(const CrawlSource&) = delete;
  ~CrawlSource() {
    lease_.reset();
    own_.reset();
    active_.reset();
    if (!tempDir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(tempDir_, ec);
    }
  }

  storage::Connection& conn() { return own_ ? *own_ : **lease_; }
  bool foreign() const { return own_ != nullptr; }
  const std::string& label() const { return label_; }

  static Result<std::unique_ptr<CrawlSource>> Open(const std::string& source, const char* tempPattern);

 private:
  // Declared before the lease so that it outlives it: the lease points into it.
  std::shared_ptr<storage::Database> active_;
  std::optional<storage::Database::Lease> lease_;
  std::unique_ptr<storage::Connection> own_;
  std::filesystem::path tempDir_;
  std::string label_;
};

Result<std::unique_ptr<CrawlSource>> CrawlSource::Open(const std::string& source, const char* tempPattern) {
  auto s = std::make_unique<CrawlSource>();
  if (source.empty() || source == kActiveSource) {
    Result<std::shared_ptr<storage::Database>> db = storage::GetDB();
    if (!db.ok()) return Error("active crawl database is not initialized");
    storage::Checkpoint().Ignore();
    s->active_ = *db;
    Result<storage::Database::Lease> lease = s->active_->Acquire();
    if (!lease.ok()) return lease.error();
    s->lease_.emplace(std::move(*lease));
    std::string name = currentProjectName();
    s->label_ = name.empty() ? kActiveWorkspaceLabel : name;
    return s;
  }
  if (IsProjectArchivePath(source)) {
    std::string pattern = (std::filesystem::temp_directory_path() / tempPattern).string();
    std::replace(pattern.end() - 1, pattern.end(), '*', 'X');
    pattern += "XXXXX";  // mkdtemp wants six X at the end: the star's and these.
    if (!::mkdtemp(pattern.data())) return Errorf("failed creating a temporary folder: {}", std::strerror(errno));
    s->tempDir_ = pattern;
    Result<UnpackedProject> unpacked = UnpackProject(source, pattern);
    if (!unpacked.ok()) return unpacked.error();
    Result<std::unique_ptr<storage::Connection>> conn = storage::OpenCrawlFileReadOnly(unpacked->DBPath);
    if (!conn.ok()) return conn.error();
    s->own_ = std::move(*conn);
    s->label_ = unpacked->Manifest.Name;
    return s;
  }
  Result<std::unique_ptr<storage::Connection>> conn = storage::OpenCrawlFileReadOnly(source);
  if (!conn.ok()) return conn.error();
  s->own_ = std::move(*conn);
  s->label_ = fileLabel(source);
  return s;
}

struct PageRow {
  std::string url;
  int64_t status = 0;
  std::string title;
};

// A status read as an integer: an integer, a whole real, or text spelling a
// whole number.
std::optional<int64_t> readStatus(storage::Statement& stmt, int col) {
  switch (sqlite3_column_type(stmt.get(), col)) {
    case SQLITE_INTEGER:
      return stmt.Int(col);
    case SQLITE_FLOAT: {
      double d = stmt.Double(col);
      if (std::trunc(d) == d && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
      return std::nullopt;
    }
    case SQLITE_TEXT: {
      std::string t = stmt.Text(col);
      char* end = nullptr;
      errno = 0;
      long long v = std::strtoll(t.c_str(), &end, 10);
      if (t.empty() || errno != 0 || *end != '\0') return std::nullopt;
      return static_cast<int64_t>(v);
    }
    default:
      return std::nullopt;
  }
}

// The pages of one side with a response, one URL at a time in ascending byte
// order. A row without a URL or title, or whose status is not a number, is
// skipped; of several rows with one URL the last counts.
class PageStream {
 public:
  static Result<PageStream> Open(CrawlSource& source) {
    if (source.foreign())
      if (Error err = storage::CheckCrawlDatabase(source.conn())) return err;
    // "+url" keeps SQLite from walking the URL index, which would fetch each
    // row from a random place in the table: one pass over the table and an
    // external merge sort (spilling to temporary files, so memory stays
    // small) are several times faster on a large crawl.
    sqlite3_limit(source.conn().raw(), SQLITE_LIMIT_WORKER_THREADS, 2);
    Result<storage::Statement> stmt = source.conn().Prepare(
        "SELECT url, status_code, title FROM pages WHERE status_code != 0 ORDER BY +url COLLATE BINARY");
    if (!stmt.ok()) return stmt.error();
    PageStream s(std::move(*stmt));
    if (Error err = s.fetch()) return err;
    return s;
  }

  // The next URL's row, or none at the end.
  Result<std::optional<PageRow>> Next() {
    if (!pending_) return std::optional<PageRow>();
    PageRow row = std::move(*pending_);
    pending_.reset();
    for (;;) {
      if (Error err = fetch()) return err;
      if (!pending_ || pending_->url != row.url) break;
      row = std::move(*pending_);
      pending_.reset();
    }
    ++count_;
    return std::optional<PageRow>(std::move(row));
  }

  int64_t count() const { return count_; }

 private:
  explicit PageStream(storage::Statement stmt) : stmt_(std::move(stmt)) {}

  // Reads the next usable row into pending_ (none at the end).
  Error fetch() {
    for (;;) {
      Result<bool> more = stmt_.Step();
      if (!more.ok()) return more.error();
      if (!*more) return {};
      if (stmt_.IsNull(0) || stmt_.IsNull(2)) continue;
      std::optional<int64_t> status = readStatus(stmt_, 1);
      if (!status) continue;
      PageRow row{stmt_.Text(0), *status, stmt_.Text(2)};
      // The merge relies on byte order; a file whose collation or text
      // encoding sorts otherwise is refused rather than compared wrongly.
      if (!lastURL_.empty() && row.url < lastURL_) return Error("pages are not in URL byte order");
      lastURL_ = row.url;
      pending_ = std::move(row);
      return {};
    }
  }

  storage::Statement stmt_;
  std::optional<PageRow> pending_;
  std::string lastURL_;
  int64_t count_ = 0;
};

}  // namespace

void to_json(Json& j, const PageStatusDiff& d) {
  j = Json{{"url", d.URL}, {"oldStatus", d.OldStatus}, {"newStatus", d.NewStatus}};
}

void to_json(Json& j, const PageMetadataDiff& d) {
  j = Json{{"url", d.URL}, {"oldValue", d.OldValue}, {"newValue", d.NewValue}};
}

void to_json(Json& j, const DiffSummary& s) {
  j = Json{{"baselineProject", s.BaselineProject}, {"currentProject", s.CurrentProject},
           {"totalBaseline", s.TotalBaseline},     {"totalCurrent", s.TotalCurrent},
           {"addedPages", Json(s.AddedPages)},     {"removedPages", Json(s.RemovedPages)},
           {"statusChanges", Json(s.StatusChanges)}, {"titleChanges", Json(s.TitleChanges)}};
  // Empty lists stay lists, never null.
  for (const char* key : {"addedPages", "removedPages", "statusChanges", "titleChanges"})
    if (j[key].is_null()) j[key] = Json::array();
}

bool IsProjectArchivePath(const std::string& source) { return lowerASCII(source).ends_with(kProjectExtension); }

Result<DiffSummary> CompareTwoCrawls(const std::string& baseline, const std::string& current,
                                     const std::string& baselineLabel, const std::string& currentLabel) {
  Result<std::unique_ptr<CrawlSource>> base = CrawlSource::Open(baseline, "bw_base_*");
  if (!base.ok()) return Wrap(base.error(), "failed opening baseline crawl");
  Result<std::unique_ptr<CrawlSource>> curr = CrawlSource::Open(current, "bw_curr_*");
  if (!curr.ok()) return Wrap(curr.error(), "failed opening comparison crawl");

  DiffSummary out;
  out.BaselineProject = baselineLabel.empty() ? (*base)->label() : baselineLabel;
  out.CurrentProject = currentLabel.empty() ? (*curr)->label() : currentLabel;
  // The first row of each side waits for its whole scan and sort, so the two
  // sides are opened at once, the baseline on a thread of its own (each
  // connection is used by one thread at a time).
  std::optional<Result<PageStream>> opened;
  std::thread baselineOpen([&] { opened.emplace(PageStream::Open(**base)); });
  Result<PageStream> c = PageStream::Open(**curr);
  baselineOpen.join();
  Result<PageStream>& b = *opened;
  if (!b.ok()) return Wrap(b.error(), "failed querying baseline pages");
  if (!c.ok()) return Wrap(c.error(), "failed querying comparison pages");

  Result<std::optional<PageRow>> x = b->Next();
  Result<std::optional<PageRow>> y = c->Next();
  for (;;) {
    if (!x.ok()) return Wrap(x.error(), "failed querying baseline pages");
    if (!y.ok()) return Wrap(y.error(), "failed querying comparison pages");
    if (!*x && !*y) break;
    if (*y && (!*x || (**y).url < (**x).url)) {
      out.AddedPages.push_back(std::move((**y).url));
      y = c->Next();
    } else if (*x && (!*y || (**x).url < (**y).url)) {
      out.RemovedPages.push_back(std::move((**x).url));
      x = b->Next();
    } else {
      const PageRow& old = **x;
      const PageRow& now = **y;
      if (old.status != now.status) out.StatusChanges.push_back({now.url, old.status, now.status});
      if (old.title != now.title) out.TitleChanges.push_back({now.url, old.title, now.title});
      x = b->Next();
      y = c->Next();
    }
  }
  out.TotalBaseline = b->count();
  out.TotalCurrent = c->count();
  // The sources are released in reverse order of opening: current, then baseline.
  return out;
}

Result<DiffSummary> CompareSnapshot(const std::string& archivePath) {
  if (!storage::GetDB().ok()) return Error("active database is not initialized");
  storage::Checkpoint().Ignore();
  return CompareTwoCrawls(archivePath, kActiveSource, "", currentProjectName());
}

}  // namespace brightwren::project
