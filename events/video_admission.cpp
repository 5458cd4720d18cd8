/*
 * Settles admission before throttling, so a frame refused for a late or missing key frame never
 * adds to throttledFrames.
 */
#include "events/video_admission.h"

#include "events/event_records.h"

namespace dvr {

int32_t AdmitVideoFrame(std::map<uint32_t, uint32_t>& streams,
                        uint32_t provider, bool keyFrame, bool throttled,
                        std::atomic<uint32_t>& throttledFrames) {
  auto stream = streams.find(provider);
  if (stream != streams.end()) {
    if (keyFrame) {
      // Ordinary frame 766 finds 765, raises it to 766 and passes; number 767 finds 766 and ends
      // the admission.
      stream->second = 0;
    } else if (stream->second >= kFramesPerKeyFrame) {
      streams.erase(stream);
      return EVR_KEY_FRAME_OVERDUE;
    } else {
      ++stream->second;
    }
  } else if (!keyFrame) {
    return EVR_NOT_ADMITTED;
  } else {
    stream = streams.emplace(provider, 0).first;
  }
  if (throttled) {
    streams.erase(stream);
    throttledFrames.fetch_add(1, std::memory_order_relaxed);
    return EVR_THROTTLED;
  }
  return EVR_ACCEPTED;
}

}  // namespace dvr
