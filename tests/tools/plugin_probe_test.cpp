// plugin-inspect run as a plugin author runs it, against libraries of the
// test-plugin kit and the sample plugins: what it reports, what it warns
// about and its exit status.
#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/test_plugins.h"

namespace dvr::test {
namespace {

// Upper bound on one run of the tool. It stays well above the 1 s given with --timeout in the hang
// case, so the tool has time to notice the hang and write its own report before the wait here
// gives up.
constexpr std::chrono::milliseconds kRunDeadline{30000};

// What one run left behind. The status stays -1 unless the tool exited by itself before the
// deadline. The tests expect 0, 1 or 2, so a tool that crashed or hung fails each status check.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the tool with args placed after the program path. Both streams are read once the wait is
// over and are kept even if no status is, so a failing check can still print what the tool wrote.
Outcome Inspect(const std::vector<std::string>& args) {
  std::vector<std::string> argv{DVR_PLUGIN_INSPECT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess child(argv);
  const auto ended = child.Wait(kRunDeadline);
  Outcome run;
  run.out = child.Stdout();
  run.err = child.Stderr();
  // An empty result from Wait or an end other than an exit leaves the -1 in place, so a killed
  // tool cannot pass for one that returned 0.
  if (ended.has_value() && ended->exited) run.status = ended->status;
  return run;
}

// Picks the warning lines out of a report, in the order they were printed. The prefix stays on
// each line, so a comparison with the whole line has to include it, and a report without warnings
// gives an empty vector.
std::vector<std::string> Warnings(const std::string& report) {
  std::vector<std::string> warnings;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    // Searching backwards from position 0 can match only at the very start of the line, so this is
    // a prefix test: an indented line or one that mentions a warning further on is not counted.
    if (line.rfind("warning: ", 0) == 0) warnings.push_back(line);
  }
  return warnings;
}

// An empty part is found in any text. The CommandLine table relies on that: a "" there means that
// nothing is expected of that stream.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Gives each test a temporary folder and a way to put plugin copies in it. Googletest builds a new
// fixture for each test, so the numbering of the copies starts again at 1.
class PluginInspectTest : public testing::Test {
 protected:
  // A copy of its own each time, in a folder of its own, so that every
  // library keeps its name and starts with an empty journal.
  std::string Install(const std::string& variant, const std::string& config) {
    // The first copy goes to folder 1, the next to folder 2. The tables install tp_full many times
    // within one test, and without a new folder each time those copies would share one path.
    const std::string folder = dir / std::to_string(++installs);
    boost::filesystem::create_directory(folder);
    return InstallTestPlugin(variant, folder + "/" + variant + ".so", config);
  }

