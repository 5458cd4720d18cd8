// The configuration documents of the real binary under attack: damaged,
// unreadable, oversized or swapped for links and pipes. The operator's
// settings survive, nothing outside the core directory is written, and the
// start never hangs.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "e2e/core_process.h"
#include "support/core_stage.h"
#include "support/temp_dir.h"
#include "support/test_plugins.h"

namespace dvr::test {
namespace {

using std::chrono::seconds;

// Settings with throttling off and the core's own level at 0, cut before
// the last end tag.
constexpr const char* kCutSettings =
    "<Qorv Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"0\"/>"
    "<Modules><Module ID=\"-2147483648\">"
    "<Plugin ID=\"-2147483648\" LogLevel=\"0\"/></Module></Modules>";

// What stat says without following a link.
struct Entry {
  bool exists = false;
  mode_t type = 0;
};
Entry EntryOf(const std::string& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) return {};
  return {true, static_cast<mode_t>(status.st_mode & S_IFMT)};
}

// The messages the log plugin at `logger` got at `level` whose text holds
// `text`.
std::size_t Logged(const std::string& logger, int level,
                   const std::string& text) {
  const std::string prefix = "logLevel=" + std::to_string(level) + " ";
  std::size_t count = 0;
  for (const std::string& write : CallsOf(logger, "Write")) {
    const std::size_t at = write.find(prefix);
    if (at != std::string::npos && write.find(text, at) != std::string::npos) {
      ++count;
    }
  }
  return count;
}

// The status reports the plugin at `library` was sent so far.
std::size_t ReportsTo(const std::string& library) {
  std::size_t count = 0;
  for (const std::string& config : CallsOf(library, "Config")) {
    if (config.find("<Product ") != std::string::npos) ++count;
  }
  return count;
}

class ConfigFilesE2eTest : public StagedCoreTest {
 protected:
  // A log plugin that journals every message of the core, with its level.
  std::string Logger() {
    return Plugin("log.so",
                  "systemID 0x00030000\nmask6 0x02000002\nacceptsWrite 1\n");
  }
  bool WaitLogged(const std::string& logger, int level,
                  const std::string& text) {
    return ChildProcess::WaitFor(
        [&] { return Logged(logger, level, text) > 0; }, kStartDeadline);
  }
};

// A damaged "core.xml" with no backup that loads is kept under a name no
// backup copies, before the status report replaces it; a second damaged
// file does not overwrite the first copy.
TEST_F(ConfigFilesE2eTest, DamagedSettingsAreKeptAsideAtEveryStart) {
  const std::string logger = Logger();
  const struct {
    std::string content;
    const char* keptAs;
  } runs[] = {
      {kCutSettings, "core.xml.damaged"},
      {std::string(kCutSettings) + "<!-- again -->", "core.xml.damaged.1"},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.keptAs);
    WriteFile(InCore("core.xml"), run.content);
    ConsoleCore core({stage.binary()}, stage.coreDirectory());
    ASSERT_TRUE(core.WaitUntilStarted());
    EXPECT_TRUE(WaitLogged(logger, 100, "Config core.xml (parse): "));
    EXPECT_TRUE(WaitLogged(
        logger, 100, std::string("Config core.xml kept as ") + run.keptAs));
    StopCleanly(core);
    EXPECT_EQ(ReadFile(InCore(run.keptAs)), run.content);
    EXPECT_FALSE(EntryOf(InCore("configbackupUP/") + run.keptAs).exists);
    EXPECT_FALSE(EntryOf(InCore("configbackupDN/") + run.keptAs).exists);
  }
  EXPECT_EQ(ReadFile(InCore("core.xml.damaged")), runs[0].content);
  EXPECT_NE(ReadFile(InCore("core.xml")).find("Throttling=\"1\""),
            std::string::npos);
}

// "core.xml" that is there but cannot be opened as a file (here a pipe) is
// not replaced by its older backup: both are kept aside, and the newer
// settings are not overwritten by the older ones.
TEST_F(ConfigFilesE2eTest, UnreadableSettingsAndTheirBackupAreKeptAside) {
  const std::string logger = Logger();
  const std::string older =
      "<Qorv Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"0\"/></Qorv>";
  WriteFile(InCore("core.xml.bak"), older);
  ASSERT_EQ(mkfifo(InCore("core.xml").c_str(), 0600), 0);
  ConsoleCore core({stage.binary()}, stage.coreDirectory());
  ASSERT_TRUE(core.WaitUntilStarted());
  EXPECT_TRUE(WaitLogged(logger, 100,
                         "Config core.xml cannot be loaded: "
                         "not a regular file"));
  EXPECT_TRUE(
      WaitLogged(logger, 100, "Config core.xml kept as core.xml.damaged"));
  EXPECT_TRUE(WaitLogged(logger, 100,
                         "Config core.xml.bak kept as core.xml.bak.damaged"));
  StopCleanly(core);
  EXPECT_EQ(EntryOf(InCore("core.xml.damaged")).type, S_IFIFO);
  EXPECT_EQ(ReadFile(InCore("core.xml.bak.damaged")), older);
  EXPECT_NE(ReadFile(InCore("core.xml")).find("Throttling=\"1\""),
            std::string::npos)
      << "the older settings were not taken back";
}

