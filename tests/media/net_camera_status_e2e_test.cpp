// NetCamera.so's camera status records in the real core, as a subscriber
// (FrameJournal.so, its "statuses.txt") receives them: starting, up with
// the stream's figures, again and again while up, down with the reason
// when the camera vanishes, and up again when it is back.
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "camera_status.h"
#include "e2e/core_process.h"
#include "support/test_camera.h"
#include "video_payload.h"

namespace dvr::test {
namespace {

namespace fs = boost::filesystem;

constexpr const char* kPassword = "Pa55word-in-the-url";
constexpr std::chrono::milliseconds kDeadline{30000};

// One line of FrameJournal.so's "statuses.txt".
struct Status {
  unsigned provider = 0, number = 0, state = 0, codec = 0;
  unsigned long long frames = 0;
  unsigned reconnections = 0, width = 0, height = 0;
  std::string name, url, lastError;
};

std::vector<Status> ReadStatuses(const std::string& path) {
  std::vector<Status> statuses;
  std::istringstream lines(ReadFile(path));
  std::string line;
  while (std::getline(lines, line)) {
    Status status;
    char name[64] = {};
    int used = 0;
    if (std::sscanf(line.c_str(), "%x %u %u %u %llu %u %ux%u %63s %n",
                    &status.provider, &status.number, &status.state,
                    &status.codec, &status.frames, &status.reconnections,
                    &status.width, &status.height, name, &used) != 9 ||
        used == 0) {
      continue;  // a line still being written
    }
    status.name = name;
    const std::string rest = line.substr(static_cast<std::size_t>(used));
    const std::size_t bar = rest.find('|');
    if (bar == std::string::npos) continue;
    status.url = rest.substr(0, bar);
    status.lastError = rest.substr(bar + 1);
    statuses.push_back(status);
  }
  return statuses;
}

class NetCameraStatusE2eTest : public StagedCoreTest {
 protected:
  NetCameraStatusE2eTest() {
    fs::copy_file(std::string(DVR_SAMPLE_PLUGIN_DIR) + "/NetCamera.so",
                  InCore("plugins/NetCamera.so"));
    fs::copy_file(std::string(DVR_TEST_PLUGIN_DIR) + "/FrameJournal.so",
                  InCore("plugins/FrameJournal.so"));
  }
  // Waits until the records of `provider` hold `count` that satisfy
  // `wanted`; all of that provider's records.
  template <typename Wanted>
  std::vector<Status> WaitForStatuses(unsigned provider, std::size_t count,
                                      Wanted wanted) {
    std::vector<Status> mine;
    const bool arrived = ChildProcess::WaitFor(
        [&] {
          mine.clear();
          std::size_t matching = 0;
          for (const Status& status : ReadStatuses(InCore("statuses.txt"))) {
            if (status.provider != provider) continue;
            mine.push_back(status);
            matching += wanted(status) ? 1 : 0;
          }
          return matching >= count;
        },
        kDeadline);
    EXPECT_TRUE(arrived) << ReadFile(InCore("statuses.txt"));
    return mine;
  }
};

std::size_t CountState(const std::vector<Status>& statuses, unsigned state) {
  std::size_t n = 0;
  for (const Status& status : statuses) n += status.state == state ? 1 : 0;
  return n;
}

TEST_F(NetCameraStatusE2eTest, TellsUpDownWithTheReasonAndUpAgain) {
  auto camera = std::make_unique<TestCamera>(std::vector<std::string>{
      "--codec", "h264", "--port", "0", "--seconds", "120"});
  const std::string url = camera->url();
  const std::string port = std::to_string(camera->port());
  const std::string withPassword =
      "rtsp://viewer:" + std::string(kPassword) + "@" + url.substr(7);
  WriteFile(InCore("cameras.xml"),
            "<Cameras>\n<Camera number='1' name='porch' url='" + withPassword +
                "'/>\n<Camera number='7' name='attic' "
                "url='rtsp://viewer:" +
                kPassword +
                "@127.0.0.1:9/none' enabled='false'/>\n</Cameras>\n");
  fs::permissions(InCore("cameras.xml"), fs::owner_read | fs::owner_write);
  ConsoleCore core({stage.binary()}, stage.coreDirectory());
  ASSERT_TRUE(core.WaitUntilStarted());

  const auto isUp = [](const Status& s) { return s.state == CAMERA_STATE_UP; };
  // Up, and told again while it stays up.
  std::vector<Status> porch = WaitForStatuses(0x00120001, 2, isUp);
  ASSERT_GE(CountState(porch, CAMERA_STATE_UP), 2U);
  EXPECT_EQ(porch.front().state, CAMERA_STATE_STARTING);
  const Status& up = porch[1];
  EXPECT_EQ(up.state, CAMERA_STATE_UP);
  EXPECT_EQ(up.number, 1U);
  EXPECT_EQ(up.name, "porch");
  EXPECT_EQ(up.url, "rtsp://viewer:***@" + url.substr(7));
  EXPECT_EQ(up.codec, VIDEO_CODEC_H264);
  EXPECT_EQ(up.reconnections, 0U);
  EXPECT_EQ(up.lastError, "");
  // The size comes from the first key frame's parameter sets.
  EXPECT_GT(porch.back().frames, 0U);
  EXPECT_GT(porch.back().width, 0U);
  EXPECT_GT(porch.back().height, 0U);

  const std::vector<Status> attic = WaitForStatuses(
      0x00120007, 1, [](const Status& s) { return s.name == "attic"; });
  ASSERT_FALSE(attic.empty());
  EXPECT_EQ(attic.front().state, CAMERA_STATE_DISABLED);
  EXPECT_EQ(attic.front().url, "rtsp://viewer:***@127.0.0.1:9/none");

  camera->Kill();
  porch = WaitForStatuses(0x00120001, 1, [](const Status& s) {
    return s.state == CAMERA_STATE_DOWN;
  });
  // The first word after the camera went: down, with the log line's reason.
  std::size_t first = 0;
  while (first < porch.size() && porch[first].state != CAMERA_STATE_DOWN) {
    ++first;
  }
  ASSERT_LT(first, porch.size());
  const Status& down = porch[first];
  EXPECT_EQ(down.lastError, "connection closed");
  EXPECT_TRUE(core.WaitForConsole("down: connection closed"));

  camera = std::make_unique<TestCamera>(std::vector<std::string>{
      "--codec", "h264", "--port", port, "--seconds", "120"});
  porch = WaitForStatuses(0x00120001, 1, [](const Status& s) {
    return s.state == CAMERA_STATE_UP && s.reconnections == 1;
  });
  const Status& again = porch.back();
  EXPECT_EQ(again.state, CAMERA_STATE_UP);
  EXPECT_EQ(again.reconnections, 1U);
  // The reason stays with the camera after it is back.
  EXPECT_EQ(again.lastError, "connection closed");

  StopCleanly(core);
  EXPECT_EQ(ReadFile(InCore("statuses.txt")).find(kPassword),
            std::string::npos);
}

}  // namespace
}  // namespace dvr::test
