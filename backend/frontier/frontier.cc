#include "backend/frontier/frontier.h"

#include <algorithm>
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
      spillChunk(static_cast<size_t>(std::min(maxInMemory, kSpillChunk))) {
  clockSubscription = clock->Subscribe([this] { notifyAll(); });
}

Frontier::~Frontier() { clock->Unsubscribe(clockSubscription); }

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
    std::scoped_lock lock(mu);
    if (stopped || !dedup.MarkHashOrSeen(hash)) return false;
    if (totalPending < maxInMemory) {
      pushLocked(host, std::move(item));
      notifyAllLocked();
      return true;
    }
    spillBuffer.push_back(std::move(item));
    chunk = takeFullChunkLocked();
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
    std::scoped_lock lock(mu);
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

    if (totalPending <= lowWaterMark && !isRefilling) {
      int64_t limit = std::min(maxInMemory - totalPending, kMaxRefillBatch);
      int64_t stored = overflow.Count();
      if (limit < 1 || (stored == 0 && spillBuffer.empty())) {
        // Nothing to refill, or no room for it.
      } else if (stored == 0 && spillingItems == 0) {
        // Everything spilled is still in the buffer: no database needed.
        refillFromBufferLocked(limit);
        notifyAllLocked();
      } else if (!refillRetryAt || clock->Now() >= *refillRetryAt) {
        // The buffer goes to the table first, so the refill sees every
        // spilled item in the store's order.
        std::vector<Item> chunk;
        chunk.swap(spillBuffer);
        spillingItems += static_cast<int64_t>(chunk.size());
        isRefilling = true;
        lock.unlock();
        Error spilled = chunk.empty() ? Error() : overflow.SpillBatch(chunk);
        if (spilled) warnSpillFailed(spilled, chunk.size());
        std::vector<std::string> hosts;
        Result<std::vector<Item>> refilled = overflow.Refill(limit, &hosts);
        if (!refilled.ok() && !refillWarned.exchange(true))
          fmt::print(stderr, "[FRONTIER WARN] refilling the queue from the crawl database failed, retrying: {}\n",
                     refilled.error().message());
        lock.lock();
        isRefilling = false;
        spillingItems -= static_cast<int64_t>(chunk.size());
        if (spilled) ingestLocked(chunk);
        if (refilled.ok()) {
          refillRetryAt.reset();
          // No de-duplication: these items were admitted before they were
          // spilled. Their stored host keys spare parsing every URL again.
          for (size_t i = 0; i < refilled->size(); ++i) {
            Item& item = (*refilled)[i];
            if (hosts[i].empty()) hosts[i] = url::ExtractHost(item.URL);
            pushLocked(hosts[i], std::move(item));
          }
        } else {
          refillRetryAt = clock->Now() + kRefillRetry;
        }
        notifyAllLocked();
        if (stopped) return std::nullopt;
      }
    }

    if (totalPending == 0 && activeInFlight == 0 && !isRefilling && spillingItems == 0 && spillBuffer.empty() &&
        overflow.Count() == 0) {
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
    if (refillRetryAt && (overflow.Count() > 0 || !spillBuffer.empty()) && (!deadline || *refillRetryAt < *deadline))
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
    std::scoped_lock lock(mu);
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
  return totalPending + static_cast<int64_t>(spillBuffer.size()) + overflow.Count();
}

bool Frontier::Stopped() {
  std::scoped_lock lock(mu);
  return stopped;
}

}  // namespace brightwren::frontier
