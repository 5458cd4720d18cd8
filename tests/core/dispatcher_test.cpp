/*
 * Raises events on a TestCore and checks the result code, the log lines, the queue length and the
 * count of data blocks. Plugins are fakes: a test sets callbacks with Fake(slot) and then appends
 * a matching entry to the host. Events from a nonzero provider are filtered and queued, and they
 * reach Write callbacks once a consumer thread runs RunEventQueue. Class events from provider 0
 * instead start asynchronous reads in subscribed readers, without the queue. Callbacks therefore
 * run on other threads, and the tests share results with them through atomics or a mutex and poll
 * with a time limit.
 */
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/test_core.h"

namespace dvr::test {
namespace {

using std::chrono::milliseconds;

// The upper 16 bits give the index into the level table, here 5, which is why the tests below call
// SetCurrent(5, ...).
constexpr uint32_t kCamera = 0x00050000;
constexpr uint32_t kVideo = CAT_VIDEO_FRAME;

// The fakes outlive a single test, so they are reset on both sides of it. The consumer thread is
// optional: a test that starts none can inspect what stays queued.
class DispatcherTest : public testing::Test {
 protected:
  void SetUp() override { ResetFakes(); }
  // The consumer has to end before the fakes are reset, because it may still be calling them. This
  // also joins the thread when a failed ASSERT leaves a test early; destroying a joinable
  // std::thread would terminate the program.
  void TearDown() override {
    StopConsumer();
    ResetFakes();
  }

  void StartConsumer() {
    consumer = std::thread([this] { core.RunEventQueue(); });
  }
  // Can be called repeatedly, and does nothing if no consumer was started. The stop lets
  // RunEventQueue deliver what is queued before it returns, so after the join a test can read its
  // results without a lock. Provider events raised later are refused.
  void StopConsumer() {
    if (!consumer.joinable()) return;
    core.RequestStop();
    consumer.join();
  }

  _EventParmsIn Frame(uint8_t keyFrame, uint32_t provider = kCamera) {
    _EventParmsIn frame = MakeEvent(provider, EVT_CLASS_0, kVideo);
    frame.payload.fields.keyFrame = keyFrame;
    return frame;
  }

