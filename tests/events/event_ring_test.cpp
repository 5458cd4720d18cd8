/*
 * Pushes records numbered through their context field into an EventRing, so that one lost,
 * repeated or out of order shows up as a mismatch after the storage wraps, grows or shrinks.
 */
#include "events/event_ring.h"

#include <gtest/gtest.h>

namespace dvr {
namespace {

_EventParmsIn Numbered(uint32_t n) {
  _EventParmsIn record{};
  record.context = n;
  return record;
}

TEST(EventRingTest, KeepsFirstInFirstOutAcrossGrowthAndWrapping) {
  EventRing ring;
  uint32_t next = 0;
  uint32_t expected = 0;
  // Interleave pushes and pops so the ring wraps before it grows.
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 7; ++i) ring.push_back(Numbered(next++));
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(ring.front().context, expected++);
      ring.pop_front();
    }
  }
  // Each round leaves 7 - 5 = 2 records behind, so 50 rounds push 350, pop 250 and leave 100.
  EXPECT_EQ(ring.size(), 100u);
  while (!ring.empty()) {
    ASSERT_EQ(ring.front().context, expected++);
    ring.pop_front();
  }
  EXPECT_EQ(expected, next);
}

TEST(EventRingTest, ShrinkGivesBackSpareStorageAndKeepsTheContents) {
  EventRing ring;
  for (uint32_t i = 0; i < 1000; ++i) ring.push_back(Numbered(i));
  for (uint32_t i = 0; i < 990; ++i) ring.pop_front();
  const std::size_t before = ring.capacity();
  ring.ShrinkToFit();
  EXPECT_LT(ring.capacity(), before);
  EXPECT_GE(ring.capacity(), ring.size());
  for (uint32_t i = 990; i < 1000; ++i) {
    ASSERT_EQ(ring.front().context, i);
    ring.pop_front();
  }
  // The ring is empty by now, yet shrinking it goes no lower than the capacity it had for ten
  // records.
  const std::size_t quiet = ring.capacity();
  ring.ShrinkToFit();
  EXPECT_EQ(ring.capacity(), quiet) << "a small floor is kept";
}

}  // namespace
}  // namespace dvr