  // Root of all copies the test makes. A test that never calls Install finds it empty, which the
  // CommandLine test uses for its folder without plugins.
  TempDir dir;
  int installs = 0;
};

// The values in the report follow from the configuration. Bits 16 to 27 of 0x00C40000 are 0xC4,
// which is logIndex 196. Mask 6 belongs to class bit 0x0040, the log event: a message of category
// 0x01000002 has its bit 24 moved to bit 25 by the queue, arrives as 0x02000002 and so meets
// mask6.
TEST_F(PluginInspectTest, ReportsWhatAGoodPluginDeclares) {
  const std::string path = Install("tp_full",
                                   "systemID 0x00C40000\n"
                                   "logLevel 50\n"
                                   "mask0 0x02000000\n"
                                   "mask6 0x02000002\n"
                                   "acceptsWrite 1\n"
                                   "worker 1\n");
  const Outcome run = Inspect({path});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // Each part is looked up by itself, so this loop does not check the order of the lines. The
  // trailing line feeds pin the end of a value: "logLevel 50" cannot be satisfied by 500.
  for (const char* part : {
           "systemID             0x00C40000\n",
           "logIndex             196 ",
           "logLevel             50\n",
           "provideWorkerThread  yes\n",
           "startAsyncReader     no\n",
           "acceptsWrite         yes\n",
           " 0x02000000  queued video frame (bit 25)\n",
           " 0x02000002  log message, queued video frame (bit 25)\n",
           "video frames (CAT_VIDEO_FRAME) through Write: yes\n",
           "the core's log messages (0x01000002) through Write: yes\n",
           " 0x00000000  category 0 only\n",
           "Core: Loaded plugin: tp_full.so\n",
       }) {
    EXPECT_TRUE(Has(run.out, part)) << part << "\n" << run.out;
  }
  // The name is padded to a column of 21 characters: "Load" gets 17 blanks, "IOCTL" 16. The
  // leading line feed and two blanks keep "Load" from matching inside another line. A name longer
  // than 21 would make the unsigned subtraction wrap.
  for (const char* entry :
       {"Load", "Unload", "Open", "Close", "Read", "Write", "Seek", "IOCTL"}) {
    const std::string line = "\n  " + std::string(entry) +
                             std::string(21 - std::string(entry).size(), ' ') +
                             "present\n";
    EXPECT_TRUE(Has(run.out, line)) << entry << "\n" << run.out;
  }
  EXPECT_TRUE(Warnings(run.out).empty()) << run.out;
  // Load and Unload only: nothing opened, no worker thread started.
  const std::vector<std::string> journal = JournalOf(path);
  // An ASSERT, since the next two lines index the journal and must not run on a shorter one.
  ASSERT_EQ(journal.size(), 2u) << run.out;
  EXPECT_EQ(journal[0].rfind("Load ", 0), 0u);
  EXPECT_EQ(journal[1].rfind("Unload ", 0), 0u);
}

// The samples are inspected where they stand in DVR_SAMPLE_PLUGIN_DIR and not through Install, as
// this test sets no configuration and reads no journal. Having no warning at all is the stronger
// check here: status 0 alone would still allow some.
TEST_F(PluginInspectTest, SamplePluginsGetNoWarning) {
  for (const char* sample : {"Recorder.so", "Camera.so", "LogPI.so"}) {
    SCOPED_TRACE(sample);
    const Outcome run =
        Inspect({std::string(DVR_SAMPLE_PLUGIN_DIR) + "/" + sample});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(Warnings(run.out).empty()) << run.out;
  }
  const Outcome recorder =
      Inspect({std::string(DVR_SAMPLE_PLUGIN_DIR) + "/Recorder.so"});
  EXPECT_TRUE(Has(recorder.out, "systemID             0x00110000\n"));
  EXPECT_TRUE(
      Has(recorder.out, "video frames (CAT_VIDEO_FRAME) through Write: yes\n"))
      << recorder.out;
}

// Masks are matched against the folded category: the queue moves bits 24
// to 30 up one place, a broadcast moves bits 24 to 31 down one place.
TEST_F(PluginInspectTest, WarnsAboutMasksTheFoldDefeatsOnly) {
  // A queued event with bit 24 arrives as 0x02000000, and mask 0x01000000 has no bit in common
  // with that; the same event broadcast arrives as 0x00800000. Bit 30 becomes bit 31 in the queue,
  // so mask 0x80000000 is fine with acceptsWrite, but a broadcast moves bit 31 down to 30 and
  // nothing fills it again, so with a reader the same mask is warned about. 0x02800000 serves both
  // routes.
  const struct {
    const char* config;
    // An empty list demands a report without warnings. A row can name just one part of each
    // warning, which is why the first configuration appears twice, once for the diagnosis and once
    // for the advice.
    std::vector<std::string> warnings;  // one part of each, in order
  } cases[] = {
      {"acceptsWrite 1\nmask0 0x01000000\n",
       {"mask 0 (class bit 0x0001) is 0x01000000: it holds CAT_VIDEO_FRAME "
        "(bit 24) but not bit 25. The core's queue moves category bit 24 to "
        "bit 25, so bit 24 is never set in a queued event's category"}},
      {"acceptsWrite 1\nmask0 0x01000000\n",
       {"Use CAT_QUEUED_VIDEO_FRAME (0x02000000) instead of CAT_VIDEO_FRAME: "
        "0x02000000"}},
      {"acceptsWrite 1\nmask6 0x01000002\n",
       {"mask 6 (class bit 0x0040) is 0x01000002: it holds CAT_VIDEO_FRAME"}},
      {"acceptsWrite 1\nmask0 0x02000000\n", {}},
      {"acceptsWrite 1\nmask0 0x03000000\n", {}},
      {"acceptsWrite 1\nmask6 0xFFFFFFFF\n", {}},
      {"acceptsWrite 1\nmask3 0x80000000\n", {}},
      {"reader 1\nmask0 0x01000000\n",
       {"a broadcast raised with CAT_VIDEO_FRAME arrives with bit 23 and "
        "never matches this mask. For broadcasts use "
        "CAT_BROADCAST_VIDEO_FRAME (0x00800000)"}},
      {"reader 1\nmask0 0x00800000\n", {}},
      {"reader 1\nmask4 0x80000000\n",
       {"mask 4 (class bit 0x0010) is 0x80000000: bit 31 is never set in a "
        "broadcast's category"}},
      {"reader 1\nmask4 0xFFFFFFFF\n", {}},
      {"acceptsWrite 1\nreader 1\nmask0 0x01000000\n",
       {"CAT_QUEUED_VIDEO_FRAME", "CAT_BROADCAST_VIDEO_FRAME"}},
      {"acceptsWrite 1\nreader 1\nmask0 0x02800000\n", {}},
      {"mask1 0x02000000\n",
       {"mask 1 (class bit 0x0002) is 0x02000000, but the plugin neither "
        "accepts writes nor starts a reader"}},
      {"mask5 0x00000010\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    // The systemID put in front lies in the range for outside plugins and has bits 0 to 15 clear,
    // so it adds no warning of its own to the count below.
    const Outcome run = Inspect(
        {Install("tp_full", std::string("systemID 0x00C50000\n") + c.config)});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const std::vector<std::string> warnings = Warnings(run.out);
    // Comparing the counts catches a warning too many as well as one too few, and it must stop the
    // test on a mismatch because the loop indexes both lists with the same i.
    ASSERT_EQ(warnings.size(), c.warnings.size()) << run.out;
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      EXPECT_TRUE(Has(warnings[i], c.warnings[i])) << warnings[i];
    }
  }
}

// Covers both degrees of trouble: status 1 where the core would not take the plugin, status 0
// where it loads the plugin in spite of the warning. For the log slots, 0x01000000 gives logIndex
// 0x100 = 256, which is refused, while 0x00FF0001 gives 255, which loads but has no slot, as the
// last one is 254.
TEST_F(PluginInspectTest, WarnsAboutWhatTheCoreRefusesOrMisroutes) {
  const struct {
    const char* variant;
    const char* config;
    int status;
    // One part of one warning. A systemID such as 0x00FF0001 breaks more than one rule, so further
    // warnings are allowed beside it.
    const char* warning;
    // The line the core would log, without its indentation; it has to be a complete line of the
    // report.
    const char* verdict;
    bool unloads;  // Load succeeded, so Unload is called
  } cases[] = {
      {"tp_full", "systemID 0x80000000\n", 1,
       "systemID 0x80000000 is the core's own identifier",
       "plugin tp_full.so ID 0x80000000 already loaded", true},
      {"tp_full", "systemID 0x01000000\n", 1,
       "logIndex 256 (bits 16 to 27 of the systemID) is above 255: the core "
       "refuses the plugin (without calling Unload); its log level tables "
       "have 255 slots, 0 to 254. Its message ends \"set LogLevelArraySize "
       "to 0xfff\", but there is no such setting: choose a systemID whose "
       "logIndex is at most 254 (plugins from outside the server take 0xC0 "
       "to 0xFE, systemID 0x00C00000 to 0x00FEFFFF)",
       "plugin tp_full.so ID 0x01000000 exceeds the log level array size, set "
       "LogLevelArraySize to 0xfff",
       true},
      {"tp_no_load", "", 1, "the library exports no Load",
       "Core: Failed to load plugin: tp_no_load.so (missing symbol)", false},
      {"tp_full", "systemID 0x00130000\nloadStatus 3\n", 1,
       "Load failed (status 3, errorCode 0)",
       "plugin tp_full.so load returned 3 error 0", false},
      {"tp_full", "systemID 0x00130000\nloadErrorCode 9\n", 1,
       "Load failed (status 0, errorCode 9)",
       "plugin tp_full.so load returned 0 error 9", false},
      {"tp_full", "systemID 0x00FF0001\n", 0,
       "logIndex 255 has no log level slot", "Core: Loaded plugin: tp_full.so",
       true},
      {"tp_full", "systemID 0x00000000\nlogLevel 25\n", 0,
       "systemID 0 means \"no provider\" to the core",
       "Core: Loaded plugin: tp_full.so", true},
      {"tp_full", "systemID 0x00000007\n", 0,
       "logIndex 0 is the core's own log level slot",
       "Core: Loaded plugin: tp_full.so", true},
      {"tp_full", "systemID 0x00130000\nlogLevel 101\n", 0,
       "logLevel 101 is outside -1 to 100: the core ignores it",
       "Core: Loaded plugin: tp_full.so", true},
      {"tp_full", "systemID 0x00130000\nunloadStatus 4\n", 0,
       "Unload failed (status 4, errorCode 0)",
       "Core: Loaded plugin: tp_full.so", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variant) + ": " + c.config);
    const std::string path = Install(c.variant, c.config);
    const Outcome run = Inspect({path});
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    // Set by the first warning that holds the expected part and kept from then on. Unlike in the
    // mask test, neither the number of warnings nor their order is checked.
    bool warned = false;
    for (const std::string& warning : Warnings(run.out)) {
      warned = warned || Has(warning, c.warning);
    }
    EXPECT_TRUE(warned) << run.out;
    EXPECT_TRUE(Has(run.out, std::string("\n  ") + c.verdict + "\n"))
        << run.out;
    // Counts what the plugin itself recorded. The tool calls Unload after a successful Load even
    // where the core would refuse the plugin without that call, as with logIndex 256. It makes no
    // such call if Load is missing or has returned a status or an errorCode other than 0.
    EXPECT_EQ(CallsOf(path, "Unload").size(), c.unloads ? 1u : 0u);
  }
}

// Identifiers the core takes but that clash with a plugin of the server,
// or that do not follow the rule for outside plugins: each warning says
// what to declare instead, and the core would still load the plugin.
TEST_F(PluginInspectTest, WarnsAboutIdentifiersAPluginShouldNotDeclare) {
  // The last two rows are the ends of the range that the warnings recommend, 0x00C10000 to
  // 0x00FE0000, and must pass without a word. 0x00100001 breaks two rules: its logIndex 0x10 is
  // taken by a sample and its low bits are 0x0001. It is also below 0xC0, yet a third warning
  // about the range would fail the row.
  const struct {
    const char* systemID;
    std::vector<std::string> warnings;  // a part of each, in order
  } cases[] = {
      {"0x00110000",
       {"systemID 0x00110000 is the one the sample plugin Recorder.so "
        "declares: where both are installed, the core loads the one first in "
        "load order and refuses the other with \"plugin tp_full.so ID "
        "0x00110000 already loaded\" (without calling Unload). Choose a "
        "systemID of your own from 0x00C10000 to 0x00FE0000"}},
      {"0x00C10005",
       {"systemID 0x00C10005 has bits 0 to 15 set (0x0005). A plugin with "
        "several streams gives each stream its own providerID in those bits, "
        "which is right, but the plugin's own systemID should have them "
        "clear: declare 0x00C10000"}},
      {"0x00050000",
       {"systemID 0x00050000 is outside 0x00C00000 to 0x00FEFFFF, the range "
        "for plugins from outside the server (log slots 0xC0 to 0xFE); the "
        "slots below 0xC0 are left to the server's own plugins. Choose a "
        "systemID from 0x00C10000 to 0x00FE0000 (0x00C00000 is the example "
        "plugin's)"}},
      {"0x00100001",
       {"logIndex 0x10 (bits 16 to 27 of the systemID) is the log slot of the "
        "sample plugin Camera.so (systemID 0x00100000)",
        "has bits 0 to 15 set (0x0001)"}},
      {"0x00C10000", {}},
      {"0x00FE0000", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.systemID);
    const Outcome run = Inspect(
        {Install("tp_full", std::string("systemID ") + c.systemID + "\n")});
    // Status 0 in all rows: a clash with a sample plugin is advice, because that plugin is not
    // among the libraries given in this run.
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const std::vector<std::string> warnings = Warnings(run.out);
    // The count is compared before the parts, as the loop needs lists of equal length. For the
    // last two rows this is the whole check.
    ASSERT_EQ(warnings.size(), c.warnings.size()) << run.out;
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      EXPECT_TRUE(Has(warnings[i], c.warnings[i])) << warnings[i];
    }
  }
}

