// The plugin author's kit as an author meets it: this build installed into
// a fresh prefix, the example plugin built against that prefix alone (with
// pkg-config and the compiler, and with CMake), and loaded by the installed
// core. The build's own compiler and flags are used throughout, so the i386
// build makes and loads an i386 plugin.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "e2e/core_process.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace dvr::test {
namespace {

namespace fs = boost::filesystem;

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// Configuring and building the example takes a few seconds; the deadline
// only keeps a hung tool from hanging the test.
constexpr std::chrono::milliseconds kToolDeadline{90000};

struct ToolRun {
  int status = -1;  // exit status; -1 when killed or still running
  std::string output;
};

// Runs a tool to its end; its standard output and error in one text.
ToolRun RunTool(const std::vector<std::string>& argv,
                const std::string& workingDirectory = "") {
  ChildProcess child(argv, workingDirectory);
  const auto end = child.Wait(kToolDeadline);
  ToolRun run;
  run.output = child.Stdout() + child.Stderr();
  if (end.has_value() && end->exited) run.status = end->status;
  return run;
}

std::string CommandText(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& arg : argv) text += (text.empty() ? "" : " ") + arg;
  return text;
}

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

void Append(std::vector<std::string>& to,
            const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A file of the source tree, which holds the example two folders down.
std::string SourceFile(const std::string& relative) {
  return std::string(DVR_KIT_EXAMPLE_DIR) + "/../../" + relative;
}

// The part of a Markdown text from its heading to the next one of its level.
std::string Section(const std::string& text, const std::string& heading) {
  const size_t start = text.find("\n" + heading + "\n");
  if (start == std::string::npos) return "";
  const size_t end = text.find("\n## ", start + heading.size() + 2);
  return text.substr(start, end == std::string::npos ? end : end - start);
}

// Every word of a command with PLACE replaced by WHAT, wherever it stands.
void ReplaceIn(std::vector<std::string>& words, const std::string& place,
               const std::string& what) {
  if (place.empty()) return;
  for (std::string& word : words) {
    for (size_t at = word.find(place); at != std::string::npos;
         at = word.find(place, at + what.size())) {
      word.replace(at, place.size(), what);
    }
  }
}

// 1 for a 32-bit ELF file, 2 for a 64-bit one, 0 for anything else.
int ElfClass(const std::string& path) {
  const std::string bytes = ReadFile(path);
  if (bytes.size() < 5 || bytes.compare(0, 4,
                                        "\x7f"
                                        "ELF") != 0)
    return 0;
  return bytes[4];
}

class KitTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {DVR_KIT_MAKE, DVR_KIT_PKG_CONFIG}) {
      ASSERT_TRUE(fs::exists(tool)) << tool << ": install make and pkg-config";
    }
    const ToolRun install = RunTool(
        {DVR_KIT_CMAKE, "--install", DVR_KIT_BUILD_DIR, "--prefix", prefix});
    ASSERT_EQ(install.status, 0) << install.output;
  }

  // PKG_CONFIG_PATH naming the kit, for tools run through env.
  std::vector<std::string> WithKitEnvironment(
      const std::vector<std::string>& argv) const {
    std::vector<std::string> full = {
        "/usr/bin/env", "PKG_CONFIG_PATH=" + prefix + "/lib/pkgconfig"};
    Append(full, argv);
    return full;
  }

  std::string PkgConfig(const std::string& option) const {
    const ToolRun run =
        RunTool(WithKitEnvironment({DVR_KIT_PKG_CONFIG, option, "dvrkit"}));
    EXPECT_EQ(run.status, 0) << option << ": " << run.output;
    return run.output;
  }

  // The example copied into a folder of its own, built there by its
  // Makefile; the library's path, or empty after a failure.
  std::string BuildWithPkgConfig(std::string* commands) const {
    const std::string dir = work / "make";
    fs::create_directories(dir);
    // Only the sources: whatever an author built in the folder stays there.
    for (const char* name : {"Makefile", "hello_plugin.c"}) {
      fs::copy_file(std::string(DVR_KIT_EXAMPLE_DIR) + "/" + name,
                    dir + "/" + name);
    }
    const std::vector<std::string> argv = WithKitEnvironment(
        {DVR_KIT_MAKE, "-C", dir, std::string("CC=") + DVR_KIT_C_COMPILER,
         std::string("CFLAGS=-g ") + DVR_KIT_C_FLAGS,
         std::string("PKG_CONFIG=") + DVR_KIT_PKG_CONFIG});
    const ToolRun run = RunTool(argv);
    *commands = run.output;
    if (run.status != 0) {
      ADD_FAILURE() << CommandText(argv) << "\n" << run.output;
      return "";
    }
    return dir + "/hello_plugin.so";
  }

  // The example configured and built by CMake out of its own folder; the
  // library's path, or empty after a failure.
  std::string BuildWithCMake(std::string* compileCommands) const {
    const std::string dir = work / "cmake-build";
    std::vector<std::string> configure = {
        DVR_KIT_CMAKE,
        "-S",
        DVR_KIT_EXAMPLE_DIR,
        "-B",
        dir,
        "-G",
        DVR_KIT_GENERATOR,
        std::string("-DCMAKE_MAKE_PROGRAM=") + DVR_KIT_MAKE_PROGRAM,
        "-DCMAKE_PREFIX_PATH=" + prefix,
        std::string("-DCMAKE_C_COMPILER=") + DVR_KIT_C_COMPILER,
        std::string("-DCMAKE_C_FLAGS=") + DVR_KIT_C_FLAGS,
        "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"};
    if (!std::string(DVR_KIT_TOOLCHAIN_FILE).empty()) {
      configure.push_back(std::string("-DCMAKE_TOOLCHAIN_FILE=") +
                          DVR_KIT_TOOLCHAIN_FILE);
    }
    for (const auto& argv :
         {configure, std::vector<std::string>{DVR_KIT_CMAKE, "--build", dir}}) {
      const ToolRun run = RunTool(argv);
      if (run.status != 0) {
        ADD_FAILURE() << CommandText(argv) << "\n" << run.output;
        return "";
      }
    }
    const std::string cache = ReadFile(dir + "/CMakeCache.txt");
    EXPECT_TRUE(
        Contains(cache, "dvrkit_DIR:PATH=" + prefix + "/lib/cmake/dvrkit\n"))
        << "found another kit than the one just installed";
    *compileCommands = ReadFile(dir + "/compile_commands.json");
    return dir + "/hello_plugin.so";
  }

  // A core directory as an operator makes it from the installed tree: the
  // core, and in "plugins" the example beside the installed camera and log
  // plugin. The example must say hello, count the camera's frames and say
  // goodbye, and the core must stop cleanly.
  void RunInInstalledCore(const std::string& library) const {
    const std::string coreDir = work / "core";
    const std::string plugins = coreDir + "/plugins";
    fs::create_directories(plugins);
    fs::copy_file(prefix + "/bin/dvrcore", coreDir + "/dvrcore");
    fs::permissions(coreDir + "/dvrcore", fs::perms::owner_all);
    fs::copy_file(library, plugins + "/hello_plugin.so");
    for (const char* sample : {"Camera.so", "LogPI.so"}) {
      fs::copy_file(prefix + "/lib/dvrcore/plugins/" + sample,
                    plugins + "/" + sample);
    }
    WriteFile(coreDir + "/useraccounts.xml", kAccounts);

    ConsoleCore core({coreDir + "/dvrcore"}, coreDir);
    ASSERT_TRUE(core.WaitUntilStarted()) << core.terminal.Output();
    EXPECT_TRUE(core.WaitForConsole(
        "hello plugin open (mode 0), counting video frames"))
        << core.terminal.Output();
    EXPECT_TRUE(core.WaitForConsole("hello plugin got its first video frame: "))
        << core.terminal.Output();
    EXPECT_TRUE(core.WaitForConsole(" bytes from 0x00100000"))
        << "not the camera's frame";
    StopCleanly(core);
    if (HasFatalFailure()) return;
    // Said while the core closes its plugins, before it ends.
    const std::regex goodbye(
        "hello plugin closed after ([0-9]+) video frames, ([0-9]+) key\n");
    ASSERT_TRUE(core.terminal.ReadUntil(
        [&](const std::string& output) {
          return std::regex_search(output, goodbye);
        },
        kStopDeadline))
        << core.terminal.Output();
    std::smatch closed;
    const std::string& console = core.terminal.Output();
    ASSERT_TRUE(std::regex_search(console, closed, goodbye));
    EXPECT_GE(std::stoul(closed[1].str()), 1u);
    EXPECT_GE(std::stoul(closed[2].str()), 1u) << "a stream opens on a key";
    // The installed log plugin took the example's messages too.
    EXPECT_TRUE(Contains(ReadFile(coreDir + "/LogPI.log"),
                         "hello plugin open (mode 0), counting video frames"));
  }

  TempDir work;
  const std::string prefix = work / "prefix";
};

