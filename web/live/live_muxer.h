#pragma once

// One camera session's live stream as fragmented MP4: libavformat's mp4
// muxer by stream copy, writing into memory. Opened on a key frame (its
// parameter sets become the track's configuration); each frame added
// comes back as one whole fragment (prft, moof, mdat), the prft carrying
// the frame's capture time. One thread at a time (the hub's muxer thread).

#include <cstddef>
#include <cstdint>
#include <string>

#include "video_payload.h"

struct AVFormatContext;
struct AVIOContext;
struct AVPacket;

namespace dvr::web {

class LiveMuxer {
 public:
  LiveMuxer() = default;
  ~LiveMuxer();
  LiveMuxer(const LiveMuxer&) = delete;
  LiveMuxer& operator=(const LiveMuxer&) = delete;

  // Starts the stream at `keyFrame` (Annex B, parameter sets in front;
  // its info gives the size, or the parameter sets do). False with
  // `problem` set; the muxer is then closed.
  bool Open(const uint8_t* keyFrame, std::size_t length,
            const VideoFrameInfo& info, std::string& problem);
  // The frame as one fragment, into `fragment` (replaced). The first frame
  // added must be Open's key frame. False with `problem` set.
  bool Add(const uint8_t* data, std::size_t length, const VideoFrameInfo& info,
           bool keyFrame, std::string& fragment, std::string& problem);

  // Ends the stream without writing more. Open may follow.
  void Close();

  bool isOpen() const { return output != nullptr; }
  // ftyp and moov: what every client receives first.
  const std::string& init() const { return initSegment; }

 private:
  static int WritePacket(void* opaque, uint8_t* buffer, int size);
  AVFormatContext* output = nullptr;
  AVIOContext* io = nullptr;
  AVPacket* packet = nullptr;
  std::string written;  // what the muxer wrote since the last take
  std::string initSegment;
  bool started = false;  // a frame was added
  int64_t firstDts = 0;
  int64_t lastDts = 0;
  int64_t lastDuration = 0;
};

}  // namespace dvr::web
