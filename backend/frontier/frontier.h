#pragma once

// The crawl's work queue. It admits URLs (only web URLs, no traps, within
// the user's limits, each normalised URL once), keeps them in per-host
// priority queues, and hands them to crawl workers politely: at most
// maxConcurrency items of one host in flight, at least `delay` between the
// release of one item of a host and the dispatch of the next, and hosts
// served in rotation. Beyond maxInMemory queued items, new ones wait in the
// overflow store of the crawl database and come back in batches as memory
// drains. When nothing is queued, spilled or in flight, the frontier stops
// and every Pop returns no item: that is how a crawl runs dry.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "backend/frontier/admission.h"
#include "backend/frontier/clock.h"
#include "backend/frontier/deduplicator.h"
#include "backend/frontier/host_queue.h"
#include "backend/frontier/item.h"
#include "backend/frontier/overflow.h"

namespace brightwren::frontier {

// Thread-safe: any number of threads may push, pop and release at once.
// Database work (spills and refills) always runs with the frontier's lock
// released, and never takes the database lock once the overflow store is
// bound, so a bound frontier may be used inside a WithDB callback. Binding
// reads the current database (when the frontier is built, or at the first
// spill or refill if none was open then), so build it outside such a
// callback. Waiting Pops must have returned before it is destroyed.
//
// With an in-memory limit of at least a full spill chunk (16384 items, so
// with the default limit), the overflow store is worked by a thread of the
// frontier's own: pushes hand full chunks to it and go on admitting (at
// most two chunks wait, then a push waits for the writer), and it refills
// the queue in the background once memory falls to the low-water mark, so a
// Pop waits for the database only when nothing in memory can go out. The
// thread writes chunks and refills strictly in the order they were asked
// for, so the store keeps the arrival order. With a smaller limit, spills
// and refills run on the pushing and popping threads (their chunks are
// small, and such a limit asks for no chunks to be held beside the queue).
// Destroying the frontier writes the chunks still handed over, as a push
// that wrote its own chunk would have.
class Frontier {
 public:
  // Fallbacks: a delay absent or below 0 is 100 ms (0 means no pause, more
  // than a day is a day); a concurrency absent or below 1 is 1; an in-memory
  // limit absent or below 1 is 50000. The overflow store binds to the
  // current crawl database. A null clock is the steady clock. Every push is
  // judged by `admission`, and with `ignoreQuery` URLs that differ only in
  // their query are one URL.
  Frontier(std::optional<int64_t> delayMs, std::optional<int64_t> maxConcurrency,
           std::optional<int64_t> maxInMemory, std::shared_ptr<Clock> clock = nullptr,
           AdmissionRules admission = {}, bool ignoreQuery = false);
  ~Frontier();
  Frontier(const Frontier&) = delete;
  Frontier& operator=(const Frontier&) = delete;

  // Adds the URL to the admission set without queuing it (a page crawled
  // before a resume). True when it was new.
  bool MarkSeen(std::string_view url);

  // Admits one URL: false when refused by the admission rules, already
  // admitted, or the frontier is stopped. An admitted URL is queued in
  // memory, or spilled to the overflow store when memory is full (and kept
  // in memory, over the limit, when the spill fails).
  bool Push(std::string url, int64_t depth, int64_t priority);

  // Admits a batch in order.
  // Items go to memory while it has room, the rest to the overflow store.
  // Returns the number of items this call placed in memory (including
  // spilled ones kept in memory after a failed write); 0 when stopped.
  //
  // Spilled items are written in chunks of up to 16384 (at most the
  // in-memory limit) in one transaction each: a row costs several times
  // less in a large transaction, mostly because the host index takes
  // inserts at as many places as there are hosts. Until its chunk is full a
  // spilled item waits in a small buffer; a refill takes from that buffer
  // directly when the table is empty, and writes it out first otherwise, so
  // refills keep the store's order. When a write fails, its items are kept
  // in memory instead, over the limit, and a warning is logged once: an
  // admitted URL is never dropped. A chunk handed to the frontier's writer
  // thread (see the class comment) is not counted in the return value when
  // its write fails later: its items join the in-memory queue then.
  int64_t PushBatch(std::vector<Item> items);

