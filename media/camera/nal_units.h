#pragma once

// The NAL units of H.264 and H.265 access units in Annex B form, as the
// camera plugin needs them: where they are, what type they are, whether a
// picture is a key picture, and the parameter sets a stream announces in
// its extradata. Free functions over plain bytes; nothing here logs.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dvr::media {

// One NAL unit inside a buffer: its bytes after the start code.
struct NalUnit {
  std::size_t offset = 0;  // of the NAL header
  std::size_t size = 0;    // header and payload, trailing zeros left out
  unsigned type = 0;
};

// The NAL units of an Annex B buffer, in order. Bytes before the first
// start code belong to no unit and are skipped.
std::vector<NalUnit> ScanAnnexB(const uint8_t* data, std::size_t size,
                                uint32_t codec);

// The type in a NAL header's first byte (H.264: 5 bits; H.265: 6 bits).
unsigned NalType(uint8_t firstByte, uint32_t codec);

// An H.264 IDR slice (type 5) or an H.265 IRAP picture (types 16 to 23).
bool IsKeyNal(unsigned type, uint32_t codec);
// H.264 SPS and PPS (7, 8); H.265 VPS, SPS and PPS (32, 33, 34).
bool IsParameterSetNal(unsigned type, uint32_t codec);
// H.264 type 9, H.265 type 35: must stay the first unit of a picture.
bool IsDelimiterNal(unsigned type, uint32_t codec);

bool HasKeyNal(const std::vector<NalUnit>& units, uint32_t codec);

// The parameter sets of a stream's extradata, which may be Annex B, avcC
// (H.264) or hvcC (H.265), as Annex B. Malformed input yields what could be
// read before the fault, possibly nothing.
std::vector<uint8_t> ParameterSetsAsAnnexB(const uint8_t* data,
                                           std::size_t size, uint32_t codec);

}  // namespace dvr::media
