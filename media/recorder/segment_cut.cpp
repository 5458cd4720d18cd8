/*
 * Judges one arriving frame against the facts of the open recording file and names the reason to
 * end that file, or none. The checks run in a fixed order and the first match wins, so a new
 * session is reported even when the codec changed too.
 */
#include "segment_cut.h"

#include <cstdint>

namespace dvr::media {

SegmentCut DecideSegmentCut(const OpenSegmentFacts& open,
                            const SegmentFrameFacts& frame,
                            std::chrono::seconds period) {
  // Decoding times compare only within one session, so this check precedes the ones on time.
  if (frame.session != open.session) return SegmentCut::kSession;
  if (frame.codec != open.codec) return SegmentCut::kCodec;
  if (frame.dts <= open.lastDts) return SegmentCut::kTimeBack;
  // Both times come from the camera: any 64 bits. A difference that does
  // not fit counts as a jump.
  int64_t ticks = 0;
  int64_t elapsed = 0;
  if (__builtin_sub_overflow(frame.dts, open.firstDts, &ticks) ||
      ticks > INT64_MAX / 100 ||
      __builtin_sub_overflow(frame.captureTime, open.startCapture, &elapsed)) {
    return SegmentCut::kClockJump;
  }
  // One second is 90000 ticks: times 100 over 9 gives 1000000. The bound above keeps the product
  // within 64 bits.
  const int64_t predicted = ticks * 100 / 9;  // 90 kHz to microseconds
  int64_t offBy = 0;
  if (__builtin_sub_overflow(elapsed, predicted, &offBy) ||
      offBy > kClockSlackMicros || offBy < -kClockSlackMicros) {
    return SegmentCut::kClockJump;
  }
  const int64_t periodMicros = static_cast<int64_t>(period.count()) * 1000000;
  // With a period of 60 s and key frames at 58 s and 62 s, the cut comes at 62 s.
  if (frame.keyFrame && elapsed >= periodMicros) return SegmentCut::kPeriod;
  return SegmentCut::kNone;
}

const char* SegmentCutText(SegmentCut cut) {
  switch (cut) {
    case SegmentCut::kNone:
      return "none";
    case SegmentCut::kPeriod:
      return "period";
    case SegmentCut::kSession:
      return "new session";
    case SegmentCut::kCodec:
      return "codec change";
    case SegmentCut::kTimeBack:
      return "decoding time running back";
    case SegmentCut::kClockJump:
      return "capture time jump";
  }
  return "unknown";
}

}  // namespace dvr::media
