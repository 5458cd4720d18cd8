#include "pluginhost/call_marks.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace dvr {
namespace {

TEST(CallMarksTest, MarksNestAndBelongToTheirThread) {
  const std::string outer = "Outer.so";
  const std::string inner = "Inner.so";
  EXPECT_EQ(CurrentCall().filename, nullptr);
  {
    const PluginCallMark a(outer, 0x00010000, "Write");
    {
      const PluginCallMark b(inner, 0x00020000, "IOCTL");
      EXPECT_STREQ(CurrentCall().filename, "Inner.so");
      EXPECT_STREQ(CurrentCall().entry, "IOCTL");
      std::thread other([] {
        EXPECT_EQ(CurrentCall().filename, nullptr);
        EXPECT_EQ(CurrentThreadRole(), ThreadRole::kUnnamed);
      });
      other.join();
    }
    EXPECT_STREQ(CurrentCall().filename, "Outer.so");
    EXPECT_EQ(CurrentCall().systemID, 0x00010000u);
  }
  EXPECT_EQ(CurrentCall().filename, nullptr);
}

// The core's own work for a plugin inside one of its calls (a release
// raised from Write) is the innermost mark; the call comes back after it.
TEST(CallMarksTest, WorkForAPluginNestsInsideACall) {
  const std::string writer = "Writer.so";
  const std::string provider = "Provider.so";
  const PluginCallMark call(writer, 0x00010000, "Write");
  {
    const PluginCallMark release(CallKind::kReleasingData, provider,
                                 0x00020000);
    EXPECT_STREQ(CurrentCall().filename, "Provider.so");
    EXPECT_EQ(CurrentCall().kind, CallKind::kReleasingData);
    EXPECT_EQ(CurrentCall().entry, nullptr);
  }
  EXPECT_STREQ(CurrentCall().filename, "Writer.so");
  EXPECT_EQ(CurrentCall().kind, CallKind::kEntryPoint);
  EXPECT_STREQ(CurrentCall().entry, "Write");
}

// A reader on another thread sees each call whole: its plugin, identifier,
// entry and start always belong together, and calls are numbered in order.
TEST(CallMarksTest, AWatchNeverShowsHalfACall) {
  CallWatch watch;
  watch.SetNames({"A.so", "B.so", "C.so"});
  static const char* const kEntries[] = {"Write", "IOCTL", "Close"};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int64_t i = 1; i <= 200000; ++i) {
      const std::size_t plugin = static_cast<std::size_t>(i % 3);
      watch.Begin(plugin, static_cast<uint32_t>(plugin + 1) << 16,
                  kEntries[plugin], i * 1000 + static_cast<int64_t>(plugin));
      watch.End();
    }
    done = true;
  });
  uint64_t lastNumber = 0;
  int running = 0;
  while (!done) {
    const CallWatch::Call call = watch.Current();
    ASSERT_GE(call.number, lastNumber);
    lastNumber = call.number;
    if (!call.running) continue;
    ++running;
    const std::size_t plugin = static_cast<std::size_t>(call.startNs % 1000);
    ASSERT_LT(plugin, 3u);
    EXPECT_EQ(call.filename,
              std::string(1, static_cast<char>('A' + plugin)) + ".so");
    EXPECT_EQ(call.systemID, static_cast<uint32_t>(plugin + 1) << 16);
    EXPECT_STREQ(call.entry, kEntries[plugin]);
    EXPECT_EQ(call.number, static_cast<uint64_t>(call.startNs / 1000));
  }
  writer.join();
  EXPECT_FALSE(watch.Current().running);
  EXPECT_EQ(watch.Current().number, 200000u);
}

// The names change from the load's candidates to the table's; a call is
// named from the list it began under, or not at all.
TEST(CallMarksTest, ACallIsNeverNamedFromAnotherList) {
  CallWatch watch;
  watch.SetNames({"candidate.so", "second.so"});
  watch.Begin(1, 0, "Load", 5);
  EXPECT_EQ(watch.Current().filename, "second.so");
  watch.SetNames({"table.so", "other.so"});
  const CallWatch::Call stale = watch.Current();
  EXPECT_TRUE(stale.running);
  EXPECT_EQ(stale.filename, "");
  watch.End();
  watch.Begin(1, 0x00020000, "Open", 6);
  EXPECT_EQ(watch.Current().filename, "other.so");
  watch.End();
  watch.Begin(2, 0x00030000, "Open", 7);
  EXPECT_EQ(watch.Current().filename, "") << "no such plugin";
}

}  // namespace
}  // namespace dvr
