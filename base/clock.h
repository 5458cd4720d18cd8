#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <functional>

namespace dvr {

// A steady clock reading in nanoseconds. The core's is its virtual Now, so
// that tests can set the time; holders of a Clock call it through this.
using Clock = std::function<int64_t()>;

// The steady (monotonic) clock of the platform, in nanoseconds.
inline int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The kernel's coarse monotonic clock, in nanoseconds: the same time
// base as SteadyNowNs, a few milliseconds behind and of that resolution,
// for a fraction of the cost. For figures taken on every plugin call.
inline int64_t CoarseSteadyNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Whole milliseconds between two readings, truncated toward zero: the
// duration of a plugin call.
inline int64_t ElapsedMs(int64_t startNs, int64_t endNs) {
  return (endNs - startNs) / 1000000;
}

}  // namespace dvr
