// recording-list as an operator runs it: listings, summaries, and the
// message and exit status for a file that is cut short or damaged.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "tools/sample_recording.h"

namespace dvr::recording {
namespace {

using test::ChildExit;
using test::ChildProcess;

struct ListRun {
  int status = -1;
  std::string out;
  std::string err;
};

ListRun RecordingList(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {DVR_RECORDING_LIST_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess list(argv);
  const std::optional<ChildExit> end = list.Wait(std::chrono::seconds(20));
  if (!end || !end->exited) return {};
  return {end->status, list.Stdout(), list.Stderr()};
}

class RecordingListTest : public testing::Test {
 protected:
  std::string Put(const std::string& name, const std::string& content) {
    test::WriteFile(dir / name, content);
    return dir / name;
  }
  test::TempDir dir;
};

TEST_F(RecordingListTest, ListsTheHeaderAndEveryFrame) {
  const std::string path = Put("a.dvrrec", SampleRecording());
  const ListRun run = RecordingList({path});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            path +
                ": stream 00100000, format 1, started "
                "2026-12-21T05:47:00.040000Z\n"
                "   index  time                         key      length\n"
                "       0  2026-12-21T05:47:00.040000Z  key           5\n"
                "       1  2026-12-21T05:47:00.080000Z  -             3\n"
                "       2  2026-12-21T05:47:00.120000Z  key           7\n"
                "3 frames, 2 key frames, 15 bytes, "
                "2026-12-21T05:47:00.040000Z to 2026-12-21T05:47:00.120000Z\n");
}

TEST_F(RecordingListTest, SummarisesEachFileOfAFolderInNameOrder) {
  Put("00200000-20261221T054700Z.dvrrec", SampleRecording(0x00200000));
  Put("00100000-20261221T054700Z.dvrrec", SampleRecording());
  Put("notes.txt", "not a recording, and not listed");
  const ListRun run = RecordingList({"--summary", dir.path()});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string times =
      ", 2026-12-21T05:47:00.040000Z to 2026-12-21T05:47:00.120000Z\n";
  EXPECT_EQ(run.out, dir / "00100000-20261221T054700Z.dvrrec" +
                         ": stream 00100000, 3 frames, 2 key frames, 15 "
                         "bytes" +
                         times + dir / "00200000-20261221T054700Z.dvrrec" +
                         ": stream 00200000, 3 frames, 2 key frames, 15 "
                         "bytes" +
                         times +
                         "total: 2 files, 2 streams, 6 frames, 4 key frames, "
                         "30 bytes\n");
}

TEST_F(RecordingListTest, ACutOrDamagedFileIsNamedAndFails) {
  const std::string whole = SampleRecording();
  std::string versionTwo = whole;
  versionTwo[8] = 2;
  const struct {
    std::string what;
    std::string content;
    std::string out;  // after the path
    std::string err;  // after "recording-list: PATH: "
  } cases[] = {
      {"cut in a frame", whole.substr(0, whole.size() - 1),
       ": stream 00100000, 2 frames, 1 key frames, 8 bytes, "
       "2026-12-21T05:47:00.040000Z to 2026-12-21T05:47:00.080000Z\n",
       "cut short in the data of frame 2: 6 of 7 bytes; 2 whole frames read, "
       "stopped at byte 72\n"},
      {"cut in the header", whole.substr(0, 10), "",
       "cut short in the file header: 10 of 32 bytes; 0 whole frames read, "
       "stopped at byte 0\n"},
      {"damaged header", versionTwo, "",
       "damaged file header: format version 2, not 1; 0 whole frames read, "
       "stopped at byte 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Put("x.dvrrec", c.content);
    const ListRun run = RecordingList({"-s", path});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, c.out.empty() ? "" : path + c.out);
    EXPECT_EQ(run.err, "recording-list: " + path + ": " + c.err);
  }
}

// A FIFO or a folder under a recording's name is skipped, never opened
// for reading: a FIFO without a writer would keep the reader waiting.
TEST_F(RecordingListTest, SkipsWhatIsNotARegularFileAndGoesOn) {
  const std::string fifo = dir / "00300000-20261221T054700Z.dvrrec";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir / "00400000-20261221T054700Z.dvrrec";
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  const std::string whole =
      Put("00500000-20261221T054700Z.dvrrec", SampleRecording(0x00500000));
  const std::string totals =
      ": stream 00500000, 3 frames, 2 key frames, 15 bytes, "
      "2026-12-21T05:47:00.040000Z to 2026-12-21T05:47:00.120000Z\n";
  const struct {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  } cases[] = {
      {{"-s", dir.path()},
       whole + totals,
       "recording-list: skipped " + fifo +
           ": not a regular file\n"
           "recording-list: skipped " +
           folder + ": not a regular file\n"},
      {{"-s", fifo, whole},
       whole + totals,
       "recording-list: skipped " + fifo + ": not a regular file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ListRun run = RecordingList(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST_F(RecordingListTest, ABadCommandLineOrAMissingFileSaysWhy) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{}, 2, "recording-list: no recording given\n"},
      {{"--bogus"}, 2, "recording-list: unknown option --bogus\n"},
      {{dir / "missing.dvrrec"},
       1,
       "recording-list: " + dir / "missing.dvrrec" +
           ": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ListRun run = RecordingList(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
    EXPECT_EQ(run.out, "");
  }
  const ListRun help = RecordingList({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: "), std::string::npos) << help.out;
}

}  // namespace
}  // namespace dvr::recording
