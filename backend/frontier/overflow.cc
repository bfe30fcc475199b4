#include "backend/frontier/overflow.h"

#include <algorithm>
#include <bit>
#include <optional>
#include <string>
#include <tuple>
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
  std::shared_ptr<storage::Database> database = getDB();
  if (!database) return nilConnection();
  if (Count() == 0) return std::vector<Item>();
  if (limit < 1) limit = kDefaultRefillLimit;

  Result<storage::Database::Lease> conn = database->Acquire();
  if (!conn.ok()) return conn.error();
  std::vector<Item> items;
  std::vector<std::string> rowHosts;
  {
    // Immediate, because the rows read are deleted in the same transaction:
    // a deferred one could not upgrade to writing while another connection
    // writes, and would fail without waiting.
    storage::Transaction tx(**conn);
    if (Error err = tx.Begin(/*immediate=*/true)) return err;
    // First the keys of the rows to take, from the order index alone: the
    // last one bounds the delete below, and a key that does not have the
    // stored types sends the refill down the slower path that skips it.
    struct Key {
      int64_t priority = 0, depth = 0, id = 0;
    } last;
    int64_t keys = 0;
    bool unreadable = false;
    {
      Result<storage::Statement> scan = (*conn)->Prepare(
          "SELECT priority, depth, id FROM queue_overflow ORDER BY priority ASC, depth ASC, id ASC LIMIT ?");
      if (!scan.ok()) return scan.error();
      scan->Bind(1, limit);
      for (;;) {
        Result<bool> row = scan->Step();
        if (!row.ok()) return row.error();
        if (!*row) break;
        sqlite3_stmt* s = scan->get();
        if (sqlite3_column_type(s, 0) != SQLITE_INTEGER || sqlite3_column_type(s, 1) != SQLITE_INTEGER ||
            sqlite3_column_type(s, 2) != SQLITE_INTEGER) {
          unreadable = true;
          break;
        }
        last = {scan->Int(0), scan->Int(1), scan->Int(2)};
        ++keys;
      }
    }
    if (keys == 0 && !unreadable) {
      std::unique_lock lock(mu);
      count = 0;
      return items;
    }
    if (unreadable) {
      Result<std::vector<int64_t>> taken = takeReadableRows(**conn, limit, items, hosts ? &rowHosts : nullptr);
      if (!taken.ok()) return taken.error();
      if (taken->empty()) {
        std::unique_lock lock(mu);
        count = 0;
        return items;
      }
    } else {
      // The rows are exactly those up to the last key in refill order (the
      // index's order): one delete of that prefix of the index, which hands
      // back the rows it deletes, so each row is visited once. Spelt out in
      // three ranges, each a range of the index (SQLite bounds a row-value
      // comparison by its first two columns only, which can span the whole
      // table).
      Result<storage::Statement> remove = (*conn)->Prepare(
          "DELETE FROM queue_overflow WHERE priority < ?1 OR (priority = ?1 AND depth < ?2) OR "
          "(priority = ?1 AND depth = ?2 AND id <= ?3) RETURNING priority, depth, id, url, host");
      if (!remove.ok()) return remove.error();
      remove->Bind(1, last.priority);
      remove->Bind(2, last.depth);
      remove->Bind(3, last.id);
      // RETURNING hands rows back in no promised order: sorted here.
      std::vector<std::pair<Key, size_t>> order;
      std::vector<Item> rows;
      std::vector<std::string> rowsHosts;
      order.reserve(static_cast<size_t>(keys));
      rows.reserve(static_cast<size_t>(keys));
      for (;;) {
        Result<bool> row = remove->Step();
        if (!row.ok()) return row.error();
        if (!*row) break;
        sqlite3_stmt* s = remove->get();
        order.push_back({Key{remove->Int(0), remove->Int(1), remove->Int(2)}, rows.size()});
        rows.push_back(Item{remove->Text(3), remove->Int(1), remove->Int(0)});
        if (hosts) rowsHosts.push_back(sqlite3_column_type(s, 4) == SQLITE_TEXT ? remove->Text(4) : std::string());
      }
      std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        return std::tie(a.first.priority, a.first.depth, a.first.id) <
               std::tie(b.first.priority, b.first.depth, b.first.id);
      });
      items.reserve(order.size());
      if (hosts) rowHosts.reserve(order.size());
      for (const auto& [key, at] : order) {
        items.push_back(std::move(rows[at]));
        if (hosts) rowHosts.push_back(std::move(rowsHosts[at]));
      }
    }
    if (Error err = tx.Commit()) return err;
  }
  std::unique_lock lock(mu);
  count = std::max<int64_t>(0, count - static_cast<int64_t>(items.size()));
  if (hosts) *hosts = std::move(rowHosts);
  return items;
}

Result<std::vector<int64_t>> OverflowManager::takeReadableRows(storage::Connection& conn, int64_t limit,
                                                                std::vector<Item>& items,
                                                                std::vector<std::string>* hosts) {
  std::vector<int64_t> ids;
  {
    Result<storage::Statement> select = conn.Prepare(
        "SELECT id, url, depth, priority, host FROM queue_overflow ORDER BY priority ASC, depth ASC, id ASC LIMIT ?");
    if (!select.ok()) return select.error();
    select->Bind(1, limit);
    for (;;) {
      Result<bool> row = select->Step();
      if (!row.ok()) return row.error();
      if (!*row) break;
      sqlite3_stmt* s = select->get();
      // A row whose values do not have the stored types cannot be read.
      if (sqlite3_column_type(s, 0) != SQLITE_INTEGER || sqlite3_column_type(s, 1) == SQLITE_NULL ||
          sqlite3_column_type(s, 2) != SQLITE_INTEGER || sqlite3_column_type(s, 3) != SQLITE_INTEGER)
        continue;
      ids.push_back(select->Int(0));
      items.push_back(Item{select->Text(1), select->Int(2), select->Int(3)});
      if (hosts) hosts->push_back(sqlite3_column_type(s, 4) == SQLITE_TEXT ? select->Text(4) : std::string());
    }
  }
  // Skipped rows stay, so only the rows read go, one by one.
  Result<storage::Statement> remove = conn.Prepare("DELETE FROM queue_overflow WHERE id = ?");
  if (!remove.ok()) return remove.error();
  for (int64_t id : ids) {
    remove->Bind(1, id);
    if (Error err = remove->Run()) return err;
    remove->Reset();
  }
  return ids;
}

}  // namespace brightwren::frontier
