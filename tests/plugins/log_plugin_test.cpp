// The log plugin's file, "LogPI.log": the plugin library mapped into the
// test and driven as the core drives it, for the line format, rotation and
// an unusable file; and in the real core, for the names it learns there
// and for the configuration pause, where it runs alone.
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "base/error_text.h"
#include "base/zeroed_record.h"
#include "e2e/core_process.h"
#include "pluginhost/plugin_records.h"
#include "support/core_stage.h"
#include "support/temp_dir.h"
#include "support/test_plugins.h"

namespace dvr::test {
namespace {

namespace fs = boost::filesystem;

constexpr uint32_t kLogPluginID = 0x00010000;
const std::string kLibrary = std::string(DVR_SAMPLE_PLUGIN_DIR) + "/LogPI.so";
// The same source built to rotate at 4096 bytes keeping 3 copies, and to
// try an unusable file again every 100 ms.
const std::string kSmallLibrary =
    std::string(DVR_LOGPI_SMALL_DIR) + "/LogPI.so";
constexpr std::size_t kStampLength = 20;  // "2026-12-21T01:49:03Z"

// What the plugin raised through its event function.
struct Raised {
  uint32_t provider;
  int32_t level;
  std::string text;
};

// The plugin library, loaded and called through its entry points. Its
// event function hands each log message straight back to Write, as the
// core would deliver it, only sooner: a plugin that raised while holding
// its lock would hang here, and one that reported every dropped line
// would never return.
class LogPlugin {
 public:
  explicit LogPlugin(const std::string& library) {
    handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw std::runtime_error(dlerror());
    current = this;
    _LoadParmsIn in = ZeroedRecord<_LoadParmsIn>(3);
    in.pluginEvent = &Event;
    _LoadParmsOut out = ZeroedRecord<_LoadParmsOut>(2);
    EXPECT_EQ(Entry("Load")(&in, &out), 0);
    EXPECT_EQ(out.systemID, kLogPluginID);
  }
  ~LogPlugin() {
    _UnloadParmsIn in = ZeroedRecord<_UnloadParmsIn>();
    _UnloadParmsOut out = ZeroedRecord<_UnloadParmsOut>();
    Entry("Unload")(&in, &out);
    current = nullptr;
    dlclose(handle);
  }
  LogPlugin(const LogPlugin&) = delete;
  LogPlugin& operator=(const LogPlugin&) = delete;

  void Open(uint32_t mode) {
    _OpenParmsIn in = ZeroedRecord<_OpenParmsIn>();
    in.mode = mode;
    _OpenParmsOut out = ZeroedRecord<_OpenParmsOut>();
    EXPECT_EQ(Entry("Open")(&in, &out), 0);
  }
  void Close() {
    _CloseParmsIn in = ZeroedRecord<_CloseParmsIn>();
    _CloseParmsOut out = ZeroedRecord<_CloseParmsOut>();
    EXPECT_EQ(Entry("Close")(&in, &out), 0);
  }
  // A log message as the queue delivers it, terminator included.
  void Log(uint32_t provider, int32_t level, const std::string& text) {
    _EventParmsIn event = ZeroedRecord<_EventParmsIn>();
    event.length = static_cast<uint32_t>(text.size() + 1);
    event.data = const_cast<char*>(text.c_str());
    event.providerID = provider;
    event.eventType = EVT_LOG;
    event.category = CAT_VIDEO_FRAME | CAT_LOG_MESSAGE;
    event.payload.fields.logLevel = level;
    {
      std::lock_guard<std::mutex> lock(mutex);
      written.push_back(text);
    }
    _WriteParmsIn in = MakeWriteRecord(event);
    _WriteParmsOut out = ZeroedRecord<_WriteParmsOut>();
    EXPECT_EQ(Entry("Write")(&in, &out), 0);
  }
  // A configuration document, such as the core's status report.
  void Configure(std::string document) {
    _IoctlParmsIn in = MakeIoctlRecord(IOCTL_UPDATE_CONFIG, document.data(),
                                       static_cast<uint32_t>(document.size()));
    _IoctlParmsOut out = MakeIoctlOutRecord(IOCTL_UPDATE_CONFIG);
    EXPECT_EQ(Entry("IOCTL")(&in, &out), 0);
  }

  std::vector<Raised> RaisedAt(int32_t level) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Raised> found;
    for (const Raised& r : raised) {
      if (r.level == level) found.push_back(r);
    }
    return found;
  }
  // Every text handed to Write, in order, the plugin's own included.
  std::vector<std::string> Written() {
    std::lock_guard<std::mutex> lock(mutex);
    return written;
  }

