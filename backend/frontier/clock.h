#pragma once

// The time source of the frontier's politeness rules, and the way a waiting
// Pop sleeps on it. The real clock is the steady clock; tests use a manual
// clock whose time moves only when told, so politeness can be checked to the
// nanosecond without sleeping.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace brightwren::frontier {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// Shared by reference counting between the frontier and whoever made it; its
// operations may be called from any thread.
class Clock {
 public:
  virtual ~Clock() = default;

  virtual TimePoint Now() = 0;

  // Blocks on cv, whose mutex `lock` holds on entry and on return, until
  // `wake` answers true or the clock has reached `deadline` (never when
  // absent). Returns the last answer of `wake`. Whoever makes `wake` true
  // notifies cv while holding the same mutex, so no wake-up is lost.
  virtual bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         std::optional<TimePoint> deadline, const std::function<bool()>& wake) = 0;

  // Registers a callback run whenever the time jumps forward, so waiters can
  // look at the new time; the steady clock never jumps and ignores it. The
  // callback must not call back into the clock. Returns an id for Unsubscribe.
  virtual uint64_t Subscribe(std::function<void()> onAdvance) = 0;
  // After it returns, the callback is not running and never runs again.
  virtual void Unsubscribe(uint64_t id) = 0;
};

// The process's steady clock.
class SystemClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::optional<TimePoint> deadline,
                 const std::function<bool()>& wake) override;
  uint64_t Subscribe(std::function<void()>) override { return 0; }
  void Unsubscribe(uint64_t) override {}
};

// The one shared steady clock.
std::shared_ptr<Clock> DefaultClock();

// A clock for tests: its time starts at an arbitrary fixed point and moves
// only through Advance. Timed waits sleep without a timer and are woken by
// Advance through the subscribers. Every wait is recorded, so a test can see
// that a thread is asleep and until when.
class ManualClock final : public Clock {
 public:
  ManualClock();

  TimePoint Now() override;
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::optional<TimePoint> deadline,
                 const std::function<bool()>& wake) override;
  uint64_t Subscribe(std::function<void()> onAdvance) override;
  void Unsubscribe(uint64_t id) override;

  // Moves the time forward and runs every subscriber.
  void Advance(Duration d);

  // The number of waits begun so far.
  uint64_t WaitsBegun();
  // Blocks (for at most `timeout` of real time) until `count` waits
  // numbered above `after` are under way with exactly this deadline (absent:
  // waits without timer). True when they were seen.
  bool AwaitWaiters(uint64_t after, std::optional<TimePoint> deadline, size_t count = 1,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  std::mutex subscribersMu;  // Guards the two fields below; held while subscribers run.
  std::map<uint64_t, std::function<void()>> subscribers;
  uint64_t nextID = 1;

  std::mutex waitsMu;  // Guards the three fields below. A leaf: taken under the waiter's own mutex.
  std::condition_variable waitsChanged;
  uint64_t waitsBegun = 0;
  std::map<uint64_t, std::optional<TimePoint>> activeWaits;  // By wait number.

  std::atomic<int64_t> nowNanos;
};

}  // namespace brightwren::frontier
