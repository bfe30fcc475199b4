#pragma once

// What the frontier keeps for one host: its queued items ordered by
// priority class, then depth, then arrival, and its politeness state. Not
// thread-safe: the frontier's lock guards them.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "backend/frontier/clock.h"
#include "backend/frontier/item.h"

namespace brightwren::frontier {

// A first-in-first-out list. Taking from the front only moves a cursor; the
// storage is given back when more than 64 slots are left past the cursor
// and fewer than a quarter of them hold items. A push into full storage
// whose first half has been taken moves the items to the front instead of
// growing it, so a list that is taken from as fast as it is filled keeps
// its storage.
class ItemList {
 public:
  void Push(Item item);
  // REQUIRES: !Empty().
  Item PopFront();
  bool Empty() const { return head == items.size(); }
  size_t Size() const { return items.size() - head; }
  // Slots past the cursor (used or not).
  size_t Capacity() const { return items.capacity() - head; }

 private:
  std::vector<Item> items;
  size_t head = 0;  // Items before it were taken.
};

// The queue of one priority class of one host: shallowest depth first,
// first in first out within a depth.
struct PriorityQueue {
  std::vector<int64_t> depths;                     // Ascending, exactly the keys of `queues`.
  std::unordered_map<int64_t, ItemList> queues;    // Never holds an empty list.

  void Push(Item item);
  std::optional<Item> Pop();
  // The list of one depth, made when missing.
  ItemList& ListFor(int64_t depth);
};

inline constexpr int kPriorityClasses = 4;

// Every item of one host: class 0 before 1 before 2 before 3. A priority
// below 0 is served in class 0 and one above 3 in class 3.
struct HostQueue {
  std::array<PriorityQueue, kPriorityClasses> buckets;
  int64_t count = 0;  // Items in all buckets.

  void Push(Item item);
  // Pushes items[i] for every i of `indices`, in that order; runs of one
  // class and depth find their list once.
  void PushAll(std::vector<Item>& items, std::span<const uint32_t> indices);
  std::optional<Item> Pop();
};

// Politeness state of one host.
struct HostState {
  TimePoint LastAccess{};  // The latest release of one of its items; the zero value means never.
  int64_t InFlight = 0;    // Its items handed out and not yet released.

  // Below the in-flight limit and the delay has passed since the last release.
  bool CanAccess(TimePoint now, Duration delay, int64_t maxConcurrency) const;
  // How long until the delay has passed since the last release (0 when it has).
  Duration TimeUntilReady(TimePoint now, Duration delay) const;
};

}  // namespace brightwren::frontier
