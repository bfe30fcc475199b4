#pragma once

// The disk side of the frontier: items beyond the in-memory limit wait in
// the queue_overflow table of the crawl database and come back in batches,
// lowest priority value first, then shallowest, then oldest. Because the
// table lives in the crawl's own database, spilled items survive the process
// and a resumed crawl picks them up.

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "backend/error.h"
#include "backend/frontier/item.h"
#include "backend/storage/database.h"

namespace brightwren::frontier {

// One per frontier. Thread-safe: spills and refills may run at once on
// different threads, each in its own transaction. It never takes the
// process's database lock except to bind to the current database while
// unbound, so call it outside any WithDB callback.
class OverflowManager {
 public:
  // Binds to `db`, or to the current crawl database when none is given (and
  // later, on first use, when none is open yet). Binding creates the table
  // and its indexes when missing and reads the row count.
  explicit OverflowManager(std::shared_ptr<storage::Database> db = nullptr);

  // The rows the store believes the table holds; never reads the database.
  int64_t Count() const;

  // Stores the items in one transaction: all of them or, on any failure,
  // none ("overflow database connection is nil" when no database is open).
  Error SpillBatch(std::span<const Item> items);
  Error Spill(const Item& item);

  // Takes up to `limit` items (2000 when below 1) out of the table in one
  // transaction, in refill order. A row that cannot be read is skipped and
  // left in place. A refill that finds no rows sets the count to 0. With
  // `hosts`, it receives the stored host key of each item (empty when the
  // row holds none), so the caller need not parse the URLs again; a list
  // kept from one refill to the next is refilled without allocating.
  Result<std::vector<Item>> Refill(int64_t limit, std::vector<std::string>* hosts = nullptr);
  // The same into `items`, cleared first: a list kept from one refill to the
  // next keeps its storage, so a refill allocates only the URLs' text.
  Error RefillInto(int64_t limit, std::vector<Item>& items, std::vector<std::string>* hosts = nullptr);

 private:
  std::shared_ptr<storage::Database> getDB();
  static Error ensureSchema(storage::Database& db);
  void syncCount(storage::Database& db);

  mutable std::shared_mutex mu;  // Guards count (and only count).
  std::mutex dbMu;               // Guards db; a leaf.
  std::shared_ptr<storage::Database> db;
  int64_t count = 0;
};

}  // namespace brightwren::frontier
