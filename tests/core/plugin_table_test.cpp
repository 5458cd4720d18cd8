// The load, open, close and unload sequences against real libraries of the
// test-plugin kit, driven in-process.
#include <dlfcn.h>

#include <optional>
#include <sstream>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/test_core.h"
#include "support/test_plugins.h"

namespace dvr::test {
namespace {

// RTLD_NOLOAD yields a handle only if the library is already in the process, and never loads it. A
// successful call adds a reference, which dlclose gives back; otherwise the check itself would
// keep the library mapped.
bool IsMapped(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

// Each test installs plugin libraries with their configs under a temporary directory, runs the
// core's sequences in-process, then compares the plugin table, the core's log and the calls the
// plugins wrote to their journals.
class PluginTableTest : public testing::Test {
 protected:
  PluginTableTest() : core(dir / "dvrcore") {
    boost::filesystem::create_directories(dir / "plugins");
    boost::filesystem::create_directories(dir / "protected-plugins");
    core.Init(-1);
    core.Levels().SetCurrent(
        0, 0);  // show the debug messages of the load sequence
  }
  // Also runs when an ASSERT has left a test early. After a test that has already unloaded
  // everything, the table is empty and both calls do nothing.
  ~PluginTableTest() override {
    core.ClosePlugins();
    core.UnloadPlugins();
  }

  // `name` is relative to the temporary directory and so chooses between the two plugin
  // directories; `variant` chooses the build, for example one that exports no Open. The returned
  // path is also the key to the plugin's journal.
  std::string Plugin(const std::string& name, const std::string& config,
                     const std::string& variant = "tp_full") {
    return InstallTestPlugin(variant, dir / name, config);
  }
  std::vector<std::string> TableNames() {
    std::vector<std::string> names;
    for (const PLUGININFO& plugin : core.Host().Plugins())
      names.push_back(plugin.Filename);
    return names;
  }
  // Counts only lines logged at exactly `level`, so an expectation of 1 checks text and level
  // together.
  std::size_t Said(const std::string& text, int level) {
    std::size_t n = 0;
    for (const auto& line : core.LinesWith(text))
      n += line.level == level ? 1 : 0;
    return n;
  }

  // Must stay ahead of `core`: the core's path is built from it, and the directory has to outlive
  // the core.
  TempDir dir;
  TestCore core;
};

// Installed out of order on purpose. "0.so" sorts before "a.so" by name but comes last, since
// "plugins" sorts before "protected-plugins". The provider name is the file name without its
// extension.
TEST_F(PluginTableTest, LoadsBothDirectoriesInPathOrder) {
  Plugin("plugins/b.so", "systemID 0x00020000\n");
  Plugin("plugins/a.so", "systemID 0x00010000\n");
  Plugin("protected-plugins/0.so", "systemID 0x00030000\n");
  core.LoadPlugins(dir.path());
  EXPECT_EQ(TableNames(), (std::vector<std::string>{"a.so", "b.so", "0.so"}));
  EXPECT_EQ(Said("Core: Loaded plugin: a.so", 0), 1u);
  EXPECT_EQ(core.Host().ProviderName(0x00030000),
            std::optional<std::string>("0"));
}

// The letters fix the load order, which decides who wins: d_first takes its ID before e_twin asks
// for it. Only d_first and g_255 stay in the table.
TEST_F(PluginTableTest, RejectsLibrariesThatCannotJoinTheTable) {
  const std::string missing =
      Plugin("plugins/a_missing.so", "systemID 0x00010000\n", "tp_missing_dep");
  Plugin("plugins/b_noload.so", "", "tp_no_load");
  const std::string failing =
      Plugin("plugins/c_fail.so", "systemID 0x00020000\nloadErrorCode 7\n");
  Plugin("plugins/d_first.so", "systemID 0x00030000\n");
  const std::string twin = Plugin("plugins/e_twin.so", "systemID 0x00030000\n");
  // The core's own ID. Shifted down it would also lie far beyond the level array, so the expected
  // "already loaded" shows that duplicates are checked before the range.
  Plugin("plugins/f_core.so", "systemID 0x80000000\n");
  // The upper 16 bits of the ID index the level array: 0x00FF0001 gives 255, the last slot, and
  // 0x01000000 gives 256, the first one refused.
  Plugin("plugins/g_255.so", "systemID 0x00FF0001\nlogLevel 40\n");
  const std::string over = Plugin("plugins/h_256.so", "systemID 0x01000000\n");
  core.LoadPlugins(dir.path());

  EXPECT_EQ(TableNames(), (std::vector<std::string>{"d_first.so", "g_255.so"}));
  const auto loaderText =
      core.LinesWith("Core: Failed to load plugin 'a_missing.so': ");
  ASSERT_EQ(loaderText.size(), 1u);
  EXPECT_NE(loaderText[0].text.find("libdvr_vanishing.so"), std::string::npos);
  EXPECT_EQ(loaderText[0].level, 100);
  // Only a library the loader itself refused is recorded here; the other rejections are just
  // logged.
  EXPECT_EQ(core.Host().FailedPlugins().size(), 1u);
  EXPECT_NE(core.Host()
                .FailedPlugins()
                .at("a_missing.so")
                .find("libdvr_vanishing.so"),
            std::string::npos);
  EXPECT_EQ(
      Said("Core: Failed to load plugin: b_noload.so (missing symbol)", 100),
      1u);
  // A Load that returns 0 still fails the plugin when it sets an error code.
  EXPECT_EQ(Said("plugin c_fail.so load returned 0 error 7", 100), 1u);
  EXPECT_EQ(Said("plugin e_twin.so ID 0x00030000 already loaded", 50), 1u);
  EXPECT_EQ(Said("plugin f_core.so ID 0x80000000 already loaded", 50), 1u);
  EXPECT_EQ(Said("plugin h_256.so ID 0x01000000 exceeds the log level array "
                 "size, set LogLevelArraySize to 0xfff",
                 100),
            1u);
  // The twin's Load ran; it is unmapped without Unload, as are the others.
  EXPECT_EQ(CallsOf(twin, "Load").size(), 1u);
  for (const std::string& path : {failing, twin, over}) {
    EXPECT_FALSE(IsMapped(path)) << path;
  }
  // Run here and not left to the destructor, so that the journal can show the twin got neither
  // call.
  core.ClosePlugins();
  core.UnloadPlugins();
  EXPECT_TRUE(CallsOf(twin, "Unload").empty());
  EXPECT_TRUE(CallsOf(twin, "Close").empty());
}

TEST_F(PluginTableTest, DeclaredLevelsBecomeDefaultsAndSavedOnesWin) {
  // Slot 5 belongs to ID 0x00050000, plugin a.so. It has to be set before loading, or there would
  // be no saved level to win over the declared 25.
  core.Levels().SetCurrent(5, 75);  // as saved settings would have set it
  Plugin("plugins/a.so", "systemID 0x00050000\nlogLevel 25\n");
  Plugin("plugins/b.so", "systemID 0x00060000\nlogLevel 25\n");
  Plugin("plugins/c.so", "systemID 0x00070000\nlogLevel 0\n");
  Plugin("plugins/d.so", "systemID 0x00080000\nlogLevel -1\n");
  Plugin("plugins/e.so", "systemID 0x00090000\nlogLevel 101\n");
  Plugin("plugins/f.so", "systemID 0x00000001\nlogLevel 60\n");  // core's slot
  // Replaces the 0 set by the fixture, so that slot 0 holds a level that f.so's 60 could wrongly
  // overwrite.
  core.Levels().SetCurrent(0, 25);
  core.LoadPlugins(dir.path());
  ASSERT_EQ(core.Host().Plugins().size(), 6u);
  // Slot 5 keeps the saved 75 and takes 25 as its default; slot 6 has nothing saved and takes 25
  // for both. Declared levels of 0, -1 and 101 leave both at -1. Slot 0 keeps its current 25, yet
  // its default becomes 60.
  const struct {
    int index;
    int level;
    int fallback;
  } cases[] = {{5, 75, 25}, {6, 25, 25}, {7, -1, -1},
               {8, -1, -1}, {9, -1, -1}, {0, 25, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(core.Levels().CurrentAt(static_cast<std::size_t>(c.index)),
              c.level);
    EXPECT_EQ(core.Levels().DefaultAt(static_cast<std::size_t>(c.index)),
              c.fallback);
  }
}

// A failing or absent Open does not remove a plugin: all three stay in the table in path order, so
// indexes 0, 1 and 2 are a, b and c.
TEST_F(PluginTableTest, OpensEveryPluginOnceAndRecordsItsCode) {
  const std::string a =
      Plugin("plugins/a.so", "systemID 0x00010000\nopenStatus -5\n");
  Plugin("plugins/b.so", "systemID 0x00020000\n", "tp_no_open");
  const std::string c = Plugin("plugins/c.so", "systemID 0x00030000\n");
  core.LoadPlugins(dir.path());
  core.OpenPlugins();
  ASSERT_EQ(core.Host().Plugins().size(), 3u);
  EXPECT_EQ(core.Host().Plugins()[0].OpenCode, -5);
  EXPECT_EQ(core.Host().Plugins()[1].OpenCode, PI_UNAVAILABLE);
  EXPECT_EQ(core.Host().Plugins()[2].OpenCode, 0);
  // mode=0 marks the normal run; the log plugin running alone is opened with mode=1.
  EXPECT_EQ(CallsOf(a, "Open"),
            std::vector<std::string>{
                "Open in.size=20 in.version=1 mode=0 out.size=16"});
  EXPECT_EQ(CallsOf(c, "Open").size(), 1u);
}

TEST_F(PluginTableTest, WorkerAndReaderThreadsMakeOneCallEach) {
  const std::string path = Plugin(
      "plugins/a.so",
      "systemID 0x00010000\nworker 1\nreader 1\nworkerMode 1\nreaderMode 1\n"
      "openStatus 3\n");
  Plugin("plugins/b.so", "systemID 0x00020000\nworker 1\n", "tp_no_read");
  core.LoadPlugins(dir.path());
  // The wait comes before OpenPlugins because loading alone already starts the worker. The call is
  // made on another thread, so the journal has to be polled.
  ASSERT_TRUE(
      ChildProcess::WaitFor([&] { return !CallsOf(path, "IOCTL").empty(); },
                            std::chrono::seconds(5)));
  EXPECT_EQ(CallsOf(path, "IOCTL"),
            std::vector<std::string>{"IOCTL code=1 payload.size=8 length=0"});
  core.OpenPlugins();
  // Readers are not started by OpenPlugins; each plugin is offered one here, and the core decides
  // whether it gets it.
  for (std::size_t i = 0; i < core.Host().Plugins().size(); ++i) {
    core.StartAsyncReader(core.Host().Plugin(i));
  }
  EXPECT_TRUE(core.Host().Plugins()[0].readerThread.joinable())
      << "Open failed, still a reader";
  EXPECT_FALSE(core.Host().Plugins()[1].readerThread.joinable())
      << "exports no Read";
  ASSERT_TRUE(ChildProcess::WaitFor(
      [&] { return !CallsOf(path, "Read").empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(CallsOf(path, "Read"),
            std::vector<std::string>{
                "Read in.size=" + std::to_string(sizeof(_ReadParmsIn)) +
                " asynchronous=1 length=0 context=0"});
  // Once both have returned, the worker's and the reader's calls must have returned too, as the
  // journal lines below show.
  core.ClosePlugins();
  core.UnloadPlugins();
  EXPECT_EQ(CallsOf(path, "Worker returns").size(), 1u);
  EXPECT_EQ(CallsOf(path, "Read returns").size(), 1u);
  EXPECT_EQ(CallsOf(path, "Unload").size(), 1u);
}

// The key is mask5, compared as unsigned: 0xFFFFFFFF, 0x100, 0x20, 0x10, 1, 0 gives d, b, a, f, e,
// c. Read as signed, d.so would come last instead of first.
TEST_F(PluginTableTest, ClosesAndUnloadsByDescendingKey) {
  const std::string order = dir / "order";
  const struct {
    const char* name;
    const char* extra;
  } plugins[] = {{"a.so", "mask5 0x20"},
                 {"b.so", "mask5 0x100"},
                 {"c.so", "mask5 0\ncloseErrorCode 5\nunloadStatus 2"},
                 {"d.so", "mask5 0xFFFFFFFF"},
                 {"e.so", "mask5 1"},
                 {"f.so", "mask5 0x10\nsystemID 0x00470000"}};
  std::vector<std::string> paths;
  uint32_t id = 0x00010000;
  for (const auto& p : plugins) {
    // All plugins write to one shared order file, since separate journals could not show the order
    // between libraries. The extra text follows the generated ID, so f.so's own systemID line
    // comes after it.
    paths.push_back(Plugin(std::string("plugins/") + p.name,
                           "systemID " + std::to_string(id) + "\n" + p.extra +
                               "\norderJournal " + order + "\n"));
    id += 0x00010000;
  }
  core.LoadPlugins(dir.path());
  core.OpenPlugins();
  core.ClosePlugins();
  core.UnloadPlugins();

  std::vector<std::string> closes;
  std::vector<std::string> unloads;
  std::istringstream journal(ReadFile(order));
  for (std::string line; std::getline(journal, line);) {
    // A journal line starts with the library's file name, followed by a space and the call.
    const std::string name = line.substr(0, line.find(' '));
    if (line.find(" Close ") != std::string::npos) closes.push_back(name);
    if (line.find(" Unload ") != std::string::npos) unloads.push_back(name);
  }
  const std::vector<std::string> expected = {"d.so", "b.so", "a.so",
                                             "f.so", "e.so", "c.so"};
  EXPECT_EQ(closes, expected);
  EXPECT_EQ(unloads, expected);
  // Errors from Close and Unload are only logged, at level 0: c.so is still unloaded after its
  // failed Close, and unmapped after its failed Unload.
  EXPECT_EQ(Said("plugin c.so close returned 0 error 5", 0), 1u);
  EXPECT_EQ(Said("plugin c.so unload returned 2 error 0", 0), 1u);
  EXPECT_TRUE(core.Host().Plugins().empty());
  // Index 5 is f.so, the one with ID 0x00470000; the loop below covers the other five.
  EXPECT_TRUE(IsMapped(paths[5])) << "the pinned plugin is never unmapped";
  for (std::size_t i = 0; i < 5; ++i)
    EXPECT_FALSE(IsMapped(paths[i])) << paths[i];
}

// The fixture's level 0 lets debug messages through, so the absence of any line with "plugin"
// means the sequences had nothing to report.
TEST_F(PluginTableTest, EmptyTableClosesAndUnloadsNothing) {
  core.LoadPlugins(dir.path());
  core.ClosePlugins();
  core.UnloadPlugins();
  EXPECT_TRUE(core.LinesWith("plugin").empty());
}

// The config asks for a worker and a reader, but neither thread starts. Having been opened as
// unavailable does not keep the library from being unmapped.
TEST_F(PluginTableTest, LoadOnlyPluginIsOpenedAsUnavailableAndStillUnmapped) {
  const std::string path =
      Plugin("plugins/a.so", "systemID 0x00010000\nworker 1\nreader 1\n",
             "tp_load_only");
  core.LoadPlugins(dir.path());
  core.OpenPlugins();
  for (std::size_t i = 0; i < core.Host().Plugins().size(); ++i) {
    core.StartAsyncReader(core.Host().Plugin(i));
  }
  ASSERT_EQ(core.Host().Plugins().size(), 1u);
  EXPECT_EQ(core.Host().Plugins()[0].OpenCode, PI_UNAVAILABLE);
  EXPECT_FALSE(core.Host().Plugins()[0].workerThread.joinable());
  EXPECT_FALSE(core.Host().Plugins()[0].readerThread.joinable());
  core.ClosePlugins();
  core.UnloadPlugins();
  EXPECT_FALSE(IsMapped(path));
}

// The configuration-problem run of the log plugin, without the table.
TEST_F(PluginTableTest, LogPluginRunsAloneForAConfigurationProblem) {
  const std::string path = Plugin("plugins/LogPI.so", "systemID 0x00020000\n");
  // The run makes exactly five calls: Load, Open, one event with the text, Close and Unload. It
  // registers nothing, so neither the table nor the provider list knows the plugin afterwards.
  core.RunLogPluginAlone(
      dir.path(), "useraccounts.xml: zero bytes\nConfig core.xml: zero bytes");
  const std::vector<std::string> calls = JournalOf(path);
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].rfind("Load ", 0), 0u);
  EXPECT_EQ(calls[1], "Open in.size=20 in.version=1 mode=1 out.size=16");
  EXPECT_NE(calls[2].find("providerID=0x80000000"), std::string::npos);
  EXPECT_NE(calls[2].find("eventType=0x40 category=0x2 logLevel=100"),
            std::string::npos);
  // 28 characters, a line feed and 27 characters make 56; a counted terminator would make it 57.
  EXPECT_NE(calls[2].find("length=56 "), std::string::npos) << "no terminator";
  // The journal writes the line feed as a backslash and an n, which keeps each call on one line.
  EXPECT_NE(
      calls[2].find(
          "text=useraccounts.xml: zero bytes\\nConfig core.xml: zero bytes"),
      std::string::npos);
  EXPECT_EQ(calls[3].rfind("Close ", 0), 0u);
  EXPECT_EQ(calls[4].rfind("Unload ", 0), 0u);
  EXPECT_FALSE(IsMapped(path));
  EXPECT_TRUE(core.Host().Plugins().empty());
  EXPECT_FALSE(core.Host().HasProvider(0x00020000));
}

TEST_F(PluginTableTest, LogPluginRunDoesNothingWithoutTheLibrary) {
  Plugin("protected-plugins/LogPI.so", "");  // only "plugins" is searched
  core.RunLogPluginAlone(dir.path(), "problem");
  // Load would have left a journal line, so an empty journal means the library was never started.
  EXPECT_TRUE(JournalOf(dir / "protected-plugins/LogPI.so").empty());
}

}  // namespace
}  // namespace dvr::test
