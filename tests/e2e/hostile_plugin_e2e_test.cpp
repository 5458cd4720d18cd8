// Plugins that misbehave on purpose, against the real binary: the core
// must neither crash, nor hand out freed memory, nor hang at the stop.
#include <csignal>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "base/error_text.h"
#include "e2e/core_process.h"
#include "support/core_stage.h"
#include "support/temp_dir.h"
#include "support/test_plugins.h"

namespace dvr::test {
namespace {

using std::chrono::seconds;

class HostilePluginE2eTest : public testing::Test {
 protected:
  HostilePluginE2eTest() {
    boost::filesystem::create_directories(stage.coreDirectory() + "/plugins");
  }

  std::string Plugin(const std::string& name, const std::string& config) {
    return InstallTestPlugin(
        "tp_full", stage.coreDirectory() + "/plugins/" + name, config);
  }
  static bool WaitForCalls(const std::string& plugin, const std::string& call,
                           std::size_t count) {
    return ChildProcess::WaitFor(
        [&] { return CallsOf(plugin, call).size() >= count; }, seconds(20));
  }
  CoreStage stage;
};

// A plugin releases, from inside its Write, the block it was given: under
// the core's identifier, under a later recipient's, under its own, or
// under that of an earlier recipient that kept it. The recipient after it
// must still get the frame's bytes, and nothing may be freed twice.
TEST_F(HostilePluginE2eTest, ReleasesInsideWriteNeverFreeABlockInDelivery) {
  const struct {
    const char* what;
    std::string keeper;    // extra configuration of the first recipient
    std::string releaser;  // extra configuration of the second
  } cases[] = {
      {"core's hold", "", "writeRelease 0x80000000"},
      {"later recipient's hold", "", "writeRelease 0x00070000"},
      {"own hold", "", "writeRelease 0x00060000"},
      {"kept by another", "writeRetain 1", "writeRelease 0x00050000"},
  };
  const std::string subscriber = "mask1 0xFFFFFFFF\nacceptsWrite 1\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CoreStage caseStage;
    const std::string plugins = caseStage.coreDirectory() + "/plugins/";
    boost::filesystem::create_directories(plugins);
    InstallTestPlugin("tp_full", plugins + "a.so",
                      "systemID 0x00050000\n" + subscriber + c.keeper);
    InstallTestPlugin("tp_full", plugins + "b.so",
                      "systemID 0x00060000\n" + subscriber + c.releaser);
    const std::string reader = InstallTestPlugin(
        "tp_full", plugins + "c.so", "systemID 0x00070000\n" + subscriber);
    InstallTestPlugin("tp_full", plugins + "d.so",
                      "systemID 0x00030000\nworker 1\n"
                      "raise 0x0002 0x10 0 3 frame bytes");
    ConsoleCore core({caseStage.binary()});
    ASSERT_TRUE(core.WaitUntilStarted());
    ASSERT_TRUE(WaitForCalls(reader, "Write", 3));
    for (const std::string& write : CallsOf(reader, "Write")) {
      EXPECT_NE(write.find(" text=frame bytes"), std::string::npos) << write;
    }
    StopCleanly(core);
  }
}

// A reader raises two data events inside a context read; a subscriber
// keeps every block, so the second waits for a release that never comes.
// The stop wakes it with a refusal, and the shutdown completes.
TEST_F(HostilePluginE2eTest, StopWakesAContextReadWaitingOnAHoardedBlock) {
  const std::string reader =
      Plugin("r1.so",
             "systemID 0x00040000\nreader 1\nreaderMode 1\nmask1 0xFFFFFFFF\n"
             "readRaise 0x0002 0x10 2 hoarded");
  const std::string hoarder =
      Plugin("r2.so",
             "systemID 0x00050000\nmask1 0xFFFFFFFF\nacceptsWrite 1\n"
             "writeRetain 1");
  Plugin("r3.so", "systemID 0x00060000\nworker 1\nbroadcast 0x0002 0x10 7 go");
  ConsoleCore core({stage.binary()});
  ASSERT_TRUE(core.WaitUntilStarted());
  ASSERT_TRUE(WaitForCalls(hoarder, "Write", 1));
  ASSERT_TRUE(WaitForCalls(reader, "Raised", 1));
  StopCleanly(core);
  EXPECT_EQ(CallsOf(reader, "Raised"),
            (std::vector<std::string>{"Raised eventType=0x2 result=0",
                                      "Raised eventType=0x2 result=1"}));
}

// A write to a pipe nobody reads is an error in the plugin, and a SIGPIPE
// sent by hand leaves the core running.
TEST_F(HostilePluginE2eTest, BrokenPipesDoNotEndTheCore) {
  const std::string plugin =
      Plugin("a.so", "systemID 0x00030000\nworker 1\nbrokenPipe 1");
  ConsoleCore core({stage.binary()});
  ASSERT_TRUE(core.WaitUntilStarted());
  ASSERT_TRUE(WaitForCalls(plugin, "Pipe", 1));
  EXPECT_EQ(CallsOf(plugin, "Pipe"),
            std::vector<std::string>{"Pipe write=-1 errno=32"});
  core.process.Signal(SIGPIPE);
  StopCleanly(core);
}

// Configuration documents whose markup nests far too deep behind a
// declaration the parser ends early: the core ignores them and runs on.
TEST_F(HostilePluginE2eTest, DeeplyNestedConfigurationIsIgnored) {
  std::string nested;
  for (int i = 0; i < 200000; ++i) nested += "<a>";
  const struct {
    const char* what;
    std::string document;
  } cases[] = {
      {"declaration", "<?xml x" + nested + "?>"},
      {"processing instruction", "<?foo " + nested},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CoreStage caseStage;
    const std::string plugins = caseStage.coreDirectory() + "/plugins/";
    boost::filesystem::create_directories(plugins);
    const std::string document = caseStage.tempPath("deep.xml");
    WriteFile(document, c.document);
    const std::string plugin =
        InstallTestPlugin("tp_full", plugins + "a.so",
                          "systemID 0x00030000\nworker 1\n"
                          "raiseFile 0x0100 0x10 " +
                              document);
    const std::string other =
        InstallTestPlugin("tp_full", plugins + "b.so", "systemID 0x00040000\n");
    ConsoleCore core({caseStage.binary()});
    ASSERT_TRUE(core.WaitUntilStarted());
    ASSERT_TRUE(WaitForCalls(other, "IOCTL code=2", 1));
    EXPECT_EQ(CallsOf(plugin, "Raised"),
              std::vector<std::string>{"Raised eventType=0x100 result=0"});
    StopCleanly(core);
  }
}

}  // namespace
}  // namespace dvr::test