TEST_F(KitTest, InstallPutsTheCoreThePluginsAndOneIncludeFolderInPlace) {
  std::vector<std::string> programs = {"bin/dvrcore", "bin/vigild"};
  Append(programs, Words(DVR_KIT_TOOLS));
  for (const std::string& name : programs) {
    SCOPED_TRACE(name);
    struct stat status {};
    ASSERT_EQ(stat((prefix + "/" + name).c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode) && (status.st_mode & S_IXUSR) != 0);
  }
  std::vector<std::string> installed;
  for (const auto& entry : fs::recursive_directory_iterator(prefix)) {
    if (fs::is_regular_file(entry.status())) {
      installed.push_back(entry.path().string().substr(prefix.size() + 1));
    }
  }
  std::sort(installed.begin(), installed.end());
  std::vector<std::string> expected = {
      "include/dvrcore/camera_status.h",
      "include/dvrcore/event_records.h",
      "include/dvrcore/plugin_abi.h",
      "include/dvrcore/video_payload.h",
      "lib/cmake/dvrkit/dvrkitConfig.cmake",
      "lib/cmake/dvrkit/dvrkitConfigVersion.cmake",
      "lib/dvrcore/plugins/Camera.so",
      "lib/dvrcore/plugins/LogPI.so",
      "lib/dvrcore/plugins/NetCamera.so",
      "lib/dvrcore/plugins/Recorder.so",
      "lib/pkgconfig/dvrkit.pc",
      "share/doc/dvrcore/LICENSE",
      "share/doc/dvrcore/media-plugins.md"};
  Append(expected, programs);
  std::sort(expected.begin(), expected.end());
  // Nothing more either: no test plugin, test or benchmark.
  EXPECT_EQ(installed, expected);

  EXPECT_EQ(Words(PkgConfig("--cflags")),
            std::vector<std::string>{"-I" + prefix + "/include/dvrcore"});
  EXPECT_EQ(Words(PkgConfig("--variable=plugindir")),
            std::vector<std::string>{prefix + "/lib/dvrcore/plugins"});
  EXPECT_EQ(Words(PkgConfig("--modversion")).size(), 1u);
}

