#pragma once

// The crawl catalog: every live crawl gets its own database file and an
// entry in crawls/catalog.json, a JSON array written atomically, newest
// first. Several processes may share one crawls folder: each change is made
// under a lock file over the catalog as it is on disk.

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/error.h"
#include "backend/json.h"

namespace brightwren::storage {

// Where a catalogued session stands.
// kFailed: the crawl stopped because its database refused a write; it can be
// resumed once that is mended.
enum class SessionStatus { kInProgress, kPaused, kStopped, kComplete, kFailed };

// "In Progress", "Paused", "Stopped", "Complete" or "Failed".
std::string_view SessionStatusName(SessionStatus status);
// The status a word names; none for any other text.
std::optional<SessionStatus> ParseSessionStatus(std::string_view word);

struct CrawlSessionEntry {
  std::string ID;        // crawl_YYYYMMDD_HHMMSS_<8 hex digits>
  std::string Name;
  std::string StartURL;
  std::string Timestamp;  // "02 Jan 2006, 15:04"
  std::string Mode;       // "spider", "list" or "sitemap"
  int64_t PageCount = 0;
  std::string Status;     // A SessionStatusName, kept as stored.
  std::string DBPath;     // Stored relative to the crawls folder when it lies there.
  int64_t SizeBytes = 0;
  std::string Config;  // The configuration as JSON object text; empty when none.
  // The settings whose values the session's protected store holds (see
  // session_secrets.h): "basicAuthUser", "basicAuthPassword",
  // "customHeaders", "startUrl" (a start URL with a user and password).
  std::vector<std::string> SecretKeys;

  bool operator==(const CrawlSessionEntry&) const = default;
};

void to_json(Json& j, const CrawlSessionEntry& e);
void from_json(const Json& j, CrawlSessionEntry& e);

// The process-wide catalog. Every operation holds the store's lock and the
// folder's lock file (catalog.json.lock) for its whole duration, and first
// rereads catalog.json when another process has replaced it; the catalog
// lock is taken before the database lock.
class CrawlCatalogStore {
 public:
  // Loads (or recovers from catalog.json.tmp) the catalog in `crawlsDir`.
  explicit CrawlCatalogStore(std::string crawlsDir);
  ~CrawlCatalogStore();
  CrawlCatalogStore(const CrawlCatalogStore&) = delete;
  CrawlCatalogStore& operator=(const CrawlCatalogStore&) = delete;

  std::vector<CrawlSessionEntry> ListCrawls();
  Result<CrawlSessionEntry> GetSession(const std::string& id);
  void SetSessionStatus(const std::string& id, SessionStatus status);
  bool RenameSession(const std::string& id, const std::string& name);
  // Switches the current database to a new file in the crawls folder and
  // adds its entry at the front.
  Result<CrawlSessionEntry> CreateLiveSession(const std::string& startURL, const std::string& mode,
                                              const std::string& configJSON,
                                              const std::vector<std::string>& secretKeys = {});
  void UpdateSessionProgress(const std::string& id, int64_t pageCount);
  // Checkpoints the current database, then records the outcome and size.
  void FinalizeSession(const std::string& id, SessionStatus status, int64_t pageCount);
  // Removes the entry, its database files and its secrets: true when done,
  // false for an unknown id. A session that a run holds (another process
  // resuming it) is refused with an error and left whole.
  Result<bool> DeleteSession(const std::string& id);

  // What the user should be told about the catalog, once: the text of a
  // recovery (an unreadable catalog moved aside and the sessions listed again
  // from their databases); empty when there is nothing to tell.
  std::string TakeNotice();
  // The text of the last recovery in this process, kept for as long as it
  // runs (the interface asks for it whenever it starts); empty when the
  // catalog has always been read as it was.
  std::string RecoveryNotice();

  const std::string& crawlsDir() const { return crawlsDir_; }
  const std::string& catalogPath() const { return catalogPath_; }

 private:
  class FileLock;

  void loadLocked();
  // Rereads the file when it is not the one this store last read or wrote.
  void refreshLocked();
  void resolvePathsLocked();
  Error saveLocked();
  CrawlSessionEntry* findLocked(const std::string& id);

  std::mutex mu;  // Guards the fields below and every write of the catalog file.
  const std::string crawlsDir_;
  const std::string catalogPath_;
  int lockFd_ = -1;  // catalog.json.lock, flock()ed around each operation; -1 when it cannot be opened.
  std::string seen_;  // Identity (inode, size, time) of the file as last read or written.
  std::vector<CrawlSessionEntry> entries_;
  std::string notice_;
  std::string recovery_;
};

// Held while a run writes a session's database: an exclusive flock() on the
// database path + ".lock", so a second run of the session, in this process
// or another, is refused. The kernel lets go of it when the process dies.
class SessionLock {
 public:
  // Fails when another run holds the lock. A lock file that cannot be
  // opened (a folder that cannot be written) gives a lock that holds nothing.
  static Result<SessionLock> Acquire(const std::string& dbPath);
  SessionLock() = default;
  SessionLock(SessionLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  SessionLock& operator=(SessionLock&& other) noexcept;
  ~SessionLock();

 private:
  explicit SessionLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The process-wide store over <application-data>/crawls, created on first use.
CrawlCatalogStore& GetCrawlCatalog();

// Writes `data` to `path` through a temporary file of a unique name beside
// it (path + ".tmp-XXXXXX"), fsync and rename; the file gets `mode`. When the
// rename fails the old file stays as it was.
Error AtomicWriteFile(const std::string& path, std::string_view data, mode_t mode = 0600);

// "crawl_YYYYMMDD_HHMMSS_xxxxxxxx" from local time and 4 random bytes.
std::string NewSessionID();

}  // namespace brightwren::storage
