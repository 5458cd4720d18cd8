#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dvr::media {

// What the stand-in camera serves and how, as given on its command line.
// Plain data, so that the parsing is testable without a server.
struct CameraOptions {
  std::string codec = "h264";  // "h264" or "h265"
  int width = 640;
  int height = 360;
  int rate = 25;       // frames a second
  int gop = 0;         // frames from key frame to key frame; 0: the rate
  int bframes = 0;     // B-frames between references
  int bitrate = 1000;  // kbit/s
  int port = 8554;     // 0: any free port
  std::string path = "/stream";
  int seconds = 0;            // 0: until a signal
  std::string file;           // empty: encode a test pattern
  uint32_t padKeyFrames = 0;  // bytes of filler added to each key frame
  bool noKeyFrames = false;
  bool garbage = false;
};

// The largest filler unit: larger units only exhaust the tool's memory.
constexpr uint32_t kMaxKeyFramePadding = 64u * 1024u * 1024u;

// Reads the arguments after the program name. False, with `error` saying
// which argument is wrong, for anything but the options above.
bool ParseCameraOptions(const std::vector<std::string>& args,
                        CameraOptions* options, std::string* error);

}  // namespace dvr::media