TEST_F(KitTest, HeadersCompileAsStrictC99AndAsCxx11AndLater) {
  const std::vector<std::string> kitFlags = Words(PkgConfig("--cflags"));
  const struct {
    const char* compiler;
    const char* flags;
    const char* standard;
    const char* extension;
  } languages[] = {
      {DVR_KIT_C_COMPILER, DVR_KIT_C_FLAGS, "-std=c99", ".c"},
      {DVR_KIT_C_COMPILER, DVR_KIT_C_FLAGS, "-std=c11", ".c"},
      {DVR_KIT_CXX_COMPILER, DVR_KIT_CXX_FLAGS, "-std=c++11", ".cpp"},
      {DVR_KIT_CXX_COMPILER, DVR_KIT_CXX_FLAGS, "-std=c++17", ".cpp"},
      {DVR_KIT_CXX_COMPILER, DVR_KIT_CXX_FLAGS, "-std=c++20", ".cpp"},
  };
  // Each header on its own, and all of them, one twice over, in another
  // order.
  const char* units[] = {
      "#include \"event_records.h\"\n", "#include \"plugin_abi.h\"\n",
      "#include \"video_payload.h\"\n", "#include \"camera_status.h\"\n",
      ("#include \"plugin_abi.h\"\n#include \"event_records.h\"\n"
       "#include \"camera_status.h\"\n#include \"video_payload.h\"\n"
       "#include \"plugin_abi.h\"\n")};
  int n = 0;
  for (const auto& language : languages) {
    for (const char* unit : units) {
      SCOPED_TRACE(std::string(language.standard) + "\n" + unit);
      const std::string source =
          work / ("unit" + std::to_string(n++) + language.extension);
      WriteFile(source, unit);
      std::vector<std::string> argv = {language.compiler};
      Append(argv, Words(language.flags));
      Append(argv, {language.standard, "-pedantic", "-Wall", "-Wextra",
                    "-Wconversion", "-Wshadow", "-Werror"});
      Append(argv, kitFlags);
      Append(argv, {"-c", source, "-o", source + ".o"});
      const ToolRun run = RunTool(argv);
      EXPECT_EQ(run.status, 0) << CommandText(argv) << "\n" << run.output;
    }
  }
}

