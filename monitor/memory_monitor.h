#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>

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
// wall-clock second, the last debug report, and the video throttling
// switch with its low-memory episode. It decides when to look at the heap,
// sets the switch from what the look found, and logs and announces the
// episode's start and end. Tick and SetVideoThrottling run only on the
// thread that drives the core's I/O service; the switch is read on any.
class MemoryMonitor {
 public:
  // What a tick acts on: the core's steady clock and its memory-status
  // document.
  struct Actions {
    Clock steadyNow;
    std::function<void()> sendMemoryStatus;
  };

  MemoryMonitor(MonitorSources sources, Actions actions);

  void SetSources(MonitorSources replacement);

  // One tick: the limit on the first, the clock-jump check on the others,
  // and, with `memoryThrottling` on, the status at the first tick and a
  // heap sample on the first tick of every new wall-clock second.
  void Tick(bool memoryThrottling);

  // Applies one heap sample's verdict, `over` when the allocated bytes
  // exceed the limit: the switch follows at once, the warning and the
  // memory-status document only the episode's start and end.
  void SetVideoThrottling(bool over);
  // Lock-free: the dispatcher reads it for every video frame.
  bool VideoThrottled() const { return videoThrottled.load(); }
  // Sets the switch alone, outside any episode, for a harness that drives
  // the dispatcher without a heap to sample. Any thread.
  void OverrideVideoThrottled(bool on) { videoThrottled.store(on); }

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
  // Written by the tick, read lock-free by the dispatcher.
  std::atomic<bool> videoThrottled{false};
  // The latest sample over the limit in the open episode; the largest
  // value while none is open. The tick's thread only.
  int64_t memoryLowSince = std::numeric_limits<int64_t>::max();
};

// How one heap sample moves the low-memory episode, which is open while
// `lowSince` holds the time of the latest sample over the limit and closed
// while it holds the largest value. A sample over the limit opens it or
// moves it on; one under the limit closes it once the latest sample over
// it lies 60 seconds or more in the past.
enum class EpisodeChange { kNone, kOpened, kClosed };
EpisodeChange StepLowMemoryEpisode(bool over, int64_t nowNs, int64_t& lowSince);

}  // namespace dvr
