#include "bench/latency_recorder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>

#include "bench/delivery_count.h"
#include "pluginhost/plugin_abi.h"

namespace dvr::bench {
namespace {

// Set and cleared by the benchmark thread while no pipeline runs.
std::atomic<LatencyRecorder*> active{nullptr};

}  // namespace

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

LatencyRecorder::LatencyRecorder(std::size_t expected) {
  // Room up front: growing the vector inside a timed write would show as
  // a delay of its own.
  delays.reserve(expected);
  active.store(this);
}

LatencyRecorder::~LatencyRecorder() { active.store(nullptr); }

LatencyRecorder* LatencyRecorder::Active() { return active.load(); }

double LatencyRecorder::Percentile(double fraction) {
  if (delays.empty()) return -1;
  const double last = static_cast<double>(delays.size() - 1);
  const auto rank = static_cast<std::size_t>(std::lround(fraction * last));
  std::nth_element(delays.begin(),
                   delays.begin() + static_cast<std::ptrdiff_t>(rank),
                   delays.end());
  return static_cast<double>(delays[rank]);
}

int TimedWrite(void* in, void* /*out*/) {
  const int64_t now = SteadyNs();
  const auto* record = static_cast<const _WriteParmsIn*>(in);
  int64_t stamp = now;
  if (record->data != nullptr && record->length >= sizeof stamp) {
    std::memcpy(&stamp, record->data, sizeof stamp);
  }
  LatencyRecorder::Active()->Record(now - stamp);
  DeliveryCount::Active()->Count();
  return 0;
}

}  // namespace dvr::bench
