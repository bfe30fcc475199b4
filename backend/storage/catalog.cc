/*
 * Keeps the list of crawl sessions as a JSON array, both on disk and in memory, with each
 * session's own database file in the same folder. Every public CrawlCatalogStore operation takes
 * the mutex and then the folder's flock, and calls refreshLocked. refreshLocked rereads the file
 * only when its stat identity differs from seen_. Changes go through saveLocked, which writes with
 * AtomicWriteFile and records the new identity. loadLocked tries catalog.json, then
 * catalog.json.tmp, then rebuilds entries from the session_info rows that writeSessionInfo puts in
 * each database. SessionLock stops two runs of one database at once, and DeleteSession takes it
 * before removing files.
 */
#include "backend/storage/catalog.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "backend/platform/app_dir.h"
#include "backend/storage/database.h"
#include "backend/storage/session_secrets.h"

namespace brightwren::storage {

namespace {

// Reads errno when called, so it must be built before any later system call such as close or
// unlink can change errno.
Error errnoError() { return Error(std::strerror(errno)); }

// The whole file, or nothing with the errno of the failure in `err`.
std::optional<std::string> readWhole(const std::string& path, int* err) {
  *err = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return std::nullopt;
  }
  std::string data;
  char buf[65536];
  ssize_t n;
  // Loops until read returns 0 at end of file or fails with something other than EINTR; an
  // interrupted read is retried without appending. errno is copied into err before close, so close
  // cannot overwrite it.
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) data.append(buf, static_cast<size_t>(n));
  *err = n < 0 ? errno : 0;
  ::close(fd);
  if (n < 0) return std::nullopt;
  return data;
}

