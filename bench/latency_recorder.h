#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dvr::bench {

// The steady clock in nanoseconds: the reading a producer puts in an
// event's first eight data bytes, and the one TimedWrite takes.
int64_t SteadyNs();

// Keeps the delays TimedWrite measures, from the moment the producer read
// the clock to the moment the writer did. The consumer records while a
// batch runs; the benchmark thread clears and reads between batches, once
// the batch's last event is counted through. One recorder is active at a
// time, reached by the writer through Active().
class LatencyRecorder {
 public:
  // Becomes the active recorder, with room for `expected` delays.
  explicit LatencyRecorder(std::size_t expected);
  ~LatencyRecorder();
  LatencyRecorder(const LatencyRecorder&) = delete;
  LatencyRecorder& operator=(const LatencyRecorder&) = delete;

  static LatencyRecorder* Active();

  void Record(int64_t ns) { delays.push_back(ns); }
  void Clear() { delays.clear(); }
  std::size_t Count() const { return delays.size(); }
  // The delay that `fraction` (0 to 1) of the recorded ones do not
  // exceed; -1 when nothing was recorded. Reorders the delays.
  double Percentile(double fraction);

 private:
  std::vector<int64_t> delays;
};

// Write entry point that reads the clock first, then takes the stamp from
// the first eight bytes of the write record's data, records the delay in
// the active recorder and counts the event through in the active count.
// `in` is a _WriteParmsIn, as the core's delivery loop passes it.
int TimedWrite(void* in, void* out);

}  // namespace dvr::bench
