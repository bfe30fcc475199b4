#include "backend/frontier/frontier.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "backend/crawler/url/key.h"
#include "backend/frontier/admission.h"
#include "backend/text/text.h"

namespace brightwren::frontier {
namespace {

constexpr int64_t kDefaultDelayMs = 100;
constexpr int64_t kMaxDelayMs = 86'400'000;  // One day.
constexpr int64_t kDefaultMaxInMemory = 50000;
constexpr int64_t kMinLowWaterMark = 10;
constexpr int64_t kMaxRefillBatch = 5000;
constexpr int64_t kSpillChunk = 16384;
// Full chunks waiting for the writer thread at most; beyond, pushes wait.
constexpr size_t kMaxQueuedChunks = 2;
// After a failed refill, waiting Pops try again at this pace instead of
// sleeping until some other event wakes them.
constexpr Duration kRefillRetry = std::chrono::seconds(1);

// Wakes the frontier's waiters when a Pop's cancellation fires.
struct CancelWaker {
  std::function<void()> wake;
  void operator()() const noexcept { wake(); }
};

}  // namespace

Frontier::Frontier(std::optional<int64_t> delayMs, std::optional<int64_t> maxConcurrencyArg,
                   std::optional<int64_t> maxInMemoryArg, std::shared_ptr<Clock> clockArg, AdmissionRules admission,
                   bool ignoreQuery)
    : clock(clockArg ? std::move(clockArg) : DefaultClock()),
      admission_(std::move(admission)),
      ignoreQuery_(ignoreQuery),
      // Beyond a day is as good as forever, and keeps the clock's arithmetic in range.
      delay(std::chrono::milliseconds(delayMs && *delayMs >= 0 ? std::min(*delayMs, kMaxDelayMs) : kDefaultDelayMs)),
      maxConcurrency(maxConcurrencyArg && *maxConcurrencyArg >= 1 ? *maxConcurrencyArg : 1),
      maxInMemory(maxInMemoryArg && *maxInMemoryArg >= 1 ? *maxInMemoryArg : kDefaultMaxInMemory),
      lowWaterMark(std::max(maxInMemory / 2, kMinLowWaterMark)),
      spillChunk(static_cast<size_t>(std::min(maxInMemory, kSpillChunk))),
      background_(maxInMemory >= kSpillChunk) {
  clockSubscription = clock->Subscribe([this] { notifyAll(); });
}

Frontier::~Frontier() {
  {
    std::scoped_lock lock(mu);
    quitting_ = true;
    workerWake_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
  clock->Unsubscribe(clockSubscription);
}

std::shared_ptr<Frontier> NewFrontier(std::optional<int64_t> delayMs, std::optional<int64_t> maxConcurrency,
                                      std::optional<int64_t> maxInMemory, std::shared_ptr<Clock> clock) {
  return std::make_shared<Frontier>(delayMs, maxConcurrency, maxInMemory, std::move(clock));
}

std::shared_ptr<Frontier> NewFrontierFromConfig(const project::CrawlConfig& config, std::shared_ptr<Clock> clock) {
  int64_t delayMs = config.CrawlSpeedMs < 0 ? 100 : config.CrawlSpeedMs;
  int64_t maxPerHost = config.MaxPerHost <= 0 ? 3 : config.MaxPerHost;
  int64_t maxInMemory = config.MaxQueueInMemory <= 0 ? 50000 : config.MaxQueueInMemory;
  return std::make_shared<Frontier>(delayMs, maxPerHost, maxInMemory, std::move(clock), AdmissionRules(config),
                                    config.IgnoreQueryParams);
}

void Frontier::notifyAll() {
  std::scoped_lock lock(mu);
  notifyAllLocked();
}

void Frontier::notifyAllLocked() {
  // Waiters compare the counter under the lock before sleeping, so a wake-up
  // between their check and their sleep is never lost.
  ++wakeups;
  notifyChan.notify_all();
}

Frontier::Host& Frontier::activateHostLocked(std::string_view host) {
  auto it = hostQueues.find(host);
  if (it != hostQueues.end()) return it->second;
  Host& entry = hostQueues.try_emplace(std::string(host)).first->second;
  entry.index = hostOrder.size();
  hostOrder.push_back(&entry);  // Map nodes never move, so the pointer stays valid.
  return entry;
}

void Frontier::pushLocked(std::string_view host, Item item) {
  activateHostLocked(host).queue.Push(std::move(item));
  ++totalPending;
}

void Frontier::ingestLocked(std::vector<Item>& items) {
  for (Item& item : items) {
    std::string host = url::ExtractHost(item.URL);  // Before the item moves.
    pushLocked(host, std::move(item));
  }
}

std::vector<Item> Frontier::takeFullChunkLocked() {
  std::vector<Item> chunk;
  if (spillBuffer.size() < spillChunk) return chunk;
  chunk.swap(spillBuffer);
  spillBuffer.reserve(spillChunk);
  spillingItems += static_cast<int64_t>(chunk.size());
  return chunk;
}

int64_t Frontier::writeChunk(std::vector<Item>& chunk) {
  if (chunk.empty()) return 0;
  Error err = overflow.SpillBatch(chunk);
  {
    std::scoped_lock lock(mu);
    spillingItems -= static_cast<int64_t>(chunk.size());
    if (err) ingestLocked(chunk);
    notifyAllLocked();
  }
  if (!err) return 0;
  warnSpillFailed(err, chunk.size());
  return static_cast<int64_t>(chunk.size());
}

void Frontier::refillFromBufferLocked(int64_t limit) {
  // The order the store refills in; stable, so arrival breaks ties.
  std::stable_sort(spillBuffer.begin(), spillBuffer.end(), [](const Item& a, const Item& b) {
    return a.Priority != b.Priority ? a.Priority < b.Priority : a.Depth < b.Depth;
  });
  size_t n = std::min(spillBuffer.size(), static_cast<size_t>(limit));
  std::vector<Item> taken(std::make_move_iterator(spillBuffer.begin()),
                          std::make_move_iterator(spillBuffer.begin() + static_cast<std::ptrdiff_t>(n)));
  spillBuffer.erase(spillBuffer.begin(), spillBuffer.begin() + static_cast<std::ptrdiff_t>(n));
  ingestLocked(taken);
}

void Frontier::pruneHostLocked(HostMap::iterator it) {
  Host& host = it->second;
  if (host.queue.count != 0 || host.state.InFlight != 0) return;
  Host* last = hostOrder.back();
  hostOrder[host.index] = last;
  last->index = host.index;
  hostOrder.pop_back();
  hostQueues.erase(it);
  if (hostOrder.empty())
    hostIndex = 0;
  else if (hostIndex >= hostOrder.size())
    hostIndex %= hostOrder.size();
}

void Frontier::warnSpillFailed(const Error& err, size_t items) {
  if (spillWarned.exchange(true)) return;
  fmt::print(stderr, "[FRONTIER WARN] spilling {} queued URLs to the crawl database failed, keeping them in memory: {}\n",
             items, err.message());
}

void Frontier::startWorkerLocked() {
  if (!worker_.joinable()) worker_ = std::thread([this] { workerLoop(); });
}

void Frontier::queueChunkLocked(std::unique_lock<std::mutex>& lock, std::vector<Item> chunk) {
  // The writer always finishes what it takes (a failed write puts the items
  // in memory), so a full queue drains.
  written_.wait(lock, [&] { return writeQueue_.size() < kMaxQueuedChunks; });
  queuedItems_ += static_cast<int64_t>(chunk.size());
  writeQueue_.push_back(std::move(chunk));
  startWorkerLocked();
  workerWake_.notify_one();
}

void Frontier::workerLoop() {
  std::unique_lock lock(mu);
  for (;;) {
    workerWake_.wait(lock, [&] { return quitting_ || !writeQueue_.empty() || refillWanted_; });
    if (!writeQueue_.empty()) {
      // Chunks first, oldest first: a refill asked for later must see them.
      std::vector<Item> chunk = std::move(writeQueue_.front());
      writeQueue_.erase(writeQueue_.begin());
      queuedItems_ -= static_cast<int64_t>(chunk.size());
      writing_ = true;
      written_.notify_all();  // Room in the queue.
      lock.unlock();
      writeChunk(chunk);  // Takes the lock itself.
      lock.lock();
      writing_ = false;
      written_.notify_all();
      continue;
    }
    if (refillWanted_) {
      refillWanted_ = false;
      if (!stopped && !quitting_) refillInBackground(lock);
      written_.notify_all();  // Also when none was made.
      continue;
    }
    if (quitting_) return;
  }
}

std::vector<Item> Frontier::beginRefillLocked() {
  std::vector<Item> chunk;
  chunk.swap(spillBuffer);
  spillingItems += static_cast<int64_t>(chunk.size());
  isRefilling = true;
  return chunk;
}

Frontier::RefillOutcome Frontier::refillFromStore(std::vector<Item>& chunk, int64_t limit) {
  RefillOutcome outcome;
  // The buffer goes to the table first, so the refill sees every spilled
  // item in the store's order.
  if (!chunk.empty()) outcome.spilled = overflow.SpillBatch(chunk);
  if (outcome.spilled) warnSpillFailed(outcome.spilled, chunk.size());
  outcome.refilled = overflow.RefillInto(limit, refillItems, &refillHosts);
  if (outcome.refilled) {
    refillItems.clear();
    if (!refillWarned.exchange(true))
      fmt::print(stderr, "[FRONTIER WARN] refilling the queue from the crawl database failed, retrying: {}\n",
                 outcome.refilled.message());
  }
  groupRefillByHost();
  return outcome;
}

void Frontier::groupRefillByHost() {
  const size_t n = refillItems.size();
  refillRuns.clear();
  refillOrder.resize(n);
  refillRunOf.resize(n);
  if (n == 0) return;
  // An open-addressing table from host key to run, at most half full.
  const size_t mask = std::bit_ceil(2 * n) - 1;
  refillSlots.assign(mask + 1, -1);
  std::hash<std::string_view> hash;
  for (size_t i = 0; i < n; ++i) {
    // Rows stored without a host key (by older builds) are parsed here.
    std::string& host = refillHosts[i];
    if (host.empty()) host = url::ExtractHost(refillItems[i].URL);
    size_t slot = hash(host) & mask;
    while (refillSlots[slot] >= 0 && refillHosts[refillRuns[static_cast<size_t>(refillSlots[slot])].hostOf] != host)
      slot = (slot + 1) & mask;
    if (refillSlots[slot] < 0) {
      refillSlots[slot] = static_cast<int32_t>(refillRuns.size());
      refillRuns.push_back({static_cast<uint32_t>(i), 0, 0});
    }
    const auto run = static_cast<uint32_t>(refillSlots[slot]);
    refillRunOf[i] = run;
    ++refillRuns[run].count;
  }
  uint32_t start = 0;
  for (HostRun& run : refillRuns) {
    run.start = start;
    start += run.count;
    run.count = 0;
  }
  for (size_t i = 0; i < n; ++i) {
    HostRun& run = refillRuns[refillRunOf[i]];
    refillOrder[run.start + run.count++] = static_cast<uint32_t>(i);
  }
}

void Frontier::endRefillLocked(std::vector<Item>& chunk, RefillOutcome& outcome) {
  isRefilling = false;
  spillingItems -= static_cast<int64_t>(chunk.size());
  if (outcome.spilled) ingestLocked(chunk);
  if (!outcome.refilled) {
    refillRetryAt.reset();
    // No de-duplication: these items were admitted before they were
    // spilled. They come grouped by host, so each host is looked up once.
    for (const HostRun& run : refillRuns) {
      activateHostLocked(refillHosts[run.hostOf])
          .queue.PushAll(refillItems, std::span<const uint32_t>(refillOrder).subspan(run.start, run.count));
    }
    totalPending += static_cast<int64_t>(refillItems.size());
  } else {
    refillRetryAt = clock->Now() + kRefillRetry;
  }
  notifyAllLocked();
  written_.notify_all();  // SpillPending waits for the end of a refill.
}

void Frontier::refillInBackground(std::unique_lock<std::mutex>& lock) {
  int64_t limit = std::min(maxInMemory - totalPending, kMaxRefillBatch);
  if (limit < 1) return;
  std::vector<Item> chunk = beginRefillLocked();
  lock.unlock();
  RefillOutcome outcome = refillFromStore(chunk, limit);
  lock.lock();
  endRefillLocked(chunk, outcome);
  // Memory still at or below the low-water mark (pops outran the refill):
  // go on while the store holds items.
  if (!outcome.refilled && !stopped && totalPending <= lowWaterMark && overflow.Count() > 0) refillWanted_ = true;
}

void Frontier::WaitForSpills() {
  std::unique_lock lock(mu);
  written_.wait(lock, [&] { return writeQueue_.empty() && !writing_; });
}

bool Frontier::MarkSeen(std::string_view url) {
  url::URLParts parts;
  if (url::SplitURL(text::TrimSpace(url), parts)) return false;
  uint64_t hash = url::NormalizedHash(parts, ignoreQuery_);
  std::scoped_lock lock(mu);
  return dedup.MarkHashOrSeen(hash);
}

bool Frontier::Push(std::string url, int64_t depth, int64_t priority) {
  uint64_t hash;
  std::string host;
  {
    url::URLParts parts;  // Views into url: used up before url moves.
    if (!admission_.Permits(url, parts)) return false;
    hash = url::NormalizedHash(parts, ignoreQuery_);
    url::HostKey(parts, host);
  }
  Item item{std::move(url), depth, priority};
  std::vector<Item> chunk;
  {
    std::unique_lock lock(mu);
    if (stopped || !dedup.MarkHashOrSeen(hash)) return false;
    if (totalPending < maxInMemory) {
      pushLocked(host, std::move(item));
      notifyAllLocked();
      return true;
    }
    spillBuffer.push_back(std::move(item));
    chunk = takeFullChunkLocked();
    if (background_ && !chunk.empty()) {
      queueChunkLocked(lock, std::move(chunk));
      return true;
    }
  }
  // Written with the lock released: database work never runs under it.
  // spillingItems keeps Pop from declaring the end of work meanwhile.
  writeChunk(chunk);
  return true;
}

int64_t Frontier::PushBatch(std::vector<Item> items) {
  if (items.empty()) return 0;
  // Admission rules and hashing need no lock.
  // Where a URL's host lies in its text, so it is split only once.
  struct Admitted {
    uint32_t index;  // Into items.
    uint32_t hostOffset;
    uint32_t hostSize;
  };
  thread_local std::vector<uint64_t> hashes;
  thread_local std::vector<Admitted> admitted;
  thread_local std::vector<char> fresh;
  hashes.clear();
  admitted.clear();
  {
    url::URLParts parts;
    for (size_t i = 0; i < items.size(); ++i) {
      if (!admission_.Permits(items[i].URL, parts)) continue;
      hashes.push_back(url::NormalizedHash(parts, ignoreQuery_));
      admitted.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(parts.host.data() - items[i].URL.data()),
                          static_cast<uint32_t>(parts.host.size())});
    }
  }