// A catalog array, or nothing when the bytes do not decode.
std::optional<std::vector<CrawlSessionEntry>> decodeCatalog(const std::string& data) {
  try {
    Json j = Json::parse(data);
    // Valid JSON that is not an array, such as an object, counts as undecodable. Any
    // Json::exception during conversion turns the whole result into nothing. An empty array
    // decodes to an empty vector, which callers accept as a real, empty catalog.
    if (!j.is_array()) return std::nullopt;
    return j.get<std::vector<CrawlSessionEntry>>();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

// ok is false for an empty path, so an entry without a database is never stat()ed, and callers
// keep the size they already had.
int64_t fileSize(const std::string& path, bool* ok) {
  struct stat st {};
  *ok = !path.empty() && ::stat(path.c_str(), &st) == 0;
  return *ok ? static_cast<int64_t>(st.st_size) : 0;
}

// What tells one version of a file from another: a replacement by rename
// changes the inode. Empty when the file cannot be examined.
std::string fileIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  // Size and modification time go in beside device and inode, so a change that keeps the inode
  // also shows. For example, device 8, inode 12, size 300 and mtime 5 s 7 ns give "8:12:300:5.7".
  return fmt::format("{}:{}:{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// tm_year counts from 1900 and tm_mon from 0, as localtime_r gives them; tm_mon indexes kMonths
// directly, so callers must keep it within 0..11.
std::string displayTimestamp(const struct tm& t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{:02d} {} {:04d}, {:02d}:{:02d}", t.tm_mday, kMonths[t.tm_mon], t.tm_year + 1900,
                     t.tm_hour, t.tm_min);
}

// localtime_r fills this caller-owned struct instead of a shared static buffer; if it fails, the
// zero-initialised t is returned.
struct tm localNow() {
  time_t now = time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  return t;
}

// One table serves both SessionStatusName and ParseSessionStatus, so the words written and the
// words accepted cannot drift apart; matching is exact and case-sensitive.
constexpr std::pair<SessionStatus, std::string_view> kStatusWords[] = {
    {SessionStatus::kInProgress, "In Progress"},
    {SessionStatus::kPaused, "Paused"},
    {SessionStatus::kStopped, "Stopped"},
    {SessionStatus::kComplete, "Complete"},
    {SessionStatus::kFailed, "Failed"},
};

// IF NOT EXISTS lets writeSessionInfo run again on a database that already has the table.
constexpr std::string_view kSessionInfoScript =
    "CREATE TABLE IF NOT EXISTS session_info (key TEXT PRIMARY KEY, value TEXT NOT NULL);";

// The entry as a crawl database keeps it (session_info, key "entry"), so the
// catalog can be rebuilt from the databases: everything but the path, which
// is where the file is found.
Error writeSessionInfo(Connection& conn, const CrawlSessionEntry& e) {
  // Converted through to_json. dbPath, pageCount and sizeBytes are then dropped, because
  // rebuildFromDatabases takes them from the file's location, its pages table and stat. The
  // createdNs added next is what rebuildFromDatabases uses to order sessions created in the same
  // second.
  Json j = e;
  j.erase("dbPath");
  j.erase("pageCount");
  j.erase("sizeBytes");
  // Ids order sessions by the second only.
  j["createdNs"] = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  if (Error err = conn.Exec(kSessionInfoScript)) return err;
  // INSERT OR REPLACE on the primary key keeps a single 'entry' row and overwrites any earlier
  // one.
  Result<Statement> stmt = conn.Prepare("INSERT OR REPLACE INTO session_info (key, value) VALUES ('entry', ?)");
  if (!stmt.ok()) return stmt.error();
  // Compact dump with the replace handler, so invalid UTF-8 in a field becomes replacement
  // characters instead of throwing.
  return stmt->Bind(1, j.dump(-1, ' ', false, Json::error_handler_t::replace)).Run();
}

// "crawl_20260102_150405_..." gives "02 Jan 2026, 15:04"; empty for other text.
std::string timestampFromID(const std::string& id) {
  struct tm t {};
  // A parsable id has at least 21 characters: "crawl_", 8 date digits, "_" and 6 time digits.
  // Seconds are not scanned, since the display stops at minutes.
  if (id.size() < 21 || std::sscanf(id.c_str(), "crawl_%4d%2d%2d_%2d%2d", &t.tm_year, &t.tm_mon, &t.tm_mday,
                                    &t.tm_hour, &t.tm_min) != 5)
    return {};
  // Only the month is range-checked, because it becomes an index into kMonths. The scanned month
  // is 1-based and the year is absolute, hence the two adjustments below.
  if (t.tm_mon < 1 || t.tm_mon > 12) return {};
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return displayTimestamp(t);
}

// One entry for every crawl database in `dir`, newest first, from what each
// keeps of its entry; a database without it is named by its first page.
// Their status is "Stopped": whatever they were, they can be resumed.
std::vector<CrawlSessionEntry> rebuildFromDatabases(const std::string& dir) {
  std::vector<std::pair<int64_t, CrawlSessionEntry>> found;  // With the time each was created.
  std::error_code ec;
  // The error_code overload makes a missing or unreadable folder yield no entries instead of
  // throwing.
  for (const auto& file : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = file.path().filename().string();
    // Only regular files named crawl_*.db are taken; the -wal, -shm and .lock companions fail the
    // suffix test.
    if (!name.starts_with("crawl_") || !name.ends_with(".db") || !file.is_regular_file(ec)) continue;
    CrawlSessionEntry e;
    int64_t created = 0;
    // Defaults come from the file name alone: the id is the name without ".db", the timestamp is
    // decoded from the id, and the mode is spider.
    e.ID = name.substr(0, name.size() - 3);
    e.DBPath = file.path().string();
    e.Mode = "spider";
    e.Timestamp = timestampFromID(e.ID);
    // Opened read-only, so a rebuild never alters a database; a file that cannot be opened is left
    // out of the list entirely.
    Result<std::unique_ptr<Connection>> conn =
        Connection::Open(FileURI(e.DBPath), OpenOptions{.defensive = true, .readOnly = true});
    if (!conn.ok()) continue;
    if (Result<Statement> stmt = (*conn)->Prepare("SELECT value FROM session_info WHERE key = 'entry'"); stmt.ok()) {
      if (Result<bool> row = stmt->Step(); row.ok() && *row) {
        // Parsing without exceptions gives a discarded value on bad text, which fails is_object
        // and leaves stored default-constructed.
        Json j = Json::parse(stmt->TextView(0), nullptr, false);
        CrawlSessionEntry stored;
        if (j.is_object()) {
          try {
            stored = j.get<CrawlSessionEntry>();
            created = j.value("createdNs", int64_t{0});
          } catch (const Json::exception&) {
          }
        }
        // The stored entry replaces the defaults only when its id matches the file name. With no
        // row, bad JSON, or a file copied under another name, the name-derived values stay. DBPath
        // always comes from where the file was found.
        if (stored.ID == e.ID) {
          stored.DBPath = e.DBPath;
          e = std::move(stored);
        }
      }
    }
    // The page count comes from the pages table, because the stored entry leaves it out.
    if (Result<int64_t> pages = (*conn)->QueryInt("SELECT COUNT(*) FROM pages"); pages.ok()) e.PageCount = *pages;
    if (e.StartURL.empty()) {
      // Without a stored start URL, the first page inserted (lowest rowid) stands in for it and
      // then for the name.
      if (Result<Statement> stmt = (*conn)->Prepare("SELECT url FROM pages ORDER BY rowid LIMIT 1"); stmt.ok())
        if (Result<bool> row = stmt->Step(); row.ok() && *row) e.StartURL = stmt->Text(0);
    }
    if (e.Name.empty()) e.Name = e.StartURL.empty() ? "Untitled Audit" : e.StartURL;
    e.Status = SessionStatusName(SessionStatus::kStopped);
    bool ok = false;
    if (int64_t size = fileSize(e.DBPath, &ok); ok) e.SizeBytes = size;
    found.emplace_back(created, std::move(e));
  }
  // Newest first. The first 21 characters are "crawl_" plus date and time to the second. When they
  // differ, whole ids compare, and equal-width digits make that time order. When two ids share a
  // second, the random suffix means nothing, so createdNs decides, and entries without it (0) come
  // last. For example, "..._150405_ff" and "..._150405_01" are ordered by createdNs, not by ff >
  // 01.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.second.ID.substr(0, 21) != b.second.ID.substr(0, 21) ? a.second.ID > b.second.ID : a.first > b.first;
  });
  std::vector<CrawlSessionEntry> entries;
  for (auto& [created, e] : found) entries.push_back(std::move(e));
  return entries;
}

}  // namespace

