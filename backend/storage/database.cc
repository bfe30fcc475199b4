/*
 * Runs a pool of at most kMaxOpen SQLite connections per file, and the process-wide current
 * database. Acquire hands out Leases whose destructors put connections back in idle_, or close
 * them once Close has run. On writable pools each commit calls afterCommit, which bumps the write
 * generation and records the commit time. CommitMemo caches values per generation, and one
 * background thread runs the latest queued task after a quiet second. The current database sits in
 * a never-destroyed Current behind a writer-priority lock: WithDB and GetDB hold it shared, while
 * switching, clearing, checkpointing, pinning and releasing hold it exclusively through the
 * *Locked helpers.
 */
#include "backend/storage/database.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <shared_mutex>
#include <utility>

#include "backend/platform/app_dir.h"
#include "backend/platform/rwlock.h"
#include "backend/platform/thread.h"
#include "backend/storage/schema.h"

namespace brightwren::storage {

// ---- Database (the pool) ----------------------------------------------------

namespace {

// The steady clock, so the quiet-period arithmetic cannot be thrown off by wall-clock changes.
int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Background work waits for this long after the last commit: a crawl commits
// far more often, so it never walks a file that is being written.
constexpr int64_t kQuietMs = 1000;

}  // namespace

Result<std::shared_ptr<Database>> Database::Open(const std::string& path, const OpenOptions& options) {
  std::string uri = FileURI(path);
  // immutable=1 is added only when the pool is also read-only; a read-only pool without immutable
  // keeps the plain file URI.
  if (options.readOnly && options.immutable) uri += "?immutable=1";
  std::shared_ptr<Database> db(new Database(path, std::move(uri), options));
  {
    Result<Lease> first = db->Acquire();
    if (!first.ok()) return Wrap(first.error(), "failed opening SQLite database at '{}'", path);
    // On a failed ping, Close runs while the lease is still held; when the lease then dies,
    // giveBack sees closed_ and closes that connection instead of keeping it idle.
    if (Result<int64_t> ping = (*first)->QueryInt("SELECT 1"); !ping.ok()) {
      db->Close();
      return Wrap(ping.error(), "database ping failed");
    }
  }
  return db;
}

Database::~Database() { Close(); }

// Nulling other.pool_ makes the moved-from lease's destructor a no-op.
Database::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), conn_(std::move(other.conn_)) {}

Database::Lease::~Lease() {
  if (pool_ && conn_) pool_->giveBack(std::move(conn_));
}

Result<Database::Lease> Database::Acquire() {
  {
    std::unique_lock lock(mu);
    // open_ counts every connection this pool has opened, leased or idle. With all four leased and
    // none idle, this waits for a giveBack or Close to notify.
    released_.wait(lock, [&] { return closed_ || !idle_.empty() || open_ < kMaxOpen; });
    if (closed_) return Error("database is closed");
    if (!idle_.empty()) {
      std::unique_ptr<Connection> conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(conn));
    }
    ++open_;  // Reserve the slot, then open without holding the lock.
  }
  // The open runs outside the lock so other threads can still lease idle connections meanwhile.
  Result<std::unique_ptr<Connection>> conn = Connection::Open(uri_, options_);
  if (!conn.ok()) {
    std::scoped_lock lock(mu);
    // Returns the reserved slot and wakes one waiter, which may now open a connection itself.
    --open_;
    released_.notify_one();
    return conn.error();
  }
  // Only writable connections get the hook, so a read-only pool's generation stays at zero.
  if (!options_.readOnly) sqlite3_wal_hook((*conn)->raw(), &Database::afterCommit, this);
  return Lease(this, std::move(*conn));
}

// SQLite calls this once a commit is complete and visible to readers. The
// hook takes the place of the automatic checkpoint, so it checkpoints as that
// would, at 1000 pages of log.
int Database::afterCommit(void* self, sqlite3* conn, const char* name, int walPages) {
  auto* db = static_cast<Database*>(self);
  db->generation_.fetch_add(1, std::memory_order_acq_rel);
  db->lastCommitMs_.store(steadyMs(), std::memory_order_relaxed);
  // walPages is the log's size in pages after this commit; name is the committing schema, such as
  // "main".
  if (walPages >= 1000) sqlite3_wal_checkpoint(conn, name);
  return SQLITE_OK;
}

