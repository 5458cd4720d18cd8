#pragma once

// What the page and /metrics say about each camera: its state and since
// when, frames a second, bit rate, codec and size, and its last error.
// Fed from Write: the camera plugin's status records (camera_status.h) and
// the frames themselves, which give the rates. A camera that was up and
// sends neither for kSilenceMicros is shown down ("no frames for 5 s")
// even if its plugin says nothing.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "camera_status.h"
#include "thread_annotations.h"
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
  struct Camera {
    // What the status records and the frames told; the board's own.
  };
  Clock now;
  mutable std::mutex mutex;
  std::map<uint16_t, Camera> cameras GUARDED_BY(mutex);
};

}  // namespace dvr::web
