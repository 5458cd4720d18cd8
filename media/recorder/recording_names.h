#pragma once

// How the recorder names a camera's MP4 files, so that retention and
// recording-list find them again and never touch anything else:
//
//   recordings/<camera>/<camera>_<UTC start YYYYMMDDTHHMMSSZ>[_<n>].mp4
//
// <camera> is a name from cameras.xml (letters, digits, '.', '_', '-') or
// "stream-<providerID in 8 hex digits>" for a stream no camera lists; <n>
// numbers the second and later files that start within one second.
// Free functions over plain data, safe from any thread.

#include <cstdint>
#include <optional>
#include <string>

namespace dvr::media {

struct CameraList;

inline constexpr const char* kMp4Extension = ".mp4";

struct RecordingName {
  std::string camera;
  int64_t startSecond = 0;  // seconds since 1970 UTC
  int number = 1;           // 1 for the first file of its second
};

// "<camera>_20261221T164000Z.mp4", or "..._2.mp4" when `number` is above 1.
std::string RecordingFileName(const std::string& camera, int64_t startMicros,
                              int number);
// The parts of a name RecordingFileName made; nothing for any other name.
std::optional<RecordingName> ParseRecordingFileName(const std::string& name);

// The name of the camera whose stream `providerID` is: its entry in
// `cameras` by number (bits 0 to 15), or "stream-0012xxxx".
std::string StreamCameraName(uint32_t providerID, const CameraList& cameras);

// "2026-12-21T16:40:00.123456Z" for microseconds since 1970; "20261221T164000Z"
// when `compact` (seconds only).
std::string UtcText(int64_t micros, bool compact);
// Reads back the long form of UtcText (the fraction may be left out).
std::optional<int64_t> ParseUtcText(const std::string& text);

}  // namespace dvr::media
