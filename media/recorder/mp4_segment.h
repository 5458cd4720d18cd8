#pragma once

// One MP4 file of a camera, written through libavformat's mp4 muxer by
// stream copy: fragmented (an empty moov, then a fragment per key frame or
// second, each handed to the file as it is made), so that a process killed
// mid-file leaves a file that plays up to its last whole fragment.
//
// Takes Annex B access units with 90 kHz times. Times are rebased so the
// file's first decoding time is 0; each frame is held back until the next
// arrives, whose decoding time gives its exact duration. The caller owns
// the descriptor's creation (and its name); the segment writes to it and
// closes it. One thread at a time (the recorder's writer thread).

#include <cstddef>
#include <cstdint>
#include <string>

struct AVFormatContext;
struct AVIOContext;
struct AVPacket;

namespace dvr::media {

class Mp4Segment {
 public:
  struct Start {
    int fd = -1;              // a new, empty file; the segment owns it
    uint32_t codec = 0;       // VIDEO_CODEC_H264 or _H265
    int64_t captureTime = 0;  // of the first frame, microseconds since 1970
    uint16_t width = 0;       // 0: read from the key frame's parameter sets
    uint16_t height = 0;
    const uint8_t* keyFrame = nullptr;  // the first frame, with its
    std::size_t keyFrameLength = 0;     // parameter sets in front
  };

  Mp4Segment() = default;
  ~Mp4Segment();
  Mp4Segment(const Mp4Segment&) = delete;
  Mp4Segment& operator=(const Mp4Segment&) = delete;

  // Writes the file's header. False with `problem` set (the descriptor is
  // then closed); errno holds a write's error where there was one.
  bool Open(const Start& start, std::string& problem);
  // Adds one access unit (the first is Start's key frame, added here too).
  bool Add(const uint8_t* data, std::size_t length, int64_t pts, int64_t dts,
           bool keyFrame, uint32_t nominalDuration, std::string& problem);
  // Writes the held frame and the trailer, syncs (unless `sync` is false:
  // the caller then syncs the file through a descriptor of its own) and
  // closes. False when any of it failed; the file keeps its whole
  // fragments either way.
  bool Close(std::string& problem, bool sync = true);
  // Closes without writing more, after a failure or a vanished file.
  void Abandon();

  bool isOpen() const { return fd >= 0; }
  int descriptor() const { return fd; }
  uint64_t framesWritten() const { return frames; }  // in the file
  uint64_t framesAdded() const { return added; }     // and the held one
  uint64_t bytesAdded() const { return addedBytes; }
  int lastError() const { return writeError; }

 private:
  static int WritePacket(void* opaque, uint8_t* buffer, int size);
  bool WriteHeld(int64_t duration, std::string& problem);
  void Release();

  int fd = -1;
  int writeError = 0;  // errno of the last failed write, 0 if none
  AVFormatContext* output = nullptr;
  AVIOContext* io = nullptr;
  AVPacket* held = nullptr;  // the frame waiting for its duration
  bool holding = false;
  int64_t firstDts = 0;
  int64_t lastDuration = 0;
  uint32_t nominal = 0;
  uint64_t frames = 0;  // frames handed to the muxer
  uint64_t bytes = 0;
  uint64_t added = 0;  // frames taken by Add
  uint64_t addedBytes = 0;
};

// The parameter sets (H.264 SPS and PPS; H.265 VPS, SPS and PPS) at the
// front of an Annex B access unit, each behind a 4-byte start code; empty
// when there are none.
std::string ParameterSets(uint32_t codec, const uint8_t* data,
                          std::size_t length);

}  // namespace dvr::media
