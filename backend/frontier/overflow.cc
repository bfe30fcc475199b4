#include "backend/frontier/overflow.h"

#include <algorithm>
#include <bit>
#include <optional>
#include <string>
#include <utility>

#include "backend/crawler/url/key.h"
#include "backend/storage/schema.h"
#include "backend/text/text.h"

namespace brightwren::frontier {
namespace {

constexpr int64_t kDefaultRefillLimit = 2000;

constexpr size_t kRowsPerInsert = 256;  // A power of two.

Error nilConnection() { return Error("overflow database connection is nil"); }

std::string multiRowInsert(size_t rows) {
  std::string sql = "INSERT INTO queue_overflow (host, url, depth, priority) VALUES (?, ?, ?, ?)";
  for (size_t r = 1; r < rows; ++r) sql += ", (?, ?, ?, ?)";
  return sql;
}

int bindText(sqlite3_stmt* s, int index, const std::string& text) {
  return sqlite3_bind_text64(s, index, text.c_str(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

}  // namespace

OverflowManager::OverflowManager(std::shared_ptr<storage::Database> handle) {
  if (!handle) {
    Result<std::shared_ptr<storage::Database>> current = storage::GetDB();
    if (current.ok()) handle = *current;
  }
  if (!handle) return;
  ensureSchema(*handle).Ignore();
  syncCount(*handle);
  db = std::move(handle);
}

std::shared_ptr<storage::Database> OverflowManager::getDB() {
  {
    std::scoped_lock lock(dbMu);
    if (db) return db;
  }
  Result<std::shared_ptr<storage::Database>> current = storage::GetDB();
  if (!current.ok()) return nullptr;
  std::shared_ptr<storage::Database> handle = *current;
  {
    // Another thread may have bound meanwhile; the first binding stays.
    std::scoped_lock lock(dbMu);
    if (db) return db;
    db = handle;
  }
  ensureSchema(*handle).Ignore();
  syncCount(*handle);
  return handle;
}

Error OverflowManager::ensureSchema(storage::Database& database) { return database.Exec(storage::kQueueOverflowScript); }

void OverflowManager::syncCount(storage::Database& database) {
  Result<int64_t> rows = database.QueryInt("SELECT COUNT(*) FROM queue_overflow");
  if (!rows.ok()) return;
  std::unique_lock lock(mu);
  count = *rows;
}

int64_t OverflowManager::Count() const {
  std::shared_lock lock(mu);
  return count;
}

Error OverflowManager::Spill(const Item& item) { return SpillBatch(std::span<const Item>(&item, 1)); }

Error OverflowManager::SpillBatch(std::span<const Item> items) {
  if (items.empty()) return {};
  std::shared_ptr<storage::Database> database = getDB();
  if (!database) return nilConnection();
  Result<storage::Database::Lease> conn = database->Acquire();
  if (!conn.ok()) return conn.error();
  {
    // The write lock is taken up front, so a busy database is waited for
    // (busy time-out) instead of failing at the first insert.
    storage::Transaction tx(**conn);
    if (Error err = tx.Begin(/*immediate=*/true)) return err;
    // Rows go kRowsPerInsert at a time through one statement (a step costs
    // many times a row), the rest by statements of the powers of two below
    // (so a connection caches few statements).
    std::vector<std::optional<storage::Statement>> inserts;  // By log2 of the rows.
    url::URLParts parts;
    std::vector<std::string> hosts(kRowsPerInsert);
    for (size_t at = 0; at < items.size();) {
      const int log2 = std::bit_width(std::min(items.size() - at, kRowsPerInsert)) - 1;
      const size_t rows = size_t{1} << log2;
      if (inserts.size() <= static_cast<size_t>(log2)) inserts.resize(static_cast<size_t>(log2) + 1);
      if (!inserts[log2]) {
        Result<storage::Statement> prepared = (*conn)->Prepare(multiRowInsert(rows));
        if (!prepared.ok()) return prepared.error();
        inserts[log2] = std::move(*prepared);
      }
      storage::Statement& insert = *inserts[log2];
      sqlite3_stmt* s = insert.get();
      for (size_t r = 0; r < rows; ++r) {
        const Item& item = items[at + r];
        std::string& host = hosts[r];
        if (url::SplitURL(text::TrimSpace(item.URL), parts))
          host = "unknown";
        else
          url::HostKey(parts, host);
        // Bound without copying: both strings outlive the step.
        const int p = static_cast<int>(4 * r);
        if (int rc = bindText(s, p + 1, host) | bindText(s, p + 2, item.URL) | sqlite3_bind_int64(s, p + 3, item.Depth) |
                     sqlite3_bind_int64(s, p + 4, item.Priority);
            rc != SQLITE_OK)
          return storage::SqliteError(sqlite3_db_handle(s), rc);
      }
      if (Error err = insert.Run()) return err;
      insert.Reset();
      at += rows;
    }
    if (Error err = tx.Commit()) return err;
  }
  std::unique_lock lock(mu);
  count += static_cast<int64_t>(items.size());
  return {};
}

Result<std::vector<Item>> OverflowManager::Refill(int64_t limit, std::vector<std::string>* hosts) {
  std::vector<Item> items;
  if (Error err = RefillInto(limit, items, hosts)) return err;
  return items;
}

Error OverflowManager::RefillInto(int64_t limit, std::vector<Item>& items, std::vector<std::string>* hosts) {
  items.clear();
  std::shared_ptr<storage::Database> database = getDB();
  if (!database) return nilConnection();
  if (Count() == 0) {
    if (hosts) hosts->clear();
    return {};
  }
  if (limit < 1) limit = kDefaultRefillLimit;

  Result<storage::Database::Lease> conn = database->Acquire();
  if (!conn.ok()) return conn.error();
  // The hosts go straight into the caller's list, whose strings keep their
  // storage from one refill to the next: no allocation per row.
  size_t hostCount = 0;
  {
    // Immediate, because the rows read are deleted in the same transaction:
    // a deferred one could not upgrade to writing while another connection
    // writes, and would fail without waiting.
    storage::Transaction tx(**conn);
    if (Error err = tx.Begin(/*immediate=*/true)) return err;
    // Kept by the thread: freeing and growing lists of thousands of rows at
    // every refill made the allocator merge its free chunks each time.
    thread_local std::vector<int64_t> ids;
    ids.clear();
    bool skipped = false;
    {
      Result<storage::Statement> select = (*conn)->Prepare(
          "SELECT id, url, depth, priority, host FROM queue_overflow ORDER BY priority ASC, depth ASC, id ASC LIMIT ?");
      if (!select.ok()) return select.error();
      select->Bind(1, limit);
      // Room for a full refill at once: growing vectors of thousands of
      // items costs copies and, in the allocator, consolidations.
      const size_t expected = static_cast<size_t>(std::min(limit, Count()));
      ids.reserve(expected);
      items.reserve(expected);
      if (hosts && hosts->size() < expected) hosts->resize(expected);
      for (;;) {
        Result<bool> row = select->Step();
        if (!row.ok()) return row.error();
        if (!*row) break;
        sqlite3_stmt* s = select->get();
        // A row whose values do not have the stored types cannot be read.
        if (sqlite3_column_type(s, 0) != SQLITE_INTEGER || sqlite3_column_type(s, 1) == SQLITE_NULL ||
            sqlite3_column_type(s, 2) != SQLITE_INTEGER || sqlite3_column_type(s, 3) != SQLITE_INTEGER) {
          skipped = true;
          continue;
        }
        ids.push_back(select->Int(0));
        items.push_back(Item{select->Text(1), select->Int(2), select->Int(3)});
        if (hosts) {
          if (hostCount == hosts->size()) hosts->emplace_back();
          std::string& host = (*hosts)[hostCount++];
          if (sqlite3_column_type(s, 4) == SQLITE_TEXT)
            host.assign(select->TextView(4));
          else
            host.clear();
        }
      }
    }
    if (ids.empty()) {
      std::unique_lock lock(mu);
      count = 0;
      if (hosts) hosts->clear();
      return {};
    }
    if (!skipped) {
      // The rows read are exactly those up to the last one in refill order
      // (the index's order): that prefix of the index goes, as three deletes
      // of one index range each. A delete of one range removes each row in
      // one pass; a delete of the three ranges ORed together (or with a
      // row-value comparison, which SQLite bounds by its first two columns
      // only) first collects the ids and seeks every row again, at over
      // twice the cost. The first two find nothing unless the rows read
      // span several priorities or depths.
      static constexpr const char* kRanges[] = {
          "DELETE FROM queue_overflow WHERE priority < ?1",
          "DELETE FROM queue_overflow WHERE priority = ?1 AND depth < ?2",
          "DELETE FROM queue_overflow WHERE priority = ?1 AND depth = ?2 AND id <= ?3",
      };
      const int64_t bounds[] = {items.back().Priority, items.back().Depth, ids.back()};
      for (int columns = 1; columns <= 3; ++columns) {
        Result<storage::Statement> remove = (*conn)->Prepare(kRanges[columns - 1]);
        if (!remove.ok()) return remove.error();
        for (int c = 0; c < columns; ++c) remove->Bind(c + 1, bounds[c]);
        if (Error err = remove->Run()) return err;
      }
    } else {
      // Skipped rows stay, so only the rows read go, one by one.
      Result<storage::Statement> remove = (*conn)->Prepare("DELETE FROM queue_overflow WHERE id = ?");
      if (!remove.ok()) return remove.error();
      for (int64_t id : ids) {
        remove->Bind(1, id);
        if (Error err = remove->Run()) return err;
        remove->Reset();
      }
    }
    if (Error err = tx.Commit()) return err;
  }
  std::unique_lock lock(mu);
  count = std::max<int64_t>(0, count - static_cast<int64_t>(items.size()));
  if (hosts) hosts->resize(hostCount);
  return {};
}

}  // namespace brightwren::frontier