// _Z4LoadPvS_ is how the Itanium C++ ABI encodes Load(void*, void*), so a lookup of plain "Load"
// finds nothing. The two libraries differ in the outcome: without a usable Load the plugin is
// refused with status 1, without a usable Unload it still loads with status 0.
TEST_F(PluginInspectTest, NamesTheExtern_C_ThatAMangledLoadLacks) {
  const Outcome run = Inspect({Install("tp_mangled", "")});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  const std::vector<std::string> warnings = Warnings(run.out);
  ASSERT_EQ(warnings.size(), 1u) << run.out;
  EXPECT_TRUE(Has(warnings[0],
                  "the library exports no Load: the core refuses it and "
                  "unmaps it. It exports Load and Unload under C++ names "
                  "(_Z4LoadPvS_, _Z6UnloadPvS_): declare the entry points "
                  "extern \"C\""))
      << warnings[0];
  EXPECT_TRUE(Has(run.out,
                  "\n  Core: Failed to load plugin: tp_mangled.so (missing "
                  "symbol)\n"))
      << run.out;

  const Outcome unload = Inspect({Install("tp_mangled_unload", "")});
  EXPECT_EQ(unload.status, 0) << unload.out << unload.err;
  // The whole list is compared, so the C++ name has to be the only complaint; a separate warning
  // that Unload is missing would fail here.
  EXPECT_EQ(Warnings(unload.out),
            std::vector<std::string>{
                "warning: the library exports Unload under C++ names "
                "(_Z6UnloadPvS_): declare the entry points extern \"C\""})
      << unload.out;
}

