/*
 * Checks that the process's allocated bytes grow by at least a 32 MiB block while it lives and
 * fall once it is freed.
 */
#include "monitor/heap_figures.h"

#include <memory>

#include <gtest/gtest.h>

namespace dvr {
namespace {

TEST(HeapFiguresTest, AllocatedBytesFollowALargeAllocation) {
  HeapFigures& figures = ProcessHeapFigures();
  std::size_t before = 0;
  std::size_t heap = 0;
  ASSERT_TRUE(figures.AllocatedBytes(before));
  ASSERT_TRUE(figures.HeapSize(heap));
  EXPECT_GE(heap, before);

  constexpr std::size_t kBlock = 32u << 20;
  auto block = std::make_unique<char[]>(kBlock);
  block[kBlock - 1] = 1;
  std::size_t during = 0;
  ASSERT_TRUE(figures.AllocatedBytes(during));
  EXPECT_GE(during, before + kBlock);
  block.reset();
  std::size_t after = 0;
  ASSERT_TRUE(figures.AllocatedBytes(after));
  // Only a drop is asked for, as other allocations may keep the figure above its start.
  EXPECT_LT(after, during);
}

}  // namespace
}  // namespace dvr