  TestCore core;
  std::thread consumer;
};

TEST_F(DispatcherTest, LevelQueryAnswersTheProvidersCurrentLevel) {
  // Index 5 is the only one given a level here, so provider 0x00060000, which has a slot but no
  // level, answers -1 like the providers without a slot.
  core.Levels().SetCurrent(5, 40);
  const struct {
    uint32_t provider;
    int32_t level;
  } cases[] = {
      {kCamera, 40},          {0x00060000, -1},  // no level set
      {CORE_PROVIDER_ID, 25},                    // the core's own slot
      {0x00FF0000, -1},                          // index 255 has no slot
      {0x01000000, -1},                          // nor has 256
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    EXPECT_EQ(core.Raise(MakeEvent(c.provider, EVT_LOG, CAT_LEVEL_QUERY)),
              c.level);
  }
  // A query is answered through the result of Raise itself and puts nothing on the queue.
  EXPECT_EQ(core.Queued(), 0u);
}

TEST_F(DispatcherTest, LevelFilterShowsQueuesOrDropsMessages) {
  // The threshold is inclusive: 49 is dropped, and 50 is shown and queued. A provider without a
  // level has its message shown even at level 0, but that one is not queued, while level 10 is.
  core.Levels().SetCurrent(5, 50);
  const struct {
    uint32_t provider;
    int32_t level;
    uint32_t category;
    bool shown;
    bool queued;
  } cases[] = {
      {kCamera, 49, CAT_LOG_MESSAGE, false, false},
      {kCamera, 50, CAT_LOG_MESSAGE, true, true},
      {kCamera, 60, CAT_LOG_MESSAGE | CAT_LEVEL_QUERY, true, true},
      {0x00060000, 0, CAT_LOG_MESSAGE, true, false},  // no level: shown only
      {0x00060000, 10, CAT_LOG_MESSAGE, true, true},
      {0x01000000, 0, CAT_LOG_MESSAGE, true, false},  // no slot, no level
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.provider << " level " << c.level);
    // The rows share one core, so each is judged by the increase in lines and queue length, not by
    // the totals.
    const std::size_t linesBefore = core.Lines().size();
    const std::size_t queuedBefore = core.Queued();
    const int32_t result =
        core.Raise(MakeLogEvent(c.provider, c.level, "hello", c.category));
    EXPECT_EQ(core.Lines().size() - linesBefore, c.shown ? 1u : 0u);
    EXPECT_EQ(core.Queued() - queuedBefore, c.queued ? 1u : 0u);
    // Raise leaves its result unwritten for a message that is not queued, even if it was shown. A
    // caller can't tell shown from dropped by the result.
    EXPECT_EQ(result, c.queued ? EVR_ACCEPTED : kResultNotWritten)
        << "result untouched";
  }
}

TEST_F(DispatcherTest, LogTextIsNeverReadPastItsLength) {
  // The length passed is 3 of 4 characters, so a reader that looked for a zero would pick up at
  // least the 'd'.
  char text[] = {'a', 'b', 'c', 'd'};  // no terminating zero
  _EventParmsIn event = MakeEvent(kCamera, EVT_LOG, CAT_LOG_MESSAGE, text, 3);
  event.payload.fields.logLevel = 30;
  core.Raise(event);
  ASSERT_EQ(core.Lines().size(), 1u);
  EXPECT_EQ(core.Lines()[0].text, "abc");
}

TEST_F(DispatcherTest, AfterAStopProviderEventsAreRefusedButLogsStillShow) {
  core.RequestStop();
  EXPECT_EQ(core.Raise(MakeEvent(kCamera, EVT_CLASS_1)), EVR_REFUSED);
  // The refusal concerns queueing alone; the line is still written to the log.
  EXPECT_EQ(core.Raise(MakeLogEvent(kCamera, 60, "still shown")), EVR_REFUSED);
  EXPECT_EQ(core.LinesWith("still shown").size(), 1u);
  EXPECT_EQ(core.Raise(MakeEvent(CORE_PROVIDER_ID, EVT_LOG, CAT_LEVEL_QUERY)),
            25);
  // Provider 0 speaks about contexts and bypasses the queue, so its events are still accepted
  // after the stop and the queue stays empty.
  EXPECT_EQ(core.Raise(MakeEvent(0, EVT_CLOSE_CONTEXT, 0, nullptr, 0, 9)),
            EVR_ACCEPTED);
  EXPECT_EQ(core.Raise(MakeEvent(0, EVT_CLASS_1, 0, nullptr, 0, 9)),
            EVR_ACCEPTED);
  EXPECT_EQ(core.Queued(), 0u);
}

TEST_F(DispatcherTest, KeyFrameAdmitsAStreamFor766OrdinaryFrames) {
  EXPECT_EQ(core.Raise(Frame(0)), EVR_NOT_ADMITTED);
  EXPECT_EQ(core.Raise(Frame(2)), EVR_NOT_ADMITTED) << "2 is no key frame";
  EXPECT_EQ(core.Raise(Frame(1)), EVR_ACCEPTED);
  // The key frame resets the count. Ordinary frames 1 to 766 pass; number 767 is reported as
  // overdue and ends the admission, so the one after it is no longer admitted until a new key
  // frame comes.
  for (int i = 1; i <= 766; ++i) {
    ASSERT_EQ(core.Raise(Frame(0)), EVR_ACCEPTED) << "frame " << i;
  }
  EXPECT_EQ(core.Raise(Frame(0)), EVR_KEY_FRAME_OVERDUE);
  EXPECT_EQ(core.Raise(Frame(0)), EVR_NOT_ADMITTED);
  EXPECT_EQ(core.Raise(Frame(1)), EVR_ACCEPTED);
  EXPECT_EQ(core.Raise(Frame(0)), EVR_ACCEPTED);
  // Another camera keeps its own count.
  EXPECT_EQ(core.Raise(Frame(0, 0x00060000)), EVR_NOT_ADMITTED);
  // Accepted frames are 1 key frame, 766 ordinary ones, then 1 key frame and 1 ordinary frame:
  // 769. Refused frames take no place on the queue.
  EXPECT_EQ(core.Queued(), 769u);
}

TEST_F(DispatcherTest, ThrottlingDropsEveryFrameAndEndsAdmission) {
  EXPECT_EQ(core.Raise(Frame(1)), EVR_ACCEPTED);
  // The override fixes the throttling state by hand, so the test does not depend on the load of
  // the machine.
  core.Monitor().OverrideVideoThrottled(true);
  EXPECT_EQ(core.Raise(Frame(0)), EVR_THROTTLED);
  EXPECT_EQ(core.Raise(Frame(1)), EVR_THROTTLED);
  EXPECT_EQ(core.Raise(Frame(1, 0x00060000)), EVR_THROTTLED);
  EXPECT_EQ(core.Tables().throttledFrames.load(), 3u);
  // Not a video frame without bit 24: no admission, no throttling.
  EXPECT_EQ(core.Raise(MakeEvent(kCamera, EVT_CLASS_0)), EVR_ACCEPTED);
  core.Monitor().OverrideVideoThrottled(false);
  // The camera was admitted before the throttling, yet an ordinary frame is now turned away: the
  // stream needs a fresh key frame to resume.
  EXPECT_EQ(core.Raise(Frame(0)), EVR_NOT_ADMITTED);
  EXPECT_EQ(core.Raise(Frame(1)), EVR_ACCEPTED);
  EXPECT_EQ(core.Tables().throttledFrames.load(), 3u);
}

TEST_F(DispatcherTest, AcceptedEventCarriesAPrivateCopyOfItsData) {
  char data[] = "frame bytes";
  _EventParmsIn event = MakeEvent(kCamera, EVT_CLASS_1, 0, data, sizeof data);
  EXPECT_EQ(core.Raise(event), EVR_ACCEPTED);
  // Overwriting before the consumer starts proves that the copy was made inside Raise. The last
  // byte is spared so that the array remains a terminated string.
  std::memset(data, 'x', sizeof data - 1);  // the caller may reuse it
  // Set on the consumer thread and polled by the test thread, hence atomic.
  std::atomic<void*> queued{nullptr};
  Fake(0).write = [&](_WriteParmsIn& in, _WriteParmsOut&) {
    queued = in.data;
    EXPECT_STREQ(static_cast<const char*>(in.data), "frame bytes");
    return 0;
  };
  core.Host().Append(MakeFakeEntry(0, {0x00010000, {0, ~0u}, true}));
  StartConsumer();
  ASSERT_TRUE(ChildProcess::WaitFor([&] { return queued != nullptr; },
                                    milliseconds(5000)));
  EXPECT_NE(queued.load(), static_cast<void*>(data));
}

TEST_F(DispatcherTest, ReleaseOfTheLastHolderFreesTheBlock) {
  std::atomic<void*> kept{nullptr};
  Fake(0).write = [&](_WriteParmsIn& in, _WriteParmsOut& out) {
    kept = in.data;
    // Setting retain makes the plugin a holder of the block, which then outlives the delivery
    // until the same plugin raises EVT_RELEASE with its address.
    out.retain = 1;
    return 0;
  };
  core.Host().Append(MakeFakeEntry(0, {0x00010000, {0, ~0u}, true}));
  char data[64] = "kept by the plugin";
  core.Raise(MakeEvent(kCamera, EVT_CLASS_1, 0, data, sizeof data));
  StartConsumer();
  ASSERT_TRUE(ChildProcess::WaitFor(
      [&] { return kept != nullptr && core.Queued() == 0; },
      milliseconds(5000)));
  // The callback sets kept before the core has seen the retain flag. Joining the consumer ensures
  // that the delivery is finished before the counts are read.
  StopConsumer();
  EXPECT_EQ(core.Blocks().Counts().blockCount, 1u);
  EXPECT_EQ(core.Blocks().Counts().totalBytes, 64u);

  // A release by somebody who holds nothing, or of an address the registry
  // never held, frees nothing.
  EXPECT_EQ(core.Raise(MakeEvent(0x00020000, EVT_RELEASE, 0, kept.load())),
            kResultNotWritten);
  EXPECT_EQ(core.Raise(MakeEvent(0x00010000, EVT_RELEASE, 0, data)),
            kResultNotWritten);
  EXPECT_EQ(core.Blocks().Counts().blockCount, 1u);

  // The result equals that of the releases which freed nothing, so the block counts are what tells
  // them apart.
  EXPECT_EQ(core.Raise(MakeEvent(0x00010000, EVT_RELEASE, 0, kept.load())),
            kResultNotWritten);
  EXPECT_EQ(core.Blocks().Counts().blockCount, 0u);
  EXPECT_EQ(core.Blocks().Counts().totalBytes, 0u);
  // A second release of the freed block must not free it again.
  EXPECT_EQ(core.Raise(MakeEvent(0x00010000, EVT_RELEASE, 0, kept.load())),
            kResultNotWritten);
}

TEST_F(DispatcherTest, WholeValueTypesCombinedWithAClassBitAreOrdinary) {
  // This array is on the stack. If the supervisor type with a class bit were taken for a plain
  // EVT_SUPERVISOR, the core would try to free it.
  char data[] = "x";
  // Release and supervisor events are recognised by their whole value, so an added class bit turns
  // them into queued events. EVT_CLOSE_CONTEXT is special from provider 0 and ordinary from a
  // camera.
  for (uint32_t type : {EVT_RELEASE | EVT_CLASS_0, EVT_SUPERVISOR | EVT_CLASS_0,
                        EVT_CLOSE_CONTEXT}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(core.Raise(MakeEvent(kCamera, type, 0, data, 2)), EVR_ACCEPTED);
  }
  EXPECT_EQ(core.Queued(), 3u);
}

TEST_F(DispatcherTest, SupervisorDataWithoutAChannelIsFreedAndRefused) {
  // A supervisor event hands its buffer over to the core even when it is refused. It must come
  // from the heap, and the caller must not free it.
  void* buffer = std::calloc(32, 1);
  EXPECT_EQ(core.Raise(MakeEvent(kCamera, EVT_SUPERVISOR, 0, buffer, 32)),
            EVR_REFUSED);
  // The sanitizer build reports a leak if the buffer was not freed.
  EXPECT_EQ(core.Queued(), 0u);
}

TEST_F(DispatcherTest, BroadcastGivesEachSubscribedReaderItsOwnCopy) {
  std::mutex mutex;
  std::map<int, std::string> seen;
  std::map<int, const void*> addresses;
  for (int slot : {0, 1}) {
    // The slot is captured by value because the loop variable is gone when the read runs. The
    // mutex covers both maps, as the two readers may run at the same time.
    Fake(slot).read = [&, slot](_ReadParmsIn& in, _ReadParmsOut&) {
      std::lock_guard<std::mutex> lock(mutex);
      seen[slot] = std::string(static_cast<const char*>(in.data), in.length);
      addresses[slot] = in.data;
      EXPECT_EQ(in.context, 7u);
      EXPECT_EQ(in.asynchronous, 1);
      return 0;
    };
  }
  Fake(2).read = [&](_ReadParmsIn&, _ReadParmsOut&) {
    ADD_FAILURE() << "not a reader";
    return 0;
  };
  Fake(3).read = [&](_ReadParmsIn&, _ReadParmsOut&) {
    ADD_FAILURE() << "mask does not match";
    return 0;
  };
  core.Host().Append(MakeFakeEntry(0, {0x00010000, {0, ~0u}, false, true}));
  // This mask holds bit 23 alone, so the read happens only if the category's bit 24 was folded
  // down to it.
  core.Host().Append(
      MakeFakeEntry(1, {0x00020000, {0, 0x00800000u}, false, true}));
  core.Host().Append(MakeFakeEntry(2, {0x00030000, {0, ~0u}, true, false}));
  core.Host().Append(MakeFakeEntry(3, {0x00040000, {0, 0x1u}, false, true}));
  char data[] = "context data";
  // Bit 24 lands on bit 23 in the broadcast fold.
  EXPECT_EQ(core.Raise(MakeEvent(0, EVT_CLASS_1, kVideo, data, 12, 7)),
            EVR_ACCEPTED);
  ASSERT_TRUE(ChildProcess::WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.size() == 2;
      },
      milliseconds(5000)));
  EXPECT_EQ(seen[0], "context data");
  EXPECT_EQ(seen[1], "context data");
  EXPECT_NE(addresses[0], addresses[1]);
  EXPECT_NE(addresses[0], static_cast<const void*>(data));
  EXPECT_EQ(core.Queued(), 0u);
}

