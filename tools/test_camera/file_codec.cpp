/*
 * Opens a file with libavformat, goes through its streams' parameters and reports the video codec
 * and whether the file is a bare stream. It succeeds only when there is exactly one video track
 * and that track is H.264 or H.265; other kinds of track are ignored.
 */
#include "file_codec.h"

#include <cstdio>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
}

namespace dvr::media {

bool FindFileCodec(const std::string& path, FileCodec* found) {
  // A null context makes avformat_open_input allocate one, and a failed open leaves nothing to
  // close.
  AVFormatContext* format = nullptr;
  const int opened =
      avformat_open_input(&format, path.c_str(), nullptr, nullptr);
  if (opened < 0) {
    char reason[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(opened, reason, sizeof reason);
    std::fprintf(stderr, "test-camera: cannot open %s: %s\n", path.c_str(),
                 reason);
    return false;
  }
  // The headers name the codec of a container's tracks, and the raw
  // demuxers theirs, without reading (or decoding) any frame.
  bool good = false;
  int videoTracks = 0;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVCodecParameters* track = format->streams[i]->codecpar;
    if (track->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    ++videoTracks;
    if (track->codec_id == AV_CODEC_ID_H264) {
      found->codec = "h264";
      good = true;
    } else if (track->codec_id == AV_CODEC_ID_HEVC) {
      found->codec = "h265";
      good = true;
    }
  }
  // The demuxer's name is read while the context still exists, since closing the input frees it.
  const char* name = format->iformat->name;
  found->raw = std::strcmp(name, "h264") == 0 || std::strcmp(name, "hevc") == 0;
  avformat_close_input(&format);
  // Two video tracks are refused even if both codecs fit. `found` may already be written then, so
  // it counts only on true.
  if (!good || videoTracks != 1) {
    std::fprintf(stderr,
                 "test-camera: %s does not hold one H.264 or H.265 video "
                 "track\n",
                 path.c_str());
    return false;
  }
  return true;
}

}  // namespace dvr::media
