/*
 * Checks host queue ordering, priority clamping, removal of emptied depth lists, ItemList storage
 * shrinking and HostState timing, mostly by draining a queue and comparing the popped URLs.
 */
#include "backend/frontier/host_queue.h"

#include <string>

#include <gtest/gtest.h>

namespace brightwren::frontier {
namespace {

using std::chrono::milliseconds;

// "url" of every item popped, in order, joined by spaces.
std::string drain(HostQueue& q) {
  std::string out;
  while (std::optional<Item> item = q.Pop()) out += (out.empty() ? "" : " ") + item->URL;
  return out;
}

TEST(HostQueueTest, PriorityThenDepthThenArrival) {
  HostQueue q;
  // Each initializer is {URL, Depth, Priority}.
  const Item kItems[] = {
      {"d2-p1", 2, 1}, {"d0-p3", 0, 3}, {"d1-p1", 1, 1}, {"d2-p1-b", 2, 1}, {"d5-p0", 5, 0},
      {"d1-p2", 1, 2}, {"d0-p1", 0, 1}, {"d1-p1-b", 1, 1}, {"d3-p0", 3, 0},
  };
  for (const Item& item : kItems) q.Push(item);
  EXPECT_EQ(q.count, 9);
  // Class 0 first by depth (3 before 5), then class 1 by depth with arrival order inside depth 1
  // and 2, then class 2, then class 3.
  EXPECT_EQ(drain(q), "d3-p0 d5-p0 d0-p1 d1-p1 d1-p1-b d2-p1 d2-p1-b d1-p2 d0-p3");
  EXPECT_EQ(q.count, 0);
  EXPECT_FALSE(q.Pop());
}

TEST(HostQueueTest, OutOfRangePrioritiesAreServedInTheNearestClassAndKept) {
  HostQueue q;
  q.Push({"high", 0, 9});
  q.Push({"class3", 0, 3});
  q.Push({"negative", 1, -4});
  q.Push({"class0", 0, 0});
  // Bucket 0 holds depth 0 and depth 1, so the -4 item joined class 0.
  EXPECT_EQ(q.buckets[0].depths.size(), 2u);
  std::optional<Item> first = q.Pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->URL, "class0");
  std::optional<Item> second = q.Pop();
  ASSERT_TRUE(second);
  // Comparing the whole item shows the priority stays -4 after clamping.
  EXPECT_EQ(*second, (Item{"negative", 1, -4}));
  // Priority 9 shares class 3 and came first.
  EXPECT_EQ(drain(q), "high class3");
}

TEST(HostQueueTest, DepthListsLeaveWithTheirLastItem) {
  PriorityQueue q;
  q.Push({"a", 4, 1});
  q.Push({"b", 2, 1});
  q.Push({"c", 4, 1});
  // Depths come out sorted although 4 was pushed before 2.
  EXPECT_EQ(q.depths, (std::vector<int64_t>{2, 4}));
  ASSERT_TRUE(q.Pop());
  // The depth-2 list went with its only item.
  EXPECT_EQ(q.depths, (std::vector<int64_t>{4}));
  EXPECT_EQ(q.queues.size(), 1u);
  ASSERT_TRUE(q.Pop());
  ASSERT_TRUE(q.Pop());
  EXPECT_TRUE(q.depths.empty());
  EXPECT_TRUE(q.queues.empty());
}

TEST(ItemListTest, GivesBackStorageAsItDrains) {
  ItemList list;
  for (int i = 0; i < 1000; ++i) list.Push({std::to_string(i), 0, 0});
  for (int i = 0; i < 990; ++i) {
    ASSERT_EQ(list.PopFront().URL, std::to_string(i));
    // After every pop the shrink condition must already be false.
    ASSERT_FALSE(list.Capacity() > 64 && list.Size() * 4 < list.Capacity())
        << "size " << list.Size() << ", capacity " << list.Capacity();
  }
  EXPECT_LE(list.Capacity(), 64u);
  EXPECT_EQ(list.PopFront().URL, "990");
}

TEST(HostStateTest, DelayCountsFromTheLastRelease) {
  // A nonzero start, because the zero TimePoint means never released.
  const TimePoint t0 = TimePoint(std::chrono::hours(1));
  HostState state;
  EXPECT_TRUE(state.CanAccess(t0, milliseconds(100), 1)) << "never accessed";
  state.LastAccess = t0;
  // 100ms delay minus 40ms elapsed leaves 60ms.
  EXPECT_EQ(state.TimeUntilReady(t0 + milliseconds(40), milliseconds(100)), milliseconds(60));
  EXPECT_FALSE(state.CanAccess(t0 + milliseconds(40), milliseconds(100), 3));
  // Exactly at the delay the wait is zero, so access is allowed.
  EXPECT_TRUE(state.CanAccess(t0 + milliseconds(100), milliseconds(100), 3));
  EXPECT_EQ(state.TimeUntilReady(t0 + milliseconds(500), milliseconds(100)), Duration::zero());
  state.InFlight = 3;
  EXPECT_FALSE(state.CanAccess(t0 + milliseconds(500), milliseconds(100), 3)) << "at the in-flight limit";
}

}  // namespace
}  // namespace brightwren::frontier