TEST_F(DispatcherTest, BroadcastWithoutReadersStartsNothing) {
  core.Host().Append(MakeFakeEntry(0, {0x00010000, {0, ~0u}, true}));
  EXPECT_EQ(core.Raise(MakeEvent(0, EVT_CLASS_1, 0, nullptr, 0, 3)),
            EVR_ACCEPTED);
  // The sole plugin matches by mask but accepts writes, not reads, so no read may be left running.
  EXPECT_EQ(core.Reads().Outstanding(), 0u);
}

// A reader plugin raising events from inside a context read.
class ContextReaderTest : public DispatcherTest {
 protected:
  static constexpr uint32_t kReader = 0x00010000;
  static constexpr uint32_t kKeeper = 0x00020000;

  // The reader raises two data-carrying events with `context`; the keeper
  // keeps every block it is given.
  void SetUpPlugins(uint32_t context) {
    // Context is copied into the callback, since the parameter ends with SetUpPlugins while the
    // read runs later.
    Fake(0).read = [this, context](_ReadParmsIn&, _ReadParmsOut&) {
      char first[] = "first";
      char second[] = "second";
      // Each result is stored before raised goes up, so a test that sees raised == 1 can rely on
      // results[0]. A value that stays at 1 means the second Raise has not returned.
      results[0] =
          core.Raise(MakeEvent(kReader, EVT_CLASS_1, 0, first, 6, context));
      raised = 1;
      results[1] =
          core.Raise(MakeEvent(kReader, EVT_CLASS_1, 0, second, 7, context));
      raised = 2;
      return 0;
    };
    Fake(1).write = [this](_WriteParmsIn& in, _WriteParmsOut& out) {
      std::lock_guard<std::mutex> lock(keptMutex);
      kept.push_back(in.data);
      out.retain = 1;
      return 0;
    };
    core.Host().Append(MakeFakeEntry(0, {kReader, {0, ~0u}, false, true}));
    core.Host().Append(MakeFakeEntry(1, {kKeeper, {0, ~0u}, true}));
  }
  std::size_t KeptCount() {
    std::lock_guard<std::mutex> lock(keptMutex);
    return kept.size();
  }
  // Ends the delivery and gives back what the keeper holds: every block
  // must be gone then.
  void StopAndReleaseEverything() {
    // The delivery is stopped first so that the keeper can't receive another block after the list
    // has been released.
    StopConsumer();
    ReleaseKept();
    EXPECT_EQ(core.Blocks().Counts().blockCount, 0u);
  }
  void ReleaseKept() {
    // The lock is held until the list is cleared. A release may wake the reader, whose next block
    // would otherwise reach the list during the loop and be cleared without a release.
    std::lock_guard<std::mutex> lock(keptMutex);
    for (void* block : kept)
      core.Raise(MakeEvent(kKeeper, EVT_RELEASE, 0, block));
    kept.clear();
  }