// A value missing from kStatusWords gives an empty view.
std::string_view SessionStatusName(SessionStatus status) {
  for (const auto& [s, name] : kStatusWords)
    if (s == status) return name;
  return "";
}

std::optional<SessionStatus> ParseSessionStatus(std::string_view word) {
  for (const auto& [status, name] : kStatusWords)
    if (word == name) return status;
  return std::nullopt;
}

// Config is held as text but written as a nested JSON value; text that does not parse is left out
// of the output rather than failing. secretKeys is written only when non-empty.
void to_json(Json& j, const CrawlSessionEntry& e) {
  j = Json{{"id", e.ID},         {"name", e.Name},           {"startUrl", e.StartURL},
           {"timestamp", e.Timestamp}, {"mode", e.Mode},     {"pageCount", e.PageCount},
           {"status", e.Status}, {"dbPath", e.DBPath},       {"sizeBytes", e.SizeBytes}};
  if (!e.Config.empty()) {
    Json config = Json::parse(e.Config, nullptr, false);
    if (!config.is_discarded()) j["config"] = std::move(config);
  }
  if (!e.SecretKeys.empty()) j["secretKeys"] = e.SecretKeys;
}

void from_json(const Json& j, CrawlSessionEntry& e) {
  ReadField(j, "id", e.ID);
  ReadField(j, "name", e.Name);
  ReadField(j, "startUrl", e.StartURL);
  ReadField(j, "timestamp", e.Timestamp);
  ReadField(j, "mode", e.Mode);
  ReadField(j, "pageCount", e.PageCount);
  ReadField(j, "status", e.Status);
  ReadField(j, "dbPath", e.DBPath);
  ReadField(j, "sizeBytes", e.SizeBytes);
  // A present config is turned back into compact text, so {"maxPages":5} comes back as the same
  // string; a null config leaves Config empty.
  if (auto it = j.find("config"); it != j.end() && !it->is_null()) e.Config = it->dump();
  // Items of secretKeys that are not strings are skipped instead of rejecting the entry.
  if (auto it = j.find("secretKeys"); it != j.end() && it->is_array())
    for (const Json& key : *it)
      if (key.is_string()) e.SecretKeys.push_back(key.get<std::string>());
}

