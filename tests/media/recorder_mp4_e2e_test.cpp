// The real core with the real Recorder.so and FileCamera.so, which plays an
// H.264 or H.265 file made here by ffmpeg as the network camera's stream:
// the MP4 files the recorder leaves are read back by ffprobe, ffmpeg and
// recording-list.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "e2e/core_process.h"
#include "support/child_process.h"
#include "support/media_probe.h"
#include "support/temp_dir.h"

namespace dvr::test {
namespace {

namespace fs = boost::filesystem;

constexpr int kFrameRate = 25;

struct CodecCase {
  const char* encoder;
  const char* codec;  // as ffprobe names it
  const char* box;    // the decoder configuration the muxer writes
  bool sizeKnown;     // the camera gives width and height
};

// A core directory with the recorder and the file camera, a cameras.xml
// naming camera 1 "front-door", and test videos made by ffmpeg.
class RecorderMp4E2eTest : public StagedCoreTest {
 protected:
  RecorderMp4E2eTest() {
    for (const auto& [from, name] :
         {std::pair{std::string(DVR_SAMPLE_PLUGIN_DIR), "Recorder.so"},
          std::pair{std::string(DVR_TEST_PLUGIN_DIR), "FileCamera.so"}}) {
      fs::copy_file(from + "/" + name, InCore("plugins/") + name);
    }
  }

