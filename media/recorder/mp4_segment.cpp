#include "mp4_segment.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "base/error_text.h"
#include "mp4_video_output.h"
#include "picture_size.h"
#include "recording_names.h"
#include "video_payload.h"

namespace dvr::media {
namespace {

constexpr AVRational kTimeBase{1, VIDEO_TIME_BASE};

std::string AvText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  return text;
}

bool IsParameterSet(uint32_t codec, uint8_t header) {
  if (codec == VIDEO_CODEC_H265) {
    const int type = (header >> 1) & 0x3F;
    return type >= 32 && type <= 34;
  }
  const int type = header & 0x1F;
  return type == 7 || type == 8;
}

}  // namespace

std::string ParameterSets(uint32_t codec, const uint8_t* data,
                          std::size_t length) {
  std::string sets;
  std::size_t at = 0;
  // Each unit runs from behind its start code to the next start code.
  auto nextStart = [&](std::size_t from) {
    for (std::size_t i = from; i + 3 <= length; ++i) {
      if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
    }
    return length;
  };
  at = nextStart(0);
  while (at < length) {
    const std::size_t begin = at + 3;
    std::size_t end = nextStart(begin);
    const std::size_t next = end;
    // A 4-byte start code's leading zero, and trailing zeros, are not the
    // unit's.
    while (end > begin && data[end - 1] == 0) --end;
    if (begin < end && IsParameterSet(codec, data[begin])) {
      sets.append("\0\0\0\1", 4);
      sets.append(reinterpret_cast<const char*>(data + begin), end - begin);
    }
    at = next;
  }
  return sets;
}

Mp4Segment::~Mp4Segment() { Abandon(); }

int Mp4Segment::WritePacket(void* opaque, uint8_t* buffer, int size) {
  auto* self = static_cast<Mp4Segment*>(opaque);
  std::size_t done = 0;
  const auto total = static_cast<std::size_t>(size > 0 ? size : 0);
  while (done < total) {
    const ssize_t n = write(self->fd, buffer + done, total - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      self->writeError = n < 0 ? errno : ENOSPC;
      return AVERROR(self->writeError);
    }
    done += static_cast<std::size_t>(n);
  }
  return size;
}

bool Mp4Segment::Open(const Start& start, std::string& problem) {
  fd = start.fd;
  writeError = 0;
  frames = 0;
  bytes = 0;
  added = 0;
  addedBytes = 0;
  holding = false;
  lastDuration = 0;
  const std::string sets =
      ParameterSets(start.codec, start.keyFrame, start.keyFrameLength);
  if (sets.empty()) {
    problem = "the key frame carries no parameter sets";
    Abandon();
    return false;
  }
  uint16_t width = start.width;
  uint16_t height = start.height;
  // The muxer refuses a video track without dimensions.
  if ((width == 0 || height == 0) &&
      !PictureSize(start.codec, start.keyFrame, start.keyFrameLength, width,
                   height)) {
    problem = "the parameter sets give no picture size";
    Abandon();
    return false;
  }
  held = av_packet_alloc();
  if (held == nullptr ||
      !MakeMp4VideoOutput(start.codec, width, height, sets, this, WritePacket,
                          output, io, problem)) {
    if (held == nullptr) problem = "no memory for the muxer";
    Abandon();
    return false;
  }
  // The file's own clock holds whole seconds; the comment keeps the
  // microseconds for recording-list.
  const std::string captured = UtcText(start.captureTime, false);
  av_dict_set(&output->metadata, "creation_time", captured.c_str(), 0);
  av_dict_set(&output->metadata, "comment",
              ("captured from " + captured).c_str(), 0);
  AVDictionary* options = nullptr;
  av_dict_set(&options, "movflags",
              "frag_keyframe+empty_moov+default_base_moof", 0);
  av_dict_set(&options, "frag_duration", "1000000", 0);
  av_dict_set(&options, "flush_packets", "1", 0);
  const int result = avformat_write_header(output, &options);
  av_dict_free(&options);
  if (result < 0) {
    problem = "the muxer refused the stream: " + AvText(result);
    Abandon();
    return false;
  }
  avio_flush(io);
  if (writeError != 0) {
    problem = ErrorText(writeError);
    Abandon();
    return false;
  }
  return true;
}

bool Mp4Segment::Add(const uint8_t* data, std::size_t length, int64_t pts,
                     int64_t dts, bool keyFrame, uint32_t nominalDuration,
                     std::string& problem) {
  if (output == nullptr) return false;
  if (length > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) {
    problem = "a frame too large for the muxer";
    return false;
  }
  if (holding) {
    // The caller cuts the file before a decoding time that does not run on.
    if (!WriteHeld(dts - (held->dts + firstDts), problem)) return false;
  } else if (frames == 0) {
    firstDts = dts;
  }
  if (av_new_packet(held, static_cast<int>(length)) < 0) {
    problem = "no memory for a frame";
    return false;
  }
  std::memcpy(held->data, data, length);
  held->dts = dts - firstDts;
  // Outside input: a presentation time before the decoding time, or one
  // too far off to subtract, is taken as the decoding time.
  int64_t rebased = 0;
  held->pts = pts >= dts && !__builtin_sub_overflow(pts, firstDts, &rebased)
                  ? rebased
                  : held->dts;
  held->flags = keyFrame ? AV_PKT_FLAG_KEY : 0;
  held->stream_index = 0;
  nominal = nominalDuration;
  holding = true;
  ++added;
  addedBytes += length;
  return true;
}

bool Mp4Segment::WriteHeld(int64_t duration, std::string& problem) {
  holding = false;
  if (duration > 0) lastDuration = duration;
  const auto size = static_cast<uint64_t>(held->size);
  held->duration = duration;
  av_packet_rescale_ts(held, kTimeBase, output->streams[0]->time_base);
  const int result = av_write_frame(output, held);
  av_packet_unref(held);
  if (result < 0 || writeError != 0) {
    problem = writeError != 0 ? ErrorText(writeError)
                              : "the muxer refused a frame: " + AvText(result);
    return false;
  }
  ++frames;
  bytes += size;
  return true;
}

bool Mp4Segment::Close(std::string& problem, bool sync) {
  if (output == nullptr) return false;
  bool ok = true;
  if (holding) {
    ok = WriteHeld(nominal > 0 ? nominal : lastDuration, problem);
  }
  if (ok) {
    const int result = av_write_trailer(output);
    avio_flush(io);
    if (result < 0 || writeError != 0) {
      problem = writeError != 0
                    ? ErrorText(writeError)
                    : "the muxer could not end the file: " + AvText(result);
      ok = false;
    }
  }
  if (ok && sync && fdatasync(fd) != 0 && errno != EINVAL) {
    writeError = errno;
    problem = ErrorText(errno);
    ok = false;
  }
  Abandon();
  return ok;
}

void Mp4Segment::Abandon() {
  Release();
  if (fd >= 0) close(fd);
  fd = -1;
}

void Mp4Segment::Release() {
  av_packet_free(&held);
  holding = false;
  if (output != nullptr) {
    avformat_free_context(output);
    output = nullptr;
  }
  if (io != nullptr) {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
}

}  // namespace dvr::media