  std::atomic<int> raised{0};
  std::atomic<int32_t> results[2] = {{kResultNotWritten}, {kResultNotWritten}};
  std::mutex keptMutex;
  std::vector<void*> kept;
};

TEST_F(ContextReaderTest, SecondDataEventWaitsUntilTheFirstBlockIsReleased) {
  SetUpPlugins(7);
  // The broadcast opens context 7 and starts the read. With no consumer yet, the reader's first
  // block stays queued and the second Raise has to wait.
  core.Raise(MakeEvent(0, EVT_CLASS_1, 0, nullptr, 0, 7));
  ASSERT_TRUE(
      ChildProcess::WaitFor([&] { return raised == 1; }, milliseconds(5000)));
  EXPECT_EQ(results[0], EVR_ACCEPTED);
  ASSERT_TRUE(ChildProcess::WaitFor(
      [&] { return core.Tables().WaitingReaders() == 1; }, milliseconds(5000)))
      << "the first block is still queued";

  StartConsumer();
  ASSERT_TRUE(ChildProcess::WaitFor([&] { return KeptCount() == 1; },
                                    milliseconds(5000)));
  // Delivery alone is not enough to end the wait: the keeper retained the block, so it still
  // exists.
  EXPECT_EQ(core.Tables().WaitingReaders(), 1u)
      << "the keeper still holds the first block";
  EXPECT_EQ(raised, 1);

  ReleaseKept();
  ASSERT_TRUE(
      ChildProcess::WaitFor([&] { return raised == 2; }, milliseconds(5000)));
  EXPECT_EQ(results[1], EVR_ACCEPTED);
  ASSERT_TRUE(ChildProcess::WaitFor([&] { return KeptCount() == 1; },
                                    milliseconds(5000)));
  StopAndReleaseEverything();
}