// A save that fails is logged once per file, however often it fails, and
// once more when it works again.
TEST_F(ConfigFilesE2eTest, FailingSavesAreLoggedOnceAndOnceWhenMended) {
  const std::string logger = Logger();
  // Each raises a level change: a.so at once, b.so when told to.
  Plugin("a.so",
         "systemID 0x00050000\nlogLevel 30\nworker 1\n"
         "raise 0x100 0 0 1 <Qorv Delta=\"1\"><Modules><Module>"
         "<Plugin ID=\"327680\" LogLevel=\"10\"/></Module></Modules></Qorv>\n");
  const std::string b = Plugin(
      "b.so",
      "systemID 0x00060000\nlogLevel 30\nworker 1\nworkerWaitsFor .go\n"
      "raise 0x100 0 0 1 <Qorv Delta=\"1\"><Modules><Module>"
      "<Plugin ID=\"393216\" LogLevel=\"20\"/></Module></Modules></Qorv>\n");
  // A directory in the way of each save.
  boost::filesystem::create_directory(InCore("core.xml.bak"));
  boost::filesystem::create_directory(InCore("plugins.xml"));
  ConsoleCore core({stage.binary()}, stage.coreDirectory());
  ASSERT_TRUE(core.WaitUntilStarted());
  // The report at start and the one after a.so's change.
  ASSERT_TRUE(ChildProcess::WaitFor([&] { return ReportsTo(logger) >= 2; },
                                    kStartDeadline));
  EXPECT_EQ(Logged(logger, 75, "Failed to save core.xml: xml file swap failed"),
            1u);
  EXPECT_EQ(Logged(logger, 75, "Failed to save plugins.xml: "), 1u);

  boost::filesystem::remove(InCore("core.xml.bak"));
  boost::filesystem::remove(InCore("plugins.xml"));
  WriteFile(b + ".go", "");
  ASSERT_TRUE(ChildProcess::WaitFor([&] { return ReportsTo(logger) >= 3; },
                                    kStartDeadline));
  EXPECT_EQ(Logged(logger, 50, "core.xml saved again"), 1u);
  EXPECT_EQ(Logged(logger, 50, "plugins.xml saved again"), 1u);
  StopCleanly(core);
  EXPECT_EQ(Logged(logger, 75, "Failed to save "), 2u);
  const std::string saved = ReadFile(InCore("core.xml"));
  EXPECT_NE(saved.find("Filename=\"b.so\" Opened=\"1\""), std::string::npos);
  EXPECT_NE(saved.find("LogLevel=\"20\" LogLevelDefault=\"30\""),
            std::string::npos)
      << saved;
  EXPECT_EQ(ReadFile(InCore("plugins.xml")), saved);
}

// A default beyond the levels is no default: the core's -1 stays unset,
// and is written back as -1.
TEST_F(ConfigFilesE2eTest, OutOfRangeDefaultCountsAsAbsent) {
  WriteFile(InCore("core.xml"),
            "<Qorv Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"1\"/>"
            "<Modules><Module ID=\"-2147483648\">"
            "<Plugin ID=\"-2147483648\" LogLevel=\"-1\" "
            "LogLevelDefault=\"200\"/></Module></Modules></Qorv>");
  ConsoleCore core({stage.binary()}, stage.coreDirectory());
  ASSERT_TRUE(core.WaitUntilStarted());
  StopCleanly(core);
  const std::string saved = ReadFile(InCore("core.xml"));
  EXPECT_NE(saved.find("OpenCode=\"0\" LogLevel=\"-1\" LogLevelDefault=\"25\""),
            std::string::npos)
      << saved;
}

