// The files the core and the sample plugins keep in the core directory
// ("metrics.prom", "LogPI.log", the recordings) against what a local user,
// a full descriptor table or a hostile plugin can put in their way.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "e2e/core_process.h"
#include "plugins/recording_format.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/test_plugins.h"

namespace dvr::test {
namespace {

namespace fs = boost::filesystem;
namespace format = dvr::recording;
using std::chrono::seconds;

bool IsLink(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

bool IsFifo(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
}

class OwnFilesE2eTest : public StagedCoreTest {
 protected:
  void SamplePlugin(const std::string& name) {
    fs::copy_file(std::string(DVR_SAMPLE_PLUGIN_DIR) + "/" + name,
                  InCore("plugins/" + name));
  }
  // A file outside the core directory that a planted link points at.
  std::string Victim() {
    std::string victim = stage.tempPath("victim");
    WriteFile(victim, "precious\n");
    return victim;
  }
  bool WaitForMetrics() {
    return ChildProcess::WaitFor(
        [&] {
          return ReadFile(InCore("metrics.prom"))
                     .find("dvrcore_queue_depth ") != std::string::npos;
        },
        seconds(20));
  }
};

// A link is replaced by the new file, never written through.
TEST_F(OwnFilesE2eTest, ALinkAtTheMetricsTemporaryIsReplacedNotFollowed) {
  const std::string victim = Victim();
  ASSERT_EQ(symlink(victim.c_str(), InCore("metrics.prom.tmp").c_str()), 0);
  ConsoleCore core({stage.binary()});
  ASSERT_TRUE(core.WaitUntilStarted());
  ASSERT_TRUE(WaitForMetrics()) << ReadFile(InCore("metrics.prom"));
  EXPECT_FALSE(IsLink(InCore("metrics.prom")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(InCore("metrics.prom.tmp"))));
  StopCleanly(core);
  EXPECT_EQ(ReadFile(victim), "precious\n");
}

// The log plugin cannot use a link: it says so once, the target is left
// alone and the core runs on.
TEST_F(OwnFilesE2eTest, ALinkAtTheLogFileIsReportedAndNotFollowed) {
  SamplePlugin("LogPI.so");
  const std::string victim = Victim();
  ASSERT_EQ(symlink(victim.c_str(), InCore("LogPI.log").c_str()), 0);
  ConsoleCore core({stage.binary()});
  ASSERT_TRUE(core.WaitUntilStarted());
  ASSERT_TRUE(core.WaitForConsole(
      "/LogPI.log: Too many levels of symbolic links; log lines are dropped"))
      << core.terminal.Output();
  StopCleanly(core);
  EXPECT_EQ(ReadFile(victim), "precious\n");
  EXPECT_TRUE(IsLink(InCore("LogPI.log")));
  EXPECT_EQ(Occurrences(core.terminal.Output(), "cannot open log file "), 1u)
      << core.terminal.Output();
}

// Opening a FIFO for writing waits for a reader: on the I/O thread that
// would leave the stop signals unserved for good.
TEST_F(OwnFilesE2eTest, AFifoAtTheMetricsTemporaryNeitherBlocksNorStays) {
  ASSERT_EQ(mkfifo(InCore("metrics.prom.tmp").c_str(), 0600), 0);
  ConsoleCore core({stage.binary()});
  ASSERT_TRUE(core.WaitUntilStarted());
  ASSERT_TRUE(WaitForMetrics()) << ReadFile(InCore("metrics.prom"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(InCore("metrics.prom.tmp"))));
  StopCleanly(core);
}

// A FIFO in the log file's place, with nobody reading it or with a reader
// that never reads: either way refused, reported once, and the main thread
// goes on delivering.
TEST_F(OwnFilesE2eTest, AFifoAtTheLogFileIsRefusedWithOrWithoutAReader) {
  const struct {
    bool reader;
    const char* error;
  } cases[] = {
      {false, "/LogPI.log: No such device or address; log lines are dropped"},
      {true, "/LogPI.log: not a regular file; log lines are dropped"},
  };
  SamplePlugin("LogPI.so");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reader ? "with a reader" : "without a reader");
    const std::string fifo = InCore("LogPI.log");
    fs::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader =
        c.reader ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    ConsoleCore core({stage.binary()});
    EXPECT_TRUE(core.WaitUntilStarted()) << core.terminal.Output();
    EXPECT_TRUE(core.WaitForConsole(c.error)) << core.terminal.Output();
    StopCleanly(core);
    EXPECT_EQ(Occurrences(core.terminal.Output(), "cannot open log file "), 1u)
        << core.terminal.Output();
    EXPECT_TRUE(IsFifo(fifo));
    if (reader >= 0) {
      char byte = 0;
      EXPECT_LE(read(reader, &byte, 1), 0) << "a line went into the FIFO";
      close(reader);
    }
  }
}

// With every descriptor taken, "metrics.prom" cannot be written: said once,
// with the path and the error, and once more when it is written again.
TEST_F(OwnFilesE2eTest, MetricsThatCannotBeWrittenAreReportedAndTheirReturn) {
  const std::string holder = InstallTestPlugin(
      "own_files_plugin", InCore("plugins/holder.so"), "holdDescriptors 1\n");
  ChildProcess::Options options;
  options.argv = {stage.binary()};
  // A small table fills quickly.
  options.beforeExec = [] {
    const rlimit limit{256, 256};
    setrlimit(RLIMIT_NOFILE, &limit);
  };
  ConsoleCore core(options);
  ASSERT_TRUE(core.WaitUntilStarted());
  ASSERT_TRUE(WaitForMetrics());
  WriteFile(holder + ".hold", "");
  const std::string path = InCore("metrics.prom");
  const std::string failure =
      "cannot write metrics file " + path + ": Too many open files";
  ASSERT_TRUE(core.WaitForConsole(failure, seconds(30)))
      << core.terminal.Output();
  WriteFile(holder + ".free", "");
  const std::string again = "metrics file " + path + " is written again";
  ASSERT_TRUE(core.WaitForConsole(again, seconds(30)))
      << core.terminal.Output();
  StopCleanly(core);
  const std::string& console = core.terminal.Output();
  EXPECT_EQ(Occurrences(console, failure), 1u) << console;
  EXPECT_EQ(Occurrences(console, again), 1u) << console;
  EXPECT_EQ(CallsOf(holder, "Freed").size(), 1u);
}

// Capture times anywhere in 64 bits: the recorder keeps those that name a
// file in the documented form and puts the time of receipt in place of the
// rest, without an overflow.
TEST_F(OwnFilesE2eTest, CaptureTimesAtTheLimitsGiveNamesOfTheDocumentedForm) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kEarliest = -62167219200000000;  // 0000-01-01T00:00:00Z
  constexpr int64_t kLatest = 253402300799999999;    // 9999-12-31T23:59:59Z
  constexpr int64_t kOrdinary = 1797000000000000;
  const std::vector<int64_t> times = {kMax,        kMin,          -kMax,
                                      kLatest + 1, kEarliest - 1, kLatest,
                                      kEarliest,   kOrdinary};
  std::string config = "systemID 0x00c50000\n";
  for (const int64_t t : times) config += "frame " + std::to_string(t) + " 1\n";
  const std::string camera = InstallTestPlugin(
      "own_files_plugin", InCore("plugins/camera.so"), config);
  SamplePlugin("Recorder.so");
  ConsoleCore core({stage.binary()});
  ASSERT_TRUE(core.WaitUntilStarted());
  ASSERT_TRUE(ChildProcess::WaitFor(
      [&] { return !CallsOf(camera, "Raised").empty(); }, seconds(20)));
  StopCleanly(core);
  EXPECT_EQ(core.process.Stderr().find("runtime error"), std::string::npos)
      << core.process.Stderr();

