#pragma once

// When the recorder ends a camera's MP4 file and starts the next: a free
// function over plain data, so that every rule is testable without files.

#include <chrono>
#include <cstdint>

namespace dvr::media {

// Farther than this between a frame's capture time and the one its
// decoding time predicts, and the camera's clock has jumped.
inline constexpr int64_t kClockSlackMicros = 30 * 1000000;

// The file being written, as far as cutting goes.
struct OpenSegmentFacts {
  uint32_t codec = 0;
  uint32_t session = 0;
  int64_t firstDts = 0;      // 90 kHz, of the file's first frame
  int64_t lastDts = 0;       // of its latest frame
  int64_t startCapture = 0;  // microseconds since 1970, its first frame's
};

struct SegmentFrameFacts {
  bool keyFrame = false;
  uint32_t codec = 0;
  uint32_t session = 0;
  int64_t dts = 0;
  int64_t captureTime = 0;  // microseconds since 1970
};

enum class SegmentCut {
  kNone,      // the frame goes into the open file
  kPeriod,    // a key frame after the file's period: it starts the next
  kSession,   // the camera's stream started anew
  kCodec,     // another codec: another file
  kTimeBack,  // a decoding time not above the previous one
  kClockJump  // the capture time far off what the decoding time predicts
};

// What `frame` does to the open file `open`. Every cut but kPeriod comes
// at any frame; the next file still waits for a key frame.
SegmentCut DecideSegmentCut(const OpenSegmentFacts& open,
                            const SegmentFrameFacts& frame,
                            std::chrono::seconds period);

// "period", "new session", ... for log lines.
const char* SegmentCutText(SegmentCut cut);

}  // namespace dvr::media
