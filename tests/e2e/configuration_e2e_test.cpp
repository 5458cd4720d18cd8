// The configuration the real binary checks, reads back, reports and keeps
// copies of, in a core directory of its own.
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

// Gives each test a core directory with a plugins folder and, unlike StagedCoreTest, no accounts
// file, so a test decides itself whether the accounts are missing, valid or damaged. Files and
// plugins have to be in place before the ConsoleCore is built, because its constructor starts the
// process. Tests that loop over cases build a CoreStage per case instead of using the member, so
// that what one run saves cannot change the next.
class ConfigurationE2eTest : public testing::Test {
 protected:
  ConfigurationE2eTest() {
    boost::filesystem::create_directories(stage.coreDirectory() + "/plugins");
  }

  std::string InCore(const std::string& name) const {
    return stage.coreDirectory() + "/" + name;
  }
  bool Exists(const std::string& name) const {
    return boost::filesystem::exists(InCore(name));
  }
  void Write(const std::string& name, const std::string& content) const {
    WriteFile(InCore(name), content);
  }
  // The returned path is also the key to the plugin's journal: tests hand it to CallsOf to see
  // which calls the core made.
  std::string Plugin(const std::string& name, const std::string& config) {
    return InstallTestPlugin("tp_full", InCore("plugins/" + name), config);
  }
  CoreStage stage;
};

// Starts with neither core.xml nor useraccounts.xml, and follows the configuration from the event
// a plugin receives to the files left after the stop.
TEST_F(ConfigurationE2eTest, AFirstRunCreatesTheReportsAndBothBackups) {
  const std::string listener = Plugin("a.so", "systemID 0x00030000\n");
  ConsoleCore core({stage.binary()}, stage.coreDirectory());
  ASSERT_TRUE(core.WaitUntilStarted());
  EXPECT_TRUE(core.WaitForConsole("Config core.xml does not exist, first run"));
  EXPECT_TRUE(core.WaitForConsole("useraccounts.xml: " + ErrorText(ENOENT)));
  // This must be an ASSERT: the next check indexes the first Config call, which would be undefined
  // on an empty list.
  ASSERT_TRUE(ChildProcess::WaitFor(
      [&] { return !CallsOf(listener, "Config").empty(); }, seconds(20)));
  EXPECT_NE(
      CallsOf(listener, "Config")[0].find(
          "<Product Family=\"Sentrovue\" Version=\"20.12.6.0\" /></Qorv>"),
      std::string::npos)
      << CallsOf(listener, "Config")[0];
  // Waits for the process to end, so the reads below see the final files. Its ASSERT leaves only
  // the helper, so after a failed stop the test still runs on.
  StopCleanly(core);

  // The two files hold the same document; only the event copy names the
  // product.
  const std::string saved = ReadFile(InCore("core.xml"));
  EXPECT_NE(saved.find("<Memory ID=\"-2147483648\" Throttling=\"1\" />"),
            std::string::npos)
      << saved;
  EXPECT_NE(saved.find("Filename=\"a.so\""), std::string::npos);
  EXPECT_EQ(saved.find("<Product"), std::string::npos);
  EXPECT_EQ(ReadFile(InCore("plugins.xml")), saved);
  // Neither side file of a save may remain, since a later start would report it as a problem.
  EXPECT_FALSE(Exists("core.xml.bak"));
  EXPECT_FALSE(Exists("core.xml.pending"));
  EXPECT_TRUE(Exists("configbackupUP"));
  EXPECT_FALSE(Exists("configbackupUP/core.xml")) << "nothing to copy yet";
  // The shutdown copies are compared with the final files, so they must be taken after the last
  // save.
  EXPECT_EQ(ReadFile(InCore("configbackupDN/core.xml")), saved);
  EXPECT_EQ(ReadFile(InCore("configbackupDN/plugins.xml")), saved);
}

// Levels saved in "core.xml" come back: a plugin's, a -1 that asks for its
// default, and the core's own, whose identifier reads -2147483648.
TEST_F(ConfigurationE2eTest, SavedSettingsComeBackAtTheNextStart) {
  // The saved rows below find these plugins by the decimal form of systemID: 0x00050000 is 327680
  // and 0x00060000 is 393216.
  Plugin("a.so", "systemID 0x00050000\nlogLevel 30\n");
  Plugin("b.so", "systemID 0x00060000\nlogLevel 30\n");
  Write("useraccounts.xml", kAccounts);
  // Each row takes another path: a.so's saved 60 wins over its built-in 30, while b.so's -1 falls
  // back to the saved default 40. Both are written back with LogLevelDefault 30, the value the
  // plugins themselves declare.
  Write("core.xml",
        "<Qorv Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"0\"/>"
        "<Modules><Module ID=\"-2147483648\">"
        "<Plugin ID=\"-2147483648\" LogLevel=\"0\"/>"
        "<Plugin ID=\"327680\" LogLevel=\"60\"/>"
        "<Plugin ID=\"393216\" LogLevel=\"-1\" LogLevelDefault=\"40\"/>"
        "</Module></Modules></Qorv>");
  ConsoleCore core({stage.binary()}, stage.coreDirectory());
  ASSERT_TRUE(core.WaitUntilStarted());
  // The core's own level 0 shows its debug lines.
  EXPECT_TRUE(core.WaitForConsole("Core: Loaded plugin: a.so"));
  StopCleanly(core);
  const std::string saved = ReadFile(InCore("core.xml"));
  const char* const coreRow =
      "<Plugin ID=\"-2147483648\" Filename=\"dvrcore\" Opened=\"1\" "
      "LoadTimeMs=\"0\" OpenTimeMs=\"0\" OpenCode=\"0\" LogLevel=\"0\" "
      "LogLevelDefault=\"25\" />";
  // The core's row is compared whole, the plugins' only in fragments that leave out their load and
  // open times. The differing levels 60 and 40 keep the two plugin rows apart.
  for (const char* row :
       {"<Memory ID=\"-2147483648\" Throttling=\"0\" />", coreRow,
        "Filename=\"a.so\"", "LogLevel=\"60\" LogLevelDefault=\"30\"",
        "LogLevel=\"40\" LogLevelDefault=\"30\""}) {
    EXPECT_NE(saved.find(row), std::string::npos) << row << "\n" << saved;
  }
  // The staged file has no Filename attribute but every saved plugin row does, so finding none
  // shows the copy was made before the core's first save.
  EXPECT_EQ(ReadFile(InCore("configbackupUP/core.xml")).find("Filename="),
            std::string::npos)
      << "the start-up copy is the file as it was";
}