  std::vector<int64_t> recorded;
  ASSERT_TRUE(fs::is_directory(InCore("recordings")));
  const std::regex form("00c50000-[0-9]{8}T[0-9]{6}Z(_[0-9]+)?\\.dvrrec");
  for (const auto& entry : fs::directory_iterator(InCore("recordings"))) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    EXPECT_TRUE(std::regex_match(name, form));
    std::ifstream in(entry.path().string(), std::ios::binary);
    format::RecordingReader reader(in);
    ASSERT_TRUE(reader.ReadHeader()) << reader.problem();
    const std::string named =
        format::FileName(0x00c50000, reader.header().startTime);
    EXPECT_EQ(name.substr(0, 25), named.substr(0, 25));
    format::FrameHeader frame;
    while (reader.Next(frame, nullptr)) recorded.push_back(frame.time);
    EXPECT_EQ(reader.status(), format::RecordingReader::State::kEnd);
  }
  EXPECT_EQ(recorded.size(), times.size());
  for (const int64_t t : recorded) {
    EXPECT_GE(t, kEarliest);
    EXPECT_LE(t, kLatest);
  }
  for (const int64_t kept : {kLatest, kEarliest, kOrdinary}) {
    EXPECT_NE(std::find(recorded.begin(), recorded.end(), kept), recorded.end())
        << kept;
  }
}

}  // namespace
}  // namespace dvr::test
