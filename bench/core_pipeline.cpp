/*
 * Fills a real core's plugin table with benchmark subscribers, runs its event queue on a separate
 * thread and feeds it through PluginEvent.
 */
#include "bench/core_pipeline.h"

#include <string>
#include <utility>

#include "bench/delivery_count.h"

namespace dvr::bench {

CorePipeline::CorePipeline(const EventShape& shape) {
  // The table is complete before the loop starts: it reads it unlocked.
  for (int i = 0; i < shape.subscribers; ++i) {
    PLUGININFO plugin;
    plugin.loadOut.size = sizeof(_LoadParmsOut);
    plugin.loadOut.version = 2;
    // Distinct per subscriber: index 0 gets 0x00010000, index 1 gets 0x00020000.
    plugin.loadOut.systemID = 0x00010000u * static_cast<uint32_t>(i + 1);
    plugin.loadOut.subscriptionMasks[shape.maskIndex] = 0xFFFFFFFFu;
    plugin.loadOut.acceptsWrite = 1;
    plugin.writeEntry = SubscriberWrite(i, shape);
    plugin.Filename = "BenchSubscriber" + std::to_string(i) + ".so";
    core.Host().Append(std::move(plugin));
  }
  consumer = std::thread([this] { core.RunEventQueue(); });
}

CorePipeline::~CorePipeline() { Stop(); }

bool CorePipeline::Raise(int /*producer*/, _EventParmsIn* event) {
  // Starts as refused, so the event counts as queued only if PluginEvent writes EVR_ACCEPTED.
  _EventParmsOut out{sizeof(_EventParmsOut), 1, EVR_REFUSED};
  core.PluginEvent(event, &out);
  return out.result == EVR_ACCEPTED;
}

void CorePipeline::EnterSteadyState() {
  // Just over the loop's one-minute statistics period.
  core.clockOffset.store(61'000'000'000);
}

bool CorePipeline::Stop() {
  // The destructor's call after an explicit Stop returns here.
  if (!consumer.joinable()) return true;
  core.RequestStop();
  consumer.join();
  // Counted after the join, since the running loop may still hold blocks.
  return core.Blocks().Counts().blockCount == 0;
}

}  // namespace dvr::bench