TEST_F(ContextReaderTest, AStopWakesAWaitingEventWithARefusal) {
  SetUpPlugins(7);
  core.Raise(MakeEvent(0, EVT_CLASS_1, 0, nullptr, 0, 7));
  StartConsumer();
  ASSERT_TRUE(ChildProcess::WaitFor([&] { return KeptCount() == 1; },
                                    milliseconds(5000)));
  // The reader is waiting inside its second Raise, or about to enter it. The stop must end that
  // call with a refusal, or the read would never return.
  core.RequestStop();  // the keeper never gives the first block back
  ASSERT_TRUE(
      ChildProcess::WaitFor([&] { return raised == 2; }, milliseconds(5000)));
  EXPECT_EQ(results[1], EVR_REFUSED);
  StopAndReleaseEverything();
}

TEST_F(ContextReaderTest, EventsWithoutAContextNeverWait) {
  // The read belongs to context 7, but the events it raises carry context 0. Both are accepted at
  // once although no consumer frees the first block.
  SetUpPlugins(0);
  core.Raise(MakeEvent(0, EVT_CLASS_1, 0, nullptr, 0, 7));
  ASSERT_TRUE(
      ChildProcess::WaitFor([&] { return raised == 2; }, milliseconds(5000)));
  EXPECT_EQ(results[0], EVR_ACCEPTED);
  EXPECT_EQ(results[1], EVR_ACCEPTED);
  EXPECT_EQ(core.Queued(), 2u);
}

