#include "mp4_video_output.h"

#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include "video_payload.h"

namespace dvr::media {
namespace {

constexpr int kIoBufferSize = 64 * 1024;

}  // namespace

bool MakeMp4VideoOutput(uint32_t codec, uint16_t width, uint16_t height,
                        const std::string& parameterSets, void* opaque,
                        int (*write)(void* opaque, uint8_t* buffer, int size),
                        AVFormatContext*& output, AVIOContext*& io,
                        std::string& problem) {
  problem = "no memory for the muxer";
  if (avformat_alloc_output_context2(&output, nullptr, "mp4", nullptr) < 0) {
    return false;
  }
  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
  if (buffer == nullptr) return false;
  io = avio_alloc_context(buffer, kIoBufferSize, 1, opaque, nullptr, write,
                          nullptr);
  if (io == nullptr) {
    av_free(buffer);
    return false;
  }
  output->pb = io;
  output->flags |= AVFMT_FLAG_CUSTOM_IO;
  AVStream* stream = avformat_new_stream(output, nullptr);
  if (stream == nullptr) return false;
  stream->time_base = AVRational{1, VIDEO_TIME_BASE};
  AVCodecParameters* track = stream->codecpar;
  track->codec_type = AVMEDIA_TYPE_VIDEO;
  track->codec_id =
      codec == VIDEO_CODEC_H265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
  track->width = width;
  track->height = height;
  track->extradata = static_cast<uint8_t*>(
      av_mallocz(parameterSets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (track->extradata == nullptr) return false;
  std::memcpy(track->extradata, parameterSets.data(), parameterSets.size());
  track->extradata_size = static_cast<int>(parameterSets.size());
  problem.clear();
  return true;
}

}  // namespace dvr::media