  // Blocks until every chunk handed to the writer thread is written (or
  // kept in memory after a failed write). Returns at once when the frontier
  // has no writer thread.
  void WaitForSpills();

  // Blocks until an item may be dispatched and returns it, or returns none
  // when the frontier is stopped, runs dry, or `cancel` fires while it
  // waits. Cancellation is looked at only while waiting: an item that can be
  // dispatched at once is returned even on a cancelled token. A waiting Pop
  // sleeps until woken or until the nearest host becomes ready.
  std::optional<Item> Pop(std::stop_token cancel = {});

  // The caller is done with a dispatched item: its host's delay starts now.
  void Release(const Item& item);

  // Stops for good: every waiting and later Pop returns none, every later
  // push is refused. Releases still update host state. Spilled items still
  // in the buffer are not written, like the in-memory queue.
  void Stop();

  // Writes every item still queued in memory or waiting in the spill
  // buffer, and `extra` (items taken but never finished), to the overflow
  // store, so that a later frontier on the same crawl database takes them
  // up: for a run that was stopped before it ran dry. Call it once no push,
  // pop or spill is under way; it first waits for the writer thread to
  // write what it was handed and to finish a refill under way. Returns how
  // many items were written.
  Result<int64_t> SpillPending(std::vector<Item> extra = {});

  // Items queued in memory plus those spilled, or handed to the writer
  // thread (not those in flight, nor a chunk in the middle of being
  // written).
  int64_t PendingCount();

  bool Stopped();
  // The settings after the fallbacks; fixed for life.
  Duration Delay() const { return delay; }
  int64_t MaxConcurrency() const { return maxConcurrency; }
  int64_t MaxInMemory() const { return maxInMemory; }
  int64_t LowWaterMark() const { return lowWaterMark; }

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // The queue, politeness state and rotation position of one active host.
  struct Host {
    HostQueue queue;
    HostState state;
    size_t index = 0;  // Position in hostOrder.
  };
  using HostMap = std::unordered_map<std::string, Host, StringHash, std::equal_to<>>;

  // What one dispatch scan found: an item, or the earliest time a host with
  // items and room in flight becomes ready (none when no host took part).
  struct Dispatch {
    std::optional<Item> item;
    std::optional<TimePoint> readyAt;
  };

  void notifyAll();
  void notifyAllLocked();
  Host& activateHostLocked(std::string_view host);
  void pushLocked(std::string_view host, Item item);
  void ingestLocked(std::vector<Item>& items);
  void pruneHostLocked(HostMap::iterator it);
  Dispatch tryDispatchLocked();
  // A full spill buffer, swapped out and counted in spillingItems; empty
  // when the buffer is not full yet.
  std::vector<Item> takeFullChunkLocked();
  // Writes a chunk taken out of the buffer (lock not held). Returns how many
  // of its items had to be kept in memory.
  int64_t writeChunk(std::vector<Item>& chunk);
  // Moves the `limit` first spilled items in store order (priority, depth,
  // arrival) from the buffer to the host queues.
  void refillFromBufferLocked(int64_t limit);
  void warnSpillFailed(const Error& err, size_t items);
  // Puts a full chunk taken out of the buffer on the writer thread's queue,
  // first waiting while that queue is full. `lock` holds mu.
  void queueChunkLocked(std::unique_lock<std::mutex>& lock, std::vector<Item> chunk);
  void startWorkerLocked();
  // The writer thread: writes queued chunks, in order, and refills when
  // asked, until the frontier is destroyed and nothing is left to write.
  void workerLoop();
  // One background refill (lock held on entry and exit, released meanwhile).
  void refillInBackground(std::unique_lock<std::mutex>& lock);
  // The first phase of every refill from the store, lock held: takes the
  // spill buffer out to be written first, and marks the refill under way.
  std::vector<Item> beginRefillLocked();
  // The database work of a refill, lock not held: writes `chunk`, then
  // takes up to `limit` items in store order into refillItems, with their
  // host keys, and groups them by host (groupRefillByHost).
  struct RefillOutcome {
    Error spilled;
    Error refilled;
  };
  RefillOutcome refillFromStore(std::vector<Item>& chunk, int64_t limit);
  // Fills refillRuns and refillOrder from refillItems and refillHosts.
  void groupRefillByHost();
  // The last phase, lock held again: ingests what came back (and the chunk
  // when its write failed), one host's items at a time, and wakes the
  // waiters.
  void endRefillLocked(std::vector<Item>& chunk, RefillOutcome& outcome);

