// The dispatcher: every event of the system enters through PluginEvent.
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/crash_report.h"
#include "core/dvrcore.h"
#include "log/log.h"
#include "log/log_filter.h"
#include "pluginhost/plugin_call.h"
#include "pluginhost/plugin_records.h"

int dvrcore::EventFunction(_EventParmsIn* in, _EventParmsOut* out) {
  return instance->PluginEvent(in, out);
}

int dvrcore::PluginEvent(_EventParmsIn* in, _EventParmsOut* out) {
  if (in->eventType == EVT_RELEASE) {
    // The core's own hold lasts for the whole delivery of the block; were a
    // plugin able to end it, the next recipient would get a freed block.
    if (in->providerID != CORE_PROVIDER_ID) {
      ReleaseBlock(in->data, in->providerID);
    }
  } else if (in->eventType == EVT_SUPERVISOR) {
    out->result = SendToSupervisor(in->data, in->length, in->providerID);
  } else if (in->providerID != 0) {
    ProviderEvent(*in, *out);
  } else if (in->eventType == EVT_CLOSE_CONTEXT) {
    Tables().CloseContext(in->context);
    queue.Notify();
    out->result = EVR_ACCEPTED;
  } else {
    Broadcast(*in);
    queue.Notify();
    out->result = EVR_ACCEPTED;
  }
  return 0;
}

// The log step reads the caller's record; only an event that goes on past
// it is copied (a message below its level, the commonest event of all,
// costs no copy). The caller's record stays untouched either way.
void dvrcore::ProviderEvent(const _EventParmsIn& in, _EventParmsOut& out) {
  if ((in.eventType & EVT_LOG) != 0) {
    // Read once: the record is the caller's, and may change under us.
    const uint32_t provider = in.providerID;
    const int32_t messageLevel = in.payload.fields.logLevel;
    const char* text = static_cast<const char*>(in.data);
    const uint32_t length = in.length;
    const int32_t level = dvr::LevelOf(levels.Current(), provider);
    const dvr::LogFilterStep step =
        dvr::FilterLogEvent(in.category, level, messageLevel);
    if (step.answerLevel) {
      out.result = level;
      return;
    }
    if (step.show && text != nullptr) {
      // The text is outside input: never read past its length.
      if (std::memchr(text, 0, length) != nullptr) {
        LogSink(provider, messageLevel, text);
      } else {
        const std::string cut(text, length);
        LogSink(provider, messageLevel, cut.c_str());
      }
    }
    if (step.stop) return;
  }
  QueueCopyOf(in, out);
}

// Apart from the log step, so that a message dropped there pays for none
// of the frame that copying the record needs.
void dvrcore::QueueCopyOf(const _EventParmsIn& in, _EventParmsOut& out) {
  _EventParmsIn record = in;
  const bool video = (record.eventType & EVT_CLASS_0) != 0 &&
                     (record.category & CAT_VIDEO_FRAME) != 0;
  QueueProviderEvent(record, video, out);
  if (video) queue.CountFrame(out.result);
}

void dvrcore::QueueProviderEvent(_EventParmsIn& record, bool video,
                                 _EventParmsOut& out) {
  if (queue.StopRequested()) {
    out.result = EVR_REFUSED;
    return;
  }

  dvr::DispatchTables& tables = Tables();
  if (video) {
    const int32_t admission = tables.AdmitVideoFrame(
        record.providerID, record.payload.fields.keyFrame == 1,
        VideoThrottled());
    if (admission != EVR_ACCEPTED) {
      out.result = admission;
      return;
    }
  }

  using Refusal = dvr::DataBlocks::Refusal;
  dvr::DataBlocks& blocks = Blocks();
  if (record.data != nullptr && record.length != 0) {
    record.data = dvr::DataBlocks::Copy(record.data, record.length);
    if (record.data == nullptr) {
      out.result = blocks.RollBack(Refusal::kNoCopy, record, video);
      return;
    }
  } else {
    record.data = nullptr;
    record.length = 0;
  }

  if (record.context != 0 &&
      !tables.EnterContext(record.context, record.data)) {
    out.result = blocks.RollBack(Refusal::kContextClosed, record, video);
    return;
  }
  if (!queue.Push(record)) {
    out.result = blocks.RollBack(Refusal::kQueueFull, record, video);
    return;
  }
  out.result = EVR_ACCEPTED;
}

// An event without a provider: one private read per subscribed reader.
void dvrcore::Broadcast(const _EventParmsIn& event) {
  Tables().ReopenContext(event.context);
  const uint32_t folded = FoldCategoryForBroadcast(event.category);
  for (const PLUGININFO& plugin : Host().Plugins()) {
    if (plugin.loadOut.startAsyncReader == 0 || plugin.readEntry == nullptr ||
        !SubscriptionMatches(plugin.loadOut.subscriptionMasks, event.eventType,
                             folded)) {
      continue;
    }
    void* copy = nullptr;
    uint32_t length = 0;
    if (event.data != nullptr && event.length != 0) {
      copy = std::malloc(event.length);
      if (copy != nullptr) {
        std::memcpy(copy, event.data, event.length);
        length = event.length;
      }
    }
    const PluginEntryPoint read = plugin.readEntry;
    const uint32_t context = event.context;
    // The record outlives the read: reads end before a plugin is unloaded.
    const PLUGININFO* reader = &plugin;
    const bool started = contextReads.Start(
        plugin.systemID(), [this, read, copy, length, context, reader] {
          dvr::EnterCoreThread(dvr::ThreadRole::kContextRead);
          Tables().RegisterReader(std::this_thread::get_id(), true);
          _ReadParmsIn in = dvr::MakeReadRecord(copy, length, context);
          _ReadParmsOut out = dvr::MakeReadOutRecord();
          dvr::CallPlugin(reader->Filename, read, nullptr, &in, out, nullptr,
                          {reader->systemID(), "Read"});
          Tables().RegisterReader(std::this_thread::get_id(), false);
          const dvr::PluginCallMark mark(dvr::CallKind::kReleasingData,
                                         reader->Filename, reader->systemID());
          std::free(copy);
        });
    if (!started) std::free(copy);
  }
}

void dvrcore::ReleaseBlock(void* block, uint32_t holder, uint32_t dataOf) {
  Blocks().ReleaseBlock(block, holder, dataOf);
}

void dvrcore::FreePluginData(void* data, uint32_t systemID) {
  for (const PLUGININFO& plugin : Host().Plugins()) {
    if (plugin.systemID() != systemID) continue;
    const dvr::PluginCallMark mark(dvr::CallKind::kReleasingData,
                                   plugin.Filename, systemID);
    std::free(data);
    return;
  }
  std::free(data);
}
