#pragma once

// The crawl database: a small pool of SQLite connections on one file, and the
// process-wide current database that every storage operation works on.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "backend/error.h"
#include "backend/storage/sqlite.h"

namespace brightwren::storage {

// A pool of at most four connections to one database file. Shared by
// reference counting: whoever holds a std::shared_ptr<Database> may use it
// from any thread, even after the process has switched to another file; a
// closed pool then refuses new leases ("database is closed"), so work on it
// fails cleanly and never reaches the new file.
class Database {
 public:
  static constexpr int kMaxOpen = 4;

  // Opens the pool and pings the file; applies the crawl pragmas.
  static Result<std::shared_ptr<Database>> Open(const std::string& path, const OpenOptions& options = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // A connection borrowed from the pool; returned to it (or closed, when the
  // pool has been closed meanwhile) when the lease dies. Move-only, one thread.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection* operator->() const { return conn_.get(); }
    Connection& operator*() const { return *conn_; }

   private:
    friend class Database;
    Lease(Database* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
    Database* pool_;  // Outlives the lease: holders keep the pool's shared_ptr.
    std::unique_ptr<Connection> conn_;
  };

  // Waits for a free connection when all four are leased.
  Result<Lease> Acquire();

  // Convenience: one statement script on a leased connection.
  Error Exec(std::string_view sql);
  Result<int64_t> QueryInt(std::string_view sql);

  // Refuses further leases and closes idle connections; leased ones close
  // when they come back.
  void Close();

  bool IsReadOnly() const;
  // True once Close was called.
  bool IsClosed();

  const std::string& path() const { return path_; }

  // Grows after every commit made through this pool (a file opened
  // read-only never changes it).
  uint64_t WriteGeneration() const { return generation_.load(std::memory_order_acquire); }

  // The row count that `key` names (a view's count query and its arguments),
  // kept until the next commit through this pool: `count` runs only when no
  // count of `key` was taken since then. Read-only pools never remember.
  Result<int64_t> RememberedCount(const std::string& key, const std::function<Result<int64_t>()>& count);

  // Rows of a view that earlier slices of it began or ended on: each row's
  // position in the view's ascending sort order, its sort key and its id. A
  // slice deep in the view walks from the nearest one instead of from an end.
  struct SortAnchors {
    struct ValueFree {
      void operator()(sqlite3_value* v) const { sqlite3_value_free(v); }
    };
    using Value = std::unique_ptr<sqlite3_value, ValueFree>;
    struct Anchor {
      Value Key;
      int64_t Id = 0;
    };
    std::mutex Mu;  // Guards At and Laying; held through a slice's walk.
    std::map<int64_t, Anchor> At;
    bool Laying = false;  // A walk of the whole view was queued to lay anchors.
  };
  using AnchorsPtr = std::shared_ptr<SortAnchors>;
  // The anchors of the view that `key` names, kept like the counts (empty at
  // first); none for a read-only pool, which could not tell when they go stale.
  // `generation` is the one read before the view was counted.
  Result<AnchorsPtr> RememberedAnchors(const std::string& key, uint64_t generation);

  // Work that makes later reads quicker and that nobody waits for. Runs `task`
  // on a pooled connection on the pool's own thread, once the file has seen
  // no commit for a second, and only while what it reads holds: `keepGoing`
  // turns false for good after a commit (the task was queued at `generation`),
  // when a later task is queued, or when the pool closes. A task still waiting
  // is dropped for a later one; failures are the task's own business. Close
  // waits for a running task, so a task must not hold the pool itself.
  using BackgroundTask = std::function<void(Connection& conn, const std::function<bool()>& keepGoing)>;
  void InBackground(uint64_t generation, BackgroundTask task);
  // Waits until no background task is queued or running.
  void WaitForBackground();

 private:
  static int afterCommit(void* self, sqlite3* conn, const char* name, int walPages);

  Database(std::string path, std::string uri, OpenOptions options)
      : path_(std::move(path)), uri_(std::move(uri)), options_(options) {}
  void giveBack(std::unique_ptr<Connection> conn);

  const std::string path_;
  const std::string uri_;
  const OpenOptions options_;

  std::mutex mu;  // Guards the four fields below.
  std::condition_variable released_;
  std::vector<std::unique_ptr<Connection>> idle_;
  int open_ = 0;
  bool closed_ = false;

  // Values that hold until the next commit through the pool.
  template <typename T>
  class CommitMemo {
   public:
    Result<T> Get(uint64_t generation, const std::string& key, const std::function<Result<T>()>& make);

   private:
    static constexpr size_t kMaxRemembered = 256;
    std::mutex mu_;  // Guards the two fields below.
    uint64_t generation_ = 0;
    std::unordered_map<std::string, T> values_;
  };

  void runBackground();

  std::atomic<uint64_t> generation_{0};
  std::atomic<int64_t> lastCommitMs_{0};  // steady clock

  std::mutex backgroundMu_;  // Guards the four fields below.
  std::condition_variable backgroundWake_, backgroundIdle_;
  std::thread background_;
  BackgroundTask queued_;
  uint64_t queuedGeneration_ = 0;
  bool backgroundBusy_ = false;
  std::atomic<uint64_t> queuedSeq_{0};  // Counts InBackground calls: a newer task stops an older one.
  std::atomic<bool> backgroundClosed_{false};

  CommitMemo<int64_t> counts_;
  CommitMemo<AnchorsPtr> anchors_;
};

using Callback = std::function<Error(Database&)>;

// Opens the default database (crawl_data.db in the application-data folder)
// unless a database is already open.
Error InitDB();

// Runs `fn` on the current database with the database lock held shared for
// the whole call, so no switch or clear can happen meanwhile. `fn` must not
// call any of the exclusive operations below.
Error WithDB(const Callback& fn);

// The current database, kept alive by reference for as long as the caller
// holds it. After a switch it is closed: new work on it fails.
Result<std::shared_ptr<Database>> GetDB();

// The path of the current database; empty when none was ever set.
std::string GetDBPath();

// The default database's path: crawl_data.db in the application-data folder.
std::string DefaultDBPath();

// Folds the WAL into the main file and empties it, so that the main file
// alone holds the whole crawl (read-only media, copies). Nothing for a file
// opened read-only.
Error Checkpoint();

// Makes `path` the current database; on failure the previous one is reopened.
// Files from elsewhere are opened with defensive options.
Error SwitchDatabase(const std::string& path, const OpenOptions& options = {});

// Deletes every row of the nine tables of the current database in one
// transaction.
Error ClearPreviousCrawl();

// Returns to the default database.
Error ResetToDefaultDatabase();

// Returns to the default database and empties it; empties nothing when the
// switch fails, so a session's own file is never cleared by mistake.
Error ResetAndClearDefaultDatabase();

// While pinned, the current database cannot be switched away from or
// cleared by a reset: a running crawl owns it. Switching to the path already
// open still succeeds.
void PinCurrentDatabase(bool pinned);
bool IsCurrentDatabasePinned();

// How many times a database has been pinned in this process; takes no lock,
// so it may be read under the shared database lock.
int64_t CurrentPinCount();

// Closes the current database when its file lies inside `folder`, so that the
// folder can be emptied without a live connection writing into it; no
// database is current afterwards, until the next switch. Refused while
// pinned. Nothing happens when the current database lies elsewhere.
Error ReleaseDatabaseIn(const std::string& folder);

// An error unless the current database accepts writes: the file may be
// read-only, or on a volume that is.
Error CheckWritable();

// Pages with a response (status_code != 0) in the current database.
Result<int64_t> GetTotalPagesCount();

}  // namespace brightwren::storage
