/*
 * Samples the heap when a tick sees a new wall-clock second and switches video throttling by
 * whether the allocated bytes exceed the limit. Tick leads to SampleHeap, which passes its verdict
 * to SetVideoThrottling, and StepLowMemoryEpisode then decides whether that sample opens or closes
 * an episode worth announcing. The wall clock paces the samples, while report intervals and
 * episode lengths are measured on the steady clock.
 */
#include "monitor/memory_monitor.h"

#include <ctime>
#include <limits>
#include <utility>

#include "events/event_records.h"
#include "log/core_log.h"
#include "log/log.h"
#include "monitor/heap_figures.h"

namespace dvr {

namespace {

constexpr int64_t kReportIntervalNs = 60'000'000'000;
constexpr int64_t kEpisodeCloseNs = 60'000'000'000;
// Must equal the starting value of memoryLowSince, or the first sample over the limit would not
// count as opening an episode.
constexpr int64_t kNoEpisode = std::numeric_limits<int64_t>::max();
constexpr int64_t kMiB = 1 << 20;

}  // namespace

MonitorSources ProcessMonitorSources() {
  MonitorSources sources;
  sources.wallSeconds = [] { return static_cast<int64_t>(std::time(nullptr)); };
  sources.kernel = ReadKernelMemory;
  sources.heap = &ProcessHeapFigures();
  return sources;
}

MemoryMonitor::MemoryMonitor(MonitorSources sourcesIn, Actions actionsIn)
    : sources(std::move(sourcesIn)), actions(std::move(actionsIn)) {}

// A limit already worked out stays: Tick asks the kernel only while memoryLimit is 0.
void MemoryMonitor::SetSources(MonitorSources replacement) {
  sources = std::move(replacement);
}

void MemoryMonitor::Tick(bool memoryThrottling) {
  if (memoryLimit == 0) {
    memoryLimit = MemoryLimitFor(sources.kernel());
    CoreLog(kLevelDebug, "memory limit set to %zu",
            static_cast<std::size_t>(memoryLimit));
  }
  const int64_t now = sources.wallSeconds();
  if (lastTickTime != 0) {
    const int64_t step = now - lastTickTime;
    // A step from 100 to 101 is ordinary; 100 to 103 logs 3 and 100 to 90 logs -10.
    if (step > 1 || step < -1) {
      CoreLog(kLevelWarning, "system time changed by %d seconds",
              static_cast<int>(step));
    }
  } else if (memoryThrottling) {
    actions.sendMemoryStatus();
  }
  // The heap is looked at once per wall-clock second: every other tick
  // costs a clock reading and a comparison.
  if (memoryThrottling && now != lastTickTime) SampleHeap();
  lastTickTime = now;
}

void MemoryMonitor::SampleHeap() {
  const bool report =
      LogLevelEnabled(CORE_PROVIDER_ID, CoreEventFunction(), 0) &&
      actions.steadyNow() - lastReportTime >= kReportIntervalNs;
  std::size_t heapSize = 0;
  if (!sources.heap->HeapSize(heapSize)) heapSize = 0;
  std::size_t allocated = 0;
  const bool allocatedRead = sources.heap->AllocatedBytes(allocated);
  if (!allocatedRead) allocated = 0;

  if (report && allocatedRead) {
    CoreLog(kLevelDebug, "heap size[%lu], allocated[%lu]",
            static_cast<unsigned long>(heapSize),
            static_cast<unsigned long>(allocated));
  }
  // Without a reading, the switch and the episode stay as the last sample left them.
  if (allocatedRead) SetVideoThrottling(allocated > memoryLimit);
  if (!report) return;
  // Signed, since the heap may have shrunk. The division below drops fractions, so a change under
  // 1 MiB prints as 0.
  const int64_t change =
      static_cast<int64_t>(allocated) - static_cast<int64_t>(lastReportedBytes);
  CoreLog(kLevelDebug, "memory usage changed %lldMB (total usage: %zuMB)",
          static_cast<long long>(change / kMiB),
          allocated / static_cast<std::size_t>(kMiB));
  lastReportTime = actions.steadyNow();
  lastReportedBytes = allocated;
}

void MemoryMonitor::SetVideoThrottling(bool over) {
  const int64_t now = actions.steadyNow();
  // Frames follow every sample at once; the messages and documents follow
  // the episode, so a heap hovering at the limit does not flood them.
  videoThrottled = over;
  switch (StepLowMemoryEpisode(over, now, memoryLowSince)) {
    case EpisodeChange::kOpened:
      CoreLog(kLevelWarning,
              "available system memory is low, throttling video");
      actions.sendMemoryStatus();
      break;
    case EpisodeChange::kClosed:
      CoreLog(kLevelWarning,
              "available system memory ok, not throttling video");
      actions.sendMemoryStatus();
      break;
    case EpisodeChange::kNone:
      break;
  }
}

EpisodeChange StepLowMemoryEpisode(bool over, int64_t nowNs,
                                   int64_t& lowSince) {
  if (over) {
    const bool opened = lowSince == kNoEpisode;
    // Each sample over the limit restarts the 60-second wait.
    lowSince = nowNs;
    return opened ? EpisodeChange::kOpened : EpisodeChange::kNone;
  }
  // If the last sample over the limit came at 100 s, one under it at 159 s leaves the episode open
  // and one at 160 s closes it.
  if (lowSince != kNoEpisode && lowSince <= nowNs - kEpisodeCloseNs) {
    lowSince = kNoEpisode;
    return EpisodeChange::kClosed;
  }
  return EpisodeChange::kNone;
}

}  // namespace dvr