Error AtomicWriteFile(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp-XXXXXX";
  // mkostemp replaces the trailing XXXXXX in place, so tmp holds the real name afterwards for
  // unlink and rename.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Wrap(errnoError(), "failed opening temporary catalog file");
  // Captures errno before close and unlink can change it, then removes the half-written file so no
  // temporary file stays beside the target.
  auto failed = [&](const char* what) {
    Error err = errnoError();
    ::close(fd);
    ::unlink(tmp.c_str());
    return Wrap(err, "{}", what);
  };
  // fchmod sets exactly `mode`, whatever umask applied when the file was created.
  if (::fchmod(fd, mode) != 0) return failed("failed opening temporary catalog file");
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write returning 0 counts as failure so the loop cannot spin forever; short writes advance
    // done and continue.
    if (n <= 0) return failed("failed writing catalog data");
    done += static_cast<size_t>(n);
  }
  // fsync comes before rename, so the final name never points at data that has not reached
  // storage.
  if (::fsync(fd) != 0) return failed("failed syncing catalog data to storage");
  if (::close(fd) != 0) {
    Error err = errnoError();
    ::unlink(tmp.c_str());
    return err;
  }
  // rename replaces path in one step: readers see either the old file or the whole new one, never
  // a partial write.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = errnoError();
    ::unlink(tmp.c_str());
    return Wrap(err, "failed replacing catalog file");
  }
  return {};
}

std::string NewSessionID() {
  unsigned char random[4] = {};
  if (RAND_bytes(random, sizeof random) != 1) {
    // The generator failing is not expected on Linux; fall back to the
    // kernel's source so ids stay unique.
    ssize_t n = ::getentropy(random, sizeof random);
    (void)n;
  }
  struct tm t = localNow();
  // Four-digit year, then month, day, hour, minute and second as two digits each, then each random
  // byte as two lowercase hex digits: 30 characters. For example, bytes 0a 1b 2c 3d end the id
  // with "_0a1b2c3d".
  return fmt::format("crawl_{:04d}{:02d}{:02d}_{:02d}{:02d}{:02d}_{:02x}{:02x}{:02x}{:02x}", t.tm_year + 1900,
                     t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, random[0], random[1], random[2],
                     random[3]);
}

