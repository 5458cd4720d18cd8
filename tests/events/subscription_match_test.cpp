/*
 * Pins down the bit arithmetic that decides whether an event matches a subscription. A category is
 * folded first, then compared with the mask that the event's class bit picks out of nine, and it
 * matches when that mask holds every one of its bits. A mask must therefore be written in the
 * folded form too. The last test covers the log index held in a provider identifier.
 */
#include <gtest/gtest.h>

#include "events/event_records.h"

namespace {

// Both forms keep the low 24 bits and shift the high byte by one, left for the queue and right for
// broadcast. So 0x7F000000 becomes 0xFE000000 in the queue form, while in broadcast its lowest bit
// drops into bit 23 and gives 0x3F800000.
TEST(CategoryFoldTest, QueueAndBroadcastFormsMoveTheHighByteApart) {
  const struct {
    uint32_t category;
    uint32_t queue;
    uint32_t broadcast;
  } cases[] = {
      {0x01000010u, 0x02000010u, 0x00800010u},
      {0x00000005u, 0x00000005u, 0x00000005u},
      {0x80000000u, 0x00000000u, 0x40000000u},  // bit 31 leaves the queue form
      {0x7F000000u, 0xFE000000u, 0x3F800000u},
      {0x00FFFFFFu, 0x00FFFFFFu, 0x00FFFFFFu},
      {0x01800000u, 0x02800000u, 0x00800000u},  // bit 24 joins bit 23
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.category);
    EXPECT_EQ(FoldCategoryForQueue(c.category), c.queue);
    EXPECT_EQ(FoldCategoryForBroadcast(c.category), c.broadcast);
  }
}

TEST(SubscriptionMatchTest, FoldedCategoryMustLieInsideTheSelectedMask) {
  uint32_t masks[9] = {};
  masks[2] = 0x02000010u;
  const uint32_t video = FoldCategoryForQueue(0x01000010u);
  EXPECT_TRUE(SubscriptionMatches(masks, EVT_CLASS_2, video));
  masks[2] = 0x02000000u;  // lacks 0x10
  EXPECT_FALSE(SubscriptionMatches(masks, EVT_CLASS_2, video));
  masks[2] = 0x00000010u;  // lacks the moved bit 24
  EXPECT_FALSE(SubscriptionMatches(masks, EVT_CLASS_2, video));
}

TEST(SubscriptionMatchTest, EachClassBitSelectsItsOwnMask) {
  // The ninth mask belongs to 0x400, not to 0x100, so a mask's index is not simply the position of
  // its bit.
  const uint32_t classBits[9] = {0x1,  0x2,  0x4,  0x8,  0x10,
                                 0x20, 0x40, 0x80, 0x400};
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    uint32_t masks[9] = {};
    masks[i] = 0x5u;
    EXPECT_TRUE(SubscriptionMatches(masks, classBits[i], 0x5u));
    for (int j = 0; j < 9; ++j) {
      if (j != i) {
        EXPECT_FALSE(SubscriptionMatches(masks, classBits[j], 0x5u));
      }
    }
  }
}

TEST(SubscriptionMatchTest, AnyMatchingClassBitIsEnough) {
  uint32_t masks[9] = {};
  masks[8] = 0x3u;
  EXPECT_TRUE(SubscriptionMatches(masks, EVT_CLASS_0 | EVT_CLASS_8, 0x1u));
  EXPECT_FALSE(SubscriptionMatches(masks, EVT_CLASS_0, 0x1u));
}

TEST(SubscriptionMatchTest, NoClassBitMatchesNothingAndCategoryZeroMatchesAll) {
  uint32_t masks[9];
  for (uint32_t& mask : masks) mask = 0xFFFFFFFFu;
  // EVT_CONFIG, EVT_RELEASE, EVT_CLOSE_CONTEXT and EVT_SUPERVISOR carry no
  // class bit.
  EXPECT_FALSE(
      SubscriptionMatches(masks, 0x0100u | 0x0200u | 0x1000u | 0x2000u, 0u));
  // Category 0 asks for no bits, so even an empty mask contains it.
  uint32_t none[9] = {};
  EXPECT_TRUE(SubscriptionMatches(none, EVT_CLASS_3, 0u));
}

// The named folded bits are what a video subscriber's mask needs; the
// raised flag alone is the trap a mask falls into.
TEST(SubscriptionMatchTest, VideoMasksNeedTheFoldedFrameBit) {
  EXPECT_EQ(FoldCategoryForQueue(CAT_VIDEO_FRAME), CAT_QUEUED_VIDEO_FRAME);
  EXPECT_EQ(FoldCategoryForBroadcast(CAT_VIDEO_FRAME),
            CAT_BROADCAST_VIDEO_FRAME);
  const uint32_t frame = FoldCategoryForQueue(CAT_VIDEO_FRAME | 0x42u);
  uint32_t masks[9] = {};
  masks[0] = CAT_VIDEO_FRAME | CAT_UNFOLDED_BITS;
  EXPECT_FALSE(SubscriptionMatches(masks, EVT_CLASS_0, frame));
  masks[0] = CAT_QUEUED_VIDEO_FRAME | CAT_UNFOLDED_BITS;
  EXPECT_TRUE(SubscriptionMatches(masks, EVT_CLASS_0, frame));
}

// The index is (id >> 16) & 0xFFF: 0x01000000 gives 0x100 = 256, and the top four bits are
// dropped.
TEST(ProviderIdTest, LogIndexIsBitsSixteenToTwentySeven) {
  EXPECT_EQ(LogIndexOf(CORE_PROVIDER_ID), 0u);
  EXPECT_EQ(LogIndexOf(0x00050001u), 5u);
  EXPECT_EQ(LogIndexOf(0x00FF0001u), 255u);
  EXPECT_EQ(LogIndexOf(0x01000000u), 256u);
  EXPECT_EQ(LogIndexOf(0xFFFFFFFFu), 0xFFFu);
}

}  // namespace
