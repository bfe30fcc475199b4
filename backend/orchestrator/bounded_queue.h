#pragma once

// A blocking queue of fixed capacity with close, for handing work between
// threads. Push waits while the queue is full; Pop waits until an item
// arrives or the queue is closed and drained, PopUntil also until a deadline.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace brightwren::orchestrator {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // False when the queue was closed (the item is dropped).
  bool Push(T item) {
    std::unique_lock lock(mu);
    notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
    return true;
  }

  // Waits for an item; false once the queue is closed and drained.
  bool Pop(T* out) {
    std::unique_lock lock(mu);
    notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return false;
    *out = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return true;
  }

  enum class PopStatus { kItem, kTimedOut, kClosed };

  // Waits until `deadline` at most.
  PopStatus PopUntil(std::chrono::steady_clock::time_point deadline, T* out) {
    std::unique_lock lock(mu);
    if (!notEmpty_.wait_until(lock, deadline, [&] { return closed_ || !items_.empty(); }))
      return PopStatus::kTimedOut;
    if (items_.empty()) return PopStatus::kClosed;
    *out = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return PopStatus::kItem;
  }

  // Pops that find the queue empty return closed; waiting pushers give up.
  void Close() {
    std::scoped_lock lock(mu);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mu;  // Guards items_ and closed_.
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace brightwren::orchestrator