 private:
  PluginEntryPoint Entry(const char* name) {
    auto* entry = reinterpret_cast<PluginEntryPoint>(dlsym(handle, name));
    if (entry == nullptr) throw std::runtime_error(name);
    return entry;
  }

  static int Event(_EventParmsIn* in, _EventParmsOut* out) {
    out->result = EVR_ACCEPTED;
    if (in->eventType != EVT_LOG || (in->category & CAT_LOG_MESSAGE) == 0) {
      return 0;
    }
    const std::string text(static_cast<const char*>(in->data));
    {
      std::lock_guard<std::mutex> lock(current->mutex);
      current->raised.push_back(
          {in->providerID, in->payload.fields.logLevel, text});
    }
    // Deep enough for a report that reports itself to show.
    static thread_local int depth = 0;
    if (depth > 3) {
      ADD_FAILURE() << "the plugin's reports feed each other: " << text;
      return 0;
    }
    ++depth;
    current->Log(in->providerID, in->payload.fields.logLevel, text);
    --depth;
    return 0;
  }

  static LogPlugin* current;
  void* handle = nullptr;
  std::mutex mutex;
  std::vector<Raised> raised;
  std::vector<std::string> written;
};

LogPlugin* LogPlugin::current = nullptr;

std::vector<std::string> LinesOf(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream file(ReadFile(path));
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

// The lines without their time stamps, which each must be a second in UTC
// from `earliest` to `latest`.
std::vector<std::string> Tails(const std::vector<std::string>& lines,
                               std::time_t earliest, std::time_t latest) {
  std::vector<std::string> tails;
  for (const std::string& line : lines) {
    std::tm utc{};
    const char* end = strptime(line.c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc);
    EXPECT_EQ(end, line.c_str() + kStampLength) << line;
    if (end == line.c_str() + kStampLength) {
      const std::time_t when = timegm(&utc);
      EXPECT_GE(when, earliest) << line;
      EXPECT_LE(when, latest) << line;
    }
    tails.push_back(line.substr(std::min(line.size(), kStampLength)));
  }
  return tails;
}

// In the plugin's own working directory, as the core's is.
class LogPluginTest : public testing::Test {
 protected:
  LogPluginTest() { Enter(dir.path()); }
  ~LogPluginTest() override { EXPECT_EQ(chdir(home.c_str()), 0); }
  static void Enter(const std::string& directory) {
    ASSERT_EQ(chdir(directory.c_str()), 0);
  }
  std::string home = fs::current_path().string();
  TempDir dir;
};

// The status report names the plugins by library; a failed library's row
// and a level update name nobody.
const char* const kStatusReport =
    "<?xml ?><Qorv Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"1\" />"
    "<Modules TotalLoadTimeMs=\"0\" TotalOpenTimeMs=\"0\">"
    "<Module ID=\"-2147483648\" Name=\"Core\" Version=\"20.12.6.0\">"
    "<Plugin ID=\"-2147483648\" Filename=\"dvrcore\" Opened=\"1\" />"
    "<Plugin ID=\"65536\" Filename=\"LogPI.so\" Opened=\"1\" />"
    "<Plugin ID=\"1048576\" Filename=\"Camera.so\" Opened=\"1\" />"
    "<Plugin ID=\"1114112\" Filename=\"Recorder.so\" Opened=\"1\" />"
    "<Plugin ID=\"1\" Filename=\"Broken.so\" OpenCode=\"79\" />"
    "</Module><Module ID=\"1\" Name=\"Broken.so\" Version=\"no such file\" />"
    "</Modules><Product Family=\"Sentrovue\" Version=\"20.12.6.0\" /></Qorv>";
const char* const kLevelUpdate =
    "<Qorv Delta=\"1\"><Modules><Module ID=\"-2147483648\">"
    "<Plugin ID=\"1114112\" Filename=\"Other.so\" LogLevel=\"0\" />"
    "</Module></Modules></Qorv>";

TEST_F(LogPluginTest, LinesNameTheProviderInUtc) {
  const std::time_t before = std::time(nullptr);
  {
    LogPlugin plugin(kLibrary);
    plugin.Open(0);
    plugin.Log(0x00100000, 25, "camera streaming 25 frames a second");
    plugin.Configure(kStatusReport);
    plugin.Configure(kLevelUpdate);
    plugin.Log(CORE_PROVIDER_ID, 25,
               "successfully started core version 20.12.6.0");
    plugin.Log(0x00110000, 25, "recorded 250 frames, 4096000 bytes");
    plugin.Log(0x00100000, 50, "camera lost its stream");
    plugin.Log(1, 75, "a failed library's number names nobody");
    plugin.Log(0x00990000, 0, "nobody named me");
    plugin.Log(CORE_PROVIDER_ID, 100, "two lines\nin one message\n");
    plugin.Close();
  }
  const std::vector<std::string> expected = {
      " logpi     25 log opened",
      " 00100000  25 camera streaming 25 frames a second",
      std::string(" logpi     25 provider names: 00010000 logpi, ") +
          "00100000 camera, 00110000 recorder",
      " core      25 successfully started core version 20.12.6.0",
      " recorder  25 recorded 250 frames, 4096000 bytes",
      " camera    50 camera lost its stream",
      " 00000001  75 a failed library's number names nobody",
      " 00990000   0 nobody named me",
      " core     100 two lines",
      " core     100 in one message",
      " logpi     25 log closed",
  };
  EXPECT_EQ(Tails(LinesOf(dir / "LogPI.log"), before, std::time(nullptr)),
            expected);
}

TEST_F(LogPluginTest, RotatesBySizeKeepingABoundedNumberOfCopies) {
  constexpr int kLines = 300;  // about 30 KiB: seven rotations
  {
    LogPlugin plugin(kSmallLibrary);
    plugin.Open(0);
    for (int i = 0; i < kLines; ++i) {
      plugin.Log(0x00110000, 25,
                 "line " + std::to_string(1000 + i) + std::string(60, 'x'));
    }
    plugin.Close();
  }
  EXPECT_FALSE(fs::exists(dir / "LogPI.log.4")) << "the oldest is removed";
  // Oldest first, the kept files hold the last lines without a gap.
  std::vector<int> numbers;
  for (const char* name :
       {"LogPI.log.3", "LogPI.log.2", "LogPI.log.1", "LogPI.log"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(dir / name));
    const uintmax_t size = fs::file_size(dir / name);
    EXPECT_LE(size, 4096u + 200u);
    if (std::string(name) != "LogPI.log") {
      EXPECT_GE(size, 4096u);
    }
    for (const std::string& line : LinesOf(dir / name)) {
      const std::size_t at = line.find(" line ");
      if (at != std::string::npos) {
        numbers.push_back(std::stoi(line.substr(at + 6, 4)) - 1000);
      }
    }
  }
  ASSERT_FALSE(numbers.empty());
  EXPECT_GT(numbers.front(), 0);
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "a gap at " << i;
  }
  EXPECT_EQ(numbers.back(), kLines - 1);
  EXPECT_EQ(LinesOf(dir / "LogPI.log").back().substr(kStampLength),
            " logpi     25 log closed");
}

// A file that cannot be written is reported once, at level 100, with its
// path and the error, however often it is tried; once it works again the
// plugin says so once, with the count of lines it dropped.
TEST_F(LogPluginTest, ReportsAnUnusableFileOnceAndItsRecovery) {
  const struct {
    const char* what;
    std::function<void(const std::string&)> block;
    std::function<void()> unblock;  // besides removing the path
    const char* verb;
    int error;
  } cases[] = {
      {"a directory in its place",
       [](const std::string& path) { fs::create_directory(path); }, [] {},
       "open", EISDIR},
      {"a link in its place",
       [](const std::string& path) { fs::create_symlink("/dev/full", path); },
       [] {}, "open", ELOOP},
      // No file may grow, as on a full disk: the open works, the write not.
      {"a file that cannot grow",
       [](const std::string&) {
         std::signal(SIGXFSZ, SIG_IGN);
         rlimit limit{};
         getrlimit(RLIMIT_FSIZE, &limit);
         limit.rlim_cur = 0;
         setrlimit(RLIMIT_FSIZE, &limit);
       },
       [] {
         rlimit limit{};
         getrlimit(RLIMIT_FSIZE, &limit);
         limit.rlim_cur = limit.rlim_max;
         setrlimit(RLIMIT_FSIZE, &limit);
       },
       "write", EFBIG},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string directory = dir / ("round" + std::to_string(++round));
    fs::create_directory(directory);
    Enter(directory);
    const std::string path = directory + "/LogPI.log";
    c.block(path);

    LogPlugin plugin(kSmallLibrary);
    plugin.Open(0);
    // Lines for several retry intervals, each retry failing again.
    int n = 0;
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    while (std::chrono::steady_clock::now() < end) {
      plugin.Log(0x00110000, 25, "dropped " + std::to_string(n++));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::vector<Raised> reports = plugin.RaisedAt(100);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].provider, kLogPluginID);
    EXPECT_EQ(reports[0].text,
              std::string("cannot ") + c.verb + " log file " + path + ": " +
                  ErrorText(c.error) +
                  "; log lines are dropped until it can be written again "
                  "(tried every 100 ms)");
    EXPECT_TRUE(plugin.RaisedAt(50).empty());

    c.unblock();
    fs::remove(path);
    ASSERT_TRUE(ChildProcess::WaitFor(
        [&] {
          plugin.Log(0x00110000, 25, "after " + std::to_string(n++));
          return !plugin.RaisedAt(50).empty();
        },
        std::chrono::seconds(10)));
    plugin.Close();
    EXPECT_EQ(plugin.RaisedAt(100).size(), 1u);
    const std::vector<Raised> recovered = plugin.RaisedAt(50);
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0].provider, kLogPluginID);

    // Lost: the plugin's own "log opened" and every text handed over
    // before the first one that made it into the file.
    const std::vector<std::string> lines = LinesOf(path);
    ASSERT_GE(lines.size(), 3u);
    const std::string first = lines[0].substr(kStampLength + 14);
    const std::vector<std::string> written = plugin.Written();
    const auto firstWritten = std::find(written.begin(), written.end(), first);
    ASSERT_NE(firstWritten, written.end()) << lines[0];
    const auto lost = 1 + (firstWritten - written.begin());
    EXPECT_EQ(recovered[0].text, "log file " + path + " is written again; " +
                                     std::to_string(lost) + " lines were lost");
    EXPECT_EQ(lines[1].substr(kStampLength),
              " logpi     50 " + recovered[0].text);
    EXPECT_EQ(lines.back().substr(kStampLength), " logpi     25 log closed");
  }
}