TEST_F(KitTest, ExampleBuildsWithPkgConfigAsStrictC99) {
  std::string commands;
  const std::string library = BuildWithPkgConfig(&commands);
  ASSERT_FALSE(library.empty());
  EXPECT_TRUE(fs::is_regular_file(library));
  EXPECT_TRUE(Contains(commands, "-std=c99 -pedantic -Wall -Wextra -Werror"))
      << commands;
  EXPECT_TRUE(Contains(commands, "-I" + prefix + "/include/dvrcore"))
      << commands;
}

TEST_F(KitTest, ExampleBuildsWithCMakeAsStrictC99) {
  std::string commands;
  const std::string library = BuildWithCMake(&commands);
  ASSERT_FALSE(library.empty());
  EXPECT_TRUE(fs::is_regular_file(library));
  EXPECT_TRUE(Contains(commands, "-std=c99")) << commands;
  EXPECT_TRUE(Contains(commands, "-Werror")) << commands;
  // Not -isystem: the headers' warnings count as well.
  EXPECT_TRUE(Contains(commands, "-I" + prefix + "/include/dvrcore"))
      << commands;
}

TEST_F(KitTest, CMakeRefusesTheKitForAPluginOfTheOtherWordSize) {
  // The plain compiler of the other word size, none of the build's flags.
  const std::string other = sizeof(void*) == 4 ? "-m64" : "-m32";
  const std::vector<std::string> configure = {
      DVR_KIT_CMAKE,
      "-S",
      DVR_KIT_EXAMPLE_DIR,
      "-B",
      work / "other-build",
      "-DCMAKE_PREFIX_PATH=" + prefix,
      std::string("-DCMAKE_C_COMPILER=") + DVR_KIT_C_COMPILER,
      "-DCMAKE_C_FLAGS=" + other};
  const ToolRun run = RunTool(configure);
  EXPECT_NE(run.status, 0) << run.output;
  EXPECT_TRUE(Contains(run.output, "dvrkitConfig.cmake, version: "))
      << run.output;
  EXPECT_TRUE(Contains(run.output, sizeof(void*) == 4 ? "(32bit)" : "(64bit)"))
      << run.output;
}