// Links planted in the core directory are replaced, never written
// through, whether their target exists or not.
TEST_F(ConfigFilesE2eTest, PlantedLinksAreReplacedNotFollowed) {
  const std::string victim = stage.tempPath("victim");
  const std::string nowhere = stage.tempPath("created-through-a-link");
  WriteFile(victim, "precious");
  ASSERT_EQ(symlink(victim.c_str(), InCore("plugins.xml").c_str()), 0);
  ASSERT_EQ(symlink(nowhere.c_str(), InCore("core.xml.pending").c_str()), 0);
  ConsoleCore core({stage.binary()}, stage.coreDirectory());
  ASSERT_TRUE(core.WaitUntilStarted());
  StopCleanly(core);
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_FALSE(EntryOf(nowhere).exists);
  EXPECT_EQ(EntryOf(InCore("plugins.xml")).type, S_IFREG);
  EXPECT_EQ(EntryOf(InCore("core.xml")).type, S_IFREG);
  EXPECT_FALSE(EntryOf(InCore("core.xml.pending")).exists);
  EXPECT_EQ(ReadFile(InCore("plugins.xml")), ReadFile(InCore("core.xml")));
}

// A pipe in the place of any document the core opens is a file it cannot
// use: the start goes on and the stop is clean.
TEST_F(ConfigFilesE2eTest, PipesInPlaceOfTheDocumentsHangNothing) {
  const struct {
    const char* name;
    const char* expected;  // on the console; empty: nothing particular
  } cases[] = {
      {"core.xml", "Config core.xml kept as core.xml.damaged"},
      {"product.xml", ""},
      {"plugins.xml", ""},
      {"core.xml.pending", "core.xml.pending exists"},
      {"core.xml.bak", "core.xml.bak exists"},
      {"useraccounts.xml", "useraccounts.xml: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreStage caseStage;
    const std::string dir = caseStage.coreDirectory() + "/";
    if (std::string(c.name) != "useraccounts.xml") {
      WriteFile(dir + "useraccounts.xml", kAccounts);
    }
    ASSERT_EQ(mkfifo((dir + c.name).c_str(), 0600), 0);
    ConsoleCore core({caseStage.binary()}, caseStage.coreDirectory());
    ASSERT_TRUE(core.WaitUntilStarted());
    if (*c.expected != '\0') {
      EXPECT_TRUE(core.WaitForConsole(c.expected));
    }
    StopCleanly(core);
    EXPECT_EQ(EntryOf(dir + "core.xml").type, S_IFREG);
    EXPECT_EQ(EntryOf(dir + "plugins.xml").type, S_IFREG);
    EXPECT_FALSE(EntryOf(dir + "core.xml.pending").exists);
  }
}

// Files beyond any real configuration are refused unread: a sparse
// terabyte of accounts in the directory the core starts from, and settings
// one byte over the limit in the core directory, which count as damaged.
TEST_F(ConfigFilesE2eTest, OversizedFilesAreRefusedUnread) {
  const std::string logger = Logger();
  const TempDir startDirectory;
  const std::string accounts = startDirectory / "useraccounts.xml";
  WriteFile(accounts, "");
  ASSERT_EQ(truncate64(accounts.c_str(), off64_t{1} << 40), 0);
  WriteFile(InCore("core.xml"), "<Qorv/>");
  ASSERT_EQ(truncate(InCore("core.xml").c_str(), (off_t{16} << 20) + 1), 0);
  {
    // The check looks at the starting directory: the accounts only.
    ConsoleCore core({stage.binary()}, startDirectory.path());
    ASSERT_TRUE(core.WaitUntilStarted());
    EXPECT_TRUE(WaitLogged(logger, 100,
                           "Failed to validate useraccounts.xml: 27 - "
                           "File too large"));
    EXPECT_TRUE(
        WaitLogged(logger, 100, "Config core.xml kept as core.xml.damaged"));
    StopCleanly(core);
  }
  EXPECT_EQ(boost::filesystem::file_size(InCore("core.xml.damaged")),
            (uintmax_t{16} << 20) + 1);
  {
    // From the core directory the check reads the oversized settings.
    WriteFile(InCore("core.xml"), "<Qorv/>");
    ASSERT_EQ(truncate(InCore("core.xml").c_str(), (off_t{16} << 20) + 1), 0);
    ConsoleCore core({stage.binary()}, stage.coreDirectory());
    ASSERT_TRUE(core.WaitUntilStarted());
    EXPECT_TRUE(WaitLogged(
        logger, 100, "Config core.xml (parse): 3 - Memory allocation failed."));
    EXPECT_TRUE(
        WaitLogged(logger, 100, "Config core.xml kept as core.xml.damaged.1"));
    StopCleanly(core);
  }
}

}  // namespace
}  // namespace dvr::test
