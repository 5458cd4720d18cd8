#include "parameter_sets.h"

#include "video_payload.h"

namespace dvr::media {

std::size_t ParameterSets::KindOf(unsigned type) const {
  if (!IsParameterSetNal(type, codec)) return kKinds;
  if (codec == VIDEO_CODEC_H265) return type - 32;  // VPS 32, SPS, PPS
  return type == 7 ? 1 : 2;                         // no VPS in H.264
}

void ParameterSets::Learn(const uint8_t* data,
                          const std::vector<NalUnit>& units) {
  for (const NalUnit& unit : units) {
    const std::size_t kind = KindOf(unit.type);
    if (kind == kKinds) continue;
    sets[kind].assign(data + unit.offset, data + unit.offset + unit.size);
  }
}

void ParameterSets::LearnAnnexB(const std::vector<uint8_t>& annexB) {
  Learn(annexB.data(), ScanAnnexB(annexB.data(), annexB.size(), codec));
}

bool ParameterSets::empty() const {
  for (const auto& set : sets) {
    if (!set.empty()) return false;
  }
  return true;
}

bool ParameterSets::CompleteKeyFrame(const std::vector<uint8_t>& unit,
                                     const std::vector<NalUnit>& units,
                                     std::vector<uint8_t>& out) const {
  bool present[kKinds] = {false, false, false};
  for (const NalUnit& nal : units) {
    const std::size_t kind = KindOf(nal.type);
    if (kind < kKinds) present[kind] = true;
  }
  bool missing = false;
  for (std::size_t kind = 0; kind < kKinds; ++kind) {
    if (!present[kind] && !sets[kind].empty()) missing = true;
  }
  if (!missing) return false;
  // A delimiter must stay first; the sets go right after it.
  std::size_t insertAt = 0;
  if (!units.empty() && IsDelimiterNal(units.front().type, codec)) {
    insertAt = units.front().offset + units.front().size;
  }
  static constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
  out.clear();
  out.insert(out.end(), unit.begin(),
             unit.begin() + static_cast<std::ptrdiff_t>(insertAt));
  for (std::size_t kind = 0; kind < kKinds; ++kind) {
    if (present[kind] || sets[kind].empty()) continue;
    out.insert(out.end(), kStartCode, kStartCode + sizeof kStartCode);
    out.insert(out.end(), sets[kind].begin(), sets[kind].end());
  }
  out.insert(out.end(), unit.begin() + static_cast<std::ptrdiff_t>(insertAt),
             unit.end());
  return true;
}

}  // namespace dvr::media