// Holds the folder's lock file exclusively for one operation. Without a
// lock file (a folder that cannot be written) the store works unlocked.
class CrawlCatalogStore::FileLock {
 public:
  // Blocks until the lock is held and retries only after a signal interrupts the wait. With fd -1,
  // or with any other flock error, the operation goes ahead without the lock.
  explicit FileLock(int fd) : fd_(fd) {
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

// crawlsDir_ is declared before catalogPath_, so it is already set when the path is built from it.
// If the folder cannot be created, the lock file open fails, lockFd_ stays -1, and loading finds
// no catalog.
CrawlCatalogStore::CrawlCatalogStore(std::string crawlsDir)
    : crawlsDir_(std::move(crawlsDir)), catalogPath_((std::filesystem::path(crawlsDir_) / "catalog.json").string()) {
  platform::EnsureDir(crawlsDir_).Ignore();
  lockFd_ = ::open((catalogPath_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Loading runs under both locks, taken in the same order every operation uses: mutex first, then
  // the file lock.
  std::scoped_lock lock(mu);
  FileLock file(lockFd_);
  loadLocked();
}

CrawlCatalogStore::~CrawlCatalogStore() {
  if (lockFd_ >= 0) ::close(lockFd_);
}

// For a missing file both seen_ and fileIdentity are empty, so a catalog that is still absent is
// not reread on every call.
void CrawlCatalogStore::refreshLocked() {
  if (fileIdentity(catalogPath_) == seen_) return;
  // Entries are cleared first because loadLocked leaves entries_ untouched when it finds no file
  // or an empty one.
  entries_.clear();
  loadLocked();
}

void CrawlCatalogStore::loadLocked() {
  // Identity is taken before the read. If another process replaces the file in between, the next
  // refresh sees a mismatch and rereads.
  seen_ = fileIdentity(catalogPath_);
  int readErr = 0;
  std::optional<std::string> data = readWhole(catalogPath_, &readErr);
  // An empty file falls through to the .tmp check, while a decoded "[]" is accepted as an empty
  // catalog.
  if (data && !data->empty()) {
    if (std::optional<std::vector<CrawlSessionEntry>> entries = decodeCatalog(*data)) {
      entries_ = std::move(*entries);
      resolvePathsLocked();
      return;
    }
  }
  // An interrupted write of an older version left its bytes in catalog.json.tmp.
  int tmpErr = 0;
  // Only a decodable, non-empty array is restored. Its bytes are written back unchanged as
  // catalog.json, and seen_ is updated only when that write succeeds.
  if (std::optional<std::string> tmp = readWhole(catalogPath_ + ".tmp", &tmpErr); tmp && !tmp->empty()) {
    std::optional<std::vector<CrawlSessionEntry>> entries = decodeCatalog(*tmp);
    if (entries && !entries->empty()) {
      entries_ = std::move(*entries);
      resolvePathsLocked();
      if (!AtomicWriteFile(catalogPath_, *tmp)) seen_ = fileIdentity(catalogPath_);
      return;
    }
  }
  // A missing or empty catalog with no usable .tmp just means an empty list, not a recovery; any
  // other read error counts as unreadable.
  if (!data && readErr == ENOENT) return;
  if (data && data->empty()) return;
  // The catalog is there but cannot be read: keep it aside for the user and
  // list the sessions again from their databases, which hold what the
  // catalog knew of them.
  std::string aside;
  // Tries the timestamped name, then suffixes -1 to -99 while names are taken. lstat makes even a
  // dangling symlink count as taken. A failed rename stops the loop with aside still empty.
  for (int n = 0; n < 100 && aside.empty(); ++n) {
    struct tm t = localNow();
    std::string name = fmt::format("{}.corrupt-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}{}", catalogPath_, t.tm_year + 1900,
                                   t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                                   n == 0 ? std::string() : fmt::format("-{}", n));
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0) continue;
    if (::rename(catalogPath_.c_str(), name.c_str()) == 0) aside = name;
    else break;
  }
  // Runs whether or not the move succeeded, so the in-memory list is usable either way.
  entries_ = rebuildFromDatabases(crawlsDir_);
  std::string kept = aside.empty() ? "it could not be moved aside"
                                   : "it is kept as " + std::filesystem::path(aside).filename().string();
  // With two entries this reads "... and 2 crawls were listed again ..."; with one, "1 crawl was".
  notice_ = fmt::format("the list of crawls ({}) could not be read; {}, and {} crawl{} {} listed again from the crawl "
                        "databases in {}",
                        catalogPath_, kept, entries_.size(), entries_.size() == 1 ? "" : "s",
                        entries_.size() == 1 ? "was" : "were", crawlsDir_);
  // recovery_ keeps the text after TakeNotice has emptied notice_.
  recovery_ = notice_;
  if (aside.empty()) return;  // Never write over a catalog that is still there.
  // Writes the rebuilt list as the new catalog.json; if that fails, the list stays in memory only.
  saveLocked().Ignore();
}

// Database files in the crawls folder are stored by their name alone, so
// the catalog never has to spell the folder's path: JSON text is UTF-8, and
// a folder whose name is not would come back as replacement characters.
void CrawlCatalogStore::resolvePathsLocked() {
  const std::filesystem::path dir(crawlsDir_);
  for (CrawlSessionEntry& e : entries_) {
    if (e.DBPath.empty()) continue;
    std::filesystem::path stored(e.DBPath);
    if (stored.is_relative()) {
      e.DBPath = (dir / stored).string();
      continue;
    }
    // An older catalog spelled the whole path; when that no longer names a
    // file, the same name in this folder is the session's database.
    std::error_code ec;
    // Both checks use the error_code overload, so a path that cannot be examined counts as missing
    // instead of throwing. For example, a stored "/x/crawls/crawl_a.db" that is gone, with
    // crawl_a.db present here, becomes the path under crawlsDir_.
    if (!std::filesystem::exists(stored, ec) && std::filesystem::exists(dir / stored.filename(), ec))
      e.DBPath = (dir / stored.filename()).string();
  }
}

Error CrawlCatalogStore::saveLocked() {
  // Works on a copy, so entries_ keeps full paths for callers while the file gets bare names.
  std::vector<CrawlSessionEntry> stored = entries_;
  const std::filesystem::path dir(crawlsDir_);
  for (CrawlSessionEntry& e : stored) {
    std::filesystem::path path(e.DBPath);
    // Only paths whose parent is exactly crawlsDir_, compared lexically, are shortened; databases
    // elsewhere keep their full path.
    if (!e.DBPath.empty() && path.parent_path() == dir) e.DBPath = path.filename().string();
  }
  std::string data;
  try {
    // Two-space indentation. The replace handler turns invalid UTF-8 into replacement characters,
    // and the catch covers any other serialisation error.
    data = Json(stored).dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
  if (Error err = AtomicWriteFile(catalogPath_, data)) return err;
  // Recording the new identity keeps the next refreshLocked from rereading what this store has
  // just written.
  seen_ = fileIdentity(catalogPath_);
  return {};
}

std::string CrawlCatalogStore::TakeNotice() {
  std::scoped_lock lock(mu);
  // std::exchange returns the notice and leaves it empty, so each recovery is reported once.
  return std::exchange(notice_, std::string());
}

std::string CrawlCatalogStore::RecoveryNotice() {
  std::scoped_lock lock(mu);
  return recovery_;
}

// The pointer is into entries_ and stays valid only until that vector changes, including a reload
// by refreshLocked; callers use it under the same locks.
CrawlSessionEntry* CrawlCatalogStore::findLocked(const std::string& id) {
  for (CrawlSessionEntry& e : entries_)
    if (e.ID == id) return &e;
  return nullptr;
}

std::vector<CrawlSessionEntry> CrawlCatalogStore::ListCrawls() {
  std::scoped_lock lock(mu);
  FileLock file(lockFd_);
  refreshLocked();
  // Sizes are re-read on every listing and updated in the cached entries, but the file is not
  // rewritten for them.
  for (CrawlSessionEntry& e : entries_) {
    bool ok = false;
    int64_t size = fileSize(e.DBPath, &ok);
    if (ok) e.SizeBytes = size;
  }
  return entries_;
}

Result<CrawlSessionEntry> CrawlCatalogStore::GetSession(const std::string& id) {
  std::scoped_lock lock(mu);
  FileLock file(lockFd_);
  refreshLocked();
  // Returns a copy, so callers never hold a reference into entries_.
  if (CrawlSessionEntry* e = findLocked(id)) return *e;
  return Errorf("session '{}' not found", id);
}

void CrawlCatalogStore::SetSessionStatus(const std::string& id, SessionStatus status) {
  std::scoped_lock lock(mu);
  FileLock file(lockFd_);
  refreshLocked();
  // An unknown id changes nothing and writes nothing.
  if (CrawlSessionEntry* e = findLocked(id)) {
    e->Status = SessionStatusName(status);
    saveLocked().Ignore();
  }
}

bool CrawlCatalogStore::RenameSession(const std::string& id, const std::string& name) {
  std::scoped_lock lock(mu);
  FileLock file(lockFd_);
  refreshLocked();
  CrawlSessionEntry* e = findLocked(id);
  if (!e) return false;
  e->Name = name;
  saveLocked().Ignore();
  return true;
}

Result<CrawlSessionEntry> CrawlCatalogStore::CreateLiveSession(const std::string& startURL, const std::string& mode,
                                                               const std::string& configJSON,
                                                               const std::vector<std::string>& secretKeys) {
  std::scoped_lock lock(mu);
  FileLock file(lockFd_);
  // Refreshing before inserting puts the new entry on top of the latest on-disk list, so sessions
  // added by another process are kept.
  refreshLocked();
  CrawlSessionEntry e;
  e.ID = NewSessionID();
  e.DBPath = (std::filesystem::path(crawlsDir_) / (e.ID + ".db")).string();
  // Returns before touching the catalog, so a database that could not be switched to never gets an
  // entry.
  if (Error err = SwitchDatabase(e.DBPath)) return Wrap(err, "failed creating live session database");
  e.Name = startURL.empty() ? "Untitled Audit" : startURL;
  e.StartURL = startURL;
  e.Timestamp = displayTimestamp(localNow());
  e.Mode = mode;
  e.Status = SessionStatusName(SessionStatus::kInProgress);
  e.Config = configJSON;
  e.SecretKeys = secretKeys;
  // A failure to record session_info is only logged. The session still gets its catalog entry, but
  // a rebuild would fall back to file-name defaults for it.
  Error info = WithDB([&](Database& db) -> Error {
    Result<Database::Lease> conn = db.Acquire();
    if (!conn.ok()) return conn.error();
    return writeSessionInfo(**conn, e);
  });
  if (info) std::fprintf(stderr, "[DB WARN] Recording the session in its database failed: %s\n", info.message().c_str());
  // Inserting at the front keeps the array newest first.
  entries_.insert(entries_.begin(), e);
  saveLocked().Ignore();
  return e;
}

void CrawlCatalogStore::UpdateSessionProgress(const std::string& id, int64_t pageCount) {
  std::scoped_lock lock(mu);
  FileLock file(lockFd_);
  refreshLocked();
  if (CrawlSessionEntry* e = findLocked(id)) {
    e->PageCount = pageCount;
    saveLocked().Ignore();
  }
}

void CrawlCatalogStore::FinalizeSession(const std::string& id, SessionStatus status, int64_t pageCount) {
  std::scoped_lock lock(mu);
  FileLock file(lockFd_);
  refreshLocked();
  // Runs before the size is read below, so the recorded size comes after the checkpoint; a
  // checkpoint failure is ignored.
  Checkpoint().Ignore();
  if (CrawlSessionEntry* e = findLocked(id)) {
    e->Status = SessionStatusName(status);
    e->PageCount = pageCount;
    bool ok = false;
    int64_t size = fileSize(e->DBPath, &ok);
    if (ok) e->SizeBytes = size;
    saveLocked().Ignore();
  }
}

Result<bool> CrawlCatalogStore::DeleteSession(const std::string& id) {
  std::scoped_lock lock(mu);
  FileLock file(lockFd_);
  refreshLocked();
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const CrawlSessionEntry& e) { return e.ID == id; });
  if (it == entries_.end()) return false;
  std::string dbPath = it->DBPath;
  // Held until the files are gone, so no run can start on them meanwhile.
  SessionLock running;
  if (!dbPath.empty()) {
    // If the lock file cannot be opened, Acquire returns an empty lock and deletion goes ahead.
    Result<SessionLock> held = SessionLock::Acquire(dbPath);
    if (!held.ok())
      return Errorf("crawl session \"{}\" is running in another process: stop it there before deleting it", id);
    running = std::move(*held);
  }
  // The entry is removed and saved before files are unlinked; a failed save is ignored and the
  // files are still removed.
  entries_.erase(it);
  saveLocked().Ignore();
  DeleteSessionSecrets(id);
  if (!dbPath.empty()) {
    // Removes the database, its -wal and -shm companions and the lock file that running holds;
    // unlink errors, such as a missing -wal, are ignored. The flock itself is released when
    // running is destroyed at return.
    for (const char* suffix : {"", "-wal", "-shm", ".lock"}) ::unlink((dbPath + suffix).c_str());
  }
  return true;
}

Result<SessionLock> SessionLock::Acquire(const std::string& dbPath) {
  // flock conflicts are checked per open file description, so opening succeeds even while another
  // run holds the lock. LOCK_NB below makes the check fail at once instead of waiting.
  int fd = ::open((dbPath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return SessionLock();
  int rc;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    // EWOULDBLOCK is the busy case and gets a fixed message; any other flock error reports errno.
    Error err = errno == EWOULDBLOCK ? Error("the session is running in another process") : errnoError();
    ::close(fd);
    return err;
  }
  return SessionLock(fd);
}

SessionLock& SessionLock::operator=(SessionLock&& other) noexcept {
  if (this != &other) {
    // Closing the old descriptor releases any lock it held before taking over other's. The
    // self-check keeps self-assignment from closing the lock being kept.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SessionLock::~SessionLock() {
  if (fd_ >= 0) ::close(fd_);
}

CrawlCatalogStore& GetCrawlCatalog() {
  // Allocated once and never deleted, so the store and its lock descriptor last until the process
  // exits, and no destructor runs at exit. The local static is initialised once, even with
  // concurrent first callers.
  static CrawlCatalogStore* store = new CrawlCatalogStore((platform::AppDataDir() / "crawls").string());
  return *store;
}

}  // namespace brightwren::storage
