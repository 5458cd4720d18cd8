// The real binary with real plugin libraries in its own core directory.
#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "e2e/core_process.h"
#include "support/core_stage.h"
#include "support/test_plugins.h"

namespace dvr::test {
namespace {

// Runs the real core binary on a staged core directory and checks, from what configurable test
// libraries write down, how it loads, opens, feeds, closes and unloads them. A test installs its
// libraries through Plugin first, then starts a ConsoleCore, waits for a visible effect and ends
// the core with SIGTERM. Two kinds of record come back: CallsOf reads the calls of one library,
// Order the journal that the libraries of a test share, which is what makes calls of different
// libraries comparable in time.
class PluginHostE2eTest : public testing::Test {
 protected:
  PluginHostE2eTest() {
    boost::filesystem::create_directories(stage.coreDirectory() + "/plugins");
    boost::filesystem::create_directories(stage.coreDirectory() +
                                          "/protected-plugins");
  }
  // Installs a kit library whose calls also go to the shared order journal.
  std::string Plugin(const std::string& name, const std::string& config,
                     const std::string& variant = "tp_full") {
    // The leading newline ends the last line of `config`, which callers leave open; without it
    // "orderJournal" would run into that line's value.
    return InstallTestPlugin(variant, stage.coreDirectory() + "/" + name,
                             config + "\norderJournal " + order() + "\n");
  }
  std::string order() const { return stage.tempPath("order"); }
  // "<library> <call>" lines of the shared journal, filtered by `calls`.
  std::vector<std::string> Order(const std::vector<std::string>& calls) {
    std::vector<std::string> lines;
    std::istringstream journal(ReadFile(order()));
    for (std::string line; std::getline(journal, line);) {
      for (const std::string& call : calls) {
        const std::size_t space = line.find(' ');
        // A call matches as whole words after the first space: "Load" takes "a.so Load" and "a.so
        // Load x" but not "a.so Loaded", and "Read returns" may hold a space itself. For a line
        // without a space npos + 1 wraps to 0, so compare stays in range.
        if (line.compare(space + 1, call.size(), call) == 0 &&
            (line.size() == space + 1 + call.size() ||
             line[space + 1 + call.size()] == ' ')) {
          // Whatever follows the call is cut off, and lines keep the journal's order, not that of
          // `calls`.
          lines.push_back(line.substr(0, space) + " " + call);
        }
      }
    }
    return lines;
  }
  // The ASSERT guards the reads of `end` but leaves just this helper; the calling test goes on
  // after it.
  void Stop(ConsoleCore& core) {
    core.process.Signal(SIGTERM);
    const auto end = core.process.Wait(kStopDeadline);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->exited);
    EXPECT_EQ(end->status, 0);
  }

