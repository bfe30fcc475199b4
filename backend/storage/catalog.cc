#include "backend/storage/catalog.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "backend/platform/app_dir.h"
#include "backend/storage/database.h"

namespace brightwren::storage {

namespace {

Error errnoError() { return Error(std::strerror(errno)); }

std::string readWhole(const std::string& path, bool* ok) {
  *ok = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string data;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  ::close(fd);
  *ok = n == 0;
  return data;
}

// A catalog array, or nothing when the bytes do not decode.
std::optional<std::vector<CrawlSessionEntry>> decodeCatalog(const std::string& data) {
  try {
    Json j = Json::parse(data);
    if (!j.is_array()) return std::nullopt;
    return j.get<std::vector<CrawlSessionEntry>>();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

int64_t fileSize(const std::string& path, bool* ok) {
  struct stat st {};
  *ok = !path.empty() && ::stat(path.c_str(), &st) == 0;
  return *ok ? static_cast<int64_t>(st.st_size) : 0;
}

std::string displayTimestamp(const struct tm& t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{:02d} {} {:04d}, {:02d}:{:02d}", t.tm_mday, kMonths[t.tm_mon], t.tm_year + 1900,
                     t.tm_hour, t.tm_min);
}

struct tm localNow() {
  time_t now = time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  return t;
}

constexpr std::pair<SessionStatus, std::string_view> kStatusWords[] = {
    {SessionStatus::kInProgress, "In Progress"},
    {SessionStatus::kPaused, "Paused"},
    {SessionStatus::kStopped, "Stopped"},
    {SessionStatus::kComplete, "Complete"},
    {SessionStatus::kFailed, "Failed"},
};

}  // namespace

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

void to_json(Json& j, const CrawlSessionEntry& e) {
  j = Json{{"id", e.ID},         {"name", e.Name},           {"startUrl", e.StartURL},
           {"timestamp", e.Timestamp}, {"mode", e.Mode},     {"pageCount", e.PageCount},
           {"status", e.Status}, {"dbPath", e.DBPath},       {"sizeBytes", e.SizeBytes}};
  if (!e.Config.empty()) {
    Json config = Json::parse(e.Config, nullptr, false);
    if (!config.is_discarded()) j["config"] = std::move(config);
  }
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
  if (auto it = j.find("config"); it != j.end() && !it->is_null()) e.Config = it->dump();
}

Error AtomicWriteFile(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Wrap(errnoError(), "failed opening temporary catalog file");
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error err = errnoError();
      ::close(fd);
      ::unlink(tmp.c_str());
      return Wrap(err, "failed writing catalog data");
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    Error err = errnoError();
    ::close(fd);
    ::unlink(tmp.c_str());
    return Wrap(err, "failed syncing catalog data to storage");
  }
  if (::close(fd) != 0) {
    Error err = errnoError();
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error first = errnoError();
    ::unlink(path.c_str());
    if (::rename(tmp.c_str(), path.c_str()) != 0) return Wrap(first, "failed replacing catalog file");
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
  return fmt::format("crawl_{:04d}{:02d}{:02d}_{:02d}{:02d}{:02d}_{:02x}{:02x}{:02x}{:02x}", t.tm_year + 1900,
                     t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, random[0], random[1], random[2],
                     random[3]);
}

CrawlCatalogStore::CrawlCatalogStore(std::string crawlsDir)
    : crawlsDir_(std::move(crawlsDir)), catalogPath_((std::filesystem::path(crawlsDir_) / "catalog.json").string()) {
  platform::EnsureDir(crawlsDir_).Ignore();
  std::scoped_lock lock(mu);
  loadLocked();
}

void CrawlCatalogStore::loadLocked() {
  bool ok = false;
  std::string data = readWhole(catalogPath_, &ok);
  bool tmpOk = false;
  if (!ok || data.empty()) {
    std::string tmp = readWhole(catalogPath_ + ".tmp", &tmpOk);
    if (!tmpOk || tmp.empty()) return;
    std::optional<std::vector<CrawlSessionEntry>> entries = decodeCatalog(tmp);
    if (!entries || entries->empty()) return;
    entries_ = std::move(*entries);
    AtomicWriteFile(catalogPath_, tmp).Ignore();
    return;
  }
  if (std::optional<std::vector<CrawlSessionEntry>> entries = decodeCatalog(data)) {
    entries_ = std::move(*entries);
    return;
  }
  std::string tmp = readWhole(catalogPath_ + ".tmp", &tmpOk);
  if (!tmpOk) return;
  if (std::optional<std::vector<CrawlSessionEntry>> entries = decodeCatalog(tmp)) entries_ = std::move(*entries);
}

Error CrawlCatalogStore::saveLocked() {
  std::string data;
  try {
    data = Json(entries_).dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
  return AtomicWriteFile(catalogPath_, data);
}

CrawlSessionEntry* CrawlCatalogStore::findLocked(const std::string& id) {
  for (CrawlSessionEntry& e : entries_)
    if (e.ID == id) return &e;
  return nullptr;
}

std::vector<CrawlSessionEntry> CrawlCatalogStore::ListCrawls() {
  std::scoped_lock lock(mu);
  for (CrawlSessionEntry& e : entries_) {
    bool ok = false;
    int64_t size = fileSize(e.DBPath, &ok);
    if (ok) e.SizeBytes = size;
  }
  return entries_;
}

Result<CrawlSessionEntry> CrawlCatalogStore::GetSession(const std::string& id) {
  std::scoped_lock lock(mu);
  if (CrawlSessionEntry* e = findLocked(id)) return *e;
  return Errorf("session '{}' not found", id);
}

void CrawlCatalogStore::SetSessionStatus(const std::string& id, SessionStatus status) {
  std::scoped_lock lock(mu);
  if (CrawlSessionEntry* e = findLocked(id)) {
    e->Status = SessionStatusName(status);
    saveLocked().Ignore();
  }
}

bool CrawlCatalogStore::RenameSession(const std::string& id, const std::string& name) {
  std::scoped_lock lock(mu);
  CrawlSessionEntry* e = findLocked(id);
  if (!e) return false;
  e->Name = name;
  saveLocked().Ignore();
  return true;
}

Result<CrawlSessionEntry> CrawlCatalogStore::CreateLiveSession(const std::string& startURL, const std::string& mode,
                                                               const std::string& configJSON) {
  std::scoped_lock lock(mu);
  CrawlSessionEntry e;
  e.ID = NewSessionID();
  e.DBPath = (std::filesystem::path(crawlsDir_) / (e.ID + ".db")).string();
  if (Error err = SwitchDatabase(e.DBPath)) return Wrap(err, "failed creating live session database");
  e.Name = startURL.empty() ? "Untitled Audit" : startURL;
  e.StartURL = startURL;
  e.Timestamp = displayTimestamp(localNow());
  e.Mode = mode;
  e.Status = SessionStatusName(SessionStatus::kInProgress);
  e.Config = configJSON;
  entries_.insert(entries_.begin(), e);
  saveLocked().Ignore();
  return e;
}

void CrawlCatalogStore::UpdateSessionProgress(const std::string& id, int64_t pageCount) {
  std::scoped_lock lock(mu);
  if (CrawlSessionEntry* e = findLocked(id)) {
    e->PageCount = pageCount;
    saveLocked().Ignore();
  }
}

void CrawlCatalogStore::FinalizeSession(const std::string& id, SessionStatus status, int64_t pageCount) {
  std::scoped_lock lock(mu);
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

bool CrawlCatalogStore::DeleteSession(const std::string& id) {
  std::scoped_lock lock(mu);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const CrawlSessionEntry& e) { return e.ID == id; });
  if (it == entries_.end()) return false;
  std::string dbPath = it->DBPath;
  entries_.erase(it);
  saveLocked().Ignore();
  if (!dbPath.empty()) {
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((dbPath + suffix).c_str());
  }
  return true;
}

CrawlCatalogStore& GetCrawlCatalog() {
  static CrawlCatalogStore* store = new CrawlCatalogStore((platform::AppDataDir() / "crawls").string());
  return *store;
}

}  // namespace brightwren::storage
