/*
 * Checks what RunEventQueue does with queued events: which plugins get them, through Write or
 * IOCTL, when their data is freed, and which log lines result. Events are raised first and then
 * delivered on the test's own thread after a stop request, so the fakes record into plain
 * variables without locks. Time comes from core.fakeNow, which callbacks move forward to imitate
 * slow writes. Configuration deltas go one step further and take effect when the test polls the
 * I/O service.
 */
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "core/core_io.h"
#include "log/grouped_number.h"
#include "support/test_core.h"

namespace dvr::test {
namespace {

constexpr uint32_t kA = 0x00010000;
constexpr uint32_t kB = 0x00020000;
constexpr uint32_t kC = 0x00030000;

// Delivers everything queued so far and returns, as at a stop.
class EventQueueTest : public testing::Test {
 protected:
  void SetUp() override { ResetFakes(); }
  void TearDown() override { ResetFakes(); }

  // The stop has to come first: it makes RunEventQueue return once the queue is empty instead of
  // waiting for more. Events must be raised before this call, as later provider events are
  // refused.
  void DeliverAll() {
    core.RequestStop();
    core.RunEventQueue();
  }

  TestCore core;
};

TEST_F(EventQueueTest, DeliversInOrderToMatchingWritersOnly) {
  std::vector<std::string> seen[3];
  for (int slot = 0; slot < 3; ++slot) {
    Fake(slot).write = [&, slot](_WriteParmsIn& in, _WriteParmsOut& out) {
      EXPECT_EQ(in.size, sizeof(_WriteParmsIn));
      EXPECT_EQ(in.version, 1u);
      EXPECT_EQ(in.asynchronous, 0);
      EXPECT_EQ(out.size, sizeof(_WriteParmsOut));
      seen[slot].push_back(std::string(static_cast<const char*>(in.data)) +
                           "/" + std::to_string(in.payload.fields.keyFrame));
      return 0;
    };
  }
  // Category 0x01000010 folds to 0x02000010 on the queue.
  core.Host().Append(MakeFakeEntry(0, {kA, {0, 0, 0x02000010}, true}));
  // Sharing one bit with the category is not enough. This mask has 0x00000010 in common with the
  // folded value 0x02000010 but lacks the other bit, and the plugin gets nothing.
  core.Host().Append(MakeFakeEntry(1, {kB, {0, 0, 0x00000010}, true}));
  core.Host().Append(MakeFakeEntry(2, {kC, {0, 0, ~0u}, false}));
  for (const char* text : {"one", "two", "three"}) {
    // The length includes the terminating zero, which lets the fakes read the data as a C string.
    _EventParmsIn event =
        MakeEvent(0x00090000, EVT_CLASS_2, 0x01000010, text,
                  static_cast<uint32_t>(std::strlen(text) + 1));
    event.payload.fields.keyFrame = 9;  // carried unchanged
    core.Raise(event);
  }
  DeliverAll();
  EXPECT_EQ(seen[0], (std::vector<std::string>{"one/9", "two/9", "three/9"}));
  EXPECT_TRUE(seen[1].empty()) << "mask lacks the moved bit 24";
  EXPECT_TRUE(seen[2].empty()) << "does not accept writes";
  EXPECT_EQ(core.Blocks().Counts().blockCount, 0u);
}

TEST_F(EventQueueTest, ConfigurationReachesEveryOtherPluginThroughIoctl) {
  const std::string document = "<Qorv Delta=\"0\"/>";
  std::vector<std::string> ioctls[3];
  std::vector<uint32_t> writes[3];
  for (int slot = 0; slot < 3; ++slot) {
    Fake(slot).ioctl = [&, slot](_IoctlParmsIn& in, _IoctlParmsOut& out) {
      EXPECT_EQ(in.code, IOCTL_UPDATE_CONFIG);
      EXPECT_EQ(in.payload.size, sizeof(_IoctlPayload));
      EXPECT_EQ(out.code, IOCTL_UPDATE_CONFIG);
      EXPECT_EQ(out.nested.size, 8u);
      EXPECT_EQ(out.nested.version, 1u);
      // The document is sent without a terminating zero, so the text is built from its length. An
      // event without data arrives as a null pointer and is recorded as "(none)".
      ioctls[slot].push_back(
          in.payload.data == nullptr
              ? "(none)"
              : std::string(static_cast<const char*>(in.payload.data),
                            in.payload.length));
      return 0;
    };
    Fake(slot).write = [&, slot](_WriteParmsIn& in, _WriteParmsOut&) {
      writes[slot].push_back(in.eventType);
      return 0;
    };
  }
  // A raises it; B subscribes to nothing; C matches but has no IOCTL.
  core.Host().Append(MakeFakeEntry(0, {kA, {0, ~0u}, true}));
  // Configuration ignores the masks and the write flag: this plugin subscribes to nothing and
  // still gets both events through IOCTL.
  core.Host().Append(MakeFakeEntry(1, {kB, {}, false}));
  FakeEntry c{kC, {}, true};
  c.withIoctl = false;
  core.Host().Append(MakeFakeEntry(2, c));
  core.Raise(MakeEvent(kA, EVT_CONFIG | EVT_CLASS_1, 0, document.data(),
                       static_cast<uint32_t>(document.size())));
  core.Raise(MakeEvent(kA, EVT_CONFIG, 0));  // no data
  DeliverAll();
  EXPECT_TRUE(ioctls[0].empty()) << "never to its own provider";
  // The raiser is left out of the IOCTL round, but the event that also carries a class bit is
  // still written to it as a subscriber of that class.
  EXPECT_EQ(writes[0], (std::vector<uint32_t>{EVT_CONFIG | EVT_CLASS_1}));
  EXPECT_EQ(ioctls[1], (std::vector<std::string>{document, "(none)"}));
  EXPECT_TRUE(writes[1].empty());
  EXPECT_TRUE(ioctls[2].empty());
  EXPECT_TRUE(writes[2].empty()) << "configuration never goes through Write";
  EXPECT_EQ(core.Blocks().Counts().blockCount, 0u);
}

TEST_F(EventQueueTest, ConfigurationDeltaIsAppliedOnTheIoThread) {
  core.Levels().SetCurrent(5, 50);
  // Plugin ID 327680 is 0x00050000, so the delta changes the level at index 5.
  const std::string delta =
      "<Qorv Delta=\"1\"><Modules><Module><Plugin ID=\"327680\" "
      "LogLevel=\"10\"/></Module></Modules></Qorv>";
  core.Raise(MakeEvent(kA, EVT_CONFIG, 0, delta.data(),
                       static_cast<uint32_t>(delta.size())));
  core.Raise(MakeEvent(kA, EVT_CONFIG, 0));
  DeliverAll();
  // Delivery merely hands the delta over. The level stays at 50 until Poll runs the handler, which
  // here stands in for the I/O thread.
  EXPECT_EQ(core.Levels().CurrentAt(5), 50) << "applied only by the I/O thread";
  EXPECT_EQ(core.Io().Poll(), 1u) << "one handler: the event with data";
  EXPECT_EQ(core.Levels().CurrentAt(5), 10);
}

// Deltas that wait for the I/O thread together are one handler, applied in
// the order they came.
TEST_F(EventQueueTest, WaitingDeltasAreAppliedInOrderByOneHandler) {
  core.Levels().SetCurrent(5, 50);
  // The last value wins, so 30 proves the order: applied backwards, the deltas would end at 10.
  for (const char* level : {"10", "-1", "30"}) {
    const std::string delta =
        std::string(
            "<Qorv Delta=\"1\"><Modules><Module><Plugin ID=\"327680\" "
            "LogLevel=\"") +
        level + "\"/></Module></Modules></Qorv>";
    core.Raise(MakeEvent(kA, EVT_CONFIG, 0, delta.data(),
                         static_cast<uint32_t>(delta.size())));
  }
  DeliverAll();
  EXPECT_EQ(core.Io().Poll(), 1u);
  EXPECT_EQ(core.Levels().CurrentAt(5), 30);
}

TEST_F(EventQueueTest, EverythingQueuedBeforeAStopIsDelivered) {
  std::atomic<int> delivered{0};
  Fake(0).write = [&](_WriteParmsIn&, _WriteParmsOut&) {
    ++delivered;
    return 0;
  };
  core.Host().Append(MakeFakeEntry(0, {kA, {0, ~0u}, true}));
  char data[16] = "payload";
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(core.Raise(MakeEvent(kB, EVT_CLASS_1, 0, data, sizeof data)),
              EVR_ACCEPTED);
  }
  // The queue is still full here, with 1000 events. The stop refuses the next one but must not
  // discard those already accepted.
  core.RequestStop();
  EXPECT_EQ(core.Raise(MakeEvent(kB, EVT_CLASS_1, 0, data, sizeof data)),
            EVR_REFUSED);
  core.RunEventQueue();
  EXPECT_EQ(delivered.load(), 1000);
  EXPECT_EQ(core.Blocks().Counts().blockCount, 0u);
}

TEST_F(EventQueueTest, RetainedBlockLivesUntilItsRelease) {
  void* kept = nullptr;
  Fake(0).write = [&](_WriteParmsIn& in, _WriteParmsOut& out) {
    kept = in.data;
    out.retain = 1;
    return 0;
  };
  std::vector<const void*> others;
  Fake(1).write = [&](_WriteParmsIn& in, _WriteParmsOut&) {
    others.push_back(in.data);
    return 0;
  };
  core.Host().Append(MakeFakeEntry(0, {kA, {0, ~0u}, true}));
  core.Host().Append(MakeFakeEntry(1, {kB, {0, ~0u}, true}));
  char data[100] = "frame";
  core.Raise(MakeEvent(kC, EVT_CLASS_1, 0, data, sizeof data));
  DeliverAll();
  ASSERT_NE(kept, nullptr);
  // Both writers see the same address: the data is copied once for the event, not once per plugin.
  EXPECT_EQ(others, std::vector<const void*>{kept}) << "one copy for all";
  EXPECT_EQ(core.Blocks().Counts().blockCount, 1u);
  EXPECT_EQ(core.Blocks().Counts().totalBytes, 100u);
  EXPECT_STREQ(static_cast<const char*>(kept), "frame");
  // A release still works after the stop made by DeliverAll, so a plugin can give back what it
  // holds during shutdown.
  core.Raise(MakeEvent(kA, EVT_RELEASE, 0, kept));
  EXPECT_EQ(core.Blocks().Counts().blockCount, 0u);
}

TEST_F(EventQueueTest, FailedDeliveriesAreLoggedWhenDebugIsOn) {
  // Index 0 is the core's own slot, and level 0 there turns on its debug lines.
  core.Levels().SetCurrent(0, 0);
  // A delivery counts as failed if either value is nonzero: this one returns 0 but sets an error
  // code, while the other plugin returns 3 with no error.
  Fake(0).write = [](_WriteParmsIn&, _WriteParmsOut& out) {
    out.errorCode = 5;
    return 0;
  };
  Fake(1).write = [](_WriteParmsIn&, _WriteParmsOut&) { return 3; };
  Fake(1).ioctl = [](_IoctlParmsIn&, _IoctlParmsOut& out) {
    out.errorCode = 9;
    return -2;
  };
  FakeEntry a{kA, {0, ~0u}, true};
  a.filename = "alpha.so";
  FakeEntry b{kB, {0, ~0u}, true};
  b.filename = "beta.so";
  core.Host().Append(MakeFakeEntry(0, a));
  core.Host().Append(MakeFakeEntry(1, b));
  core.Raise(MakeEvent(kC, EVT_CLASS_1));
  // Raised by the first plugin, so the IOCTL goes to the second alone and one failure line is
  // expected.
  core.Raise(MakeEvent(kA, EVT_CONFIG));
  DeliverAll();
  EXPECT_EQ(core.LinesWith("plugin alpha.so write returned 0 error 5").size(),
            1u);
  EXPECT_EQ(core.LinesWith("plugin beta.so write returned 3 error 0").size(),
            1u);
  EXPECT_EQ(
      core.LinesWith("plugin beta.so update config returned -2 error 9").size(),
      1u);
}

TEST_F(EventQueueTest, SlowWritesAreTimedButLogEventsNever) {
  core.Levels().SetCurrent(0, 0);
  core.fakeNow = 1'000'000'000;
  Fake(0).write = [&](_WriteParmsIn&, _WriteParmsOut&) {
    core.fakeNow += 6'500'000;  // 6.5 ms
    return 0;
  };
  // The mask's position follows the bit number of the event type: the first entry serves type 1
  // and the seventh serves EVT_LOG, which is 64. The plugin thus receives all three events below.
  FakeEntry a{kA, {~0u, ~0u, 0, 0, 0, 0, ~0u}, true};
  a.filename = "slow.so";
  core.Host().Append(MakeFakeEntry(0, a));
  core.Raise(MakeEvent(0x00050000, EVT_CLASS_0));
  core.Raise(MakeEvent(0x00050000, EVT_LOG | EVT_CLASS_0));
  core.Raise(MakeLogEvent(0x00050000, 30, "a log event"));
  DeliverAll();
  const auto timed = core.LinesWith("core write took");
  // Three writes took equally long, but the plain log event leaves no timing line. The one
  // combined with a class bit, type 64 + 1 = 65, is timed.
  ASSERT_EQ(timed.size(), 2u);
  // The 6.5 ms are cut to whole milliseconds, not rounded, and the IDs are printed in hexadecimal
  // without a prefix.
  EXPECT_EQ(timed[0].text,
            "core write took 6ms, providerID 50000, eventType: 1, "
            "PI.systemID: 10000, PI.Filename: slow.so");
  EXPECT_EQ(timed[0].level, 0);
  EXPECT_NE(timed[1].text.find("eventType: 65,"), std::string::npos);
}

TEST_F(EventQueueTest, AtTheDefaultLevelNothingIsTimedOrCounted) {
  core.fakeNow = 0;
  Fake(0).write = [&](_WriteParmsIn&, _WriteParmsOut&) {
    // Each write takes 61 seconds, enough for both a timing line and a statistics line, so the
    // level is the only thing that keeps them out.
    core.fakeNow += 61'000'000'000;
    return 0;
  };
  core.Host().Append(MakeFakeEntry(0, {kA, {0, ~0u}, true}));
  for (int i = 0; i < 3; ++i) core.Raise(MakeEvent(kB, EVT_CLASS_1));
  DeliverAll();
  EXPECT_TRUE(core.LinesWith("core write took").empty());
  EXPECT_TRUE(core.LinesWith("core event queue size").empty());
}

TEST_F(EventQueueTest, StatisticsLineComesAtMostOnceAMinuteWithGroupedNumbers) {
  core.Levels().SetCurrent(0, 0);
  core.fakeNow = 0;
  core.Tables().throttledFrames = 1234567;
  int writes = 0;
  Fake(0).write = [&](_WriteParmsIn&, _WriteParmsOut&) {
    // The first write moves the clock past the minute and later ones leave it there, so a second
    // line would break the limit.
    if (++writes == 1) core.fakeNow = 61'000'000'000;
    return 0;
  };
  core.Host().Append(MakeFakeEntry(0, {kA, {0, ~0u}, true}));
  char data[2000] = {};
  for (int i = 0; i < 3; ++i) {
    core.Raise(MakeEvent(kB, EVT_CLASS_1, 0, data, sizeof data));
  }
  DeliverAll();
  const auto lines = core.LinesWith("core event queue size");
  ASSERT_EQ(lines.size(), 1u);
  // The line comes when two of the three events have been counted and one is still queued, with
  // one block of 2000 bytes registered.
  EXPECT_EQ(lines[0].text, "core event queue size: 1, throttledvideoframes:" +
                               StatisticsNumber(1234567) +
                               ", events:2, refblks: 1 (" +
                               StatisticsNumber(2000) + " bytes)");
  // Printing takes the throttled count and sets it back to zero, so the next line would start
  // afresh.
  EXPECT_EQ(core.Tables().throttledFrames.load(), 0u);
}

TEST_F(EventQueueTest, LoneEventNeverPrintsStatistics) {
  core.Levels().SetCurrent(0, 0);
  core.fakeNow = 0;
  core.Host().Append(MakeFakeEntry(0, {kA, {0, ~0u}, true}));
  core.Raise(MakeEvent(kB, EVT_CLASS_1));
  // An hour has passed, so the one-minute limit is not what holds the line back; the difference
  // from the test above is that a single event was queued.
  core.fakeNow = 3600'000'000'000;
  DeliverAll();
  EXPECT_TRUE(core.LinesWith("core event queue size").empty());
}

TEST_F(EventQueueTest, SendDocumentRaisesCompactTextFromTheCore) {
  std::string text;
  _WriteParmsIn seen{};
  Fake(0).write = [&](_WriteParmsIn& in, _WriteParmsOut&) {
    seen = in;
    // The text is copied inside the callback because the block is freed after delivery. The
    // pointer in the saved parameters must not be followed later.
    text.assign(static_cast<const char*>(in.data), in.length);
    return 0;
  };
  core.Host().Append(MakeFakeEntry(0, {kA, {0, 0, ~0u}, true}));
  TiXmlDocument document;
  document.LinkEndChild(new TiXmlDeclaration("", "", ""));
  // LinkEndChild takes ownership of the nodes, so they are created with new and freed along with
  // the document.
  TiXmlElement* root = new TiXmlElement("Qorv");
  TiXmlElement* memory = new TiXmlElement("Memory");
  // The lowest int is written as a subtraction because 2147483648 alone does not fit an int. It
  // must come out as a signed number.
  memory->SetAttribute("ID", -2147483647 - 1);
  memory->SetAttribute("Throttling", 0);
  root->LinkEndChild(memory);
  document.LinkEndChild(root);
  core.SendDocument(document, EVT_CLASS_2);
  DeliverAll();
  EXPECT_EQ(
      text,
      "<?xml ?><Qorv><Memory ID=\"-2147483648\" Throttling=\"0\" /></Qorv>");
  EXPECT_EQ(seen.providerID, CORE_PROVIDER_ID);
  // The plugin sees the category as it was raised; the folded form serves the comparison with the
  // masks.
  EXPECT_EQ(seen.category, 0x01000010u);
  EXPECT_EQ(seen.eventType, EVT_CLASS_2);
  EXPECT_EQ(seen.length, text.size()) << "no terminating zero";
}

}  // namespace
}  // namespace dvr::test
