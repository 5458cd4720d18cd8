/*
 * Drives one EventQueue per test through its stop request, supervisor identity and delayed exit.
 * Events pushed before a stop can still be taken in order, and Take returns false once they are
 * gone. In the second test another thread supplies the identity that releases the start-up wait.
 */
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "events/event_queue.h"

namespace dvr {
namespace {

_EventParmsIn EventOf(uint32_t type) {
  _EventParmsIn record{};
  record.eventType = type;
  return record;
}

TEST(EventQueueObjectTest, AStopLetsTheQueuedEventsOutFirst) {
  EventQueue queue;
  ASSERT_TRUE(queue.Push(EventOf(1)));
  ASSERT_TRUE(queue.Push(EventOf(2)));
  ASSERT_TRUE(queue.Push(EventOf(3)));
  // Reading the records removes nothing: the loop below still takes all three.
  const std::vector<_EventParmsIn> seen = queue.Records();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].eventType, 1u);
  EXPECT_EQ(seen[2].eventType, 3u);
  queue.RequestStop();
  EXPECT_TRUE(queue.StopRequested());
  _EventParmsIn event{};
  std::size_t queued = 0;
  int shrinkAsked = 0;
  // Says yes on its second call only; the three calls counted below are the total over all four
  // Takes.
  const auto shrink = [&] { return ++shrinkAsked == 2; };
  for (uint32_t type = 1; type <= 3; ++type) {
    ASSERT_TRUE(queue.Take(event, queued, shrink));
    EXPECT_EQ(event.eventType, type);
    EXPECT_EQ(queued, 3 - type);
  }
  EXPECT_FALSE(queue.Take(event, queued, shrink));
  EXPECT_EQ(shrinkAsked, 3);
  // The peak outlives the drain, while the depth falls back to 0.
  EXPECT_EQ(queue.Figures().queuePeak, 3u);
  EXPECT_EQ(queue.Figures().queueDepth, 0u);
  queue.WithdrawStop();
  EXPECT_FALSE(queue.StopRequested());
}

TEST(EventQueueObjectTest, TheIdentityEndsTheStartUpWait) {
  EventQueue queue;
  EXPECT_FALSE(queue.IdentityReceived());
  std::thread supervisor([&] {
    // This string dies with the lambda, but the version is read after the join, so keeping just
    // the pointer would not do.
    const std::string version = "9.9";
    queue.NoteSupervisorIdentity("vigild", &version);
  });
  // Far beyond any test's time limit: only the identity can end it.
  queue.WaitForIdentity(std::chrono::system_clock::now() +
                        std::chrono::hours(1));
  supervisor.join();
  EXPECT_TRUE(queue.IdentityReceived());
  EXPECT_EQ(queue.Identity().file, "vigild");
  EXPECT_EQ(queue.Identity().version, "9.9");
  queue.NoteSupervisorIdentity("other", nullptr);
  EXPECT_EQ(queue.Identity().version, "9.9") << "kept without a version";
  EXPECT_FALSE(queue.DelayedExit());
  queue.NoteDelayedExit();
  EXPECT_TRUE(queue.DelayedExit());
  EXPECT_FALSE(queue.StopRequested()) << "the caller stops";
}

}  // namespace
}  // namespace dvr
