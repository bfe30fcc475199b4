#include "backend/frontier/overflow.h"

#include <algorithm>
#include <string>

#include "backend/crawler/url/key.h"
#include "backend/storage/schema.h"
#include "backend/text/text.h"

namespace brightwren::frontier {
namespace {

constexpr int64_t kDefaultRefillLimit = 2000;

Error nilConnection() { return Error("overflow database connection is nil"); }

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
    Result<storage::Statement> insert =
        (*conn)->Prepare("INSERT INTO queue_overflow (host, url, depth, priority) VALUES (?, ?, ?, ?)");
    if (!insert.ok()) return insert.error();
    url::URLParts parts;
    std::string host;
    for (const Item& item : items) {
      if (url::SplitURL(text::TrimSpace(item.URL), parts))
        host = "unknown";
      else
        url::HostKey(parts, host);
      // Bound without copying: both strings outlive the step.
      sqlite3_stmt* s = insert->get();
      if (int rc = bindText(s, 1, host) | bindText(s, 2, item.URL) | sqlite3_bind_int64(s, 3, item.Depth) |
                   sqlite3_bind_int64(s, 4, item.Priority);
          rc != SQLITE_OK)
        return storage::SqliteError(sqlite3_db_handle(s), rc);
      if (Error err = insert->Run()) return err;
      insert->Reset();
    }
    if (Error err = tx.Commit()) return err;
  }
  std::unique_lock lock(mu);
  count += static_cast<int64_t>(items.size());
  return {};
}

Result<std::vector<Item>> OverflowManager::Refill(int64_t limit) {
  std::shared_ptr<storage::Database> database = getDB();
  if (!database) return nilConnection();
  if (Count() == 0) return std::vector<Item>();
  if (limit < 1) limit = kDefaultRefillLimit;

  Result<storage::Database::Lease> conn = database->Acquire();
  if (!conn.ok()) return conn.error();
  std::vector<Item> items;
  {
    // Immediate, because the rows read are deleted in the same transaction:
    // a deferred one could not upgrade to writing while another connection
    // writes, and would fail without waiting.
    storage::Transaction tx(**conn);
    if (Error err = tx.Begin(/*immediate=*/true)) return err;
    std::vector<int64_t> ids;
    {
      Result<storage::Statement> select = (*conn)->Prepare(
          "SELECT id, url, depth, priority FROM queue_overflow ORDER BY priority ASC, depth ASC, id ASC LIMIT ?");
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
      }
    }
    if (ids.empty()) {
      std::unique_lock lock(mu);
      count = 0;
      return items;
    }
    Result<storage::Statement> remove = (*conn)->Prepare("DELETE FROM queue_overflow WHERE id = ?");
    if (!remove.ok()) return remove.error();
    for (int64_t id : ids) {
      remove->Bind(1, id);
      if (Error err = remove->Run()) return err;
      remove->Reset();
    }
    if (Error err = tx.Commit()) return err;
  }
  std::unique_lock lock(mu);
  count = std::max<int64_t>(0, count - static_cast<int64_t>(items.size()));
  return items;
}

}  // namespace brightwren::frontier
