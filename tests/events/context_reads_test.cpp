#include "events/context_reads.h"

#include <atomic>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

namespace dvr {
namespace {

TEST(ContextReadsTest, StopWaitsForRunningReadsAndRefusesNewOnes) {
  ContextReads reads;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(reads.Start(1, [&, released] {
      ++running;
      released.wait();
      ++finished;
    }));
  }
  std::atomic<bool> other{false};
  ASSERT_TRUE(reads.Start(2, [&] { other = true; }));

  auto stopping = std::async(std::launch::async, [&] { reads.StopAndJoin(1); });
  EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(50)),
            std::future_status::timeout)
      << "reads of plugin 1 are still inside the plugin";
  release.set_value();
  stopping.get();
  EXPECT_EQ(finished.load(), 3);
  EXPECT_FALSE(reads.Start(1, [] { ADD_FAILURE() << "plugin 1 is stopped"; }));
  reads.StopAndJoin(2);
  EXPECT_TRUE(other);
  EXPECT_EQ(reads.Outstanding(), 0u);
}

TEST(ContextReadsTest, FinishedReadsAreReapedAsNewOnesStart) {
  ContextReads reads;
  std::atomic<int> done{0};
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(reads.Start(1, [&] { ++done; }));
  }
  reads.StopAndJoin(1);
  EXPECT_EQ(done.load(), 200);
}

}  // namespace
}  // namespace dvr