TEST_F(KitTest, KitComponentAloneHoldsWhatAPluginIsBuiltAndCheckedWith) {
  const std::string kitOnly = work / "kit-only";
  const ToolRun install =
      RunTool({DVR_KIT_CMAKE, "--install", DVR_KIT_BUILD_DIR, "--component",
               "kit", "--prefix", kitOnly});
  ASSERT_EQ(install.status, 0) << install.output;
  std::vector<std::string> installed;
  for (const auto& entry : fs::recursive_directory_iterator(kitOnly)) {
    if (fs::is_regular_file(entry.status())) {
      installed.push_back(entry.path().string().substr(kitOnly.size() + 1));
    }
  }
  std::sort(installed.begin(), installed.end());
  std::vector<std::string> expected = {
      "include/dvrcore/camera_status.h",
      "include/dvrcore/event_records.h",
      "include/dvrcore/plugin_abi.h",
      "include/dvrcore/video_payload.h",
      "lib/cmake/dvrkit/dvrkitConfig.cmake",
      "lib/cmake/dvrkit/dvrkitConfigVersion.cmake",
      "lib/pkgconfig/dvrkit.pc",
      "share/doc/dvrcore/LICENSE",
      "share/doc/dvrcore/media-plugins.md"};
  const bool inspector = Contains(DVR_KIT_TOOLS, "bin/plugin-inspect");
  if (inspector) expected.push_back("bin/plugin-inspect");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(installed, expected);
  if (!inspector) return;
  // The kit's own plugin-inspect checks a plugin without the core's files.
  const ToolRun inspect = RunTool({kitOnly + "/bin/plugin-inspect",
                                   prefix + "/lib/dvrcore/plugins/Camera.so"});
  EXPECT_EQ(inspect.status, 0) << inspect.output;
  EXPECT_TRUE(Contains(inspect.output, "systemID")) << inspect.output;
}

TEST_F(KitTest, InstalledHeaderDescribesTheSupervisorPacketHeader) {
  // Strict C99, as a plugin reads a packet handed to IOCTL_IPC_PACKET.
  const std::string source = work / "packet.c";
  WriteFile(source,
            "#include <stddef.h>\n"
            "#include <string.h>\n"
            "#include \"plugin_abi.h\"\n"
            "typedef char sized[sizeof(_IpcPacketHeader) == 16 ? 1 : -1];\n"
            "typedef char length0[offsetof(_IpcPacketHeader, length) == 0 ? 1 "
            ": -1];\n"
            "typedef char target4[offsetof(_IpcPacketHeader, target) == 4 ? 1 "
            ": -1];\n"
            "typedef char type8[offsetof(_IpcPacketHeader, type) == 8 ? 1 : "
            "-1];\n"
            "typedef char opaque12[offsetof(_IpcPacketHeader, opaque) == 12 ? "
            "1 : -1];\n"
            "uint32_t PacketType(const _IoctlParmsIn* in);\n"
            "uint32_t PacketType(const _IoctlParmsIn* in) {\n"
            "  _IpcPacketHeader header;\n"
            "  if (in->payload.length < sizeof header) return 0;\n"
            "  memcpy(&header, in->payload.data, sizeof header);\n"
            "  return header.length == in->payload.length ? header.type : 0;\n"
            "}\n");
  std::vector<std::string> argv = {DVR_KIT_C_COMPILER};
  Append(argv, Words(DVR_KIT_C_FLAGS));
  Append(argv, {"-std=c99", "-pedantic", "-Wall", "-Wextra", "-Werror"});
  Append(argv, Words(PkgConfig("--cflags")));
  Append(argv, {"-c", source, "-o", source + ".o"});
  const ToolRun run = RunTool(argv);
  EXPECT_EQ(run.status, 0) << CommandText(argv) << "\n" << run.output;
}

// The README's CMake commands for this build's word size, run as they
// stand with only the paths put in: the configure step and the build.
TEST_F(KitTest, ReadmeCMakeCommandsBuildTheExampleForThisWordSize) {
  const std::string authors =
      Section(ReadFile(SourceFile("README.md")), "## For plugin authors");
  ASSERT_FALSE(authors.empty()) << "no section \"For plugin authors\"";
  const bool thirtyTwo = sizeof(void*) == 4;
  std::vector<std::vector<std::string>> commands;
  std::istringstream lines(authors);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("    cmake ", 0) != 0) continue;
    std::vector<std::string> words = Words(line.substr(0, line.find('#')));
    const bool configure = words.size() > 1 && words[1] == "-S";
    if (configure) {
      const bool m32 = Contains(line, "-DCMAKE_C_FLAGS=-m32");
      if (m32 != thirtyTwo) continue;
      commands.clear();
    } else if (commands.size() != 1) {
      continue;
    }
    commands.push_back(words);
  }
  ASSERT_EQ(commands.size(), 2u)
      << "no configure and build commands for this word size in:\n"
      << authors;
  const std::string buildDir = work / "readme-build";
  for (std::vector<std::string>& argv : commands) {
    const std::string dir = argv[0] == "cmake" && argv[1] == "-S" ? argv[4]
                            : argv.size() > 2                     ? argv[2]
                                                                  : "";
    ReplaceIn(argv, dir, buildDir);
    ReplaceIn(argv, "examples/hello_plugin", DVR_KIT_EXAMPLE_DIR);
    // The i386 kit's prefix first: the other is a part of its name.
    for (const char* place : {"/opt/dvr32", "/opt/dvr"}) {
      ReplaceIn(argv, place, prefix);
    }
    argv[0] = DVR_KIT_CMAKE;
    const ToolRun run = RunTool(argv);
    ASSERT_EQ(run.status, 0) << CommandText(argv) << "\n" << run.output;
  }
  EXPECT_EQ(ElfClass(buildDir + "/hello_plugin.so"), thirtyTwo ? 1 : 2);
}

