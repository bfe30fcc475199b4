#pragma once

// Thin owners of SQLite handles: a connection with its statement cache, a
// statement that resets itself after each use, and a transaction that rolls
// back unless committed.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "backend/error.h"

namespace brightwren::storage {

// "<sqlite message>" for a result code, preferring the connection's detail.
Error SqliteError(sqlite3* db, int rc);

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// One use of a prepared statement. Move-only. A statement borrowed from a
// connection's cache is reset and its bindings cleared when this object dies,
// so a cached statement never carries old values into its next use. Not
// thread-safe; it must not outlive its connection.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3_stmt* borrowed, bool* inUse);  // cached
  explicit Statement(StmtPtr owned);                // one-off
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based, as in SQLite.
  Statement& Bind(int index, int64_t value);
  Statement& Bind(int index, int value) { return Bind(index, static_cast<int64_t>(value)); }
  Statement& Bind(int index, bool value) { return Bind(index, static_cast<int64_t>(value)); }
  Statement& Bind(int index, double value);
  Statement& Bind(int index, std::string_view value);
  Statement& Bind(int index, const char* value) { return Bind(index, std::string_view(value)); }
  Statement& Bind(int index, const std::string& value) { return Bind(index, std::string_view(value)); }
  Statement& BindNull(int index);
  template <typename... Args>
  Statement& BindAll(const Args&... args) {
    int i = 0;
    (Bind(++i, args), ...);
    return *this;
  }

  // Advances to the next row: true while a row is ready, false when done.
  Result<bool> Step();
  // Steps until done; for statements that return no rows.
  Error Run();
  // Resets for another execution with new bindings (the old ones are cleared).
  void Reset();

  int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  double Double(int column) const { return sqlite3_column_double(stmt_, column); }
  bool Bool(int column) const { return sqlite3_column_int64(stmt_, column) != 0; }
  bool IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  // NULL reads as the empty string.
  std::string Text(int column) const { return std::string(TextView(column)); }
  std::string_view TextView(int column) const;
  int ColumnCount() const { return sqlite3_column_count(stmt_); }

  sqlite3_stmt* get() const { return stmt_; }

 private:
  void release();

  sqlite3_stmt* stmt_ = nullptr;
  StmtPtr owned_;         // Set for one-off statements.
  bool* inUse_ = nullptr;  // The cache's busy flag for borrowed statements.
  Error bindError_;
};

// Options for opening a database file.
struct OpenOptions {
  // For files from elsewhere (archives, compared crawls): SQLite's defensive
  // mode and no trust in functions named by the schema.
  bool defensive = false;
  bool readOnly = false;
  // With readOnly: read the file as it is, without locks and without the
  // WAL's companion files, for a folder or medium that cannot be written.
  // Changes made meanwhile by another process are not seen.
  bool immutable = false;
  // No pragmas at all (the busy time-out is set through the C interface), so
  // that opening reads nothing from the file: a file that is not a database
  // is found out by the first query.
  bool bare = false;
  // For a crawl's own open of its file: the sort and search indexes of
  // `pages` that the file lacks are not built (see InitializeSchema), as the
  // crawl would drop them again at once and builds them when it ends.
  bool skipPageIndexes = false;
};

// How long a connection opened from now on waits for another writer's lock
// before a statement fails as busy: 10 s unless set. Tests shorten it.
void SetBusyTimeout(std::chrono::milliseconds timeout);

// One open SQLite connection and its statement cache. Move-only; used by one
// thread at a time (the pool hands it out through a lease).
class Connection {
 public:
  static Result<std::unique_ptr<Connection>> Open(const std::string& uri, const OpenOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one or more statements separated by semicolons.
  Error Exec(std::string_view sql);
  // A statement from the cache when it is free, else a one-off one.
  Result<Statement> Prepare(std::string_view sql);
  // A single integer from the first column of the first row (0 when none).
  Result<int64_t> QueryInt(std::string_view sql);
  // Whether the schema has an object of `type` ("table", "index") named
  // `name`. Answers are kept until the schema version moves, whichever
  // connection changed it; only the version is read until then.
  Result<bool> HasObject(std::string_view type, std::string_view name);

  sqlite3* raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}

  struct Cached {
    StmtPtr stmt;
    bool inUse = false;
  };
  sqlite3* db_;
  std::unordered_map<std::string, std::unique_ptr<Cached>> cache_;
  // HasObject's answers ("type\x1fname") and the schema version they hold for.
  std::unordered_map<std::string, bool> objects_;
  int64_t objectsVersion_ = -1;
};

// Rolls back in its destructor unless Commit() succeeded.
class Transaction {
 public:
  explicit Transaction(Connection& conn) : conn_(conn) {}
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // "BEGIN" or "BEGIN IMMEDIATE"; the latter takes the write lock up front.
  Error Begin(bool immediate = false);
  Error Commit();

 private:
  Connection& conn_;
  bool open_ = false;
};

// "file:" + the path with backslashes turned into slashes and every byte that
// is special in a URI (such as '#', '?', '%') percent-encoded.
std::string FileURI(std::string_view path);

}  // namespace brightwren::storage
