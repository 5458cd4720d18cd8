/*
 * Covers how plugin files are found, put in load order and turned into provider names. The search
 * runs on a real temporary directory, because its result depends on file types and links, while
 * sorting and naming work on plain strings. The search appends to the caller's list, so several
 * directories can be gathered into one list before it is sorted.
 */
#include "pluginhost/plugin_files.h"

#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace dvr {
namespace {

using test::TempDir;
using test::WriteFile;

// Every path must start with the base directory and one slash, which the extra 1 skips.
std::vector<std::string> Names(const std::vector<std::string>& paths,
                               const std::string& base) {
  std::vector<std::string> names;
  names.reserve(paths.size());
  for (const std::string& path : paths)
    names.push_back(path.substr(base.size() + 1));
  return names;
}

TEST(FindPluginFilesTest, TakesRegularFilesWithExactlyTheExtension) {
  TempDir dir;
  const std::string plugins = dir / "plugins";
  boost::filesystem::create_directories(plugins + "/sub");
  // Only ".so" and "cam.so" qualify here. The extension is matched by case and at the very end,
  // and files in subdirectories are not searched.
  for (const char* name : {"cam.so", "libcam.so.1", "cam.SO", "notes.txt", "so",
                           ".so", "x.so.conf", "sub/inner.so"}) {
    WriteFile(plugins + "/" + name, "x");
  }
  boost::filesystem::create_directory(plugins + "/dir.so");
  // A link counts as what it points to: this one leads to a regular file and is found, while the
  // dangling one is not.
  ASSERT_EQ(symlink("cam.so", (plugins + "/link.so").c_str()), 0);
  ASSERT_EQ(symlink("missing.so", (plugins + "/dangling.so").c_str()), 0);

  std::vector<std::string> found;
  FindPluginFiles(plugins, ".so", found);
  std::vector<std::string> names = Names(found, plugins);
  // Directory order is not fixed, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".so", "cam.so", "link.so"}));
}

TEST(FindPluginFilesTest, MissingDirectoryOrAFileInItsPlaceAddsNothing) {
  TempDir dir;
  WriteFile(dir / "plugins", "not a directory");
  std::vector<std::string> found = {"kept"};
  FindPluginFiles(dir / "plugins", ".so", found);
  FindPluginFiles(dir / "protected-plugins", ".so", found);
  EXPECT_EQ(found, std::vector<std::string>{"kept"});
}

TEST(SortPluginFilesTest, MarkerFirstThenPathOrder) {
  // The marker "tDVRpi" is matched by case anywhere in the path, so tdvrpi.so stays among the
  // ordinary files. Files with the marker are sorted by path among themselves.
  const struct {
    std::vector<std::string> in;
    std::vector<std::string> out;
  } cases[] = {
      {{"/c/plugins/b.so", "/c/protected-plugins/0.so", "/c/plugins/a.so"},
       {"/c/plugins/a.so", "/c/plugins/b.so", "/c/protected-plugins/0.so"}},
      {{"/c/plugins/a.so", "/c/protected-plugins/tDVRpiX.so",
        "/c/plugins/zz_tDVRpi.so", "/c/plugins/tdvrpi.so"},
       {"/c/plugins/zz_tDVRpi.so", "/c/protected-plugins/tDVRpiX.so",
        "/c/plugins/a.so", "/c/plugins/tdvrpi.so"}},
      // Every path holds the marker when the core directory does.
      {{"/tDVRpi/plugins/b.so", "/tDVRpi/plugins/a.so"},
       {"/tDVRpi/plugins/a.so", "/tDVRpi/plugins/b.so"}},
      // Component by component: "plugins" before "plugins2", and bytes
      // compare unsigned.
      {{"/c/plugins2/a.so", "/c/plugins/z.so", "/c/plugins/\xc3\xa9.so",
        "/c/plugins/Z.so"},
       {"/c/plugins/Z.so", "/c/plugins/z.so", "/c/plugins/\xc3\xa9.so",
        "/c/plugins2/a.so"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> list = c.in;
    SortPluginFiles(list);
    EXPECT_EQ(list, c.out);
  }
}

TEST(ProviderNameTest, LowerCaseStemOfTheFileName) {
  EXPECT_EQ(ProviderNameOf("LogPI.so"), "logpi");
  // Only the last dot ends the stem.
  EXPECT_EQ(ProviderNameOf("Cam.Driver.so"), "cam.driver");
  EXPECT_EQ(ProviderNameOf("NODOT"), "nodot");
  // Bytes outside ASCII are left as they are, so this capital letter is not lowered.
  EXPECT_EQ(ProviderNameOf("\xc3\x89x.so"), "\xc3\x89x");
}

}  // namespace
}  // namespace dvr
