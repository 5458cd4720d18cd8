// The core event queue: one loop on the main thread delivers every queued
// event to the plugins that subscribed to it.
#include <cstdlib>
#include <string>

#include <tinyxml.h>

#include "config/level_delta_document.h"
#include "core/core_io.h"
#include "core/dvrcore.h"
#include "log/core_log.h"
#include "log/grouped_number.h"
#include "log/log.h"
#include "log/log_level_delta.h"
#include "pluginhost/plugin_call.h"
#include "pluginhost/plugin_records.h"

namespace {

constexpr int64_t kStatisticsPeriodNs = 60'000'000'000;

}  // namespace

void dvrcore::RunEventQueue() {
  queue.BeginDelivery();
  int64_t lastStatistics = Now();
  // Spare storage goes back at most once a minute: tied to the statistics
  // line alone, which the default level never prints, it would go back on
  // every event and come again with the next burst.
  int64_t lastShrink = lastStatistics;
  uint64_t eventsTaken = 0;
  dvr::DataBlocks& blocks = Blocks();
  _EventParmsIn event{};
  std::size_t queued = 0;
  bool minutePassed = false;
  // Asked under the queue's lock as each event is taken.
  const auto shrinkNow = [&] {
    ++eventsTaken;
    const int64_t now = Now();
    minutePassed = now - lastStatistics >= kStatisticsPeriodNs;
    if (!minutePassed || now - lastShrink < kStatisticsPeriodNs) return false;
    lastShrink = now;
    return true;
  };
  // Delivery runs without the queue's lock, so plugins may raise events
  // from inside Write and IOCTL; they go to the back of the queue.
  while (queue.Take(event, queued, shrinkNow)) {
    blocks.AddBlockHolder(event.data, event.length, CORE_PROVIDER_ID);
    if (queued != 0 && minutePassed &&
        dvr::LogLevelEnabled(CORE_PROVIDER_ID, &EventFunction, 0)) {
      lastStatistics = Now();
      LogQueueStatistics(queued, eventsTaken);
      eventsTaken = 0;
    }
    DeliverEvent(event);
    ReleaseBlock(event.data, CORE_PROVIDER_ID, event.providerID);
    queue.CountDelivered();
  }
  queue.EndDelivery();
}

void dvrcore::LogQueueStatistics(std::size_t queued, uint64_t eventsTaken) {
  const dvr::DataBlocks::Totals totals = Blocks().Counts();
  std::atomic<uint32_t>& throttledFrames = Tables().throttledFrames;
  dvr::CoreLog(dvr::kLevelDebug,
               "core event queue size: %zu, throttledvideoframes:%s, "
               "events:%s, refblks: %s (%s bytes)",
               queued, dvr::StatisticsNumber(throttledFrames.load()).c_str(),
               dvr::StatisticsNumber(eventsTaken).c_str(),
               dvr::StatisticsNumber(totals.blockCount).c_str(),
               dvr::StatisticsNumber(totals.totalBytes).c_str());
  throttledFrames.store(0);
}

void dvrcore::DeliverEvent(const _EventParmsIn& event) {
  queue.SetWriteStamp(dvr::CoarseSteadyNs());
  const bool config = (event.eventType & EVT_CONFIG) != 0;
  if (config && event.data != nullptr && event.length != 0) {
    // The text is copied: the block may be gone before the I/O thread comes
    // to it. A handler already posted takes this one along.
    bool first = false;
    {
      dvr::MutexLock lock(deltaMutex);
      first = pendingDeltas.empty();
      pendingDeltas.emplace_back(static_cast<const char*>(event.data),
                                 event.length);
    }
    if (first) io->Post([this] { ApplyPendingLevelDeltas(); });
  }
  const uint32_t folded = FoldCategoryForQueue(event.category);
  for (const PLUGININFO& plugin : Host().Plugins()) {
    if (config && plugin.systemID() != event.providerID) {
      DeliverConfig(event, plugin);
    } else if (plugin.loadOut.acceptsWrite != 0 &&
               SubscriptionMatches(plugin.loadOut.subscriptionMasks,
                                   event.eventType, folded)) {
      DeliverWrite(event, plugin);
    }
  }
}

