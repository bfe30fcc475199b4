/*
 * Keeps one host's pending items in three layers: HostQueue maps each item's priority onto one of
 * four PriorityQueue buckets, each bucket keeps one ItemList per depth plus a sorted list of those
 * depths, and each ItemList is a vector read through a cursor. Pop scans the buckets in class
 * order and takes the front item of the shallowest depth. A depth list is dropped once it empties,
 * so depths and queues stay in step. HostState decides from its in-flight count and last release
 * time whether the host may be contacted.
 */
#include "backend/frontier/host_queue.h"

#include <algorithm>
#include <utility>

namespace brightwren::frontier {

void ItemList::Push(Item item) {
  // Compacts only when this push would otherwise reallocate and at least half is consumed; e.g.
  // capacity 8, size 8, head 4 moves four items to the front, erases four moved-from tail slots,
  // and the push reuses storage.
  if (items.size() == items.capacity() && head > 0 && head >= items.size() / 2) {
    std::move(items.begin() + static_cast<std::ptrdiff_t>(head), items.end(), items.begin());
    items.erase(items.end() - static_cast<std::ptrdiff_t>(head), items.end());
    head = 0;
  }
  items.push_back(std::move(item));
}

Item ItemList::PopFront() {
  Item item = std::move(items[head++]);
  size_t remaining = Capacity();
  // E.g. 200 slots with head 100 leaves 100 remaining; 20 items give 80 < 100, so they move into a
  // vector reserved at exactly 20.
  if (remaining > 64 && Size() * 4 < remaining) {
    std::vector<Item> compact;
    compact.reserve(Size());
    std::move(items.begin() + static_cast<std::ptrdiff_t>(head), items.end(), std::back_inserter(compact));
    items = std::move(compact);
    head = 0;
  }
  return item;
}

ItemList& PriorityQueue::ListFor(int64_t depth) {
  auto [it, added] = queues.try_emplace(depth);
  // Only a new key is inserted, at its lower_bound, so depths stays ascending without duplicates.
  if (added) depths.insert(std::lower_bound(depths.begin(), depths.end(), depth), depth);
  return it->second;
}

void PriorityQueue::Push(Item item) { ListFor(item.Depth).Push(std::move(item)); }

std::optional<Item> PriorityQueue::Pop() {
  while (!depths.empty()) {
    auto it = queues.find(depths.front());
    if (it == queues.end() || it->second.Empty()) {
      if (it != queues.end()) queues.erase(it);
      depths.erase(depths.begin());
      continue;
    }
    Item item = it->second.PopFront();
    // Erasing the emptied list here keeps queues free of empty lists.
    if (it->second.Empty()) {
      queues.erase(it);
      depths.erase(depths.begin());
    }
    return item;
  }
  return std::nullopt;
}

void HostQueue::Push(Item item) {
  // Priority 9 lands in bucket 3 and -4 in bucket 0; the item keeps its own value.
  int64_t bucket = std::clamp<int64_t>(item.Priority, 0, kPriorityClasses - 1);
  buckets[bucket].Push(std::move(item));
  ++count;
}

void HostQueue::PushAll(std::vector<Item>& items, std::span<const uint32_t> indices) {
  ItemList* list = nullptr;
  int64_t bucket = -1, depth = 0;
  for (uint32_t i : indices) {
    Item& item = items[i];
    int64_t b = std::clamp<int64_t>(item.Priority, 0, kPriorityClasses - 1);
    // Caching the pointer is valid because unordered_map element references survive rehashing.
    if (!list || b != bucket || item.Depth != depth) {
      bucket = b;
      depth = item.Depth;
      list = &buckets[b].ListFor(depth);
    }
    list->Push(std::move(item));
  }
  count += static_cast<int64_t>(indices.size());
}

std::optional<Item> HostQueue::Pop() {
  if (count == 0) return std::nullopt;
  for (PriorityQueue& bucket : buckets) {
    if (std::optional<Item> item = bucket.Pop()) {
      --count;
      return item;
    }
  }
  return std::nullopt;
}

bool HostState::CanAccess(TimePoint now, Duration delay, int64_t maxConcurrency) const {
  return InFlight < maxConcurrency && TimeUntilReady(now, delay) == Duration::zero();
}

Duration HostState::TimeUntilReady(TimePoint now, Duration delay) const {
  // The default TimePoint means never released, so no wait.
  if (LastAccess == TimePoint{}) return Duration::zero();
  // Delay 100ms, 40ms since release gives 60ms; a negative result becomes zero.
  Duration left = delay - (now - LastAccess);
  return left > Duration::zero() ? left : Duration::zero();
}

}  // namespace brightwren::frontier
