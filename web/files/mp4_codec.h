#pragma once

// The codec of a recorder's MP4 file, from the sample entry of its first
// track with one: the recorder writes an empty moov at the start, so the
// entry sits within the first 64 KiB. Reads only box headers and the moov.
// A free function over a descriptor, safe from any thread.

#include <string>

namespace dvr::web {

// "h264" for "avc1", "h265" for "hvc1" or "hev1", "" for anything else,
// a file cut short or one that is not MP4. `fd` is read with pread only.
std::string ReadMp4Codec(int fd);

}  // namespace dvr::web
