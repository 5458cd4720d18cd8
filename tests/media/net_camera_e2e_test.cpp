// NetCamera.so in the real core against the stand-in camera: the frames it
// raises (written down by FrameJournal.so), its lines when a camera goes
// away and comes back or misbehaves, its status answer, and its stop.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "e2e/core_process.h"
#include "ipc/ipc_packets.h"
#include "support/core_stage.h"
#include "support/ipc_packet.h"
#include "support/test_camera.h"

namespace dvr::test {
namespace {

namespace fs = boost::filesystem;

constexpr const char* kPassword = "Pa55word-in-the-url";
constexpr std::chrono::milliseconds kFrameDeadline{30000};

// One line of FrameJournal.so's "frames.txt".
struct JournalFrame {
  unsigned provider = 0;
  int key = 0;
  unsigned length = 0;
  long long pts = 0, dts = 0;
  unsigned codec = 0, session = 0;
  std::vector<unsigned> types;
  int startCode = 0;
};

std::vector<JournalFrame> ReadJournal(const std::string& path) {
  std::vector<JournalFrame> frames;
  std::istringstream lines(ReadFile(path));
  std::string line;
  while (std::getline(lines, line)) {
    JournalFrame frame;
    char types[128] = {};
    if (std::sscanf(line.c_str(), "%x %d %u %lld %lld %u %u %127s %d",
                    &frame.provider, &frame.key, &frame.length, &frame.pts,
                    &frame.dts, &frame.codec, &frame.session, types,
                    &frame.startCode) != 9) {
      continue;  // a line still being written
    }
    std::istringstream list(types);
    std::string type;
    while (std::getline(list, type, ',')) {
      if (type != "-")
        frame.types.push_back(static_cast<unsigned>(std::stoul(type)));
    }
    frames.push_back(frame);
  }
  return frames;
}

bool Has(const JournalFrame& frame, unsigned low, unsigned high) {
  for (const unsigned type : frame.types) {
    if (type >= low && type <= high) return true;
  }
  return false;
}

// The URL with a user and a password, which the stand-in ignores.
std::string WithPassword(const std::string& url) {
  const std::string scheme = "rtsp://";
  return scheme + "viewer:" + kPassword + "@" + url.substr(scheme.size());
}

struct Camera {
  unsigned number;
  std::string name;
  std::string url;
  std::string transport = "tcp";
  bool enabled = true;
};

// NetCamera.so and the frame journal in a core directory of their own,
// the core on a supervisor socket pair so that a test can ask for status.
class NetCameraE2eTest : public testing::Test {
 protected:
  NetCameraE2eTest() {
    fs::create_directories(InCore("plugins"));
    fs::copy_file(std::string(DVR_SAMPLE_PLUGIN_DIR) + "/NetCamera.so",
                  InCore("plugins/NetCamera.so"));
    fs::copy_file(std::string(DVR_TEST_PLUGIN_DIR) + "/FrameJournal.so",
                  InCore("plugins/FrameJournal.so"));
    WriteFile(InCore("useraccounts.xml"), kAccounts);
  }
  ~NetCameraE2eTest() override {
    if (supervisor >= 0) close(supervisor);
  }

