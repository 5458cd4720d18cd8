#include "access_unit_joiner.h"

#include <utility>

namespace dvr::media {
namespace {

// A buffer that once held a huge unit gives its memory back when it next
// holds an ordinary one, so a single burst does not stay resident.
constexpr std::size_t kKeptCapacity = std::size_t{4} << 20;

void Reuse(std::vector<uint8_t>& buffer) {
  buffer.clear();
  if (buffer.capacity() > kKeptCapacity) buffer.shrink_to_fit();
}

}  // namespace

bool AccessUnitJoiner::Add(int64_t pts, const uint8_t* data, std::size_t size,
                           int64_t stamp) {
  bool completed = false;
  if (started && pts != buildingPts) {
    Complete();
    completed = true;
  }
  if (!started) {
    started = true;
    buildingPts = pts;
    buildingStamp = stamp;
    buildingOversized = false;
  }
  if (buildingOversized || data == nullptr) return completed;
  if (size > limit - building.size()) {
    buildingOversized = true;
    Reuse(building);
    return completed;
  }
  building.insert(building.end(), data, data + size);
  return completed;
}

bool AccessUnitJoiner::Flush() {
  if (!started) return false;
  Complete();
  return true;
}

void AccessUnitJoiner::Complete() {
  std::swap(building, done);
  Reuse(building);
  donePts = buildingPts;
  doneStamp = buildingStamp;
  doneOversized = buildingOversized;
  if (doneOversized) done.clear();
  started = false;
}

AccessUnitJoiner::Unit AccessUnitJoiner::Completed() const {
  return {&done, donePts, doneStamp, doneOversized};
}

void AccessUnitJoiner::Clear() {
  Reuse(building);
  Reuse(done);
  started = false;
}

}  // namespace dvr::media