// A cached value is returned only when its stored generation equals the caller's. Otherwise make
// runs without the lock, and its failures are never cached. A result from an older generation is
// returned but not stored. A newer one clears the map and advances it: stored 5, caller 4 returns
// uncached; caller 6 clears, sets 6 and stores.
template <typename T>
Result<T> Database::CommitMemo<T>::Get(uint64_t generation, const std::string& key,
                                       const std::function<Result<T>()>& make) {
  {
    std::scoped_lock lock(mu_);
    if (generation_ == generation) {
      if (auto it = values_.find(key); it != values_.end()) return it->second;
    }
  }
  Result<T> value = make();
  if (!value.ok()) return value;
  std::scoped_lock lock(mu_);
  if (generation_ != generation) {
    if (generation < generation_) return value;
    values_.clear();
    generation_ = generation;
  }
  // A full map is emptied wholesale, so the 257th distinct key starts a fresh map.
  if (values_.size() >= kMaxRemembered) values_.clear();
  values_[key] = *value;
  return value;
}

// The generation is read before the value is made: a commit that lands
// meanwhile makes it a value of an older generation, never used again.
Result<int64_t> Database::RememberedCount(const std::string& key, const std::function<Result<int64_t>()>& count) {
  // A read-only pool has no commit hook, so nothing could mark a remembered count stale; each call
  // counts afresh.
  if (options_.readOnly) return count();
  return counts_.Get(WriteGeneration(), key, count);
}

Result<Database::AnchorsPtr> Database::RememberedAnchors(const std::string& key, uint64_t generation) {
  if (options_.readOnly) return AnchorsPtr();
  // The first caller for a key in a generation creates an empty SortAnchors; later callers in that
  // generation share the same object.
  return anchors_.Get(generation, key, [] { return Result<AnchorsPtr>(std::make_shared<SortAnchors>()); });
}

// A single slot: a new task replaces any task still queued. The replaced one is destroyed in
// `dropped` after the lock is released. Bumping queuedSeq_ makes an older running task's keepGoing
// turn false. The thread starts on the first call.
void Database::InBackground(uint64_t generation, BackgroundTask task) {
  BackgroundTask dropped;  // destroyed after the lock is let go
  std::scoped_lock lock(backgroundMu_);
  if (backgroundClosed_) return;
  dropped = std::exchange(queued_, std::move(task));
  queuedGeneration_ = generation;
  queuedSeq_.fetch_add(1, std::memory_order_acq_rel);
  if (!background_.joinable()) background_ = std::thread([this] { runBackground(); });
  backgroundWake_.notify_one();
}

void Database::runBackground() {
  platform::LowerThisThreadsPriority();
  std::unique_lock lock(backgroundMu_);
  for (;;) {
    backgroundWake_.wait(lock, [&] { return backgroundClosed_ || queued_; });
    if (backgroundClosed_) return;
    // Example: last commit at 10000 ms and now 10400 gives a 600 ms wait. Because wait_for may end
    // early on a notify, the loop rechecks closure, the slot and the time.
    if (int64_t wait = lastCommitMs_.load(std::memory_order_relaxed) + kQuietMs - steadyMs(); wait > 0) {
      backgroundWake_.wait_for(lock, std::chrono::milliseconds(wait));
      continue;  // closed, replaced or written meanwhile: look again
    }
    // Emptying the slot lets InBackground queue a newer task while this one runs; backgroundBusy_
    // keeps WaitForBackground waiting until it ends.
    BackgroundTask task = std::exchange(queued_, nullptr);
    backgroundBusy_ = true;
    const uint64_t generation = queuedGeneration_;
    const uint64_t seq = queuedSeq_.load(std::memory_order_acquire);
    // The lock is released during the task so InBackground and Close are not blocked by it.
    lock.unlock();
    // A commit between queuing and now skips the task without running it, as does a failed Acquire
    // on a closed pool.
    if (WriteGeneration() == generation) {
      if (Result<Lease> conn = Acquire(); conn.ok()) {
        // keepGoing reads only atomics and takes no lock, so a task can poll it often.
        task(**conn, [&] {
          return WriteGeneration() == generation && queuedSeq_.load(std::memory_order_acquire) == seq &&
                 !backgroundClosed_.load(std::memory_order_acquire);
        });
      }
    }
    // The task and its captures are destroyed before the lock is taken again.
    task = nullptr;
    lock.lock();
    backgroundBusy_ = false;
    backgroundIdle_.notify_all();
  }
}

