#include "app/service_pool.h"

#include <chrono>
#include <thread>
#include <utility>

namespace brightwren::app {

namespace {

// Idle threads beyond this many end after kIdleTimeout.
constexpr size_t kKeptThreads = 4;
constexpr auto kIdleTimeout = std::chrono::seconds(30);

}  // namespace

ServicePool::ServicePool(size_t maxThreads) : state_(std::make_shared<State>()) {
  state_->maxThreads = maxThreads < 1 ? 1 : maxThreads;
}

ServicePool::~ServicePool() { Shutdown(); }

void ServicePool::Shutdown() {
  std::scoped_lock lock(state_->mu);
  state_->stopping = true;
  state_->tasks.clear();
  state_->wake.notify_all();
}

bool ServicePool::Submit(std::function<void()> task) {
  std::scoped_lock lock(state_->mu);
  State& s = *state_;
  if (s.stopping) return false;
  s.tasks.push_back(std::move(task));
  // Idle threads already woken for earlier tasks are still counted idle, so
  // compare against every waiting task rather than just this one.
  if (s.tasks.size() > s.idle && s.threads < s.maxThreads) {
    ++s.threads;
    std::thread(work, state_).detach();
  } else {
    s.wake.notify_one();
  }
  return true;
}

void ServicePool::work(std::shared_ptr<State> state) {
  State& s = *state;
  std::unique_lock lock(s.mu);
  while (true) {
    ++s.idle;
    bool woken = s.wake.wait_for(lock, kIdleTimeout, [&] { return s.stopping || !s.tasks.empty(); });
    --s.idle;
    if (s.stopping || (!woken && s.threads > kKeptThreads)) break;
    if (s.tasks.empty()) continue;
    std::function<void()> task = std::move(s.tasks.front());
    s.tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // Its captures go before the lock is taken again.
    lock.lock();
  }
  --s.threads;
}

}  // namespace brightwren::app
