#pragma once

#include <atomic>
#include <cstdint>
#include <gst/gst.h>
#include <memory>
#include <string>

namespace dvr::media {

// The frames counted for the summary line, over every pipeline the server
// builds. Written by the streaming threads, read by the main thread at the
// end.
struct FrameCounts {
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> keyFrames{0};
};

// Sits on the payloader's input of one pipeline: counts the frames, and
// plays the hostile camera (an enormous filler unit in each key frame, or
// no key frame at all). Owned by the pipeline's pad probe, which frees it;
// only that pipeline's streaming thread calls it.
class FrameTap {
 public:
  struct Settings {
    std::string codec;          // "h264" or "h265"
    uint32_t padKeyFrames = 0;  // bytes of the filler unit; 0: none
    bool noKeyFrames = false;
    // Set by the server's thread at the pipeline's first PLAY; frames
    // count from then on.
    std::shared_ptr<std::atomic<bool>> playing;
    // Whether the frames that entered before the PLAY, and were not
    // flushed since, are sent at it (a prerolled file) or to no one (a
    // live pattern).
    bool sendsPrerolled = false;
  };

  // Attaches a new tap to `payloader`'s sink pad.
  static void Attach(GstElement* payloader, const Settings& settings,
                     FrameCounts* counts);

 private:
  FrameTap(const Settings& given, FrameCounts* totals)
      : settings(given), counts(totals) {}
  static GstPadProbeReturn OnData(GstPad* pad, GstPadProbeInfo* info,
                                  gpointer self);
  GstPadProbeReturn OnBuffer(GstPad* pad, GstPadProbeInfo* info);
  void Count(uint64_t frames, uint64_t keyFrames);
  // The key frame with the filler unit after its last unit, or the frame
  // as it was when the stream's unit lengths are unknown.
  GstBuffer* AddFiller(GstPad* pad, GstBuffer* buffer);
  int LengthSize(GstPad* pad);

  const Settings settings;
  FrameCounts* const counts;
  int lengthSize = 0;       // bytes of a unit's length prefix; 0: not read yet
  bool played = false;      // a frame has passed since the PLAY
  uint64_t heldFrames = 0;  // entered before the PLAY, not flushed since
  uint64_t heldKeyFrames = 0;
};

}  // namespace dvr::media