  const std::shared_ptr<Clock> clock;
  uint64_t clockSubscription = 0;
  const AdmissionRules admission_;
  const bool ignoreQuery_;

  std::mutex mu;  // Guards every field below except dedup and overflow, which lock themselves.
  std::condition_variable notifyChan;  // Signalled by notifyAllLocked.
  uint64_t wakeups = 0;                // Raised by every notifyAllLocked; waiters watch it change.
  HostMap hostQueues;                  // Active hosts: their queues, states and rotation positions.
  std::vector<Host*> hostOrder;        // Rotation order; a host is appended when it becomes active.
  size_t hostIndex = 0;                // Where the next dispatch scan starts.
  Deduplicator dedup;
  Duration delay;
  int64_t maxConcurrency;
  int64_t totalPending = 0;    // Items in the host queues.
  int64_t activeInFlight = 0;  // Items handed out and not yet released.
  bool stopped = false;
  int64_t maxInMemory;
  int64_t lowWaterMark;
  OverflowManager overflow;
  bool isRefilling = false;         // One Pop is refilling with the lock released.
  const size_t spillChunk;          // Items written to the overflow store at once.
  std::vector<Item> spillBuffer;    // Spilled items not yet written, in arrival order.
  int64_t spillingItems = 0;        // Spilled items being written with the lock released.
  std::optional<TimePoint> refillRetryAt;  // After a failed refill, when to try again.
  // The refill under way, used by the thread doing it alone (isRefilling)
  // and kept between refills for its storage: the items in store order,
  // their host keys, and the items of each host (a run of refillOrder, in
  // store order; hosts in the order they first come).
  struct HostRun {
    uint32_t hostOf;  // An item of the host, whose key names it.
    uint32_t start;   // Into refillOrder.
    uint32_t count;
  };
  std::vector<Item> refillItems;
  std::vector<std::string> refillHosts;
  std::vector<HostRun> refillRuns;
  std::vector<uint32_t> refillOrder;
  std::vector<uint32_t> refillRunOf;  // Each item's run.
  std::vector<int32_t> refillSlots;   // The open-addressing table of the grouping.

  // The writer thread and its work; used only when background_ is set.
  const bool background_;                   // Chunks are full size: the writer thread works the store.
  std::thread worker_;                      // Started at the first chunk or refill it is given.
  std::condition_variable workerWake_;      // Signals the writer: a chunk or a refill request, or the end.
  std::condition_variable written_;         // Signalled by the writer after every chunk and refill.
  std::vector<std::vector<Item>> writeQueue_;  // Full chunks not yet taken by the writer, oldest first.
  int64_t queuedItems_ = 0;                 // Items in writeQueue_ (also counted in spillingItems).
  bool writing_ = false;                    // The writer is writing a chunk taken from writeQueue_.
  bool refillWanted_ = false;               // A Pop asked the writer for a refill.
  bool quitting_ = false;                   // The frontier is being destroyed.

  std::atomic<bool> spillWarned{false};
  std::atomic<bool> refillWarned{false};
};

std::shared_ptr<Frontier> NewFrontier(std::optional<int64_t> delayMs = std::nullopt,
                                      std::optional<int64_t> maxConcurrency = std::nullopt,
                                      std::optional<int64_t> maxInMemory = std::nullopt,
                                      std::shared_ptr<Clock> clock = nullptr);

// A crawl's frontier under one configuration: its admission rules and
// IgnoreQueryParams, a CrawlSpeedMs below 0 taken as 100, a MaxPerHost of 0
// or less as 3, a MaxQueueInMemory of 0 or less as 50000. Build it outside
// any WithDB callback.
std::shared_ptr<Frontier> NewFrontierFromConfig(const project::CrawlConfig& config,
                                                std::shared_ptr<Clock> clock = nullptr);

}  // namespace brightwren::frontier
