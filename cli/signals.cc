#include "cli/signals.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace brightwren::cli {

namespace {

sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

SignalWatcher::SignalWatcher() {
  sigset_t set = watchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::thread([this] { run(); });
}

SignalWatcher::~SignalWatcher() {
  stop_ = true;
  thread_.join();
}

void SignalWatcher::run() {
  const sigset_t set = watchedSignals();
  // A short time-out, so that the destructor never waits long for the loop.
  const timespec tick{0, 100 * 1000 * 1000};
  while (!stop_) {
    int sig = sigtimedwait(&set, nullptr, &tick);
    if (sig < 0) continue;
    count_ += sig == SIGINT ? 1 : 2;
    Notify();
  }
}

int SignalWatcher::WaitFor(int seen, std::chrono::milliseconds timeout, const std::function<bool()>& wake) {
  std::unique_lock lock(mu);
  changed_.wait_for(lock, timeout, [&] { return count_.load() != seen || wake(); });
  return count_.load();
}

void SignalWatcher::Notify() {
  // Passing through the lock orders the caller's change before the waiter's
  // next look at its predicate, so no wake-up is lost.
  { std::scoped_lock lock(mu); }
  changed_.notify_all();
}

}  // namespace brightwren::cli
