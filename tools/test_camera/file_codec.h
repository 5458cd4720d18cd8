#pragma once

#include <string>

namespace dvr::media {

// What a pre-encoded file holds, so that the tool picks its parser and
// payloader before the first client comes.
struct FileCodec {
  std::string codec;  // "h264" or "h265"
  bool raw = false;   // an Annex B stream, without a container's times
};

// Reads the file's headers only. False, with the reason on stderr, when
// the file cannot be opened or holds no H.264 or H.265 video track.
bool FindFileCodec(const std::string& path, FileCodec* found);

}  // namespace dvr::media
