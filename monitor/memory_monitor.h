#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/clock.h"
#include "monitor/memory_limit.h"

namespace dvr {

class HeapFigures;

// Where the monitor's figures come from: the wall clock in whole seconds
// since the epoch, the kernel's memory figures and the allocator's heap
// figures. Tests put their own in place before the first tick.
struct MonitorSources {
  std::function<int64_t()> wallSeconds;
  std::function<KernelMemory()> kernel;
  HeapFigures* heap = nullptr;
};

// The process's own clock, kernel and allocator.
MonitorSources ProcessMonitorSources();

// The memory monitor between ticks: the memory limit, the previous tick's
// wall-clock second and the last debug report. It decides when to look at
// the heap and what the look found; the core object acts on the verdict
// (the throttling switch, the memory-status document). Runs only on the
// thread that drives the core's I/O service.
class MemoryMonitor {
 public:
  // What a tick acts on: the core's steady clock and its two operations.
  struct Actions {
    Clock steadyNow;
    std::function<void(bool over)> setVideoThrottling;
    std::function<void()> sendMemoryStatus;
  };

  MemoryMonitor(MonitorSources sources, Actions actions);

  void SetSources(MonitorSources replacement);

  // One tick: the limit on the first, the clock-jump check on the others,
  // and, with `memoryThrottling` on, the status at the first tick and a
  // heap sample on the first tick of every new wall-clock second.
  void Tick(bool memoryThrottling);

  int64_t WallSeconds() const { return sources.wallSeconds(); }
  // 0 until the first tick.
  uint32_t Limit() const { return memoryLimit; }
  // The heap figures the monitor samples.
  HeapFigures& Heap() const { return *sources.heap; }

 private:
  void SampleHeap();

  MonitorSources sources;
  Actions actions;
  uint32_t memoryLimit = 0;
  int64_t lastTickTime = 0;
  int64_t lastReportTime = 0;
  // As wide as the allocator's own figure, so that the change it reports
  // stays right above 4 GiB on a 64-bit core.
  std::size_t lastReportedBytes = 0;
};

// How one heap sample moves the low-memory episode, which is open while
// `lowSince` holds the time of the latest sample over the limit and closed
// while it holds the largest value. A sample over the limit opens it or
// moves it on; one under the limit closes it once the latest sample over
// it lies 60 seconds or more in the past.
enum class EpisodeChange { kNone, kOpened, kClosed };
EpisodeChange StepLowMemoryEpisode(bool over, int64_t nowNs, int64_t& lowSince);

}  // namespace dvr
