#pragma once

#include <atomic>
#include <cstdint>
#include <map>

namespace dvr {

// Ordinary frames a stream may send after a key frame before it must send
// the next one.
constexpr uint32_t kFramesPerKeyFrame = 766;

// Decides on one video frame of `provider`. `streams` holds the admitted
// streams with the ordinary frames seen since their last key frame. A key
// frame admits its stream; throttling drops every frame and ends the
// stream's admission. Returns EVR_ACCEPTED or the refusal code.
int32_t AdmitVideoFrame(std::map<uint32_t, uint32_t>& streams,
                        uint32_t provider, bool keyFrame, bool throttled,
                        std::atomic<uint32_t>& throttledFrames);

}  // namespace dvr