  std::string InCore(const std::string& name) const {
    return stage.coreDirectory() + "/" + name;
  }
  void ListCameras(const std::vector<Camera>& cameras) {
    std::string text = "<Cameras>\n";
    for (const Camera& camera : cameras) {
      text += "<Camera number='" + std::to_string(camera.number) + "' name='" +
              camera.name + "' url='" + camera.url + "' transport='" +
              camera.transport + "' enabled='" +
              (camera.enabled ? "true" : "false") + "'/>\n";
    }
    WriteFile(InCore("cameras.xml"), text + "</Cameras>\n");
    fs::permissions(InCore("cameras.xml"), fs::owner_read | fs::owner_write);
  }
  void Start() {
    ChildProcess::Options options;
    options.argv = {stage.binary(), "3"};
    options.workingDirectory = stage.coreDirectory();
    core = StartWithSupervisorPipe(std::move(options), supervisor);
    const std::string identity(
        "vigild\0"
        "1.0",
        10);
    const std::string packet = IpcPacket(IPC_IDENTITY, identity);
    ASSERT_EQ(send(supervisor, packet.data(), packet.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(packet.size()));
    ASSERT_TRUE(core->WaitUntilStarted());
  }
  // The plugin's status line (log index 0x12).
  std::string AskStatus() {
    const std::string packet = IpcPacket(100, "status?", 0x12u << 20);
    if (send(supervisor, packet.data(), packet.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(packet.size())) {
      return {};
    }
    pollfd ready{supervisor, POLLIN, 0};
    if (poll(&ready, 1, 5000) != 1) return {};
    char buffer[4096];
    const ssize_t n = recv(supervisor, buffer, sizeof buffer, 0);
    return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  // Waits until the journal holds `count` frames of `provider`.
  std::vector<JournalFrame> WaitForFrames(unsigned provider,
                                          std::size_t count) {
    std::vector<JournalFrame> mine;
    ChildProcess::WaitFor(
        [&] {
          mine.clear();
          for (const JournalFrame& frame : ReadJournal(InCore("frames.txt"))) {
            if (frame.provider == provider) mine.push_back(frame);
          }
          return mine.size() >= count;
        },
        kFrameDeadline);
    return mine;
  }
  // Stops the core; everything its console showed. A stall report names a
  // Close or an Unload that kept the stop waiting.
  std::string Stop() {
    StopCleanly(*core);
    EXPECT_EQ(core->process.Stderr().find("of plugin NetCamera.so"),
              std::string::npos)
        << core->process.Stderr();
    const std::string mark = "\n(end of the core's console)\n";
    EXPECT_EQ(write(core->terminal.slave(), mark.data(), mark.size()),
              static_cast<ssize_t>(mark.size()));
    EXPECT_TRUE(core->WaitForConsole(mark, kStopDeadline));
    return core->terminal.Output();
  }

  CoreStage stage;
  int supervisor = -1;
  std::unique_ptr<ConsoleCore> core;
};

// Every frame whole and sound: key flags from the picture's own units,
// parameter sets in front of each key frame, one frame per presentation
// time, decoding times rising and never past presentation times.
void ExpectSoundStream(const std::vector<JournalFrame>& frames,
                       unsigned codec) {
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().key, 1);
  const bool h265 = codec == 2;
  std::map<unsigned, const JournalFrame*> lastOfSession;
  std::size_t keys = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const JournalFrame& frame = frames[i];
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(frame.codec, codec);
    EXPECT_EQ(frame.startCode, 1);
    const bool keyPicture = h265 ? Has(frame, 16, 23) : Has(frame, 5, 5);
    EXPECT_EQ(frame.key == 1, keyPicture);
    if (frame.key == 1) {
      ++keys;
      if (h265) {
        EXPECT_TRUE(Has(frame, 32, 32) && Has(frame, 33, 33) &&
                    Has(frame, 34, 34));
      } else {
        EXPECT_TRUE(Has(frame, 7, 7) && Has(frame, 8, 8));
      }
    }
    EXPECT_LE(frame.dts, frame.pts);
    const JournalFrame*& last = lastOfSession[frame.session];
    if (last != nullptr) {
      EXPECT_GT(frame.dts, last->dts);
      EXPECT_NE(frame.pts, last->pts);
    }
    last = &frame;
  }
  EXPECT_GE(keys, 2U);
}

TEST_F(NetCameraE2eTest, RaisesWholeFramesOfEachCodecAndTransport) {
  const struct {
    const char* codec;
    const char* transport;
    unsigned number;
    const char* bframes;
  } cases[] = {{"h264", "tcp", 1, "0"},
               {"h264", "udp", 2, "0"},
               {"h265", "tcp", 3, "0"},
               {"h265", "udp", 4, "0"},
               {"h264", "tcp", 5, "2"}};
  std::vector<std::unique_ptr<TestCamera>> cameras;
  std::vector<Camera> list;
  for (const auto& c : cases) {
    cameras.push_back(std::make_unique<TestCamera>(
        std::vector<std::string>{"--codec", c.codec, "--bframes", c.bframes,
                                 "--port", "0", "--seconds", "60"}));
    list.push_back({c.number,
                    std::string(c.codec) + "-" + c.transport + "-b" + c.bframes,
                    WithPassword(cameras.back()->url()), c.transport});
  }
  list.push_back({9, "unplugged", "rtsp://127.0.0.1:9/none", "tcp", false});
  ListCameras(list);
  ASSERT_NO_FATAL_FAILURE(Start());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.codec) + " over " + c.transport + ", " +
                 c.bframes + " B-frames");
    // Two seconds and more: at least two key frames.
    const auto frames = WaitForFrames(0x00120000u | c.number, 60);
    ASSERT_GE(frames.size(), 60U);
    ExpectSoundStream(frames, std::string(c.codec) == "h265" ? 2 : 1);
  }
  const std::string status = AskStatus();
  EXPECT_NE(status.find("h264-tcp-b0 rtsp://viewer:***@"), std::string::npos)
      << status;
  EXPECT_NE(status.find(": up, "), std::string::npos) << status;
  EXPECT_NE(status.find("unplugged rtsp://127.0.0.1:9/none: disabled"),
            std::string::npos)
      << status;
  EXPECT_EQ(status.find(kPassword), std::string::npos) << status;
  const std::string console = Stop();
  EXPECT_NE(console.find("camera h265-udp-b0 (rtsp://viewer:***@"),
            std::string::npos)
      << console;
  EXPECT_EQ(console.find(kPassword), std::string::npos) << console;
}

