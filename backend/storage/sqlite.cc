#include "backend/storage/sqlite.h"

#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "backend/storage/search_tokenizer.h"

namespace brightwren::storage {

namespace {
std::atomic<int64_t> busyTimeoutMs{10000};
}  // namespace

void SetBusyTimeout(std::chrono::milliseconds timeout) { busyTimeoutMs = timeout.count(); }

Error SqliteError(sqlite3* db, int rc) {
  const char* detail = db ? sqlite3_errmsg(db) : nullptr;
  if (detail && *detail && sqlite3_errcode(db) == rc) return Error(detail);
  return Error(sqlite3_errstr(rc));
}

Statement::Statement(sqlite3_stmt* borrowed, bool* inUse) : stmt_(borrowed), inUse_(inUse) {}

Statement::Statement(StmtPtr owned) : stmt_(owned.get()), owned_(std::move(owned)) {}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      owned_(std::move(other.owned_)),
      inUse_(std::exchange(other.inUse_, nullptr)),
      bindError_(std::move(other.bindError_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    owned_ = std::move(other.owned_);
    inUse_ = std::exchange(other.inUse_, nullptr);
    bindError_ = std::move(other.bindError_);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (stmt_ && inUse_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *inUse_ = false;
  }
  stmt_ = nullptr;
  inUse_ = nullptr;
  owned_.reset();
}

Statement& Statement::Bind(int index, int64_t value) {
  if (int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK && bindError_.ok())
    bindError_ = SqliteError(sqlite3_db_handle(stmt_), rc);
  return *this;
}

Statement& Statement::Bind(int index, double value) {
  if (int rc = sqlite3_bind_double(stmt_, index, value); rc != SQLITE_OK && bindError_.ok())
    bindError_ = SqliteError(sqlite3_db_handle(stmt_), rc);
  return *this;
}

Statement& Statement::Bind(int index, std::string_view value) {
  // An empty view may have a null data pointer, which SQLite reads as NULL.
  const char* data = value.data() ? value.data() : "";
  if (int rc = sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      rc != SQLITE_OK && bindError_.ok())
    bindError_ = SqliteError(sqlite3_db_handle(stmt_), rc);
  return *this;
}

Statement& Statement::BindNull(int index) {
  if (int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK && bindError_.ok())
    bindError_ = SqliteError(sqlite3_db_handle(stmt_), rc);
  return *this;
}

Result<bool> Statement::Step() {
  if (!bindError_.ok()) return bindError_;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return SqliteError(sqlite3_db_handle(stmt_), rc);
}

Error Statement::Run() {
  for (;;) {
    Result<bool> row = Step();
    if (!row.ok()) return row.error();
    if (!*row) return {};
  }
}

void Statement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bindError_ = Error();
}

std::string_view Statement::TextView(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (!text) return {};
  return {text, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))};
}

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& uri, const OpenOptions& options) {
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
              (options.readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  int rc = sqlite3_open_v2(uri.c_str(), &raw, flags, nullptr);
  std::unique_ptr<Connection> conn(new Connection(raw));
  if (rc != SQLITE_OK) return SqliteError(raw, rc);
  // Building the short-search index and searching it need its tokenizer on
  // every connection.
  if (Error err = RegisterShortRunsTokenizer(raw)) return err;
  if (options.defensive) {
    sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  }
  if (options.bare) {
    sqlite3_busy_timeout(raw, 10000);
    return conn;
  }
  // The busy time-out comes first: switching to WAL already needs a lock.
  std::string pragmas =
      fmt::format("PRAGMA busy_timeout = {};", busyTimeoutMs.load()) +
      "PRAGMA synchronous = NORMAL;"
      "PRAGMA cache_size = -64000;"
      "PRAGMA temp_store = MEMORY;";
  if (!options.readOnly) pragmas += "PRAGMA journal_mode = WAL;";
  if (options.defensive) pragmas += "PRAGMA trusted_schema = OFF;";
  if (Error err = conn->Exec(pragmas)) return err;
  return conn;
}

Connection::~Connection() {
  cache_.clear();  // Statements must be finalised before the connection closes.
  sqlite3_close_v2(db_);
}

Error Connection::Exec(std::string_view sql) {
  char* message = nullptr;
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  Error err(message ? message : sqlite3_errstr(rc));
  sqlite3_free(message);
  return err;
}

Result<Statement> Connection::Prepare(std::string_view sql) {
  auto it = cache_.find(std::string(sql));
  if (it != cache_.end() && !it->second->inUse) {
    it->second->inUse = true;
    return Statement(it->second->stmt.get(), &it->second->inUse);
  }
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              it == cache_.end() ? SQLITE_PREPARE_PERSISTENT : 0, &raw, nullptr);
  if (rc != SQLITE_OK) return SqliteError(db_, rc);
  if (!raw) return Error("empty statement");
  if (it != cache_.end()) return Statement(StmtPtr(raw));  // The cached one is busy.
  auto cached = std::make_unique<Cached>();
  cached->stmt.reset(raw);
  cached->inUse = true;
  Cached* entry = cached.get();
  cache_.emplace(std::string(sql), std::move(cached));
  return Statement(entry->stmt.get(), &entry->inUse);
}

Result<int64_t> Connection::QueryInt(std::string_view sql) {
  Result<Statement> stmt = Prepare(sql);
  if (!stmt.ok()) return stmt.error();
  Result<bool> row = stmt->Step();
  if (!row.ok()) return row.error();
  return *row ? stmt->Int(0) : 0;
}

Result<bool> Connection::HasObject(std::string_view type, std::string_view name) {
  // Read before the lookup: a change of schema in between is caught by the
  // next call, which finds the version moved.
  Result<int64_t> version = QueryInt("PRAGMA schema_version");
  if (!version.ok()) return version.error();
  if (*version != objectsVersion_) {
    objects_.clear();
    objectsVersion_ = *version;
  }
  std::string key = std::string(type) + '\x1f' + std::string(name);
  if (auto it = objects_.find(key); it != objects_.end()) return it->second;
  Result<Statement> stmt = Prepare("SELECT 1 FROM sqlite_master WHERE type = ? AND name = ?");
  if (!stmt.ok()) return stmt.error();
  stmt->Bind(1, type).Bind(2, name);
  Result<bool> row = stmt->Step();
  if (!row.ok()) return row.error();
  objects_.emplace(std::move(key), *row);
  return *row;
}

Transaction::~Transaction() {
  if (open_) conn_.Exec("ROLLBACK").Ignore();
}

Error Transaction::Begin(bool immediate) {
  if (Error err = conn_.Exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN")) return err;
  open_ = true;
  return {};
}

Error Transaction::Commit() {
  if (Error err = conn_.Exec("COMMIT")) return err;
  open_ = false;
  return {};
}

std::string FileURI(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // An absolute path gets an empty authority ("file:///tmp/x") so that a path
  // beginning with "//" is never read as a host name.
  std::string uri = !path.empty() && (path[0] == '/' || path[0] == '\\') ? "file://" : "file:";
  for (char raw : path) {
    unsigned char c = static_cast<unsigned char>(raw == '\\' ? '/' : raw);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '/' || c == '-' || c == '_' || c == '.' || c == '~' || c == ':';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}

}  // namespace brightwren::storage
