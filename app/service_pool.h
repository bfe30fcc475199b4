#pragma once

// The threads service calls run on. A call may block its thread for a long
// time (a crawl runs inside its start call), so a task never waits behind a
// busy thread: the pool starts another thread whenever every thread is busy,
// up to its limit, and idle threads beyond a few end after a while.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace brightwren::app {

class ServicePool {
 public:
  explicit ServicePool(size_t maxThreads = 64);
  // Stops taking tasks and lets idle threads end. Threads still inside a
  // task are not waited for: the process may end under a running crawl.
  ~ServicePool();
  ServicePool(const ServicePool&) = delete;
  ServicePool& operator=(const ServicePool&) = delete;

  // False once the pool is shutting down.
  bool Submit(std::function<void()> task);
  void Shutdown();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    size_t threads = 0;
    size_t idle = 0;
    size_t maxThreads = 0;
    bool stopping = false;
  };
  static void work(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;  // Shared with the threads, which may outlive the pool.
};

}  // namespace brightwren::app