// Damaged files are reported, and one alone lets the start-up go on.
TEST_F(ConfigurationE2eTest, OneDamagedFileIsReportedAndTheStartGoesOn) {
  const struct {
    const char* what;
    std::string core;
    bool pending;
    std::string expected;
  } cases[] = {
      {"empty", "", false, "Config core.xml: zero bytes"},
      {"no number", "<Qorv><Memory Throttling=\"yes\"/></Qorv>", false,
       "Failed to validate core.xml"},
      {"parse", "<Qorv><Memory Throttling=\"1\"></Qorv>", false,
       "Config core.xml (parse): 9 - Error reading end tag."},
      {"pending left over", "<Qorv><Memory Throttling=\"1\"/></Qorv>", true,
       "core.xml.pending exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CoreStage caseStage;
    const std::string dir = caseStage.coreDirectory() + "/";
    // Valid accounts keep the damage to a single file; with both damaged the core would pause, as
    // the next test shows.
    WriteFile(dir + "useraccounts.xml", kAccounts);
    WriteFile(dir + "core.xml", c.core);
    if (c.pending) WriteFile(dir + "core.xml.pending", "<half");
    ConsoleCore core({caseStage.binary()}, caseStage.coreDirectory());
    ASSERT_TRUE(core.WaitUntilStarted());
    EXPECT_TRUE(core.WaitForConsole(c.expected));
    if (c.pending) {
      EXPECT_TRUE(core.WaitForConsole("Config: found core.xml.pending"));
      EXPECT_FALSE(
          boost::filesystem::exists(dir + "configbackupUP/core.xml.pending"));
    }
    StopCleanly(core);
    // Whatever the damage, throttling stays on unless a number says off.
    EXPECT_NE(ReadFile(dir + "core.xml").find("Throttling=\"1\""),
              std::string::npos);
  }
}

// Both files damaged: the log plugin alone gets the combined text, the
// core pauses, and ends by SIGUSR1 unless a stop comes first.
TEST_F(ConfigurationE2eTest, BothDamagedPauseThenSignalOrStop) {
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stopped in the pause" : "left alone");
    CoreStage caseStage;
    const std::string dir = caseStage.coreDirectory() + "/";
    boost::filesystem::create_directories(dir + "plugins");
    const std::string logPlugin = InstallTestPlugin(
        "tp_full", dir + "plugins/LogPI.so",
        "systemID 0x00010000\nmask6 0xFFFFFFFF\nacceptsWrite 1\n");
    // Two empty files make both documents damaged, and the leftover backup adds a third line to
    // the combined text.
    WriteFile(dir + "useraccounts.xml", "");
    WriteFile(dir + "core.xml", "");
    WriteFile(dir + "core.xml.bak", "<Qorv/>");
    ConsoleCore core({caseStage.binary()}, caseStage.coreDirectory());
    // Waiting for this line before signalling makes sure that SIGTERM arrives during the pause and
    // not during the earlier start-up.
    ASSERT_TRUE(core.WaitForConsole(
        "Config issue detected, pausing core for 10 seconds..."));
    const std::vector<std::string> writes = CallsOf(logPlugin, "Write");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_NE(writes[0].find("logLevel=100 "), std::string::npos) << writes[0];
    // The doubled backslash matches a literal backslash and n: the journal keeps the line breaks
    // of the message escaped, so the three findings stand in one entry.
    EXPECT_NE(writes[0].find("text=useraccounts.xml: zero bytes\\n"
                             "core.xml.bak exists\\n"
                             "Config core.xml: zero bytes"),
              std::string::npos)
        << writes[0];
    if (stop) core.process.Signal(SIGTERM);
    // Thirty seconds leaves room for the full ten-second pause when no stop is sent.
    const auto end = core.process.Wait(seconds(30));
    ASSERT_TRUE(end.has_value());
    if (stop) {
      EXPECT_TRUE(end->exited);
      EXPECT_EQ(end->status, 0);
      EXPECT_TRUE(CallsOf(logPlugin, "Open").size() == 1u)
          << "only the log plugin's own run";
    } else {
      // Here the process is ended by the signal itself, so there is no exit status to check.
      EXPECT_FALSE(end->exited);
      EXPECT_EQ(end->signal, SIGUSR1);
    }
  }
}

}  // namespace
}  // namespace dvr::test
