#include "mp4_codec.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

namespace dvr::web {
namespace {

// Where the recorder's moov ends at the latest; what lies beyond is
// fragments, which the listing has no use for.
constexpr std::size_t kSearchedBytes = std::size_t{64} * 1024;
constexpr int kIoBufferSize = 4096;

// The demuxer reads the file's head from memory: no seek, and no read
// past what was taken, however the boxes are sized.
struct Head {
  std::string bytes;
  std::size_t at = 0;
};

int ReadHead(void* opaque, uint8_t* buffer, int size) {
  auto* head = static_cast<Head*>(opaque);
  if (head->at >= head->bytes.size()) return AVERROR_EOF;
  const std::size_t n =
      std::min(static_cast<std::size_t>(size), head->bytes.size() - head->at);
  std::copy_n(head->bytes.data() + head->at, n, buffer);
  head->at += n;
  return static_cast<int>(n);
}

std::string ReadFront(int fd) {
  std::string bytes(kSearchedBytes, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = pread(fd, bytes.data() + got, bytes.size() - got,
                            static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace

std::string ReadMp4Codec(int fd) {
  Head head{ReadFront(fd), 0};
  if (head.bytes.empty()) return "";
  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
  AVIOContext* io = buffer == nullptr
                        ? nullptr
                        : avio_alloc_context(buffer, kIoBufferSize, 0, &head,
                                             ReadHead, nullptr, nullptr);
  if (io == nullptr) {
    av_free(buffer);
    return "";
  }
  io->seekable = 0;
  AVFormatContext* context = avformat_alloc_context();
  std::string codec;
  if (context != nullptr) {
    context->pb = io;
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    // Named outright, so that no other demuxer guesses at the bytes.
    if (avformat_open_input(&context, nullptr, av_find_input_format("mp4"),
                            nullptr) == 0) {
      for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVCodecParameters* stream = context->streams[i]->codecpar;
        if (stream->codec_type != AVMEDIA_TYPE_VIDEO) continue;
        if (stream->codec_id == AV_CODEC_ID_H264) codec = "h264";
        if (stream->codec_id == AV_CODEC_ID_HEVC) codec = "h265";
        break;
      }
      avformat_close_input(&context);
    } else {
      // A failed open frees the context itself.
      context = nullptr;
    }
  }
  av_freep(&io->buffer);
  avio_context_free(&io);
  return codec;
}

}  // namespace dvr::web
