#include "nal_units.h"

#include <cstring>

#include "video_payload.h"

namespace dvr::media {
namespace {

constexpr uint8_t kStartCode[] = {0, 0, 0, 1};

// The offset just past the next start code at or after `from`, or `size`.
// Every picture is scanned whole, so the search jumps from zero byte to
// zero byte with memchr: zeros are rare inside coded slices.
std::size_t NextStart(const uint8_t* data, std::size_t size, std::size_t from,
                      std::size_t* codeAt) {
  std::size_t i = from;
  while (i + 3 <= size) {
    const auto* zero =
        static_cast<const uint8_t*>(std::memchr(data + i, 0, size - 2 - i));
    if (zero == nullptr) break;
    i = static_cast<std::size_t>(zero - data);
    if (data[i + 1] == 0 && data[i + 2] == 1) {
      *codeAt = i;
      return i + 3;
    }
    ++i;
  }
  *codeAt = size;
  return size;
}

void AppendNal(std::vector<uint8_t>& out, const uint8_t* nal,
               std::size_t size) {
  if (size == 0) return;
  out.insert(out.end(), kStartCode, kStartCode + sizeof kStartCode);
  out.insert(out.end(), nal, nal + size);
}

uint16_t Read16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

bool IsAnnexB(const uint8_t* data, std::size_t size) {
  return (size >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) ||
         (size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 &&
          data[3] == 1);
}

// `count` units, each after a 16-bit length, from `at` on, in Annex B form
// onto `out`; false when the record ends inside them.
bool AppendPrefixedUnits(std::vector<uint8_t>& out, const uint8_t* data,
                         std::size_t size, std::size_t& at, unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    if (at + 2 > size) return false;
    const std::size_t length = Read16(data + at);
    at += 2;
    if (length > size - at) return false;
    AppendNal(out, data + at, length);
    at += length;
  }
  return true;
}

// avcC: version, profile, compatibility, level, length size, then the SPS
// count (low 5 bits) and each SPS with a 16-bit length, then the PPS.
std::vector<uint8_t> FromAvcC(const uint8_t* data, std::size_t size) {
  std::vector<uint8_t> out;
  if (size < 6) return out;
  std::size_t at = 5;
  for (int list = 0; list < 2; ++list) {
    if (at >= size) return out;
    const unsigned count = list == 0 ? data[at] & 0x1Fu : data[at];
    ++at;
    if (!AppendPrefixedUnits(out, data, size, at, count)) return out;
  }
  return out;
}

// hvcC: 22 bytes of profile and sizes, the array count, then per array a
// type byte, a 16-bit unit count and each unit with a 16-bit length.
std::vector<uint8_t> FromHvcC(const uint8_t* data, std::size_t size) {
  std::vector<uint8_t> out;
  if (size < 23) return out;
  const unsigned arrays = data[22];
  std::size_t at = 23;
  for (unsigned a = 0; a < arrays; ++a) {
    if (at + 3 > size) return out;
    const unsigned count = Read16(data + at + 1);
    at += 3;
    if (!AppendPrefixedUnits(out, data, size, at, count)) return out;
  }
  return out;
}

}  // namespace

std::vector<NalUnit> ScanAnnexB(const uint8_t* data, std::size_t size,
                                uint32_t codec) {
  std::vector<NalUnit> units;
  if (data == nullptr) return units;
  std::size_t codeAt = 0;
  std::size_t start = NextStart(data, size, 0, &codeAt);
  while (start < size) {
    const std::size_t next = NextStart(data, size, start, &codeAt);
    std::size_t end = codeAt;
    // The zero in front of a four-byte start code is not part of the unit.
    while (end > start && data[end - 1] == 0) --end;
    if (end > start) {
      units.push_back({start, end - start, NalType(data[start], codec)});
    }
    start = next;
  }
  return units;
}

unsigned NalType(uint8_t firstByte, uint32_t codec) {
  return codec == VIDEO_CODEC_H265 ? (firstByte >> 1) & 0x3Fu
                                   : firstByte & 0x1Fu;
}

bool IsKeyNal(unsigned type, uint32_t codec) {
  return codec == VIDEO_CODEC_H265 ? type >= 16 && type <= 23 : type == 5;
}

bool IsParameterSetNal(unsigned type, uint32_t codec) {
  return codec == VIDEO_CODEC_H265 ? type >= 32 && type <= 34
                                   : type == 7 || type == 8;
}

bool IsDelimiterNal(unsigned type, uint32_t codec) {
  return codec == VIDEO_CODEC_H265 ? type == 35 : type == 9;
}

bool HasKeyNal(const std::vector<NalUnit>& units, uint32_t codec) {
  for (const NalUnit& unit : units) {
    if (IsKeyNal(unit.type, codec)) return true;
  }
  return false;
}

std::vector<uint8_t> ParameterSetsAsAnnexB(const uint8_t* data,
                                           std::size_t size, uint32_t codec) {
  if (data == nullptr || size == 0) return {};
  if (IsAnnexB(data, size)) {
    std::vector<uint8_t> out;
    for (const NalUnit& unit : ScanAnnexB(data, size, codec)) {
      if (IsParameterSetNal(unit.type, codec)) {
        AppendNal(out, data + unit.offset, unit.size);
      }
    }
    return out;
  }
  if (data[0] != 1) return {};
  // The records may carry SEI beside the sets; the Annex B pass keeps only
  // the sets.
  const std::vector<uint8_t> annexB =
      codec == VIDEO_CODEC_H265 ? FromHvcC(data, size) : FromAvcC(data, size);
  if (annexB.empty()) return {};
  return ParameterSetsAsAnnexB(annexB.data(), annexB.size(), codec);
}

}  // namespace dvr::media
