// The whole road of a real camera: the stand-in RTSP camera on loopback,
// NetCamera.so reading it in the real core, Recorder.so writing MP4 files,
// and ffprobe and ffmpeg reading them back as a player would.
#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "e2e/core_process.h"
#include "support/media_probe.h"
#include "support/temp_dir.h"
#include "support/test_camera.h"

namespace dvr::test {
namespace {

namespace fs = boost::filesystem;

constexpr int kFrameRate = 25;
// How long a camera may take to show its first frames on a loaded machine
// (x265 starts slowly).
constexpr std::chrono::seconds kStreamDeadline{40};

// A core directory with the camera plugin and the recorder.
class RecordingChainTest : public StagedCoreTest {
 protected:
  RecordingChainTest() {
    for (const char* name : {"NetCamera.so", "Recorder.so"}) {
      fs::copy_file(std::string(DVR_SAMPLE_PLUGIN_DIR) + "/" + name,
                    InCore("plugins/") + name);
    }
  }

  // One camera, "front-door", at `url` (the camera's URL with a user and
  // password put in, which the stand-in does not ask for).
  void ListCamera(const std::string& url, const std::string& transport) {
    const std::string scheme = "rtsp://";
    WriteFile(InCore("cameras.xml"),
              "<Cameras><Camera number=\"1\" name=\"front-door\" url=\"" +
                  scheme + "viewer:hunter2@" + url.substr(scheme.size()) +
                  "\" transport=\"" + transport + "\"/></Cameras>");
  }

  void StartCore() {
    core = std::make_unique<ConsoleCore>(
        std::vector<std::string>{stage.binary()}, stage.coreDirectory());
    ASSERT_TRUE(core->WaitUntilStarted()) << core->terminal.Output();
  }
  bool WaitForConsole(const std::string& text) {
    return core->WaitForConsole(text, kStreamDeadline);
  }

  // The camera's recordings, in name (time) order.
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

