#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "plugins/recording_format.h"

namespace dvr::recording {

// 2026-12-21T05:47:00.040000Z, in microseconds.
constexpr int64_t kSampleStart = int64_t{1797832020} * 1000000 + 40000;

template <std::size_t N>
std::string Bytes(const std::array<uint8_t, N>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

inline std::string FrameRecord(const FrameHeader& frame, char fill) {
  return Bytes(EncodeFrameHeader(frame)) + std::string(frame.length, fill);
}

// A recording of `providerID`: a key frame of 5 bytes of 'a', an ordinary
// frame of 3 of 'b' and a key frame of 7 of 'c', 40 ms apart; 95 bytes.
inline std::string SampleRecording(uint32_t providerID = 0x00100000,
                                   int64_t start = kSampleStart) {
  return Bytes(EncodeFileHeader({kVersion, providerID, start})) +
         FrameRecord({5, true, start}, 'a') +
         FrameRecord({3, false, start + 40000}, 'b') +
         FrameRecord({7, true, start + 80000}, 'c');
}

}  // namespace dvr::recording