void Database::WaitForBackground() {
  std::unique_lock lock(backgroundMu_);
  backgroundIdle_.wait(lock, [&] { return backgroundClosed_ || (!queued_ && !backgroundBusy_); });
}

// When the pool is closed, the connection is moved into toClose and destroyed after the lock is
// released. The notify wakes one Acquire waiter, either to take the idle connection or to see
// closed_.
void Database::giveBack(std::unique_ptr<Connection> conn) {
  std::unique_ptr<Connection> toClose;
  {
    std::scoped_lock lock(mu);
    if (closed_) {
      --open_;
      toClose = std::move(conn);
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  released_.notify_one();
}

// Subtracting the idle count leaves open_ equal to the leases still out. Idle connections close
// outside the lock when toClose dies. The join waits for a running task, whose keepGoing now reads
// false. A second call finds idle_ empty and no joinable thread.
void Database::Close() {
  std::vector<std::unique_ptr<Connection>> toClose;
  {
    std::scoped_lock lock(mu);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    toClose.swap(idle_);
  }
  released_.notify_all();
  std::thread background;
  BackgroundTask dropped;
  {
    std::scoped_lock lock(backgroundMu_);
    backgroundClosed_ = true;
    background.swap(background_);
    dropped.swap(queued_);
  }
  backgroundWake_.notify_all();
  backgroundIdle_.notify_all();
  if (background.joinable()) background.join();
}

bool Database::IsReadOnly() const { return options_.readOnly; }

bool Database::IsClosed() {
  std::scoped_lock lock(mu);
  return closed_;
}

Error Database::Exec(std::string_view sql) {
  Result<Lease> conn = Acquire();
  if (!conn.ok()) return conn.error();
  return (*conn)->Exec(sql);
}

Result<int64_t> Database::QueryInt(std::string_view sql) {
  Result<Lease> conn = Acquire();
  if (!conn.ok()) return conn.error();
  return (*conn)->QueryInt(sql);
}

// ---- The current database ---------------------------------------------------

namespace {

struct Current {
  platform::WriterPriorityRWLock mu;  // Guards the handle, the path and the pin below.
  std::shared_ptr<Database> db;
  std::string path;
  bool pinned = false;
};

Current& current() {
  static Current* c = new Current;  // Never destroyed: used until the process exits.
  return *c;
}

// REQUIRES: current().mu held exclusively.
Error openLocked(const std::string& path, const OpenOptions& options) {
  Result<std::shared_ptr<Database>> db = Database::Open(path, options);
  if (!db.ok()) return db.error();
  Error schema;
  {
    Result<Database::Lease> conn = (*db)->Acquire();
    schema = conn.ok() ? InitializeSchema(**conn, options.skipPageIndexes) : conn.error();
  }
  if (schema) {
    (*db)->Close();
    return schema;
  }
  Current& c = current();
  c.db = std::move(*db);
  c.path = path;
  return {};
}

// REQUIRES: current().mu held exclusively.
void closeLocked() {
  Current& c = current();
  if (!c.db) return;
  // The checkpoint leaves the whole crawl in the main file before the connections close; its error
  // is ignored.
  c.db->Exec("PRAGMA wal_checkpoint(TRUNCATE);").Ignore();
  c.db->Close();
  c.db.reset();
}

// REQUIRES: current().mu held exclusively.
Error switchLocked(const std::string& path, const OpenOptions& options) {
  Current& c = current();
  // Switching to the path already open succeeds at once, even when pinned or with different
  // options.
  if (c.db && c.path == path) return {};
  if (c.pinned) return Errorf("failed switching to database '{}': the current database is in use by a running crawl", path);
  std::string previous = c.path;
  closeLocked();
  if (Error err = openLocked(path, options)) {
    // The previous file is reopened with default options and its error is dropped. When that
    // reopen fails too, c.db stays null while c.path still names the previous file.
    if (!previous.empty() && previous != path) openLocked(previous, {}).Ignore();
    return Wrap(err, "failed switching to database '{}'", path);
  }
  return {};
}

// REQUIRES: current().mu held exclusively.
Error clearLocked() {
  Current& c = current();
  if (!c.db) return {};
  Result<Database::Lease> conn = c.db->Acquire();
  if (!conn.ok()) return Wrap(conn.error(), "failed starting clear transaction");
  Transaction tx(**conn);
  if (Error err = tx.Begin()) return Wrap(err, "failed starting clear transaction");
  // Links by URL id are emptied as their tables, not row by row through
  // their view.
  Result<bool> ids = HasLinkIds(**conn);
  if (!ids.ok()) return Wrap(ids.error(), "failed starting clear transaction");
  Result<bool> anchorIds = HasAnchorIds(**conn);
  if (!anchorIds.ok()) return Wrap(anchorIds.error(), "failed starting clear transaction");
  Result<bool> imageIds = HasImageIds(**conn);
  if (!imageIds.ok()) return Wrap(imageIds.error(), "failed starting clear transaction");
  for (std::string_view table : kTables) {
    if (table == "images" && *imageIds) table = kImageRowsTable;
    if (table == "links" && *ids) {
      for (std::string_view sql : {"DELETE FROM link_rows", "DELETE FROM urls", "DELETE FROM anchors"}) {
        if (sql == "DELETE FROM anchors" && !*anchorIds) continue;
        if (Error err = (*conn)->Exec(sql)) return Wrap(err, "failed executing '{}'", sql);
      }
      continue;
    }
    std::string sql = "DELETE FROM " + std::string(table);
    if (Error err = (*conn)->Exec(sql)) return Wrap(err, "failed executing '{}'", sql);
  }
  // A failed spans check skips the delete quietly, unlike the id checks above.
  if (Result<bool> spans = HasLinkSpans(**conn); spans.ok() && *spans) {
    std::string sql = "DELETE FROM " + std::string(kLinkSpansTable);
    if (Error err = (*conn)->Exec(sql)) return Wrap(err, "failed executing '{}'", sql);
  }
  for (std::string_view table : {kSearchTable, kShortSearchTable}) {
    Result<bool> searchable = (*conn)->HasObject("table", table);
    if (!searchable.ok() || !*searchable) continue;
    std::string sql = "INSERT INTO " + std::string(table) + "(" + std::string(table) + ") VALUES ('delete-all')";
    if (Error err = (*conn)->Exec(sql)) return Wrap(err, "failed executing '{}'", sql);
  }
  return tx.Commit();
}

}  // namespace

// c.path is set before opening, so after a failed open it names the default file while no database
// is current.
Error InitDB() {
  Current& c = current();
  std::unique_lock lock(c.mu);
  if (c.db) return {};
  std::filesystem::path dir = platform::AppDataDir();
  if (Error err = platform::EnsureDir(dir)) return Wrap(err, "failed creating application directory");
  c.path = (dir / "crawl_data.db").string();
  return openLocked(c.path, {});
}

Error WithDB(const Callback& fn) {
  Current& c = current();
  // The shared lock is held through fn, so a switch waits for it; an exclusive call from inside fn
  // would block on this same lock.
  std::shared_lock lock(c.mu);
  if (!c.db) return Error("database is not initialized or closed");
  return fn(*c.db);
}

Result<std::shared_ptr<Database>> GetDB() {
  Current& c = current();
  std::shared_lock lock(c.mu);
  if (!c.db) return Error("database is not initialized or closed");
  // The copied shared_ptr keeps the pool alive after the lock is released.
  return c.db;
}

std::string GetDBPath() {
  Current& c = current();
  std::shared_lock lock(c.mu);
  return c.path;
}

std::string DefaultDBPath() { return (platform::AppDataDir() / "crawl_data.db").string(); }

Error Checkpoint() {
  Current& c = current();
  std::unique_lock lock(c.mu);
  if (!c.db) return {};
  if (c.db->IsReadOnly()) return {};
  return c.db->Exec("PRAGMA wal_checkpoint(TRUNCATE);");
}

Error SwitchDatabase(const std::string& path, const OpenOptions& options) {
  Current& c = current();
  std::unique_lock lock(c.mu);
  return switchLocked(path, options);
}

Error ClearPreviousCrawl() {
  Current& c = current();
  std::unique_lock lock(c.mu);
  return clearLocked();
}

Error ResetToDefaultDatabase() {
  std::filesystem::path dir = platform::AppDataDir();
  if (Error err = platform::EnsureDir(dir)) return err;
  return SwitchDatabase((dir / "crawl_data.db").string());
}

Error ResetAndClearDefaultDatabase() {
  std::filesystem::path dir = platform::AppDataDir();
  if (Error err = platform::EnsureDir(dir)) return err;
  std::string path = (dir / "crawl_data.db").string();
  Current& c = current();
  std::unique_lock lock(c.mu);
  // The switch and the clear run under one exclusive hold, so no other thread can switch between
  // them.
  if (Error err = switchLocked(path, {})) return err;
  return clearLocked();
}

namespace {
std::atomic<int64_t> pins{0};
}  // namespace

void PinCurrentDatabase(bool pinned) {
  Current& c = current();
  std::unique_lock lock(c.mu);
  c.pinned = pinned;
  // Only pinning counts: unpinning leaves the total unchanged.
  if (pinned) ++pins;
}

int64_t CurrentPinCount() { return pins.load(); }

bool IsCurrentDatabasePinned() {
  Current& c = current();
  std::shared_lock lock(c.mu);
  return c.pinned;
}

Error ReleaseDatabaseIn(const std::string& folder) {
  Current& c = current();
  std::unique_lock lock(c.mu);
  if (!c.db || c.path.empty()) return {};
  std::error_code ec;
  // Example: folder /a/b and database /a/b/c/x.db give "c/x.db", so the database is released;
  // /a/x.db gives "../x.db" and stays open.
  std::filesystem::path dir = std::filesystem::weakly_canonical(folder, ec);
  std::filesystem::path file = std::filesystem::weakly_canonical(c.path, ec);
  std::filesystem::path rel = file.lexically_relative(dir);
  if (rel.empty() || *rel.begin() == "..") return {};
  if (c.pinned) return Error("the current database is in use by a running crawl");
  closeLocked();
  // With the path cleared, a later failed switch has no previous file to reopen.
  c.path.clear();
  return {};
}

Error CheckWritable() {
  Result<std::shared_ptr<Database>> db = GetDB();
  if (!db.ok()) return db.error();
  Result<Database::Lease> conn = (*db)->Acquire();
  if (!conn.ok()) return conn.error();
  // sqlite3_db_readonly returns 1 only for a read-only database; 0 and -1 fall through to the
  // write-lock test.
  if (sqlite3_db_readonly((*conn)->raw(), "main") == 1) return Error("the file is read-only");
  // Takes the write lock and lets it go at once: nothing is written.
  Transaction tx(**conn);
  return tx.Begin(/*immediate=*/true);
}

Result<int64_t> GetTotalPagesCount() {
  Current& c = current();
  std::shared_lock lock(c.mu);
  if (!c.db) return Error("database not open");
  return c.db->QueryInt("SELECT COUNT(*) FROM pages WHERE status_code != 0");
}

}  // namespace brightwren::storage