// Lines that the real core delivers: its own under "core", the plugins'
// under the names of its status report, and the plugin's close last; the
// core's last lines of a stop never reach the file.
TEST(LogPluginE2eTest, NamesFromTheStatusReportAndTheCloseComesLast) {
  CoreStage stage;
  const std::string& core = stage.coreDirectory();
  fs::create_directories(core + "/plugins");
  fs::copy_file(kLibrary, core + "/plugins/LogPI.so");
  InstallTestPlugin("tp_full", core + "/plugins/a.so", "systemID 0x00050000\n");
  WriteFile(core + "/useraccounts.xml", kAccounts);
  const std::time_t before = std::time(nullptr);
  ConsoleCore process({stage.binary()}, core);
  ASSERT_TRUE(process.WaitUntilStarted());
  const std::string started =
      " core      25 successfully started core version 20.12.6.0";
  ASSERT_TRUE(ChildProcess::WaitFor(
      [&] {
        return ReadFile(core + "/LogPI.log").find(started) != std::string::npos;
      },
      kStartDeadline));
  StopCleanly(process);
  EXPECT_TRUE(process.WaitForConsole("stopping core version 20.12.6.0..."));

  const std::vector<std::string> tails =
      Tails(LinesOf(core + "/LogPI.log"), before, std::time(nullptr));
  ASSERT_FALSE(tails.empty());
  EXPECT_EQ(tails.front(), " logpi     25 log opened");
  EXPECT_NE(std::find(tails.begin(), tails.end(),
                      " logpi     25 provider names: 00010000 logpi, "
                      "00050000 a"),
            tails.end());
  EXPECT_NE(std::find(tails.begin(), tails.end(), started), tails.end());
  EXPECT_EQ(tails.back(), " logpi     25 log closed");
  for (const std::string& tail : tails) {
    EXPECT_EQ(tail.find("stopping core version"), std::string::npos);
  }
}

// Both configuration files damaged: the core runs the plugin alone, which
// has the problem on disk, marked as such, before the core pauses.
TEST(LogPluginE2eTest, RecordsTheConfigurationProblemAlone) {
  CoreStage stage;
  const std::string& core = stage.coreDirectory();
  fs::create_directories(core + "/plugins");
  fs::copy_file(kLibrary, core + "/plugins/LogPI.so");
  WriteFile(core + "/useraccounts.xml", "");
  WriteFile(core + "/core.xml", "");
  const std::time_t before = std::time(nullptr);
  ConsoleCore process({stage.binary()}, core);
  ASSERT_TRUE(process.WaitForConsole(
      "Config issue detected, pausing core for 10 seconds..."));
  const std::vector<std::string> expected = {
      " logpi     25 log opened",
      " core     100 configuration problem: useraccounts.xml: zero bytes",
      " core     100 configuration problem: Config core.xml: zero bytes",
      " logpi     25 log closed",
  };
  EXPECT_EQ(Tails(LinesOf(core + "/LogPI.log"), before, std::time(nullptr)),
            expected);
  StopCleanly(process);
}

}  // namespace
}  // namespace dvr::test
