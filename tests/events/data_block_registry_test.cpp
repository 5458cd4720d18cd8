/*
 * Checks the bookkeeping of DataBlockRegistry: a block stays counted while at least one holder is
 * left, and the drop that removes the last holder is the one that returns true. The registry only
 * keeps track of addresses here and frees nothing, as the blocks are plain local ints. A block
 * that has dropped out can be entered again and starts with no holders from before.
 */
#include "events/data_block_registry.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace dvr {
namespace {

TEST(DataBlockRegistryTest, LastHolderToLeaveFreesTheBlock) {
  DataBlockRegistry registry;
  int block = 0;
  registry.AddBlockHolder(&block, 40, 1);
  registry.AddBlockHolder(&block, 999, 2);  // only the first size counts
  registry.AddBlockHolder(&block, 40, 2);   // a holder stays once
  EXPECT_EQ(registry.Counts().blockCount, 1u);
  EXPECT_EQ(registry.Counts().totalBytes, 40u);
  EXPECT_FALSE(registry.DropBlockHolder(&block, 1));
  EXPECT_FALSE(registry.DropBlockHolder(&block, 7)) << "7 never held it";
  // Holder 2 was added twice, yet one drop empties the block, since a repeated add is not counted.
  EXPECT_TRUE(registry.DropBlockHolder(&block, 2));
  EXPECT_EQ(registry.Counts().blockCount, 0u);
  EXPECT_EQ(registry.Counts().totalBytes, 0u);
  EXPECT_FALSE(registry.DropBlockHolder(&block, 2)) << "already gone";
  EXPECT_FALSE(registry.AddHolderIfHeld(&block, 3)) << "may be freed";
  // A refused AddHolderIfHeld must leave no entry behind.
  EXPECT_EQ(registry.Counts().blockCount, 0u);
  registry.AddBlockHolder(&block, 40, 1);
  EXPECT_TRUE(registry.AddHolderIfHeld(&block, 3));
  EXPECT_FALSE(registry.DropBlockHolder(&block, 1));
  EXPECT_TRUE(registry.DropBlockHolder(&block, 3));
}

TEST(DataBlockRegistryTest, NullAndUnknownBlocksAreNeverReportedFree) {
  DataBlockRegistry registry;
  int block = 0;
  registry.AddBlockHolder(nullptr, 10, 1);
  EXPECT_EQ(registry.Counts().blockCount, 0u);
  EXPECT_FALSE(registry.DropBlockHolder(nullptr, 1));
  EXPECT_FALSE(registry.DropBlockHolder(&block, 1));
}

TEST(DataBlockRegistryTest, ManyHoldersAndRecycledEntriesKeepTheirCounts) {
  DataBlockRegistry registry;
  int blocks[3] = {};
  for (int round = 0; round < 3; ++round) {
    for (uint32_t holder = 0; holder < 20; ++holder) {
      registry.AddBlockHolder(&blocks[round], 8, holder);
    }
    auto holdings = registry.Holdings();
    ASSERT_EQ(holdings.size(), 1u);
    // The order of the holders is not relied on, so they are sorted to bring 19, the highest of 0
    // to 19, to the back.
    std::sort(holdings[0].holders.begin(), holdings[0].holders.end());
    EXPECT_EQ(holdings[0].holders.size(), 20u);
    EXPECT_EQ(holdings[0].holders.back(), 19u);
    for (uint32_t holder = 0; holder < 19; ++holder) {
      EXPECT_FALSE(registry.DropBlockHolder(&blocks[round], holder));
    }
    EXPECT_TRUE(registry.DropBlockHolder(&blocks[round], 19));
    EXPECT_TRUE(registry.Holdings().empty());
  }
}

}  // namespace
}  // namespace dvr
