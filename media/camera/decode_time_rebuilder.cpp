#include "decode_time_rebuilder.h"

namespace dvr::media {

void DecodeTimeRebuilder::Restart() {
  recent.clear();
  unused = {};
  count = 0;
  firstPts = 0;
  lastDts.reset();
}

std::optional<int64_t> DecodeTimeRebuilder::Next(int64_t pts, int64_t step) {
  if (step <= 0) step = 1;
  // How many earlier pictures are presented after this one: the depth this
  // picture needs.
  unsigned later = 0;
  for (const int64_t earlier : recent) {
    if (earlier > pts) ++later;
  }
  recent.push_back(pts);
  if (recent.size() > std::size_t{2} * kDeepestReorder) recent.pop_front();
  if (count == 0) firstPts = pts;
  ++count;
  unused.push(pts);

  bool trusted = true;
  if (later > learntDepth) {
    learntDepth = later > kDeepestReorder ? kDeepestReorder : later;
    trusted = false;
  }
  std::optional<int64_t> dts;
  if (unused.size() > learntDepth) {
    // Keep exactly `learntDepth` times back: the smallest one left is the
    // D-th earlier presentation time.
    while (unused.size() > learntDepth + 1) unused.pop();
    dts = unused.top();
    unused.pop();
  } else if (count <= learntDepth + 1 && trusted) {
    // The session's first pictures have no earlier times: count back from
    // the first one in frame steps.
    dts = firstPts - static_cast<int64_t>(learntDepth + 1 - count) * step;
  }
  if (!trusted || later > kDeepestReorder || !dts || *dts > pts ||
      (lastDts && *dts <= *lastDts)) {
    return std::nullopt;
  }
  lastDts = dts;
  return dts;
}

}  // namespace dvr::media