  std::unique_ptr<ConsoleCore> core;
};

struct StreamCase {
  const char* codec;      // test-camera's --codec
  const char* transport;  // cameras.xml's transport
  const char* probed;     // ffprobe's codec name
};

void PrintTo(const StreamCase& c, std::ostream* out) {
  *out << c.codec << " over " << c.transport;
}

class RecordsWhatTheCameraSent
    : public RecordingChainTest,
      public testing::WithParamInterface<StreamCase> {};

// A clip of 2 x `loops` seconds at 640x360, 25 frames a second, a key
// frame each second: two seconds encoded ahead, then copied end to end. A
// live encoder on a loaded machine may fall behind the frame rate, a clip
// served from a file never does, and copying costs next to nothing.
std::string MakeClip(const CoreStage& stage, const std::string& codec,
                     int loops) {
  const std::string piece = stage.tempPath("piece-" + codec + ".mp4");
  std::vector<std::string> argv = {
      DVR_FFMPEG, "-nostdin", "-v",       "error",
      "-f",       "lavfi",    "-i",       "testsrc2=size=640x360:rate=25",
      "-t",       "2",        "-pix_fmt", "yuv420p",
      "-g",       "25",       "-bf",      "0"};
  if (codec == "h265") {
    argv.insert(argv.end(), {"-c:v", "libx265", "-x265-params",
                             "log-level=error:open-gop=0"});
  } else {
    argv.insert(argv.end(), {"-c:v", "libx264"});
  }
  argv.insert(argv.end(), {"-y", piece});
  const ToolRun encode = RunToEnd(argv);
  EXPECT_EQ(encode.status, 0) << encode.err;
  std::string path = stage.tempPath("clip-" + codec + ".mp4");
  const ToolRun copy = RunToEnd({DVR_FFMPEG, "-nostdin", "-v", "error",
                                 "-stream_loop", std::to_string(loops - 1),
                                 "-i", piece, "-c", "copy", "-y", path});
  EXPECT_EQ(copy.status, 0) << copy.err;
  return path;
}

// Twenty seconds of the camera in one file: every frame it sent (but the
// last few, still in the stand-in's own queues when it is ended: more of
// them on a loaded machine) with its key frames, at its size, with
// decoding times in order and none missing inside (the duration), and a
// file that decodes without a word.
TEST_P(RecordsWhatTheCameraSent, TwentySecondsPlayWhole) {
  const StreamCase& c = GetParam();
  const std::string clip = MakeClip(stage, c.codec, 12);
  TestCamera camera({"--file", clip, "--port", "0"});
  ASSERT_FALSE(camera.url().empty());
  ListCamera(camera.url(), c.transport);
  StartCore();
  ASSERT_TRUE(WaitForConsole("camera front-door (")) << core->terminal.Output();
  ASSERT_TRUE(WaitForConsole(" streaming ")) << core->terminal.Output();
  // The length of the recording, not a wait for something to happen.
  std::this_thread::sleep_for(std::chrono::seconds(20));
  const std::optional<CameraCounts> sent = camera.Stop();
  ASSERT_TRUE(sent.has_value());
  ASSERT_TRUE(WaitForConsole(") down: ")) << core->terminal.Output();
  StopCleanly(*core);
  const std::string console = core->terminal.Output();
  EXPECT_EQ(console.find("hunter2"), std::string::npos) << console;

  const std::vector<std::string> files = Files();
  ASSERT_EQ(files.size(), 1u) << console;
  const Probe probe = ProbeFile(files[0]);
  EXPECT_EQ(probe.codec, c.probed);
  EXPECT_EQ(probe.width, 640);
  EXPECT_EQ(probe.height, 360);
  const long frames = static_cast<long>(sent->frames);
  EXPECT_GE(frames, 18 * kFrameRate);
  EXPECT_LE(probe.frames, frames);
  EXPECT_GE(probe.frames, frames - 5) << console;
  EXPECT_LE(probe.keyFrames, static_cast<long>(sent->keyFrames));
  EXPECT_GE(probe.keyFrames, static_cast<long>(sent->keyFrames) - 1);
  EXPECT_NEAR(probe.duration, static_cast<double>(probe.frames) / kFrameRate,
              0.2);
  EXPECT_TRUE(probe.dtsIncreasing);
  EXPECT_EQ(PlayProblems(files[0]), "");
}

INSTANTIATE_TEST_SUITE_P(CodecsAndTransports, RecordsWhatTheCameraSent,
                         testing::Values(StreamCase{"h264", "tcp", "h264"},
                                         StreamCase{"h264", "udp", "h264"},
                                         StreamCase{"h265", "tcp", "hevc"},
                                         StreamCase{"h265", "udp", "hevc"}),
                         [](const testing::TestParamInfo<StreamCase>& param) {
                           return std::string(param.param.codec) + "_" +
                                  param.param.transport;
                         });

enum class Outage { kPaused, kRestarted };

void PrintTo(Outage outage, std::ostream* out) {
  *out << (outage == Outage::kPaused ? "paused" : "restarted");
}

class OutageStartsANewFile : public RecordingChainTest,
                             public testing::WithParamInterface<Outage> {};

// A camera that stops answering (SIGSTOP, then SIGCONT) or vanishes and
// comes back on its port: one "down" line and one "back" line, neither
// with the password, and the recording goes on in a new file; every file
// plays, with its times in order.
TEST_P(OutageStartsANewFile, DownOnceBackOnceAndEveryFilePlays) {
  auto camera =
      std::make_unique<TestCamera>(std::vector<std::string>{"--port", "0"});
  ASSERT_FALSE(camera->url().empty());
  const int port = camera->port();
  ListCamera(camera->url(), "tcp");
  StartCore();
  ASSERT_TRUE(WaitForConsole(" streaming ")) << core->terminal.Output();
  std::this_thread::sleep_for(std::chrono::seconds(4));
  if (GetParam() == Outage::kPaused) {
    camera->Pause();
    ASSERT_TRUE(WaitForConsole(") down: ")) << core->terminal.Output();
    camera->Resume();
  } else {
    camera->Kill();
    ASSERT_TRUE(WaitForConsole(") down: ")) << core->terminal.Output();
    camera = std::make_unique<TestCamera>(
        std::vector<std::string>{"--port", std::to_string(port)});
    ASSERT_FALSE(camera->url().empty());
  }
  ASSERT_TRUE(WaitForConsole("camera front-door back after "))
      << core->terminal.Output();
  std::this_thread::sleep_for(std::chrono::seconds(4));
  StopCleanly(*core);
  const std::string console = core->terminal.Output();
  EXPECT_EQ(Occurrences(console, ") down: "), 1u) << console;
  EXPECT_EQ(Occurrences(console, " back after "), 1u) << console;
  EXPECT_EQ(console.find("hunter2"), std::string::npos) << console;

  const std::vector<std::string> files = Files();
  ASSERT_GE(files.size(), 2u) << console;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    const Probe probe = ProbeFile(file);
    EXPECT_GT(probe.frames, kFrameRate);
    EXPECT_TRUE(probe.dtsIncreasing);
    EXPECT_NEAR(probe.duration, static_cast<double>(probe.frames) / kFrameRate,
                0.2);
    EXPECT_EQ(PlayProblems(file), "");
  }
}

INSTANTIATE_TEST_SUITE_P(PausedOrRestarted, OutageStartsANewFile,
                         testing::Values(Outage::kPaused, Outage::kRestarted),
                         [](const testing::TestParamInfo<Outage>& param) {
                           return param.param == Outage::kPaused ? "Paused"
                                                                 : "Restarted";
                         });

}  // namespace
}  // namespace dvr::test