TEST_F(ContextReaderTest, ClosedContextRefusesEvenItsReadersUntilReopened) {
  // Outside a context read, an event with a context is refused.
  EXPECT_EQ(core.Raise(MakeEvent(kReader, EVT_CLASS_1, 0, nullptr, 0, 7)),
            EVR_REFUSED);

  std::atomic<int> reads{0};
  Fake(0).read = [&](_ReadParmsIn&, _ReadParmsOut&) {
    // The number of the read picks both the behaviour and the result slot: the first read closes
    // its own context before raising, the second just raises.
    const int n = ++reads;
    if (n == 1) core.Raise(MakeEvent(0, EVT_CLOSE_CONTEXT, 0, nullptr, 0, 7));
    results[n - 1] =
        core.Raise(MakeEvent(kReader, EVT_CLASS_1, 0, nullptr, 0, 7));
    raised = n;
    return 0;
  };
  core.Host().Append(MakeFakeEntry(0, {kReader, {0, ~0u}, false, true}));

  core.Raise(MakeEvent(0, EVT_CLASS_1, 0, nullptr, 0, 7));
  ASSERT_TRUE(
      ChildProcess::WaitFor([&] { return raised == 1; }, milliseconds(5000)));
  EXPECT_EQ(results[0], EVR_REFUSED) << "closed while its reader ran";

  core.Raise(MakeEvent(0, EVT_CLASS_1, 0, nullptr, 0, 7));
  ASSERT_TRUE(
      ChildProcess::WaitFor([&] { return raised == 2; }, milliseconds(5000)));
  EXPECT_EQ(results[1], EVR_ACCEPTED) << "the broadcast reopened it";
}

