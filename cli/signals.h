#pragma once

// Ctrl+C and termination requests, taken synchronously: SIGINT, SIGTERM and
// SIGHUP are blocked in every thread and a watcher thread collects them with
// sigtimedwait, so no code runs inside a signal handler and the crawl
// threads are never interrupted in the middle of a write.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace brightwren::cli {

// One per process, made before any other thread starts so that every thread
// inherits the blocked signals. The signals stay blocked after it dies: a
// late Ctrl+C is then ignored rather than killing a process that is writing
// its summary.
class SignalWatcher {
 public:
  SignalWatcher();
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Ctrl+C presses so far; a SIGTERM or SIGHUP (the terminal closed) counts
  // as two: stop at once.
  int Count() const { return count_.load(); }
  // Blocks until Count() differs from `seen`, `wake` returns true after a
  // Notify, or `timeout` passes; returns Count().
  int WaitFor(int seen, std::chrono::milliseconds timeout, const std::function<bool()>& wake);
  // Wakes WaitFor so it looks at its `wake` predicate.
  void Notify();

 private:
  void run();

  std::atomic<int> count_{0};
  std::atomic<bool> stop_{false};
  std::mutex mu;  // Guards nothing but the condition variable's waits.
  std::condition_variable changed_;
  std::thread thread_;
};

}  // namespace brightwren::cli