  // A video of `seconds` at 25 frames a second, a key frame each second.
  std::string MakeVideo(const std::string& codec, int seconds) {
    std::string path = stage.tempPath("source-" + codec + ".mp4");
    std::vector<std::string> argv = {DVR_FFMPEG,
                                     "-v",
                                     "error",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "testsrc2=size=320x240:rate=25",
                                     "-t",
                                     std::to_string(seconds),
                                     "-c:v",
                                     codec,
                                     "-g",
                                     "25",
                                     "-pix_fmt",
                                     "yuv420p"};
    if (codec == "libx265")
      argv.insert(argv.end(), {"-x265-params", "log-level=error"});
    argv.insert(argv.end(), {"-y", path});
    const ToolRun run = RunToEnd(argv);
    EXPECT_EQ(run.status, 0) << run.err;
    return path;
  }
  void Cameras(const std::string& attributes,
               const std::string& recordings = "") {
    WriteFile(InCore("cameras.xml"),
              "<Cameras>" + recordings +
                  "<Camera number=\"1\" name=\"front-door\" "
                  "url=\"rtsp://127.0.0.1/h264\" " +
                  attributes + "/></Cameras>");
  }
  void CameraConfig(const std::string& lines) {
    WriteFile(InCore("filecamera.conf"), lines);
  }
  // The camera's files, in name (time) order.
  std::vector<std::string> Files() const {
    std::vector<std::string> paths;
    const std::string folder = InCore("recordings/front-door");
    if (!fs::is_directory(folder)) return paths;
    for (const auto& entry : fs::directory_iterator(folder)) {
      paths.push_back(entry.path().string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  }
  void FilesHoldEveryFrameRaised(const CodecCase& c);
  // Plays the configured file to its end, then stops the core.
  std::string PlayToTheEnd(long& frames, long& keyFrames) {
    ConsoleCore core({stage.binary()}, stage.coreDirectory());
    EXPECT_TRUE(core.WaitUntilStarted()) << core.terminal.Output();
    EXPECT_TRUE(
        core.WaitForConsole("file camera done: ", std::chrono::seconds(60)))
        << core.terminal.Output();
    // The count follows the words on the same line.
    EXPECT_TRUE(core.WaitForConsole(" key frames"));
    const std::string console = core.terminal.Output();
    const auto at = console.find("file camera done: ");
    frames = keyFrames = -1;
    if (at != std::string::npos) {
      std::sscanf(console.c_str() + at, "file camera done: %ld frames, %ld key",
                  &frames, &keyFrames);
    }
    StopCleanly(core);
    // A mark written after the core's end comes after all it showed.
    const std::string mark = "\n(end of the core's console)\n";
    EXPECT_EQ(write(core.terminal.slave(), mark.data(), mark.size()),
              static_cast<ssize_t>(mark.size()));
    EXPECT_TRUE(core.WaitForConsole(mark, kStopDeadline));
    return core.terminal.Output();
  }
};

void RecorderMp4E2eTest::FilesHoldEveryFrameRaised(const CodecCase& c) {
  const std::string video = MakeVideo(c.encoder, 12);
  Cameras("period=\"10s\"");
  CameraConfig("file " + video + "\npace fast\n" +
               (c.sizeKnown ? "" : "size unknown\n"));
  long raised = 0;
  long raisedKeys = 0;
  const std::string console = PlayToTheEnd(raised, raisedKeys);
  ASSERT_EQ(raised, 12 * kFrameRate) << console;
  const std::vector<std::string> files = Files();
  ASSERT_EQ(files.size(), 2u) << console;
  long frames = 0;
  long keyFrames = 0;
  double duration = 0;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(
        std::regex_match(fs::path(file).filename().string(),
                         std::regex("front-door_[0-9]{8}T[0-9]{6}Z\\.mp4")));
    const Probe probe = ProbeFile(file);
    EXPECT_EQ(probe.codec, c.codec);
    EXPECT_EQ(probe.width, 320);
    EXPECT_EQ(probe.height, 240);
    EXPECT_EQ(PlayProblems(file), "");
    EXPECT_NE(ReadFile(file).find(c.box), std::string::npos);
    frames += probe.frames;
    keyFrames += probe.keyFrames;
    duration += probe.duration;
  }
  EXPECT_EQ(frames, raised);
  EXPECT_EQ(keyFrames, raisedKeys);
  EXPECT_NEAR(duration, 12.0, 0.001);
  EXPECT_EQ(ProbeFile(files[0]).frames, 10 * kFrameRate);

  // recording-list reads them, and names a file cut before its first
  // fragment as damaged.
  const std::string cut =
      InCore("recordings/front-door/front-door_20200101T000000Z.mp4");
  WriteFile(cut, ReadFile(files[0]).substr(0, 600));
  const ToolRun list =
      RunToEnd({DVR_RECORDING_LIST_BINARY, InCore("recordings")});
  EXPECT_EQ(list.status, 1) << list.out << list.err;
  EXPECT_NE(list.out.find(files[0] + ": camera front-door, " + c.codec +
                          " 320x240, 250 frames, 10 key frames, 10.000 s, "),
            std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find(files[1] + ": camera front-door, " + c.codec +
                          " 320x240, 50 frames, 2 key frames, 2.000 s, "),
            std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("camera front-door: 2 files, "), std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("0.000 s between " +
                          fs::path(files[0]).filename().string() + " and " +
                          fs::path(files[1]).filename().string()),
            std::string::npos)
      << list.out;
  EXPECT_NE(list.err.find(cut + ": damaged: "), std::string::npos) << list.err;
}

TEST_F(RecorderMp4E2eTest, H264FilesHoldEveryFrameRaisedAndPlay) {
  FilesHoldEveryFrameRaised({"libx264", "h264", "avcC", true});
}

// The H.265 camera gives no size: the recorder finds it.
TEST_F(RecorderMp4E2eTest, H265FilesHoldEveryFrameRaisedAndPlay) {
  FilesHoldEveryFrameRaised({"libx265", "hevc", "hvcC", false});
}

// A new session and decoding times running back each start a new file;
// every file plays and holds one pass over the video.
TEST_F(RecorderMp4E2eTest, ANewSessionAndTimeRunningBackStartNewFiles) {
  const std::string video = MakeVideo("libx264", 3);
  for (const char* mode : {"session", "back"}) {
    SCOPED_TRACE(mode);
    fs::remove_all(InCore("recordings"));
    Cameras("");
    CameraConfig("file " + video + "\npace fast\nloops 3\nloop " + mode + "\n");
    long raised = 0;
    long keys = 0;
    const std::string console = PlayToTheEnd(raised, keys);
    ASSERT_EQ(raised, 3 * 3 * kFrameRate) << console;
    const std::vector<std::string> files = Files();
    ASSERT_EQ(files.size(), 3u) << console;
    for (const std::string& file : files) {
      SCOPED_TRACE(file);
      EXPECT_EQ(ProbeFile(file).frames, 3 * kFrameRate);
      EXPECT_EQ(PlayProblems(file), "");
    }
    EXPECT_EQ(Occurrences(console, std::string(mode) == "session"
                                       ? ": new session"
                                       : ": decoding time running back"),
              2u)
        << console;
  }
}

// Killed mid-file, the core leaves a file that plays and holds the frames
// raised up to about a second before the kill.
TEST_F(RecorderMp4E2eTest, AKilledCoreLeavesAFileThatPlays) {
  const std::string video = MakeVideo("libx264", 20);
  Cameras("");
  CameraConfig("file " + video + "\npace realtime\n");
  ConsoleCore core({stage.binary()}, stage.coreDirectory());
  ASSERT_TRUE(core.WaitUntilStarted()) << core.terminal.Output();
  const std::string count = InCore("filecamera.count");
  ASSERT_TRUE(ChildProcess::WaitFor(
      [&] { return std::atol(ReadFile(count).c_str()) >= 5L * kFrameRate; },
      std::chrono::seconds(30)));
  core.process.Signal(SIGKILL);
  ASSERT_TRUE(core.process.Wait(kStopDeadline).has_value());
  const long raised = std::atol(ReadFile(count).c_str());
  const std::vector<std::string> files = Files();
  ASSERT_EQ(files.size(), 1u);
  const Probe probe = ProbeFile(files[0]);
  EXPECT_EQ(PlayProblems(files[0]), "");
  EXPECT_LE(probe.frames, raised);
  EXPECT_GE(probe.frames, raised - kFrameRate * 3 / 2) << raised;
}

// A budget of about two files: once the camera has written more, the
// oldest files go, said at level 50, and the file being written stays.
TEST_F(RecorderMp4E2eTest, TheBudgetDeletesTheOldestFilesButNotTheOneWritten) {
  const std::string video = MakeVideo("libx264", 60);
  // Each 10-second file of this video holds about 300 KiB.
  Cameras("period=\"10s\"", "<Recordings maxBytes=\"700K\"/>");
  CameraConfig("file " + video + "\npace fast\n");
  long raised = 0;
  long keys = 0;
  const std::string console = PlayToTheEnd(raised, keys);
  ASSERT_EQ(raised, 60 * kFrameRate);
  const std::vector<std::string> files = Files();
  ASSERT_GE(files.size(), 2u) << console;
  ASSERT_LT(files.size(), 6u) << console;
  // The last pass ran while the newest file was being written: the others
  // fit the budget beside it.
  uint64_t older = 0;
  for (std::size_t i = 0; i + 1 < files.size(); ++i) {
    older += fs::file_size(files[i]);
  }
  EXPECT_LE(older, 700u * 1024) << console;
  // The newest file (the last one written) is there and plays.
  EXPECT_EQ(ProbeFile(files.back()).frames, 10 * kFrameRate);
  EXPECT_EQ(PlayProblems(files.back()), "");
  // Every file deleted is older than every file left.
  const std::regex deleted(
      "recorder deleted [0-9]+ files \\([0-9.]+ KiB\\), oldest "
      "front-door_[0-9T]+Z\\.mp4, newest (front-door_[0-9T]+Z\\.mp4): "
      "recordings above 700\\.0 KiB");
  int passes = 0;
  for (std::sregex_iterator match(console.begin(), console.end(), deleted), end;
       match != end; ++match) {
    ++passes;
    EXPECT_LT((*match)[1].str(), fs::path(files.front()).filename().string());
  }
  EXPECT_GE(passes, 1) << console;
}

}  // namespace
}  // namespace dvr::test
