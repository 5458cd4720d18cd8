#pragma once

// The picture size of an H.264 or H.265 stream, read by libavcodec's parser
// from the sequence parameter set in front of a key frame, without
// decoding a picture: for cameras and streams that do not say it.

#include <cstddef>
#include <cstdint>

namespace dvr::media {

// False (and both 0) when the access unit holds no usable parameter set,
// or the size does not fit 16 bits.
bool PictureSize(uint32_t codec, const uint8_t* data, std::size_t length,
                 uint16_t& width, uint16_t& height);

}  // namespace dvr::media