// A folder stands for its plugins as the core finds them; all the given
// libraries are reported in the core's load order, and what two of them
// share is named in the later one's report.
TEST_F(PluginInspectTest, InspectsFoldersAndNamesWhatTwoLibrariesShare) {
  // Sets up one clash of each kind. a.so and b.so declare the same systemID, so the second is
  // refused. c.so shares only bits 16 to 27 with the copy installed last: 0x00C20000 and
  // 0x10C20000 both give logIndex 0xC2 but differ as identifiers, so both load. sub/d.so lies a
  // level too deep and e.so.1 does not end in .so.
  const std::string folder = dir / "plugins";
  boost::filesystem::create_directories(folder + "/sub");
  InstallTestPlugin("tp_full", folder + "/b.so", "systemID 0x00C10000\n");
  InstallTestPlugin("tp_full", folder + "/a.so", "systemID 0x00C10000\n");
  InstallTestPlugin("tp_full", folder + "/c.so", "systemID 0x00C20000\n");
  InstallTestPlugin("tp_full", folder + "/sub/d.so", "systemID 0x00C30000\n");
  InstallTestPlugin("tp_full", folder + "/e.so.1", "systemID 0x00C40000\n");
  // This copy lands in folder "1", a sibling of "plugins". The digit sorts before the letter, so
  // tp_full.so comes first in load order although its file name sorts after c.so.
  const std::string other = Install("tp_full", "systemID 0x10C20000\n");

  // The folder is given with a trailing slash, and the refusal of b.so alone is enough for status
  // 1 although the other three load.
  const Outcome run = Inspect({other, folder + "/"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  // The core's order: the path components decide, byte by byte.
  std::vector<std::size_t> starts;
  for (const char* name :
       {"plugin-inspect: tp_full.so\n", "plugin-inspect: a.so\n",
        "plugin-inspect: b.so\n", "plugin-inspect: c.so\n"}) {
    // Positions are kept in the order of the names: 0 for tp_full.so, 1 for a.so, 2 for b.so, 3
    // for c.so. The slices below depend on these indexes.
    starts.push_back(run.out.find(name));
    EXPECT_NE(starts.back(), std::string::npos) << name << run.out;
  }
  // Rising positions prove the load order of the reports.
  EXPECT_TRUE(std::is_sorted(starts.begin(), starts.end())) << run.out;
  // Searched in the complete output, so the two files that are not plugins of this folder may not
  // turn up in any report or in the closing list.
  EXPECT_FALSE(Has(run.out, "d.so")) << run.out;
  EXPECT_FALSE(Has(run.out, "e.so")) << run.out;

  // From the heading of b.so up to that of c.so, so that a warning printed under another library
  // cannot satisfy the checks on b.so.
  const std::string b = run.out.substr(starts[2], starts[3] - starts[2]);
  EXPECT_TRUE(Has(b,
                  "warning: systemID 0x00C10000 is a.so's as well, which the "
                  "core loads first: it refuses b.so with \"plugin b.so ID "
                  "0x00C10000 already loaded\" (without calling Unload). Give "
                  "each plugin a systemID of its own\n"))
      << b;
  EXPECT_TRUE(Has(b,
                  "the core refuses this plugin and logs:\n"
                  "  plugin b.so ID 0x00C10000 already loaded\n"))
      << b;
  // c.so is the last report, so this slice runs to the end of the output and takes in whatever
  // follows the report.
  const std::string c = run.out.substr(starts[3]);
  EXPECT_TRUE(Has(c,
                  "warning: logIndex 0xC2 (bits 16 to 27 of the systemID) is "
                  "tp_full.so's as well (systemID 0x10C20000): both load, "
                  "but they share one log level slot, and supervisor packets "
                  "for it reach only tp_full.so. Give each plugin a logIndex "
                  "of its own\n"))
      << c;
  EXPECT_TRUE(Has(c, "the core loads this plugin")) << c;
  // The names are padded to the longest, tp_full.so with 10 characters, plus two blanks, which
  // puts 8 blanks after a.so. A shared logIndex still counts as "loads"; only the repeated
  // systemID is "refused".
  for (const char* line :
       {"\n  tp_full.so  loads\n", "\n  a.so        loads\n",
        "\n  b.so        refused\n", "\n  c.so        loads\n"}) {
    EXPECT_TRUE(Has(run.out, line)) << line << run.out;
  }
}

// Each library is inspected in a process of its own, so that whatever the
// plugin does to that process ends up in the report, never in the tool.
TEST_F(PluginInspectTest, ReportsACrashOrAHangAndOutlivesThePluginsThreads) {
  // Takes a plugin through each stage that can go wrong: mapping, Load, Unload and a thread that
  // stays behind. A crash in Unload gives status 1, whereas an Unload that merely returns an
  // error, as in the table of refusals, leaves it at 0.
  const struct {
    const char* variant;
    const char* config;
    // Options for the tool, placed before the library path. The row whose Load never returns
    // shortens the wait to 1 s, and that same number shows up in the expected text.
    std::vector<std::string> options;
    int status;
    const char* finding;  // a part of a warning, or of the verdict
  } cases[] = {
      {"tp_constructor_crash",
       "",
       {},
       1,
       "warning: the library crashed with signal 11 (SIGSEGV) while it was "
       "being mapped, in a constructor of its own or of a library it needs: "
       "the core would crash at start-up with it"},
      {"tp_full",
       "systemID 0x00C10000\ncrashIn load\n",
       {},
       1,
       "warning: Load crashed with signal 11 (SIGSEGV): the core would crash "
       "at start-up with it"},
      {"tp_full",
       "systemID 0x00C10000\nloadWaitsFor .never\n",
       {"--timeout", "1"},
       1,
       "warning: Load did not return within 1 s: the core would wait for it "
       "and never finish its start"},
      {"tp_full",
       "systemID 0x00C10000\ncrashIn unload\n",
       {},
       1,
       "warning: Unload crashed with signal 11 (SIGSEGV): the core would "
       "crash at its stop with it"},
      {"tp_lingering_thread",
       "",
       {},
       0,
       "the core loads this plugin and logs:\n"
       "  Core: Loaded plugin: tp_lingering_thread.so\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variant) + ": " + c.config);
    std::vector<std::string> args = c.options;
    args.push_back(Install(c.variant, c.config));
    const Outcome run = Inspect(args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    // Looked up in the whole output and not among the warnings, because the row with the lingering
    // thread expects a piece of the verdict.
    EXPECT_TRUE(Has(run.out, c.finding)) << run.out;
    // Required of each row: even after a crash or a timeout the tool has to go on to the end of
    // its report.
    EXPECT_TRUE(Has(run.out, "\nVerdict\n")) << run.out;
  }
}

// The library exports Load and nothing else, while its configuration sets all three flags. Each
// flag needs one entry point: acceptsWrite needs Write, startAsyncReader needs Read,
// provideWorkerThread needs IOCTL. The missing calls do not keep the core from loading it, so the
// status is 0.
TEST_F(PluginInspectTest, WarnsAboutFlagsWithoutTheirEntryPoints) {
  const Outcome run =
      Inspect({Install("tp_load_only",
                       "systemID 0x00C60000\n"
                       "worker 1\nreader 1\nacceptsWrite 1\n")});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(Has(run.out, "\n  Load                 present\n")) << run.out;
  for (const char* entry :
       {"Unload", "Open", "Close", "Read", "Write", "Seek", "IOCTL"}) {
    const std::string line = "\n  " + std::string(entry) +
                             std::string(21 - std::string(entry).size(), ' ') +
                             "missing\n";
    EXPECT_TRUE(Has(run.out, line)) << entry << "\n" << run.out;
  }
  const std::vector<std::string> warnings = Warnings(run.out);
  // Three warnings for seven missing entry points: those that no flag asks for, Unload among them,
  // are listed as missing but not warned about. The order is the tool's own and differs from that
  // of the configuration, which sets worker first.
  ASSERT_EQ(warnings.size(), 3u) << run.out;
  EXPECT_TRUE(Has(warnings[0],
                  "acceptsWrite is set but the library exports "
                  "no Write"));
  EXPECT_TRUE(Has(warnings[1],
                  "startAsyncReader is set but the library "
                  "exports no Read"));
  EXPECT_TRUE(Has(warnings[2],
                  "provideWorkerThread is set but the library "
                  "exports no IOCTL"));
}

// Each loadRaise line makes the plugin raise one event from within Load, and the tool has to
// answer it in the core's place. The list shows categories as they were raised: 0x01000002 still
// has bit 24, without the move the queue would make. Category 0x30 is split into the named bit
// 0x10 and the rest, 0x20.
TEST_F(PluginInspectTest, ListsTheEventsRaisedDuringLoad) {
  const std::string path = Install("tp_full",
                                   "systemID 0x00170000\n"
                                   "loadRaise 0x40 0x01000002 hello from Load\n"
                                   "loadRaise 0x40 1 how loud\n"
                                   "loadRaise 0x2000 0 for vigild\n"
                                   "loadRaise 0x5 0x30 own event\n");
  const Outcome run = Inspect({path});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  for (const char* part : {
           "Events raised during Load: 4\n",
           "  1. log message, level 50\n"
           "     type 0x0040 (EVT_LOG), provider 0x00170000\n"
           "     category 0x01000002 (log message, video frame (bit 24))\n"
           "     length 16, data \"hello from Load\"\n",
           "  2. log level query\n",
           "answer: result -1, the provider's level in the core now\n",
           "  3. data for the supervisor\n"
           "     type 0x2000 (EVT_SUPERVISOR), provider 0x00170000\n",
           "data \"for vigild 0\"\n"
           "     answer: result 0, taken over and freed, as the core does\n",
           "  4. event\n"
           "     type 0x0005 (class bit 0 | class bit 2), provider 0x00170000\n"
           "     category 0x00000030 (XML document, bits 0-23: 0x00000020)\n",
       }) {
    EXPECT_TRUE(Has(run.out, part)) << part << "\n" << run.out;
  }
  // The plugin got the core's answer: no level set for a new provider.
  EXPECT_EQ(CallsOf(path, "Raised"),
            (std::vector<std::string>{"Raised eventType=0x40 result=0",
                                      "Raised eventType=0x40 result=-1",
                                      "Raised eventType=0x2000 result=0",
                                      "Raised eventType=0x5 result=0"}));
}

// Status 2 sets a library that could not be mapped apart from one that was mapped and then
// refused, which gives 1.
TEST_F(PluginInspectTest, AnUnmappableLibraryExitsTwoWithTheLoadersReason) {
  const Outcome run = Inspect({Install("tp_missing_dep", "")});
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  // The beginning of the message glibc's loader gives for a missing dependency. It names the
  // library that is absent, not the plugin, and has to appear both in the report and on the error
  // stream.
  const std::string reason =
      "libdvr_vanishing.so: cannot open shared object file";
  EXPECT_TRUE(Has(run.out,
                  "Core: Failed to load plugin 'tp_missing_dep.so': " + reason))
      << run.out;
  EXPECT_TRUE(Has(run.err, reason)) << run.err;
}

// Wrong usage ends with status 2 and a message on the error stream. The row for absent.so differs:
// a path that cannot be opened still gets a report on standard output, with the loader's reason on
// the other stream.
TEST_F(PluginInspectTest, CommandLine) {
  const struct {
    // An empty list runs the tool without arguments. The row with dir.path() works because this
    // test installs nothing, so the folder holds no library.
    std::vector<std::string> args;
    int status;
    const char* out;  // part of the standard output, or of the error
    const char* err;
  } cases[] = {
      {{"--help"},
       0,
       "Exit status: 0 when the core would load every plugin",
       ""},
      {{"--help"}, 0, "Usage: ", ""},
      {{"--help"}, 0, "a DIRECTORY stands for", ""},
      {{"-h"}, 0, "Usage: ", ""},
      {{}, 2, "", "no plugin library given"},
      {{"--timeout", "0", "a.so"}, 2, "", "--timeout takes whole seconds"},
      {{dir.path()}, 2, "", "no plugin library (*.so) in"},
      {{"--quiet", "a.so"}, 2, "", "unexpected argument '--quiet'"},
      {{dir / "absent.so"},
       2,
       "  mapped               no\n",
       "absent.so: cannot open shared object file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Outcome run = Inspect(c.args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, c.out)) << run.out;
    EXPECT_TRUE(Has(run.err, c.err)) << run.err;
  }
}

}  // namespace
}  // namespace dvr::test
