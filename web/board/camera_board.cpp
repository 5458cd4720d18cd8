/*
 * Keeps a current picture of the cameras and renders it as JSON or Prometheus text. OnStatus
 * creates or refreshes a camera's entry and restarts its counts; OnFrame adds to those counts and
 * keeps a sliding window of arrivals. Json and Metrics both pass each entry through Look, so they
 * agree on state and rates. The map of cameras is shared under the mutex, and the clock is read
 * before the lock is taken.
 */
#include "camera_board.h"

#include <cstdio>
#include <iterator>
#include <nlohmann/json.hpp>
#include <utility>

namespace dvr::web {
namespace {

const char* StateName(uint32_t state) {
  switch (state) {
    case CAMERA_STATE_STARTING:
      return "starting";
    case CAMERA_STATE_UP:
      return "up";
    case CAMERA_STATE_DOWN:
      return "down";
    default:
      return "disabled";
  }
}

const char* CodecName(uint32_t codec) {
  if (codec == VIDEO_CODEC_H264) return "h264";
  if (codec == VIDEO_CODEC_H265) return "h265";
  return "";
}

// A label value as the exposition format quotes it.
std::string LabelValue(const std::string& text) {
  std::string quoted;
  for (const char c : text) {
    // Unescaped, these would end the quoted label or its line early: a"b goes out as a\"b, a line
    // break as a backslash and an n.
    if (c == '\\' || c == '"') {
      quoted += '\\';
      quoted += c;
    } else if (c == '\n') {
      quoted += "\\n";
    } else {
      quoted += c;
    }
  }
  return quoted;
}

// A number as the exposition format reads it, without a locale.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

}  // namespace

CameraBoard::CameraBoard(Clock clock) : now(std::move(clock)) {}

void CameraBoard::OnStatus(uint32_t providerID,
                           const CameraStatusRecord& record) {
  // The low 16 bits are the camera's number: 0x00120003 gives 3.
  const auto number = static_cast<uint16_t>(providerID & 0xFFFFu);
  // A record that names another camera than its stream, or no known
  // state, is not believed.
  if (number == 0 || record.number != number ||
      record.state > CAMERA_STATE_DISABLED) {
    return;
  }
  const int64_t time = now();
  MutexLock lock(mutex);
  Camera& camera = cameras[number];
  camera.record = record;
  // The texts are fixed arrays that a plugin may fill to the end; a zero in the last byte bounds
  // the later conversions to std::string.
  camera.record.name[sizeof camera.record.name - 1] = '\0';
  camera.record.url[sizeof camera.record.url - 1] = '\0';
  camera.record.lastError[sizeof camera.record.lastError - 1] = '\0';
  camera.heard = time;
  // The new record's totals become the base, so frames counted since the previous record must not
  // be added to them again.
  camera.framesSince = 0;
  camera.bytesSince = 0;
  // A record without a codec or size leaves the values learned earlier, perhaps from frames.
  if (record.codec != VIDEO_CODEC_NONE) camera.codec = record.codec;
  if (record.width != 0) camera.width = record.width;
  if (record.height != 0) camera.height = record.height;
  // Keeps frames from before an outage out of the rates shown after it.
  if (record.state != CAMERA_STATE_UP) camera.recent.clear();
}

void CameraBoard::OnFrame(uint32_t providerID, const VideoFrameInfo& info,
                          uint32_t length, bool /*keyFrame*/) {
  const auto number = static_cast<uint16_t>(providerID & 0xFFFFu);
  const int64_t time = now();
  MutexLock lock(mutex);
  // Only cameras that told who they are are shown; their first record
  // comes before their first frame.
  const auto found = cameras.find(number);
  if (found == cameras.end()) return;
  Camera& camera = found->second;
  camera.heard = time;
  ++camera.framesSince;
  camera.bytesSince += length;
  if (info.codec == VIDEO_CODEC_H264 || info.codec == VIDEO_CODEC_H265) {
    camera.codec = info.codec;
  }
  if (info.width != 0) camera.width = info.width;
  if (info.height != 0) camera.height = info.height;
  // The oldest entries are at the front. One exactly kRateMicros old goes too, and a full window
  // gives up an entry first, so the append below leaves at most kMostRecent.
  while (!camera.recent.empty() &&
         (camera.recent.front().first <= time - kRateMicros ||
          camera.recent.size() >= kMostRecent)) {
    camera.recent.pop_front();
  }
  camera.recent.emplace_back(time, length);
}

// Call with the mutex held: `camera` refers into the shared map.
CameraBoard::View CameraBoard::Look(const Camera& camera, int64_t time) {
  const CameraStatusRecord& record = camera.record;
  View view{StateName(record.state), record.since, 0.0, 0, record.lastError};
  if (record.state != CAMERA_STATE_UP) return view;
  // Records and frames both move `heard`, so the silence starts at whichever came last, and that
  // moment becomes `since`. The text below spells out 5 s and has to change with kSilenceMicros.
  if (time - camera.heard >= kSilenceMicros) {
    // The plugin may be stuck with the camera: the silence says enough.
    view.state = "down";
    view.since = camera.heard;
    view.lastError = "no frames for 5 s";
    return view;
  }
  uint64_t frames = 0;
  uint64_t bytes = 0;
  for (const auto& [arrived, length] : camera.recent) {
    // OnFrame trims only when a frame arrives, so old entries remain once frames stop. Entries
    // later than `time` can exist because callers read the clock before locking.
    if (arrived > time - kRateMicros && arrived <= time) {
      ++frames;
      bytes += length;
    }
  }
  // 50 frames of 10,000 bytes in the 2 s window give 25 frames a second and 500,000 * 8 / 2 =
  // 2,000,000 bits a second.
  const double seconds = static_cast<double>(kRateMicros) / 1e6;
  view.fps = static_cast<double>(frames) / seconds;
  view.bitsPerSecond =
      static_cast<uint64_t>(static_cast<double>(bytes) * 8.0 / seconds);
  return view;
}

std::string CameraBoard::Json() const {
  // One reading for the whole list, so all cameras are judged at the same moment.
  const int64_t time = now();
  nlohmann::json list = nlohmann::json::array();
  {
    MutexLock lock(mutex);
    for (const auto& [number, camera] : cameras) {
      const View view = Look(camera, time);
      const bool up = std::string(view.state) == "up";
      list.push_back({
          {"number", number},
          {"name", camera.record.name},
          {"url", camera.record.url},
          {"state", view.state},
          {"since", view.since / 1000},
          {"fps", view.fps},
          {"bitrate", view.bitsPerSecond},
          {"codec", CodecName(camera.codec)},
          {"width", camera.width},
          {"height", camera.height},
          {"frames", camera.record.frames + camera.framesSince},
          {"reconnections", camera.record.reconnections},
          {"lastError", view.lastError},
          {"live", up && camera.codec == VIDEO_CODEC_H264},
      });
    }
  }
  const nlohmann::json document = {{"now", time / 1000}, {"cameras", list}};
  // A plugin's texts may be any bytes: bad UTF-8 is replaced, not thrown.
  return document.dump(-1, ' ', false,
                       nlohmann::json::error_handler_t::replace);
}

std::string CameraBoard::Metrics() const {
  struct Family {
    const char* name;
    const char* type;
    const char* help;
  };
  // Entry i describes values[i] in the loop below, so the two lists must keep the same order and
  // length.
  static constexpr Family kFamilies[] = {
      {"dvr_camera_up", "gauge", "1 while the camera sends pictures"},
      {"dvr_camera_frames_total", "counter", "Pictures the camera raised"},
      {"dvr_camera_bytes_total", "counter", "Bytes of those pictures"},
      {"dvr_camera_frames_per_second", "gauge",
       "Pictures a second over the last 2 s"},
      {"dvr_camera_bits_per_second", "gauge", "Bit rate over the last 2 s"},
      {"dvr_camera_reconnections_total", "counter",
       "Connections after the first"},
      {"dvr_camera_state_since_seconds", "gauge",
       "Unix time at which the camera's state began"},
  };
  const int64_t time = now();
  // One buffer per family: the loop goes camera by camera, but the format wants a family's samples
  // together under its HELP and TYPE lines.
  std::string samples[std::size(kFamilies)];
  {
    MutexLock lock(mutex);
    for (const auto& [number, camera] : cameras) {
      const View view = Look(camera, time);
      const std::string labels = "{camera=\"" + LabelValue(camera.record.name) +
                                 "\",number=\"" + std::to_string(number) +
                                 "\"} ";
      // Counts go out whole: a double would round them past 2^53.
      const std::string values[] = {
          std::string(view.state) == "up" ? "1" : "0",
          std::to_string(camera.record.frames + camera.framesSince),
          std::to_string(camera.record.bytes + camera.bytesSince),
          Number(view.fps),
          std::to_string(view.bitsPerSecond),
          std::to_string(camera.record.reconnections),
          Number(static_cast<double>(view.since) / 1e6),
      };
      for (std::size_t i = 0; i < std::size(kFamilies); ++i) {
        samples[i] += kFamilies[i].name + labels + values[i] + "\n";
      }
    }
  }
  std::string text;
  for (std::size_t i = 0; i < std::size(kFamilies); ++i) {
    text += std::string("# HELP ") + kFamilies[i].name + " " +
            kFamilies[i].help + "\n# TYPE " + kFamilies[i].name + " " +
            kFamilies[i].type + "\n" + samples[i];
  }
  return text;
}

}  // namespace dvr::web