  int64_t placed = 0;
  std::vector<Item> chunk;
  std::string host;
  {
    std::unique_lock lock(mu);
    if (stopped) return 0;
    dedup.MarkHashesOrSeen(hashes, fresh);
    for (size_t k = 0; k < admitted.size(); ++k) {
      if (!fresh[k]) continue;
      Item& item = items[admitted[k].index];
      if (totalPending < maxInMemory) {
        url::HostKey(std::string_view(item.URL).substr(admitted[k].hostOffset, admitted[k].hostSize), host);
        pushLocked(host, std::move(item));
        ++placed;
      } else {
        spillBuffer.push_back(std::move(item));
      }
    }
    if (placed > 0) notifyAllLocked();
    chunk = takeFullChunkLocked();
    if (background_ && !chunk.empty()) {
      queueChunkLocked(lock, std::move(chunk));
      return placed;
    }
  }
  return placed + writeChunk(chunk);
}

Frontier::Dispatch Frontier::tryDispatchLocked() {
  Dispatch result;
  size_t n = hostOrder.size();
  if (n == 0) return result;
  TimePoint now = clock->Now();
  for (size_t i = 0; i < n; ++i) {
    size_t pos = (hostIndex + i) % n;
    Host& host = *hostOrder[pos];
    if (host.queue.count == 0 || host.state.InFlight >= maxConcurrency) continue;
    if (host.state.CanAccess(now, delay, maxConcurrency)) {
      if (std::optional<Item> item = host.queue.Pop()) {
        --totalPending;
        ++host.state.InFlight;
        hostIndex = (pos + 1) % n;
        result.item = std::move(item);
        return result;
      }
      continue;
    }
    TimePoint readyAt = now + host.state.TimeUntilReady(now, delay);
    if (!result.readyAt || readyAt < *result.readyAt) result.readyAt = readyAt;
  }
  return result;
}

