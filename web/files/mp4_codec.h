#pragma once

// The codec of a recorder's MP4 file, as libavformat's mp4 demuxer reads it
// from the file's first 64 KiB: the recorder writes an empty moov at the
// start, so the track and its sample entry are there. Nothing is decoded.
// A free function over a descriptor, safe from any thread.

#include <string>

namespace dvr::web {

// "h264" or "h265" for the file's first video track, "" for any other
// codec, a file cut short or one that is not MP4. `fd` is read with pread
// only.
std::string ReadMp4Codec(int fd);

}  // namespace dvr::web
