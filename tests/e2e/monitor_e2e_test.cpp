// The memory monitor and the allocation report of the real binary, with a
// real heap: a plugin that allocates past the limit throttles video.
#include <csignal>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "base/error_text.h"
#include "e2e/core_process.h"
#include "monitor/memory_limit.h"
#include "support/core_stage.h"
#include "support/temp_dir.h"
#include "support/test_plugins.h"

namespace dvr::test {
namespace {

using std::chrono::seconds;

class MonitorE2eTest : public StagedCoreTest {
 protected:
  // The first journal line of `plugin` that starts with `call`, contains
  // `part` and comes after line `after`; its index, or -1 by the deadline.
  static int WaitForLine(const std::string& plugin, const std::string& call,
                         const std::string& part, int after = -1) {
    int found = -1;
    ChildProcess::WaitFor(
        [&] {
          const std::vector<std::string> lines = CallsOf(plugin, call);
          const std::size_t first =
              after < 0 ? 0 : static_cast<std::size_t>(after) + 1;
          for (std::size_t i = first; i < lines.size(); ++i) {
            if (lines[i].find(part) != std::string::npos) {
              found = static_cast<int>(i);
              return true;
            }
          }
          return false;
        },
        seconds(30));
    return found;
  }
};

// The camera's worker allocates more than the limit through the process's
// allocator before it streams, and frees it on cue. Video is refused as
// throttled while the heap is over, and comes back at a key frame; a
// plugin subscribed to class bit 2 hears both memory-status documents.
TEST_F(MonitorE2eTest, HeapOverTheLimitThrottlesVideoUntilItIsFreed) {
  const uint64_t limit = MemoryLimitFor(ReadKernelMemory());
  const uint64_t hogMiB = (limit >> 20) + 256;
  const std::string camera =
      Plugin("camera.so", "systemID 0x00030000\nworker 1\nhogMiB " +
                              std::to_string(hogMiB) + "\nstream 512 50\n");
  const std::string watcher = Plugin(
      "watcher.so", "systemID 0x00050000\nacceptsWrite 1\nmask2 0xFFFFFFFF\n");
  ConsoleCore core({stage.binary()});
  ASSERT_TRUE(core.WaitUntilStarted());
  ASSERT_EQ(WaitForLine(camera, "Hog", "allocated="), 0);
  ASSERT_EQ(CallsOf(camera, "Hog")[0],
            "Hog allocated=" + std::to_string((hogMiB + 15) / 16 * 16) + " MiB")
      << "the allocator would not give the memory";

  const int throttled = WaitForLine(camera, "Stream", "result=5");
  ASSERT_GE(throttled, 0) << "no frame was refused as throttled";
  EXPECT_TRUE(
      core.WaitForConsole("available system memory is low, throttling video"));

  WriteFile(camera + ".free", "");
  ASSERT_GE(WaitForLine(camera, "Hog", "freed"), 0);
  const int back = WaitForLine(camera, "Stream", "result=0", throttled);
  ASSERT_GT(back, throttled) << "video never came back";
  const std::string comeback =
      CallsOf(camera, "Stream")[static_cast<std::size_t>(back)];
  EXPECT_NE(comeback.find("keyFrame=1"), std::string::npos) << comeback;

  StopCleanly(core);
  const std::regex status(
      "Write .*providerID=0x80000000 .*eventType=0x4 category=0x1000010 .*"
      "text=<\\?xml \\?><Qorv><Memory ID=\"-2147483648\" "
      "Throttling=\"([01])\" Time=\"[0-9]+\" /></Qorv>");
  std::string throttling;
  for (const std::string& write : CallsOf(watcher, "Write")) {
    std::smatch match;
    if (std::regex_match(write, match, status)) throttling += match[1].str();
  }
  EXPECT_EQ(throttling, "01") << "the first tick's document, then the episode";
}

// A block that a plugin retains and never releases is listed when the core
// ends, with the core's level at 0 from the saved settings; with every
// block released nothing is listed.
TEST_F(MonitorE2eTest, AllocationReportListsBlocksNeverReleased) {
  const struct {
    const char* what;
    const char* retain;
    std::size_t listed;
  } cases[] = {{"retained", "writeRetain 1\n", 3}, {"released", "", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CoreStage caseStage;
    const std::string directory = caseStage.coreDirectory() + "/";
    boost::filesystem::create_directories(directory + "plugins");
    WriteFile(directory + "useraccounts.xml", kAccounts);
    WriteFile(directory + "core.xml",
              "<Qorv Delta=\"0\"><Modules><Module ID=\"-2147483648\">"
              "<Plugin ID=\"-2147483648\" LogLevel=\"0\"/>"
              "</Module></Modules></Qorv>");
    InstallTestPlugin("tp_full", directory + "plugins/keeper.so",
                      std::string("systemID 0x00470000\nacceptsWrite 1\n"
                                  "mask1 0xFFFFFFFF\n") +
                          c.retain);
    const std::string sender = InstallTestPlugin(
        "tp_full", directory + "plugins/sender.so",
        "systemID 0x00030000\nworker 1\nraise 0x0002 0x10 0 3 frame bytes\n");
    ConsoleCore core({caseStage.binary()});
    ASSERT_TRUE(core.WaitUntilStarted());
    ASSERT_TRUE(ChildProcess::WaitFor(
        [&] { return CallsOf(sender, "Raised").size() == 3; }, seconds(20)));
    StopCleanly(core);
    const std::string output = core.terminal.ReadAvailable();
    const std::regex line(
        "address 0x[0-9a-f]+ leaked by plugins \\[470000\\]\n");
    const auto lines =
        std::distance(std::sregex_iterator(output.begin(), output.end(), line),
                      std::sregex_iterator());
    EXPECT_EQ(static_cast<std::size_t>(lines), c.listed) << output;
  }
}

}  // namespace
}  // namespace dvr::test