std::optional<Item> Frontier::Pop(std::stop_token cancel) {
  // Registered before the lock is taken: a token cancelled already runs the
  // waker at once, and the waker takes the lock. Declared before the lock so
  // it is destroyed after the lock is let go.
  std::optional<std::stop_callback<CancelWaker>> onCancel;
  if (cancel.stop_possible()) onCancel.emplace(cancel, CancelWaker{[this] { notifyAll(); }});

  std::unique_lock lock(mu);
  for (;;) {
    if (stopped) return std::nullopt;

    if (totalPending <= lowWaterMark && !isRefilling && !refillWanted_) {
      int64_t limit = std::min(maxInMemory - totalPending, kMaxRefillBatch);
      int64_t stored = overflow.Count();
      // With a writer thread, chunks on their way to the table count as
      // stored: the writer writes them before it refills.
      bool spilled = stored > 0 || !spillBuffer.empty() || (background_ && spillingItems > 0);
      if (limit < 1 || !spilled) {
        // Nothing to refill, or no room for it.
      } else if (stored == 0 && spillingItems == 0) {
        // Everything spilled is still in the buffer: no database needed.
        refillFromBufferLocked(limit);
        notifyAllLocked();
      } else if (!refillRetryAt || clock->Now() >= *refillRetryAt) {
        if (background_) {
          // Pops go on with what memory holds meanwhile.
          refillWanted_ = true;
          startWorkerLocked();
          workerWake_.notify_one();
        } else {
          std::vector<Item> chunk = beginRefillLocked();
          lock.unlock();
          RefillOutcome outcome = refillFromStore(chunk, limit);
          lock.lock();
          endRefillLocked(chunk, outcome);
          if (stopped) return std::nullopt;
        }
      }
    }

    if (totalPending == 0 && activeInFlight == 0 && !isRefilling && !refillWanted_ && spillingItems == 0 &&
        spillBuffer.empty() && overflow.Count() == 0) {
      stopped = true;
      notifyAllLocked();
      return std::nullopt;
    }

    Dispatch dispatch = tryDispatchLocked();
    if (dispatch.item) {
      ++activeInFlight;
      return std::move(dispatch.item);
    }

    // Sleep until woken, cancelled, or (with items queued) the nearest host
    // is ready; after a failed refill, no longer than until the next try.
    std::optional<TimePoint> deadline;
    if (totalPending != 0) deadline = dispatch.readyAt;
    // (Not while a refill is asked for or under way: its time may be past
    // already, and the refill's end wakes the waiters.)
    if (refillRetryAt && !refillWanted_ && !isRefilling && (overflow.Count() > 0 || !spillBuffer.empty()) &&
        (!deadline || *refillRetryAt < *deadline))
      deadline = refillRetryAt;
    uint64_t seen = wakeups;
    clock->WaitUntil(notifyChan, lock, deadline, [&] { return wakeups != seen || cancel.stop_requested(); });
    if (cancel.stop_requested()) return std::nullopt;
  }
}

