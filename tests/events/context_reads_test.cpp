/*
 * Checks ContextReads, which runs callables raised for a plugin number on threads other than the
 * raiser's. The tests steer reads with promises: one left unset keeps a read inside its callable,
 * one set from within reports back. Such a report arrives before the read has returned, so
 * Outstanding and Threads are polled through Eventually where a read has to be over. After
 * StopAndJoin no polling is needed, since the join has already waited.
 */
#include "events/context_reads.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <linux/capability.h>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace dvr {
namespace {

TEST(ContextReadsTest, StopWaitsForRunningReadsAndRefusesNewOnes) {
  ContextReads reads;
  std::promise<void> release;
  // Shared, because each of the three reads waits on its own copy; a plain future cannot be copied
  // into the callables.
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

  // The stop blocks until the three reads return, and they return only after `release` is set
  // below, so calling it on this thread would hang the test.
  auto stopping = std::async(std::launch::async, [&] { reads.StopAndJoin(1); });
  EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(50)),
            std::future_status::timeout)
      << "reads of plugin 1 are still inside the plugin";
  release.set_value();
  stopping.get();
  EXPECT_EQ(finished.load(), 3);
  EXPECT_FALSE(reads.Start(1, [] { ADD_FAILURE() << "plugin 1 is stopped"; }));
  // Nothing else here waits for the read of plugin 2, so `other` is certain to be set only after
  // this join.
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

// Waits up to two seconds for `done`.
template <typename Condition>
bool Eventually(Condition done) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(ContextReadsTest, AThreadBetweenReadsTakesTheNextOne) {
  ContextReads reads;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 20; ++i) {
    std::promise<std::thread::id> ran;
    ASSERT_TRUE(
        reads.Start(1, [&ran] { ran.set_value(std::this_thread::get_id()); }));
    threads.insert(ran.get_future().get());
    // The id is sent from inside the read, so its thread may still be busy when `get` returns.
    // Without this wait the next Start could need a second thread, and the set would hold more
    // than one id.
    ASSERT_TRUE(Eventually([&] { return reads.Outstanding() == 0; }));
  }
  EXPECT_EQ(threads.size(), 1u) << "each read after the first reuses a thread";
  EXPECT_EQ(reads.Threads(), 1u);
  reads.StopAndJoin(1);
  EXPECT_EQ(reads.Threads(), 0u) << "its threads end with the plugin";
}

TEST(ContextReadsTest, AReadNeverWaitsForABlockedOne) {
  ContextReads reads;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  constexpr uint32_t kBlocked = 8;
  std::atomic<int> inside{0};
  for (uint32_t i = 0; i < kBlocked; ++i) {
    // Even `i` goes to plugin 1 and odd `i` to plugin 2, four reads each. `inside` reaches 8 only
    // if none of them queues behind another, as none returns before the release.
    ASSERT_TRUE(reads.Start(1 + (i % 2), [&, released] {
      ++inside;
      released.wait();
    }));
  }
  EXPECT_TRUE(Eventually([&] { return inside.load() == int{kBlocked}; }))
      << "every read runs at once, on a thread of its own";
  std::promise<void> free;
  ASSERT_TRUE(reads.Start(3, [&] { free.set_value(); }));
  EXPECT_EQ(free.get_future().wait_for(std::chrono::seconds(2)),
            std::future_status::ready);
  // Has to precede the joins, which would otherwise wait forever for the blocked reads of plugins
  // 1 and 2.
  release.set_value();
  for (uint32_t plugin : {1u, 2u, 3u}) reads.StopAndJoin(plugin);
  EXPECT_EQ(reads.Threads(), 0u);
}

TEST(ContextReadsTest, WaitingThreadsEndAfterTheirIdleTime) {
  ContextReads reads(std::chrono::milliseconds(20));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(reads.Start(1, [] {}));
  // No stop is called, so the count can fall to zero only by threads ending on their own after 20
  // ms without work.
  EXPECT_TRUE(Eventually([&] { return reads.Threads() == 0; }));
  // And a read after that still gets a thread.
  std::promise<void> ran;
  ASSERT_TRUE(reads.Start(1, [&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(2)),
            std::future_status::ready);
}

// What a read sees of its thread: blocked signals and effective
// capabilities.
struct SeenTraits {
  bool usr1Blocked;
  uint32_t effective;
};

SeenTraits TraitsSeen() {
  sigset_t mask;
  sigemptyset(&mask);
  // With a null set the call changes nothing and only reports the calling thread's mask; the first
  // argument is then ignored.
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  syscall(SYS_capget, &header, data);
  return {sigismember(&mask, SIGUSR1) == 1, data[0].effective};
}

// A read raised from a thread with other traits must not run on a thread
// left over from a read with more: it gets what a thread started by its
// raiser would have, and the other way round.
TEST(ContextReadsTest, AReadRunsWithTheTraitsOfItsRaiser) {
  const SeenTraits mine = TraitsSeen();
  const struct {
    const char* what;
    void (*change)();  // run on the raising thread before it raises
    bool usr1Blocked;
    bool fewerCapabilities;
  } cases[] = {
      {"a blocked signal",
       [] {
         sigset_t usr1;
         sigemptyset(&usr1);
         sigaddset(&usr1, SIGUSR1);
         pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
       },
       true, false},
      {"an effective capability dropped",
       [] {
         __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
         __user_cap_data_struct data[2] = {};
         syscall(SYS_capget, &header, data);
         // CAP_CHOWN is bit 0, so an effective word of 0x3 becomes 0x2. The permitted and
         // inheritable sets go back as capget filled them in.
         data[0].effective &= ~(1u << CAP_CHOWN);
         syscall(SYS_capset, &header, data);
       },
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fewerCapabilities && (mine.effective & (1u << CAP_CHOWN)) == 0) {
      continue;  // nothing to drop when not privileged
    }
    ContextReads reads;
    auto readOnce = [&reads] {
      std::promise<SeenTraits> seen;
      EXPECT_TRUE(reads.Start(1, [&seen] { seen.set_value(TraitsSeen()); }));
      SeenTraits traits = seen.get_future().get();
      EXPECT_TRUE(Eventually([&] { return reads.Outstanding() == 0; }));
      return traits;
    };
    const SeenTraits before = readOnce();  // leaves a waiting thread
    SeenTraits changed{};
    // Both changes affect only the thread that makes them, so using a short-lived raiser leaves
    // the test's own thread as `mine` recorded it for the `after` read.
    std::thread raiser([&] {
      c.change();
      changed = readOnce();
    });
    raiser.join();
    const SeenTraits after = readOnce();
    EXPECT_EQ(before.usr1Blocked, mine.usr1Blocked);
    EXPECT_EQ(changed.usr1Blocked, c.usr1Blocked);
    EXPECT_EQ(after.usr1Blocked, mine.usr1Blocked);
    EXPECT_EQ(before.effective, mine.effective);
    EXPECT_EQ(changed.effective != mine.effective, c.fewerCapabilities);
    EXPECT_EQ(after.effective, mine.effective);
    reads.StopAndJoin(1);
  }
}

}  // namespace
}  // namespace dvr