TEST_F(NetCameraE2eTest, AnOutageIsToldOnceWhenDownAndOnceWhenBack) {
  auto camera = std::make_unique<TestCamera>(std::vector<std::string>{
      "--codec", "h264", "--port", "0", "--seconds", "120"});
  const std::string url = camera->url();
  ListCameras({{1, "porch", WithPassword(url)}});
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(core->WaitForConsole("camera porch (rtsp://viewer:***@"));
  WaitForFrames(0x00120001, 10);

  // Stopped: the connection stays, nothing comes.
  camera->Pause();
  ASSERT_TRUE(core->WaitForConsole("down: no data for 3 s", kFrameDeadline));
  EXPECT_NE(AskStatus().find("porch rtsp://viewer:***@"), std::string::npos);
  EXPECT_NE(AskStatus().find(": down, "), std::string::npos);
  camera->Resume();
  ASSERT_TRUE(core->WaitForConsole("camera porch back after", kFrameDeadline));

  // Gone, then a new one on the same port.
  const std::string port =
      url.substr(url.rfind(':') + 1, url.find('/', 7) - url.rfind(':') - 1);
  camera->Kill();
  ASSERT_TRUE(core->WaitForConsole("down: connection closed", kFrameDeadline));
  camera = std::make_unique<TestCamera>(std::vector<std::string>{
      "--codec", "h264", "--port", port, "--seconds", "120"});
  ASSERT_TRUE(core->terminal.ReadUntil(
      [](const std::string& output) {
        return Occurrences(output, "camera porch back after") == 2;
      },
      kFrameDeadline));
  const std::string status = AskStatus();
  EXPECT_NE(status.find(", 2 reconnections"), std::string::npos) << status;

  const std::string console = Stop();
  EXPECT_EQ(Occurrences(console, "camera porch (rtsp://viewer:***@" +
                                     url.substr(7) + ") down: "),
            2U)
      << console;
  EXPECT_EQ(Occurrences(console, "camera porch back after"), 2U) << console;
  EXPECT_EQ(console.find(kPassword), std::string::npos) << console;
}

TEST_F(NetCameraE2eTest, MisbehavingCamerasEachSayWhyAndTheCoreGoesOn) {
  TestCamera garbage({"--garbage", "--port", "0", "--seconds", "60"});
  TestCamera keyless(
      {"--codec", "h264", "--no-key-frames", "--port", "0", "--seconds", "60"});
  TestCamera huge({"--codec", "h264", "--pad-key-frames", "20000000", "--port",
                   "0", "--seconds", "60"});
  ListCameras({{1, "nowhere",
                std::string("rtsp://viewer:") + kPassword +
                    "@no-such-camera.invalid/stream"},
               {2, "garbage", WithPassword(garbage.url())},
               {3, "keyless", WithPassword(keyless.url())},
               {4, "huge", WithPassword(huge.url())}});
  ASSERT_NO_FATAL_FAILURE(Start());
  for (const char* line :
       {"camera nowhere (rtsp://viewer:***@no-such-camera.invalid/stream) "
        "down: ",
        "camera garbage (rtsp://viewer:***@", "camera keyless: no key frame in",
        "camera huge: a picture over 16 MiB dropped"}) {
    EXPECT_TRUE(core->WaitForConsole(line, kFrameDeadline)) << line;
  }
  EXPECT_TRUE(core->WaitForConsole("Failed to resolve hostname"));
  const std::string console = Stop();
  EXPECT_EQ(Occurrences(console, "camera nowhere ("), 1U) << console;
  EXPECT_EQ(Occurrences(console, "camera keyless: no key frame in"), 1U);
  EXPECT_EQ(Occurrences(console, "over 16 MiB dropped"), 1U);
  EXPECT_EQ(console.find(kPassword), std::string::npos) << console;
  EXPECT_EQ(ReadJournal(InCore("frames.txt")).size(), 0U);
}

TEST_F(NetCameraE2eTest, StopsPromptlyWithACameraDown) {
  TestCamera camera({"--codec", "h265", "--port", "0", "--seconds", "60"});
  ListCameras(
      {{1, "frozen", camera.url()}, {2, "refused", "rtsp://127.0.0.1:9/none"}});
  ASSERT_NO_FATAL_FAILURE(Start());
  WaitForFrames(0x00120001, 5);
  camera.Pause();
  // Stopped in the middle of a read that waits for the camera: the stall
  // report would name a Close that kept the stop waiting.
  const std::string console = Stop();
  EXPECT_NE(console.find("all 2 cameras stopped"), std::string::npos)
      << console;
  camera.Resume();
}

TEST_F(NetCameraE2eTest, WithoutACameraListItWritesTheTemplate) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_TRUE(core->WaitForConsole(
      "no camera is listed: cameras.xml was missing, a template is in its "
      "place"));
  Stop();
  EXPECT_TRUE(fs::exists(InCore("cameras.xml")));
}

}  // namespace
}  // namespace dvr::test