// Many producers at once while the queue delivers: every accepted event
// arrives exactly once and every block is freed.
TEST_F(DispatcherTest, ConcurrentProducersEachEventDeliveredOnce) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::mutex mutex;
  std::map<uint64_t, int> deliveries;
  // Each slot must see every event, but slot 0 alone records the ids; a plain count is enough for
  // the others.
  std::atomic<int> writes[3] = {{0}, {0}, {0}};
  for (int slot = 0; slot < 3; ++slot) {
    Fake(slot).write = [&, slot](_WriteParmsIn& in, _WriteParmsOut&) {
      uint64_t id = 0;
      std::memcpy(&id, in.data, sizeof id);
      if (slot == 0) {
        std::lock_guard<std::mutex> lock(mutex);
        ++deliveries[id];
      }
      ++writes[slot];
      return 0;
    };
    // Both class masks are full, since the producers alternate between class 1 events and class 0
    // video frames. Log messages belong to neither class, so they don't disturb the write counts.
    core.Host().Append(MakeFakeEntry(
        slot,
        {0x00010000u * static_cast<uint32_t>(slot + 1), {~0u, ~0u}, true}));
  }
  StartConsumer();
  std::atomic<int> accepted{0};
  std::vector<std::thread> producers;
  producers.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      const uint32_t provider = 0x00100000u + static_cast<uint32_t>(t);
      for (int i = 0; i < kPerThread; ++i) {
        // The thread goes into the upper 32 bits and the event number into the lower, so ids can't
        // collide: thread 3, event 5 gives 0x300000005.
        uint64_t id = static_cast<uint64_t>(t) << 32 | static_cast<uint32_t>(i);
        char payload[48] = {};
        std::memcpy(payload, &id, sizeof id);
        _EventParmsIn event =
            i % 2 == 0
                ? MakeEvent(provider, EVT_CLASS_1, 0, payload, sizeof payload)
                : MakeEvent(provider, EVT_CLASS_0, kVideo, payload,
                            sizeof payload);
        // Marking each video frame as a key frame keeps admission from refusing any of them, so
        // the accepted total is exactly 8 * 2000 = 16000.
        event.payload.fields.keyFrame = 1;
        if (core.Raise(event) == EVR_ACCEPTED) ++accepted;
        if (i % 500 == 0) core.Raise(MakeLogEvent(provider, 40, "busy"));
      }
    });
  }
  // The producers must finish before the stop, because events raised after it would be refused and
  // missing from the total.
  for (std::thread& producer : producers) producer.join();
  StopConsumer();
  EXPECT_EQ(accepted.load(), kThreads * kPerThread);
  EXPECT_EQ(deliveries.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (const auto& [id, count] : deliveries) {
    ASSERT_EQ(count, 1) << "event " << id;
  }
  for (auto& count : writes) EXPECT_EQ(count.load(), kThreads * kPerThread);
  EXPECT_EQ(core.Blocks().Counts().blockCount, 0u);
  EXPECT_EQ(core.Blocks().Counts().totalBytes, 0u);
}

}  // namespace
}  // namespace dvr::test
