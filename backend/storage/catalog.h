#pragma once

// The crawl catalog: every live crawl gets its own database file and an
// entry in crawls/catalog.json, a JSON array written atomically, newest
// first.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
  std::string DBPath;
  int64_t SizeBytes = 0;
  std::string Config;  // The configuration as JSON object text; empty when none.

  bool operator==(const CrawlSessionEntry&) const = default;
};

void to_json(Json& j, const CrawlSessionEntry& e);
void from_json(const Json& j, CrawlSessionEntry& e);

// The process-wide catalog. Every operation holds the store's lock for its
// whole duration; the catalog lock is taken before the database lock.
class CrawlCatalogStore {
 public:
  // Loads (or recovers from catalog.json.tmp) the catalog in `crawlsDir`.
  explicit CrawlCatalogStore(std::string crawlsDir);

  std::vector<CrawlSessionEntry> ListCrawls();
  Result<CrawlSessionEntry> GetSession(const std::string& id);
  void SetSessionStatus(const std::string& id, SessionStatus status);
  bool RenameSession(const std::string& id, const std::string& name);
  // Switches the current database to a new file in the crawls folder and
  // adds its entry at the front.
  Result<CrawlSessionEntry> CreateLiveSession(const std::string& startURL, const std::string& mode,
                                              const std::string& configJSON);
  void UpdateSessionProgress(const std::string& id, int64_t pageCount);
  // Checkpoints the current database, then records the outcome and size.
  void FinalizeSession(const std::string& id, SessionStatus status, int64_t pageCount);
  bool DeleteSession(const std::string& id);

  const std::string& crawlsDir() const { return crawlsDir_; }
  const std::string& catalogPath() const { return catalogPath_; }

 private:
  void loadLocked();
  Error saveLocked();
  CrawlSessionEntry* findLocked(const std::string& id);

  std::mutex mu;  // Guards entries_ and every write of the catalog file.
  const std::string crawlsDir_;
  const std::string catalogPath_;
  std::vector<CrawlSessionEntry> entries_;
};

// The process-wide store over <application-data>/crawls, created on first use.
CrawlCatalogStore& GetCrawlCatalog();

// Writes `data` to `path` through path + ".tmp", fsync and rename.
Error AtomicWriteFile(const std::string& path, std::string_view data);

// "crawl_YYYYMMDD_HHMMSS_xxxxxxxx" from local time and 4 random bytes.
std::string NewSessionID();

}  // namespace brightwren::storage
