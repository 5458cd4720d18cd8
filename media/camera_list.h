#pragma once

// The cameras an operator lists in "cameras.xml", in the core's working
// directory beside "core.xml" (so the core's start and stop backups keep a
// copy). Read by the camera plugin, which records them, and by the
// recorder, which names, cuts and prunes their files. Free functions over
// plain data; nothing here logs: callers log what `problems` says.
//
//   <Cameras>
//     <Recordings maxBytes="200G" minFreeBytes="10G"/>
//     <Camera number="1" name="front-door" url="rtsp://user:pw@10.0.0.5/h264"
//             transport="tcp" enabled="true" period="5m" maxAge="14d"/>
//   </Cameras>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dvr::media {

inline constexpr const char* kCameraListFile = "cameras.xml";
inline constexpr std::size_t kLargestCameraList = std::size_t{1} << 20;
inline constexpr std::size_t kLongestCameraName = 64;

enum class Transport { kTcp, kUdp };

struct CameraSettings {
  uint16_t number = 0;  // 1 to 65535: bits 0 to 15 of the camera's stream
  std::string name;     // letters, digits, '.', '_' and '-'; in file names
  std::string url;      // rtsp://[user[:password]@]host[:port][/path]
  Transport transport = Transport::kTcp;
  bool enabled = true;
  std::chrono::seconds period{300};  // one recording file per period
  std::chrono::seconds maxAge{0};    // files older go; 0: kept by age
};

// The recordings folder as a whole; 0 means no limit.
struct RecordingBudget {
  uint64_t maxBytes = 0;      // at most this much in recordings
  uint64_t minFreeBytes = 0;  // at least this much free on its disk
};

struct CameraList {
  bool found = false;  // the file exists (it may still list nothing)
  std::vector<CameraSettings> cameras;
  RecordingBudget budget;
  // One text per problem: the file unreadable or malformed, a camera
  // refused and why, a password in a file others may read. No text holds
  // a password.
  std::vector<std::string> problems;
};

// Reads the list at `path`. A camera with a fault is left out with a
// problem; the others stay. A malformed file lists nothing.
CameraList LoadCameraList(const std::string& path);
CameraList ParseCameraList(const std::string& text);

// The same URL without its password ("rtsp://user:***@host/..."), for
// every log line, metric, status answer and file name.
std::string RedactedUrl(const std::string& url);

// "90", "90s", "15m", "12h", "7d" in seconds; nothing if malformed.
std::optional<std::chrono::seconds> ParseDuration(const std::string& text);
// "5000", "512K", "20M", "2G", "1T" (powers of 1024); nothing if malformed.
std::optional<uint64_t> ParseByteCount(const std::string& text);

// Creates `path` anew, mode 0600 (it will hold passwords), with a comment
// that shows the form and no camera. False if it exists or cannot be made.
bool WriteCameraListTemplate(const std::string& path);

}  // namespace dvr::media