// The examples of crash and stall lines name the sample camera by the
// identifier its Load declares (or 0 for a line from Load itself).
TEST_F(KitTest, DocumentsNameTheCameraByTheSystemIDItDeclares) {
  if (!Contains(DVR_KIT_TOOLS, "bin/plugin-inspect")) GTEST_SKIP();
  const ToolRun inspect = RunTool({prefix + "/bin/plugin-inspect",
                                   prefix + "/lib/dvrcore/plugins/Camera.so"});
  std::smatch declared;
  ASSERT_TRUE(std::regex_search(inspect.output, declared,
                                std::regex("systemID +(0x[0-9A-F]{8})\n")))
      << inspect.output;
  const std::regex named("Camera\\.so \\(systemID (0x[0-9A-Fa-f]{8})\\)");
  int examples = 0;
  for (const char* document : {"README.md", "docs/plugin-guide.md"}) {
    const std::string text = ReadFile(SourceFile(document));
    for (std::sregex_iterator it(text.begin(), text.end(), named), end;
         it != end; ++it) {
      ++examples;
      const std::string id = (*it)[1].str();
      EXPECT_TRUE(id == declared[1].str() || id == "0x00000000")
          << document << ": " << it->str();
    }
  }
  EXPECT_GT(examples, 0);
}

// A fresh clone has no build folder: the guide's pictures are beside it.
TEST(KitDocuments, GuidePicturesAreFilesOfTheSourceTree) {
  const std::string guide = ReadFile(SourceFile("docs/plugin-guide.md"));
  ASSERT_FALSE(guide.empty());
  const std::regex picture("!\\[[^\\]]*\\]\\(([^)]+)\\)");
  int pictures = 0;
  for (std::sregex_iterator it(guide.begin(), guide.end(), picture), end;
       it != end; ++it) {
    ++pictures;
    const std::string target = (*it)[1].str();
    SCOPED_TRACE(target);
    EXPECT_FALSE(Contains(target, "build/"));
    EXPECT_TRUE(fs::is_regular_file(SourceFile("docs/" + target)));
  }
  EXPECT_GT(pictures, 0);
}

// ThreadSanitizer defers signal handlers until a thread re-enters its
// runtime, so the SIGTERM these tests stop the core with is not dependable
// there; the tsan configuration leaves every signalled test out.
constexpr const char* kNoSignalsUnderTsan =
    "skipped under ThreadSanitizer: it defers the SIGTERM that stops the core";

TEST_F(KitTest, InstalledCoreRunsTheExampleBuiltWithPkgConfig) {
  if (kThreadSanitizer) GTEST_SKIP() << kNoSignalsUnderTsan;
  std::string commands;
  const std::string library = BuildWithPkgConfig(&commands);
  ASSERT_FALSE(library.empty());
  RunInInstalledCore(library);
}

TEST_F(KitTest, InstalledCoreRunsTheExampleBuiltWithCMake) {
  if (kThreadSanitizer) GTEST_SKIP() << kNoSignalsUnderTsan;
  std::string commands;
  const std::string library = BuildWithCMake(&commands);
  ASSERT_FALSE(library.empty());
  RunInInstalledCore(library);
}

}  // namespace
}  // namespace dvr::test
