#pragma once

// libavformat's mp4 muxer writing through a callback, with one video track
// of a camera's stream (codec, picture size, parameter sets), before its
// header is written: what the recorder's files and the live view share.

#include <cstdint>
#include <string>

struct AVFormatContext;
struct AVIOContext;

namespace dvr::media {

// Sets `output` and `io` (the muxer owns neither: the caller frees them, as
// it does after a failure too). The track's clock is 90 kHz. False with
// `problem` set when memory runs out.
bool MakeMp4VideoOutput(uint32_t codec, uint16_t width, uint16_t height,
                        const std::string& parameterSets, void* opaque,
                        int (*write)(void* opaque, uint8_t* buffer, int size),
                        AVFormatContext*& output, AVIOContext*& io,
                        std::string& problem);

}  // namespace dvr::media
