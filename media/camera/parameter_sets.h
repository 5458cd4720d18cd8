#pragma once

// The parameter sets a camera's stream has announced, the latest of each
// kind, and the key frames that get them put in front so that each one
// starts a playable file. Owned by one camera's thread; not thread-safe.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nal_units.h"

namespace dvr::media {

class ParameterSets {
 public:
  explicit ParameterSets(uint32_t streamCodec) : codec(streamCodec) {}

  // Keeps the parameter sets among `units` of the Annex B `data`, each one
  // replacing the last of its type.
  void Learn(const uint8_t* data, const std::vector<NalUnit>& units);
  // The same for an Annex B buffer of sets (the stream's extradata).
  void LearnAnnexB(const std::vector<uint8_t>& sets);

  // `unit` (Annex B, its NAL units `units`) with the known sets that it
  // lacks inserted after its delimiter, or at its front, into `out`.
  // Returns false, `out` untouched, when nothing was missing.
  bool CompleteKeyFrame(const std::vector<uint8_t>& unit,
                        const std::vector<NalUnit>& units,
                        std::vector<uint8_t>& out) const;

  bool empty() const;

 private:
  static constexpr std::size_t kKinds = 3;  // VPS, SPS, PPS
  // Index of a set type among kKinds, or kKinds for any other type.
  std::size_t KindOf(unsigned type) const;

  uint32_t codec;
  std::vector<uint8_t> sets[kKinds];  // NAL units without start codes
};

}  // namespace dvr::media
