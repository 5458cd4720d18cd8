#pragma once

// What the page and /metrics say about each camera: its state and since
// when, frames a second, bit rate, codec and size, and its last error.
// Fed from Write: the camera plugin's status records (camera_status.h) and
// the frames themselves, which give the rates. A camera that was up and
// sends neither for kSilenceMicros is shown down ("no frames for 5 s")
// even if its plugin says nothing.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "base/thread_annotations.h"
#include "camera_status.h"
#include "video_payload.h"

namespace dvr::web {

class CameraBoard {
 public:
  // Microseconds since 1970 UTC; injectable for tests.
  using Clock = std::function<int64_t()>;
  static constexpr int64_t kSilenceMicros = 5'000'000;

  explicit CameraBoard(Clock clock);

  // From Write (the core's delivery thread); short, never blocks.
  void OnStatus(uint32_t providerID, const CameraStatusRecord& record);
  void OnFrame(uint32_t providerID, const VideoFrameInfo& info, uint32_t length,
               bool keyFrame);

  // The cameras as JSON for /api/cameras (see the page's script).
  std::string Json() const;
  // The cameras' Prometheus lines (# HELP, # TYPE and samples) for
  // /metrics.
  std::string Metrics() const;

 private:
  static constexpr int64_t kRateMicros = 2'000'000;
  // Bounds a camera's window whatever rate it claims.
  static constexpr std::size_t kMostRecent = 4096;

  struct Camera {
    // The camera plugin's last record, texts already terminated.
    CameraStatusRecord record{};
    int64_t heard = 0;  // our clock: the last record or frame
    // Frames since that record, added to its counts.
    uint64_t framesSince = 0;
    uint64_t bytesSince = 0;
    uint32_t codec = 0;  // from the last frame, else the record's
    uint16_t width = 0;
    uint16_t height = 0;
    // Arrival time and size of the frames of the last kRateMicros.
    std::deque<std::pair<int64_t, uint32_t>> recent;
  };
  // What a camera looks like at `time`, the silence rule applied.
  struct View {
    const char* state;
    int64_t since;
    double fps;
    uint64_t bitsPerSecond;
    std::string lastError;
  };
  static View Look(const Camera& camera, int64_t time);

  Clock now;
  mutable Mutex mutex;
  std::map<uint16_t, Camera> cameras GUARDED_BY(mutex);
};

}  // namespace dvr::web
