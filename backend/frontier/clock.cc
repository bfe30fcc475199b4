/*
 * Implements the waits of the steady and manual clocks. SystemClock hands WaitUntil straight to
 * the condition variable's predicate waits. ManualClock keeps its time as an atomic nanosecond
 * count and never sleeps on a timer: Advance runs the subscribers, which are expected to notify
 * the waiter's condition variable so that its predicate checks Now() again. Every ManualClock wait
 * is numbered and recorded under waitsMu, so AwaitWaiters can tell when a thread has gone to sleep
 * and until when.
 */
#include "backend/frontier/clock.h"

#include <utility>

namespace brightwren::frontier {

bool SystemClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            std::optional<TimePoint> deadline, const std::function<bool()>& wake) {
  // With no deadline the predicate wait returns only once wake is true, so true is the answer.
  if (!deadline) {
    cv.wait(lock, wake);
    return true;
  }
  // wait_until with a predicate returns the predicate's last value, which is false when the
  // deadline ended the wait.
  return cv.wait_until(lock, *deadline, wake);
}

std::shared_ptr<Clock> DefaultClock() {
  // A function-local static: built once, even when first called from several threads at once.
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

ManualClock::ManualClock() : nowNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(1)).count()) {}

TimePoint ManualClock::Now() { return TimePoint(std::chrono::nanoseconds(nowNanos.load())); }

bool ManualClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            std::optional<TimePoint> deadline, const std::function<bool()>& wake) {
  uint64_t number;
  {
    // The wait is recorded before the thread sleeps, so AwaitWaiters cannot miss it.
    std::scoped_lock waits(waitsMu);
    number = ++waitsBegun;
    activeWaits.emplace(number, deadline);
  }
  waitsChanged.notify_all();
  // Advance notifies through the subscribers, so an untimed wait sees every
  // change of time.
  cv.wait(lock, [&] { return wake() || (deadline && Now() >= *deadline); });
  {
    std::scoped_lock waits(waitsMu);
    activeWaits.erase(number);
  }
  // Asked again: when only the deadline ended the wait, this is false.
  return wake();
}

uint64_t ManualClock::Subscribe(std::function<void()> onAdvance) {
  std::scoped_lock lock(subscribersMu);
  uint64_t id = nextID++;
  subscribers.emplace(id, std::move(onAdvance));
  return id;
}

void ManualClock::Unsubscribe(uint64_t id) {
  std::scoped_lock lock(subscribersMu);
  subscribers.erase(id);
}

void ManualClock::Advance(Duration d) {
  // The time moves before any subscriber runs, so woken waiters see the new value.
  nowNanos += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  std::scoped_lock lock(subscribersMu);
  // Running under subscribersMu is what lets Unsubscribe promise that a callback has finished: it
  // blocks on the same mutex.
  for (auto& [id, callback] : subscribers) callback();
}

uint64_t ManualClock::WaitsBegun() {
  std::scoped_lock lock(waitsMu);
  return waitsBegun;
}

bool ManualClock::AwaitWaiters(uint64_t after, std::optional<TimePoint> deadline, size_t count,
                               std::chrono::milliseconds timeout) {
  std::unique_lock lock(waitsMu);
  // waitsChanged is notified when a wait begins, so the count is checked again each time. Only
  // waits numbered above after count, for example after = WaitsBegun() taken before the action. An
  // absent deadline matches only untimed waits.
  return waitsChanged.wait_for(lock, timeout, [&] {
    size_t seen = 0;
    for (auto it = activeWaits.upper_bound(after); it != activeWaits.end(); ++it)
      if (it->second == deadline) ++seen;
    return seen >= count;
  });
}

}  // namespace brightwren::frontier
