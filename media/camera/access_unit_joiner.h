#pragma once

// Joins the packets of one camera's stream into access units: packets that
// share a presentation time (one RTP time) are one picture, and a packet
// with a new time completes the unit before it. A unit larger than the
// limit is not kept: it completes empty and marked oversized. Owned by one
// camera's thread; not thread-safe. The buffers are reused unit to unit.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dvr::media {

class AccessUnitJoiner {
 public:
  explicit AccessUnitJoiner(std::size_t largest) : limit(largest) {}

  // A complete unit: valid until the next call of Add or Flush.
  struct Unit {
    const std::vector<uint8_t>* data;
    int64_t pts;
    int64_t stamp;  // the caller's stamp of the unit's first packet
    bool oversized;
  };

  // Adds one packet with its time and the caller's stamp (such as its
  // reception time). True when this completed the unit before it, which
  // `Completed` then gives.
  bool Add(int64_t pts, const uint8_t* data, std::size_t size, int64_t stamp);
  // Completes the unit being built, if any.
  bool Flush();
  Unit Completed() const;
  // Forgets everything (a new session); keeps a modest buffer.
  void Clear();

 private:
  void Complete();

  std::size_t limit;
  std::vector<uint8_t> building;
  std::vector<uint8_t> done;
  bool started = false;  // `building` holds a unit
  int64_t buildingPts = 0;
  int64_t buildingStamp = 0;
  bool buildingOversized = false;
  int64_t donePts = 0;
  int64_t doneStamp = 0;
  bool doneOversized = false;
};

}  // namespace dvr::media
