// CameraBoard: states from the camera plugin's records, rates from the
// frames of the last 2 s, and the silence rule, on a clock of the test's.
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camera_board.h"

namespace dvr::web {
namespace {

constexpr uint32_t kCamera = 0x00120000;
constexpr int64_t kStart = 1'766'335'200'000'000;  // 2026-12-21 16:40 UTC

CameraStatusRecord Record(uint16_t number, uint32_t state, int64_t since,
                          const char* error = "") {
  CameraStatusRecord record{};
  record.size = sizeof record;
  record.number = number;
  record.state = state;
  record.since = since;
  record.codec = state == CAMERA_STATE_UP ? VIDEO_CODEC_H264 : 0;
  record.frames = 100;
  record.bytes = 100000;
  record.reconnections = 1;
  record.width = 640;
  record.height = 360;
  std::snprintf(record.name, sizeof record.name, "cam-%u", number);
  std::snprintf(record.url, sizeof record.url, "rtsp://viewer:***@10.0.0.%u/s",
                number);
  std::snprintf(record.lastError, sizeof record.lastError, "%s", error);
  return record;
}

VideoFrameInfo Frame(uint32_t codec) {
  VideoFrameInfo info{};
  info.codec = codec;
  info.width = 1920;
  info.height = 1080;
  return info;
}

// The board on a clock the test moves.
class CameraBoardTest : public testing::Test {
 protected:
  nlohmann::json Cameras() {
    const nlohmann::json document = nlohmann::json::parse(board.Json());
    EXPECT_EQ(document["now"], clock / 1000);
    return document["cameras"];
  }
  // `count` frames of `bytes` each, spread evenly over `micros`.
  void Frames(uint16_t number, int count, uint32_t bytes, int64_t micros,
              uint32_t codec = VIDEO_CODEC_H264) {
    for (int i = 0; i < count; ++i) {
      clock += micros / count;
      board.OnFrame(kCamera | number, Frame(codec), bytes, i == 0);
    }
  }

