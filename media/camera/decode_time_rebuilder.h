#pragma once

// Rebuilds decoding times for a stream that RTP gives only presentation
// times of. With B-frames, pictures arrive in decoding order with their
// presentation times out of order; the reorder depth D (how many earlier
// pictures a picture may be presented before) is learnt from the stream.
// Each picture's decoding time is the D-th earlier presentation time in
// sorted order, which keeps dts <= pts and dts strictly increasing as long
// as the depth holds. When a picture shows a deeper reorder than learnt,
// the times already given could be wrong: the call says so (the caller
// drops pictures until the next key frame) and the deeper depth is kept.
// Owned by one camera's thread; not thread-safe.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <queue>
#include <vector>

namespace dvr::media {

class DecodeTimeRebuilder {
 public:
  // Deeper reorders than this are not rebuilt: every such picture fails.
  static constexpr unsigned kDeepestReorder = 16;

  // A new session: times start again, the learnt depth stays.
  void Restart();

  // The decoding time of the next picture in decoding order, given its
  // presentation time and the nominal frame step (1 if unknown); nothing
  // when no correct time can be given for it.
  std::optional<int64_t> Next(int64_t pts, int64_t step);

  unsigned depth() const { return learntDepth; }

 private:
  unsigned learntDepth = 0;
  std::deque<int64_t> recent;  // the last presentation times, arrival order
  std::priority_queue<int64_t, std::vector<int64_t>, std::greater<int64_t>>
      unused;          // presentation times not yet given out as decoding times
  uint64_t count = 0;  // pictures of this session
  int64_t firstPts = 0;
  std::optional<int64_t> lastDts;
};

}  // namespace dvr::media
