// "metrics.prom": the core's counters and gauges for a Prometheus reader.
#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/core_io.h"
#include "core/dvrcore.h"
#include "monitor/heap_figures.h"

namespace {

// The folder the library was mapped from ("plugins" or "protected-plugins"),
// as the loader recorded its path; empty when it cannot tell.
std::string PluginFolder(void* handle) {
  link_map* map = nullptr;
  if (handle == nullptr || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 ||
      map == nullptr || map->l_name == nullptr) {
    return std::string();
  }
  // The last slash ends the folder and the one before it starts it: "/a/plugins/b.so" has them at
  // 10 and 2, so seven characters from 3 give "plugins". A relative "plugins/b.so" starts at 0;
  // without a folder the result is empty.
  const std::string path = map->l_name;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return std::string();
  const std::size_t start = path.rfind('/', slash - 1);
  const std::size_t from = start == std::string::npos ? 0 : start + 1;
  return path.substr(from, slash - from);
}

}  // namespace

// Rebuilds the rows in table order, so that one index means the same plugin in metricsPlugins, the
// queue's write figures and the names in mainCalls. LoadPlugins had named calls by candidate: if
// the first of three was rejected, index 0 now means the second.
void dvrcore::PrepareCallFigures() {
  AssertOnMainThread();
  std::vector<std::string> names;
  // Kept apart from the table: the last file and the allocation report
  // come after the unload has emptied it.
  metricsPlugins.clear();
  holderNames.clear();
  for (const PLUGININFO& plugin : Host().Plugins()) {
    names.push_back(plugin.Filename);
    dvr::PluginWriteMetrics row;
    row.filename = plugin.Filename;
    row.folder = PluginFolder(plugin.handle);
    metricsPlugins.push_back(std::move(row));
    holderNames.emplace(plugin.systemID(), plugin.Filename);
  }
  // The count is taken before the next line moves the names away.
  queue.PrepareWriteFigures(names.size());
  mainCalls.SetNames(std::move(names));
}

void dvrcore::RecordWrite(const PLUGININFO& plugin, int64_t elapsedNs) {
  queue.RecordWrite(TableIndex(plugin), elapsedNs);
}

// The sources are read in turn with no lock held across them, so the figures may be moments apart.
dvr::MetricsSnapshot dvrcore::GatherMetrics() {
  dvr::MetricsSnapshot s;
  const dvr::EventQueue::DeliveryFigures figures = queue.Figures();
  s.queueDepth = figures.queueDepth;
  s.queuePeak = figures.queuePeak;
  s.eventsDelivered = figures.eventsDelivered;
  s.framesAdmitted = figures.framesAdmitted;
  s.framesRefused = figures.framesRefused;
  s.framesThrottled = figures.framesThrottled;
  const dvr::DataBlocks::Totals totals = Blocks().Counts();
  s.blocksHeld = totals.blockCount;
  s.bytesHeld = totals.totalBytes;
  const dvr::SupervisorChannel::Figures ipc = io->Supervisor().Counts();
  s.supervisorBytesSent = ipc.bytesSent;
  s.supervisorBytesReceived = ipc.bytesReceived;
  s.videoThrottled = VideoThrottled();
  s.memoryLimitBytes = memoryMonitor.Limit();
  std::size_t bytes = 0;
  // A failed heap query leaves its field at the snapshot's initial value.
  if (memoryMonitor.Heap().HeapSize(bytes)) s.heapSizeBytes = bytes;
  if (memoryMonitor.Heap().AllocatedBytes(bytes)) s.heapAllocatedBytes = bytes;
  for (std::size_t i = 0; i < queue.WriteFigureCount(); ++i) {
    // The stored row is copied, so it keeps no totals itself; the index fits because
    // PrepareCallFigures sizes both lists alike.
    dvr::PluginWriteMetrics p = metricsPlugins[i];
    const dvr::EventQueue::WriteTotals write = queue.WriteFiguresOf(i);
    p.writes = write.writes;
    p.totalNs = write.totalNs;
    p.longestNs = write.longestNs;
    s.plugins.push_back(std::move(p));
  }
  const dvr::CallWatch::Call call = mainCalls.Current();
  if (call.running && call.entry != nullptr) {
    s.mainThreadCall.running = true;
    s.mainThreadCall.filename = call.filename;
    s.mainThreadCall.entry = call.entry;
    // A start later than this clock reading counts as 0, not as a negative time.
    s.mainThreadCall.runningNs =
        std::max<int64_t>(0, dvr::CoarseSteadyNs() - call.startNs);
  }
  return s;
}

void dvrcore::WriteMetrics() { metricsWriter.WriteMetrics(); }