  int64_t clock = kStart;
  CameraBoard board{[this] { return clock; }};
};

TEST_F(CameraBoardTest, ShowsEachCameraFromItsRecordsAndFrames) {
  const struct {
    const char* what;
    uint32_t state;
    int frames;          // over the 2 s before the look
    uint32_t codec;      // of the frames
    int64_t quietAfter;  // micros between the last frame and the look
    const char* shown;
    double fps;
    uint64_t bitrate;
    const char* codecName;
    bool live;
    uint64_t framesTotal;
  } cases[] = {
      {"starting", CAMERA_STATE_STARTING, 0, 0, 0, "starting", 0, 0, "", false,
       100},
      {"up at 25/s", CAMERA_STATE_UP, 50, VIDEO_CODEC_H264, 0, "up", 25.0,
       uint64_t{25} * 1000 * 8, "h264", true, 150},
      {"up with H.265", CAMERA_STATE_UP, 20, VIDEO_CODEC_H265, 0, "up", 10.0,
       uint64_t{10} * 1000 * 8, "h265", false, 120},
      {"half the window old", CAMERA_STATE_UP, 50, VIDEO_CODEC_H264, 1'000'000,
       "up", 12.5, uint64_t{12'500} * 8, "h264", true, 150},
      {"down", CAMERA_STATE_DOWN, 0, 0, 0, "down", 0, 0, "", false, 100},
      {"disabled", CAMERA_STATE_DISABLED, 0, 0, 0, "disabled", 0, 0, "", false,
       100},
  };
  uint16_t number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++number;
    board.OnStatus(kCamera | number,
                   Record(number, c.state, clock - 1000, "refused"));
    Frames(number, c.frames, 1000, 2'000'000, c.codec);
    clock += c.quietAfter;
    const nlohmann::json cameras = Cameras();
    ASSERT_EQ(cameras.size(), number);
    const nlohmann::json& camera = cameras.back();
    EXPECT_EQ(camera["number"], number);
    EXPECT_EQ(camera["name"], "cam-" + std::to_string(number));
    EXPECT_EQ(camera["url"],
              "rtsp://viewer:***@10.0.0." + std::to_string(number) + "/s");
    EXPECT_EQ(camera["state"], c.shown);
    EXPECT_DOUBLE_EQ(camera["fps"].get<double>(), c.fps);
    EXPECT_EQ(camera["bitrate"], c.bitrate);
    EXPECT_EQ(camera["codec"], c.codecName);
    EXPECT_EQ(camera["live"], c.live);
    EXPECT_EQ(camera["frames"], c.framesTotal);
    EXPECT_EQ(camera["reconnections"], 1);
    EXPECT_EQ(camera["lastError"], "refused");
    EXPECT_EQ(camera["width"], c.frames > 0 ? 1920 : 640);
    EXPECT_EQ(
        camera["since"],
        (clock - c.quietAfter - (c.frames > 0 ? 2'000'000 : 0) - 1000) / 1000);
  }
}

TEST_F(CameraBoardTest, ACameraUpButSilentForFiveSecondsIsShownDown) {
  board.OnStatus(kCamera | 3, Record(3, CAMERA_STATE_UP, clock));
  Frames(3, 50, 1000, 2'000'000);
  const int64_t lastFrame = clock;
  clock += CameraBoard::kSilenceMicros - 1;
  EXPECT_EQ(Cameras()[0]["state"], "up");
  EXPECT_EQ(Cameras()[0]["fps"], 0.0);  // the window is empty by now

  clock += 1;
  nlohmann::json camera = Cameras()[0];
  EXPECT_EQ(camera["state"], "down");
  EXPECT_EQ(camera["since"], lastFrame / 1000);
  EXPECT_EQ(camera["lastError"], "no frames for 5 s");
  EXPECT_EQ(camera["live"], false);
  EXPECT_EQ(camera["bitrate"], 0);

  // A record saying "up" counts as word from the camera too.
  board.OnStatus(kCamera | 3, Record(3, CAMERA_STATE_UP, lastFrame));
  EXPECT_EQ(Cameras()[0]["state"], "up");
  // The camera's own "down" wins over the rule, with its own reason.
  board.OnStatus(kCamera | 3,
                 Record(3, CAMERA_STATE_DOWN, clock, "connection closed"));
  clock += 10 * CameraBoard::kSilenceMicros;
  camera = Cameras()[0];
  EXPECT_EQ(camera["state"], "down");
  EXPECT_EQ(camera["since"], (clock - 10 * CameraBoard::kSilenceMicros) / 1000);
  EXPECT_EQ(camera["lastError"], "connection closed");
}

TEST_F(CameraBoardTest,
       RecordsThatDoNotFitTheirStreamAndUnknownFramesAreLeftOut) {
  CameraStatusRecord wrongNumber = Record(4, CAMERA_STATE_UP, clock);
  board.OnStatus(kCamera | 5, wrongNumber);
  board.OnStatus(kCamera | 6, Record(6, 7, clock));  // no such state
  board.OnStatus(kCamera, Record(0, CAMERA_STATE_UP, clock));
  board.OnFrame(kCamera | 8, Frame(VIDEO_CODEC_H264), 1000, true);
  EXPECT_TRUE(Cameras().empty());

  // Texts without their terminator are cut, bad UTF-8 replaced.
  CameraStatusRecord unterminated = Record(9, CAMERA_STATE_DOWN, clock);
  std::memset(unterminated.name, 'n', sizeof unterminated.name);
  std::memset(unterminated.lastError, '\xff', sizeof unterminated.lastError);
  board.OnStatus(kCamera | 9, unterminated);
  const nlohmann::json cameras = Cameras();
  ASSERT_EQ(cameras.size(), 1U);
  EXPECT_EQ(cameras[0]["name"], std::string(63, 'n'));
  EXPECT_EQ(cameras[0]["lastError"].get<std::string>().size(), 255U * 3);
}

TEST_F(CameraBoardTest, MetricsNameEachCameraWithItsCountsAndRates) {
  board.OnStatus(kCamera | 1, Record(1, CAMERA_STATE_UP, kStart));
  Frames(1, 50, 1000, 2'000'000);
  CameraStatusRecord quoted = Record(2, CAMERA_STATE_DOWN, kStart + 500'000);
  std::snprintf(quoted.name, sizeof quoted.name, "a\"b\\c");
  board.OnStatus(kCamera | 2, quoted);
  const std::string text = board.Metrics();
  for (const char* line : {
           "# TYPE dvr_camera_up gauge\n",
           "dvr_camera_up{camera=\"cam-1\",number=\"1\"} 1\n",
           "dvr_camera_up{camera=\"a\\\"b\\\\c\",number=\"2\"} 0\n",
           "# TYPE dvr_camera_frames_total counter\n",
           "dvr_camera_frames_total{camera=\"cam-1\",number=\"1\"} 150\n",
           "dvr_camera_bytes_total{camera=\"cam-1\",number=\"1\"} 150000\n",
           "dvr_camera_frames_per_second{camera=\"cam-1\",number=\"1\"} 25\n",
           "dvr_camera_bits_per_second{camera=\"cam-1\",number=\"1\"} 200000\n",
           "dvr_camera_reconnections_total{camera=\"cam-1\",number=\"1\"} 1\n",
           ("dvr_camera_state_since_seconds{camera=\"cam-1\",number=\"1\"} "
            "1766335200\n"),
           ("dvr_camera_state_since_seconds{camera=\"a\\\"b\\\\c\",number="
            "\"2\"} 1766335200.5\n"),
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "in:\n" << text;
  }
}

}  // namespace
}  // namespace dvr::web