// A recipient is registered only while the block is still held: a freed
// block is never handed out, whatever a plugin released before.
bool dvrcore::HoldForDelivery(const _EventParmsIn& event,
                              const PLUGININFO& plugin) {
  return event.data == nullptr ||
         Blocks().AddHolderIfHeld(event.data, plugin.systemID());
}

void dvrcore::DeliverConfig(const _EventParmsIn& event,
                            const PLUGININFO& plugin) {
  if (!HoldForDelivery(event, plugin)) return;
  _IoctlParmsIn in =
      dvr::MakeIoctlRecord(IOCTL_UPDATE_CONFIG, event.data, event.length);
  _IoctlParmsOut out = dvr::MakeIoctlOutRecord(IOCTL_UPDATE_CONFIG);
  dvr::CallPlugin(
      plugin.Filename, plugin.ioctlEntry, "update config", &in, out, nullptr,
      {plugin.systemID(), "IOCTL", &mainCalls, TableIndex(plugin), Now()});
  if (out.retain == 0) ReleaseBlock(event.data, plugin.systemID());
}

void dvrcore::DeliverWrite(const _EventParmsIn& event,
                           const PLUGININFO& plugin) {
  _WriteParmsIn in = dvr::MakeWriteRecord(event);
  _WriteParmsOut out = dvr::ZeroedRecord<_WriteParmsOut>();
  if (!HoldForDelivery(event, plugin)) return;
  // Chained coarse readings: each Write ends where the next one starts.
  const int64_t start = queue.WriteStamp();
  const bool timed = event.eventType != EVT_LOG &&
                     dvr::LogLevelEnabled(CORE_PROVIDER_ID, &EventFunction, 0);
  const dvr::PluginCall call = dvr::CallPlugin(
      plugin.Filename, plugin.writeEntry, "write", &in, out,
      timed ? &CoreClock() : nullptr,
      {plugin.systemID(), "Write", &mainCalls, TableIndex(plugin), start});
  const int64_t end = dvr::CoarseSteadyNs();
  queue.SetWriteStamp(end);
  RecordWrite(plugin, end - start);
  if (timed) {
    const long long ms = call.elapsedMs;
    if (ms > 5) {
      dvr::CoreLog(dvr::kLevelDebug,
                   "core write took %lldms, providerID %x, eventType: %d, "
                   "PI.systemID: %x, PI.Filename: %s",
                   ms, event.providerID, static_cast<int>(event.eventType),
                   plugin.systemID(), plugin.Filename.c_str());
    }
  }
  if (out.retain == 0) ReleaseBlock(event.data, plugin.systemID());
}

void dvrcore::SendDocument(const TiXmlDocument& document, uint32_t eventType) {
  TiXmlPrinter printer;
  printer.SetIndent("");
  printer.SetLineBreak("");
  document.Accept(&printer);
  const std::string& text = printer.Str();
  _EventParmsIn in{};
  in.size = sizeof(_EventParmsIn);
  in.version = 1;
  in.length = static_cast<uint32_t>(text.size());
  in.data = const_cast<char*>(text.data());
  in.providerID = CORE_PROVIDER_ID;
  in.eventType = eventType;
  in.category = dvr::kDocumentCategory;
  _EventParmsOut out{sizeof(_EventParmsOut), 1, 0};
  PluginEvent(&in, &out);
}

void dvrcore::ApplyLogLevelDelta(const std::string& text) {
  AssertOnIoDriver();
  if (levels.Apply(dvr::ReadLevelDelta(text))) {
    WritePluginStatus();
  }
}

void dvrcore::ApplyPendingLevelDeltas() {
  AssertOnIoDriver();
  std::vector<std::string> batch;
  {
    dvr::MutexLock lock(deltaMutex);
    batch.swap(pendingDeltas);
  }
  // Each in order, as if one by one; the files end up the same as with a
  // save after each change, for one save.
  bool changed = false;
  for (const std::string& text : batch) {
    if (levels.Apply(dvr::ReadLevelDelta(text))) {
      changed = true;
    }
  }
  if (changed) WritePluginStatus();
}
