/*
 * Drives PluginInfo through a plugin's life against real shared libraries installed in a temporary
 * directory. The constructor maps the library and calls its Load; Open, Write, Close and Unload
 * follow, and what is allowed depends on the calls before. The tests compare two views: the status
 * the holder returns, and the calls the library itself wrote to its journal, which show whether a
 * refusal really kept the plugin out of it. IsMapped adds a third, whether the process still has
 * the library mapped.
 */
#include "pluginhost/plugin_info.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "support/temp_dir.h"
#include "support/test_plugins.h"

namespace {

using dvr::test::CallsOf;
using dvr::test::InstallTestPlugin;
using dvr::test::JournalOf;

// Discards whatever a plugin raises, since these tests look only at the calls that go into the
// plugin.
int DropEvent(_EventParmsIn*, _EventParmsOut* out) {
  out->result = 0;
  return 0;
}

// RTLD_NOLOAD yields a handle only when the library is already mapped, so asking never loads it. A
// successful dlopen still adds a reference, and without the dlclose the probe itself would keep
// the library mapped.
bool IsMapped(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

class PluginInfoTest : public testing::Test {
 protected:
  std::string Install(const std::string& variant, const std::string& config,
                      const std::string& name = "LogPI.so") {
    return InstallTestPlugin(variant, dir / name, config);
  }

  dvr::test::TempDir dir;
  int core = 0;  // the address a plugin gets, opaque to it
};

TEST_F(PluginInfoTest, LoadsOpensWritesClosesAndUnloads) {
  const std::string path = Install("tp_full", "systemID 0x00030000\n");
  PluginInfo holder(path, &DropEvent, &core, dvr::SteadyNowNs);
  ASSERT_NE(holder.handle, nullptr);
  EXPECT_EQ(holder.loadCode, 0);
  EXPECT_EQ(holder.Filename, "LogPI.so");
  EXPECT_EQ(holder.loadOut.systemID, 0x00030000u);
  // The size of the in record is computed because the record holds pointers, so it varies with the
  // platform; the out record's 68 bytes are written out.
  EXPECT_EQ(CallsOf(path, "Load"),
            std::vector<std::string>{
                "Load in.size=" + std::to_string(sizeof(_LoadParmsIn)) +
                " in.version=3 core=1 event=1 out.size=68 out.version=2 "
                "out.zeroed=1"});

  const auto opened = holder.Open(1);
  EXPECT_EQ(opened.status, 0);
  EXPECT_EQ(opened.out.size, 16u);
  EXPECT_EQ(holder.OpenCode, 0);
  EXPECT_EQ(CallsOf(path, "Open"),
            std::vector<std::string>{
                "Open in.size=20 in.version=1 mode=1 out.size=16"});

  const auto written = holder.Write(100, "both files damaged");
  EXPECT_EQ(written.status, 0);
  EXPECT_EQ(written.out.size, 24u);
  // The length counts the text alone: "both files damaged" is 18 characters, without a terminator.
  // The message goes out under the core's ID, 0x80000000, with the level passed to Write.
  EXPECT_EQ(CallsOf(path, "Write"),
            std::vector<std::string>{
                "Write in.size=" + std::to_string(sizeof(_WriteParmsIn)) +
                " in.version=1 asynchronous=0 length=18 providerID=0x80000000"
                " context=0 eventType=0x40 category=0x2 logLevel=100 "
                "out.size=24 out.zeroed=1 text=both files damaged"});

  EXPECT_EQ(holder.Close().status, 0);
  EXPECT_EQ(CallsOf(path, "Close").size(), 1u);
  // Close ends the session only; the mapping lasts until Unload.
  EXPECT_TRUE(IsMapped(path));

  EXPECT_EQ(holder.Unload().status, 0);
  EXPECT_EQ(CallsOf(path, "Unload"),
            std::vector<std::string>{"Unload in.size=8 out.size=12"});
  EXPECT_EQ(holder.handle, nullptr);
  EXPECT_FALSE(IsMapped(path));
}

TEST_F(PluginInfoTest, LibraryExportingOnlyLoadIsMissingSymbols) {
  const std::string path = Install("tp_load_only", "");
  PluginInfo holder(path, &DropEvent, &core, dvr::SteadyNowNs);
  // Symbols are checked before Load runs, hence the empty journal. The holder then stays usable as
  // an object, but its calls answer PI_UNAVAILABLE.
  EXPECT_EQ(holder.loadCode, PI_MISSING_SYMBOL);
  EXPECT_EQ(holder.handle, nullptr);
  EXPECT_TRUE(JournalOf(path).empty()) << "Load must not be called";
  EXPECT_FALSE(IsMapped(path));
  EXPECT_EQ(holder.Open(1).status, PI_UNAVAILABLE);
  EXPECT_EQ(holder.Write(100, "x").status, PI_UNAVAILABLE);
  EXPECT_EQ(holder.Close().status, PI_UNAVAILABLE);
}

TEST_F(PluginInfoTest, LoadFailingByStatusOrErrorCodeLeavesNothingMapped) {
  // loadCode is the value Load returned, not the errorCode in its out record. With "loadErrorCode
  // 7" it is 0 although the load failed, so a loadCode of 0 alone does not prove success.
  const struct {
    const char* config;
    int loadCode;
    bool mapped;
  } cases[] = {
      {"loadStatus 3\n", 3, false},
      {"loadErrorCode 7\n", 0, false},
      {"loadStatus -1\nloadErrorCode 7\n", -1, false},
      // The pinned plugin is never unmapped, not even after a failed Load.
      {"systemID 0x00470000\nloadErrorCode 7\n", 0, true},
  };
  // A file of its own for each case, fail0.so to fail3.so, gives each a separate journal, so one
  // Load call per path can be expected.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    const std::string path =
        Install("tp_full", c.config, "fail" + std::to_string(n++) + ".so");
    PluginInfo holder(path, &DropEvent, &core, dvr::SteadyNowNs);
    EXPECT_EQ(holder.loadCode, c.loadCode);
    EXPECT_EQ(holder.handle != nullptr, c.mapped);
    EXPECT_EQ(IsMapped(path), c.mapped);
    EXPECT_EQ(CallsOf(path, "Load").size(), 1u);
    // This holds for the pinned case too, where handle is not null: a handle does not mean that
    // the plugin can be opened.
    EXPECT_EQ(holder.Open(1).status, PI_UNAVAILABLE);
    EXPECT_TRUE(CallsOf(path, "Open").empty());
  }
}

TEST_F(PluginInfoTest, SecondOpenIsRefusedWithoutCallingThePlugin) {
  const std::string path = Install("tp_full", "openStatus 4\n");
  PluginInfo holder(path, &DropEvent, &core, dvr::SteadyNowNs);
  EXPECT_EQ(holder.Open(1).status, 4);
  EXPECT_EQ(holder.OpenCode, 4);
  // An Open that failed still counts as an Open: the plugin answered 4, and the next call is
  // refused before it reaches the plugin. The out record of the refusal is filled in all the same,
  // with size and version.
  const auto again = holder.Open(1);
  EXPECT_EQ(again.status, PI_UNAVAILABLE);
  EXPECT_EQ(again.out.size, 16u);
  EXPECT_EQ(again.out.version, 1u);
  EXPECT_EQ(CallsOf(path, "Open").size(), 1u);
  holder.Unload();
}

TEST_F(PluginInfoTest, CloseThenOpenCallsOpenAgain) {
  // An error code in Close's out record does not undo the close. The holder counts as closed, so
  // Write and a second Close are refused while Open reaches the plugin again.
  const std::string path = Install("tp_full", "closeErrorCode 5\n");
  PluginInfo holder(path, &DropEvent, &core, dvr::SteadyNowNs);
  EXPECT_EQ(holder.Open(1).status, 0);
  const auto closed = holder.Close();
  EXPECT_EQ(closed.status, 0);
  EXPECT_EQ(closed.out.errorCode, 5);
  EXPECT_EQ(holder.Write(100, "x").status, PI_UNAVAILABLE);
  EXPECT_EQ(holder.Close().status, PI_UNAVAILABLE);
  EXPECT_EQ(holder.Open(0).status, 0);
  EXPECT_EQ(CallsOf(path, "Open").size(), 2u);
  holder.Unload();
}

TEST_F(PluginInfoTest, MissingOpenOrCloseIsAMissingSymbol) {
  for (const char* variant : {"tp_no_open", "tp_no_close"}) {
    SCOPED_TRACE(variant);
    const std::string path = Install(variant, "", std::string(variant) + ".so");
    PluginInfo holder(path, &DropEvent, &core, dvr::SteadyNowNs);
    // A library without Open or Close still loads; the lack shows at Open. For tp_no_close that
    // means Open is refused up front, without calling the plugin, and OpenCode keeps its 0.
    ASSERT_EQ(holder.loadCode, 0);
    EXPECT_EQ(holder.Open(1).status, PI_MISSING_SYMBOL);
    EXPECT_EQ(holder.OpenCode, 0);
    EXPECT_TRUE(CallsOf(path, "Open").empty());
    EXPECT_EQ(holder.Unload().status, 0);
    EXPECT_FALSE(IsMapped(path));
  }
}

TEST_F(PluginInfoTest, MissingReadIsAMissingSymbol) {
  const std::string path = Install("tp_no_read", "");
  PluginInfo holder(path, &DropEvent, &core, dvr::SteadyNowNs);
  // Read is required at load time, unlike Open and Close, whose absence is reported only by Open.
  EXPECT_EQ(holder.loadCode, PI_MISSING_SYMBOL);
  EXPECT_EQ(holder.handle, nullptr);
}

TEST_F(PluginInfoTest, UnmappableLibraryLeavesAnEmptyHolder) {
  dvr::test::WriteFile(dir / "LogPI.so", "not a library");
  PluginInfo holder(dir / "LogPI.so", &DropEvent, &core, dvr::SteadyNowNs);
  EXPECT_EQ(holder.handle, nullptr);
  EXPECT_EQ(holder.loadCode, 100);
  EXPECT_EQ(holder.Unload().status, PI_UNAVAILABLE);
}

TEST_F(PluginInfoTest, PinnedPluginStaysMappedAfterUnload) {
  const std::string path = Install("tp_full", "systemID 0x00470000\n");
  {
    PluginInfo holder(path, &DropEvent, &core, dvr::SteadyNowNs);
    ASSERT_EQ(holder.loadCode, 0);
    EXPECT_EQ(holder.Unload().status, 0);
    EXPECT_NE(holder.handle, nullptr);
    EXPECT_EQ(CallsOf(path, "Unload").size(), 1u);
  }
  // The holder is destroyed by now, so neither Unload nor the destructor has unmapped the library.
  EXPECT_TRUE(IsMapped(path));
}

}  // namespace