  // As a fixture member the stage outlives the ConsoleCore local to each test body.
  CoreStage stage;
};

TEST_F(PluginHostE2eTest, PluginsLoadOpenCloseAndUnloadInTheirOrders) {
  Plugin("plugins/a.so",
         "systemID 0x00010000\nmask5 0x20\nworker 1\nworkerMode 1\nreader 1\n"
         "readerMode 1");
  Plugin("plugins/b.so", "systemID 0x00020000\nmask5 0x100");
  // Shares b.so's identifier: its Load runs, but it gets neither Open nor Unload.
  const std::string twin = Plugin("plugins/b2.so", "systemID 0x00020000");
  // Answers Open with -3 and is still expected to have its reader run and to get Close and Unload.
  Plugin("protected-plugins/c.so",
         "systemID 0x00030000\nopenStatus -3\nreader 1\nreaderMode 1");
  ConsoleCore core({stage.binary()});
  ASSERT_TRUE(core.WaitUntilStarted());
  // Read before Stop, since the maps entry goes away with the process.
  const std::string maps =
      ReadFile("/proc/" + std::to_string(core.process.pid()) + "/maps");
  EXPECT_NE(maps.find("/plugins/a.so"), std::string::npos);
  EXPECT_EQ(maps.find("/plugins/b2.so"), std::string::npos)
      << "a second library with a taken identifier is unmapped";
  Stop(core);

  EXPECT_EQ(Order({"Load", "Open"}),
            (std::vector<std::string>{"a.so Load", "b.so Load", "b2.so Load",
                                      "c.so Load", "a.so Open", "b.so Open",
                                      "c.so Open"}));
  // Every Close comes before the first Unload. That b.so precedes a.so is no general rule: in the
  // test that stops during loading a.so goes first.
  EXPECT_EQ(
      Order({"Close", "Unload"}),
      (std::vector<std::string>{"b.so Close", "a.so Close", "c.so Close",
                                "b.so Unload", "a.so Unload", "c.so Unload"}));
  // Each plugin's threads are joined before its Unload. They end in any
  // order once Close lets them go.
  const std::vector<std::string> ends =
      Order({"Read returns", "Worker returns", "Unload"});
  // A missing line yields ends.size(), which fails as the left side of EXPECT_LT but would pass as
  // the right one; the count of six, three returns and three Unloads, covers that.
  const auto at = [&](const std::string& line) {
    return std::find(ends.begin(), ends.end(), line) - ends.begin();
  };
  EXPECT_LT(at("a.so Read returns"), at("a.so Unload")) << ReadFile(order());
  EXPECT_LT(at("a.so Worker returns"), at("a.so Unload"));
  EXPECT_LT(at("c.so Read returns"), at("c.so Unload"));
  EXPECT_EQ(ends.size(), 6u);
  EXPECT_TRUE(CallsOf(twin, "Unload").empty());
}

TEST_F(PluginHostE2eTest, VideoAndLogMessagesFlowBetweenPlugins) {
  Plugin("plugins/camera.so",
         "systemID 0x00050000\nworker 1\n"
         "raise 0x1 0x01000000 1 10 frame\n"
         "raise 0x40 0x2 0 1 camera says hello");
  // Bit 24 of a video frame moves to bit 25 on the queue; the core's log
  // messages carry category 0x01000002.
  const std::string recorder =
      Plugin("plugins/recorder.so",
             "systemID 0x00060000\nmask0 0x02000000\nacceptsWrite 1");
  // Event type 0x40 is bit 6, hence mask6, as 0x1 is bit 0 and goes with mask0 above.
  const std::string logger =
      Plugin("plugins/logger.so",
             "systemID 0x00070000\nmask6 0x02000002\nacceptsWrite 1");
  ConsoleCore core({stage.binary()});
  ASSERT_TRUE(core.WaitUntilStarted());
  EXPECT_TRUE(core.WaitForConsole("camera says hello"));
  ASSERT_TRUE(ChildProcess::WaitFor(
      [&] { return CallsOf(recorder, "Write").size() == 10; }, kStartDeadline));
  // The recorder subscribes with bit 25 but is handed the category as raised, with bit 24.
  for (const std::string& write : CallsOf(recorder, "Write")) {
    EXPECT_NE(write.find("providerID=0x00050000 context=0 eventType=0x1 "
                         "category=0x1000000"),
              std::string::npos)
        << write;
  }
  ASSERT_TRUE(ChildProcess::WaitFor(
      [&] {
        for (const std::string& write : CallsOf(logger, "Write")) {
          if (write.find("text=successfully started core version 20.12.6.0") !=
              std::string::npos) {
            return true;
          }
        }
        return false;
      },
      kStartDeadline));
  bool heardCamera = false;
  for (const std::string& write : CallsOf(logger, "Write")) {
    // Both parts must stand in the same Write, so the text from another provider does not count.
    heardCamera = heardCamera ||
                  (write.find("providerID=0x00050000") != std::string::npos &&
                   write.find("text=camera says hello") != std::string::npos);
  }
  EXPECT_TRUE(heardCamera);
  Stop(core);
}

// Load of a.so is held until the ".go" file exists, so the signal arrives while loading is under
// way.
TEST_F(PluginHostE2eTest, StopSignalDuringLoadingStillClosesAndUnloadsAll) {
  const std::string slow =
      Plugin("plugins/a.so", "systemID 0x00010000\nloadWaitsFor .go");
  Plugin("plugins/b.so", "systemID 0x00020000");
  ConsoleCore core({stage.binary()});
  ASSERT_TRUE(ChildProcess::WaitFor(
      [&] { return !CallsOf(slow, "Load").empty(); }, kStartDeadline));
  core.process.Signal(SIGTERM);
  WriteFile(slow + ".go", "");
  // Stop() would send a second SIGTERM, so the end is checked here directly.
  const auto end = core.process.Wait(kStopDeadline);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->status, 0);
  EXPECT_EQ(Order({"Close", "Unload"}),
            (std::vector<std::string>{"a.so Close", "b.so Close", "a.so Unload",
                                      "b.so Unload"}));
}

TEST_F(PluginHostE2eTest, ReaderCallKeptAfterCloseHoldsTheStopAtItsJoin) {
  const std::string stubborn =
      Plugin("plugins/a.so", "systemID 0x00010000\nreader 1\nreaderMode 2");
  ConsoleCore core({stage.binary()});
  ASSERT_TRUE(core.WaitUntilStarted());
  core.process.Signal(SIGTERM);
  // Once Close is recorded, the 300 ms below measure the wait for the reader and not an earlier
  // step of the stop.
  ASSERT_TRUE(ChildProcess::WaitFor(
      [&] { return !CallsOf(stubborn, "Close").empty(); }, kStopDeadline));
  EXPECT_FALSE(core.process.Wait(std::chrono::milliseconds(300)).has_value())
      << "the core waits for the reader call to return";
  // Unloading now would pull the library away from under a call still running in it.
  EXPECT_TRUE(CallsOf(stubborn, "Unload").empty());
  WriteFile(stubborn + ".release", "");
  const auto end = core.process.Wait(kStopDeadline);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->status, 0);
  // The ".release" file let the call return, and Unload followed it.
  EXPECT_EQ(Order({"Read returns", "Unload"}),
            (std::vector<std::string>{"a.so Read returns", "a.so Unload"}));
}

}  // namespace
}  // namespace dvr::test