void Frontier::Release(const Item& item) {
  std::string host = url::ExtractHost(item.URL);
  std::scoped_lock lock(mu);
  auto it = hostQueues.find(host);
  if (it == hostQueues.end()) return;
  HostState& state = it->second.state;
  state.LastAccess = clock->Now();
  state.InFlight = std::max<int64_t>(0, state.InFlight - 1);
  activeInFlight = std::max<int64_t>(0, activeInFlight - 1);
  pruneHostLocked(it);
  notifyAllLocked();
}

void Frontier::Stop() {
  std::scoped_lock lock(mu);
  stopped = true;
  notifyAllLocked();
}

Result<int64_t> Frontier::SpillPending(std::vector<Item> extra) {
  std::vector<Item> items = std::move(extra);
  {
    std::unique_lock lock(mu);
    written_.wait(lock, [&] { return writeQueue_.empty() && !writing_ && !isRefilling && !refillWanted_; });
    for (Host* host : hostOrder) {
      while (std::optional<Item> item = host->queue.Pop()) items.push_back(std::move(*item));
    }
    totalPending = 0;
    items.insert(items.end(), std::make_move_iterator(spillBuffer.begin()), std::make_move_iterator(spillBuffer.end()));
    spillBuffer.clear();
  }
  if (items.empty()) return int64_t{0};
  if (Error err = overflow.SpillBatch(items)) return err;
  return static_cast<int64_t>(items.size());
}

int64_t Frontier::PendingCount() {
  std::scoped_lock lock(mu);
  return totalPending + static_cast<int64_t>(spillBuffer.size()) + queuedItems_ + overflow.Count();
}

bool Frontier::Stopped() {
  std::scoped_lock lock(mu);
  return stopped;
}

}  // namespace brightwren::frontier
