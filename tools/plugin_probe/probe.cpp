#include "probe.h"

#include <cctype>
#include <cstdlib>
#include <utility>

#include "base/clock.h"
#include "base/thread_annotations.h"
#include "base/zeroed_record.h"
#include "exported_functions.h"
#include "log/level_table.h"
#include "log/log.h"
#include "log/log_filter.h"
#include "pluginhost/plugin_admission.h"
#include "pluginhost/plugin_call.h"
#include "pluginhost/plugin_library.h"
#include "pluginhost/plugin_records.h"

namespace dvr::inspect {
namespace {

constexpr std::size_t kPreviewBytes = 40;

// Where the event function files what the plugin raises. A plugin may call
// it from threads of its own, during Load and after, so it is locked.
struct EventRecorder {
  Mutex mutex;
  RaisedEvents* phase GUARDED_BY(mutex) = nullptr;  // null: not recording
  // The core's level tables at the start: no level for anybody but the
  // core itself, whose slot 0 starts at 25. Read without the lock.
  LevelTable levels;
};

EventRecorder recorder;

// The opaque address plugins get for the core object.
char coreStandIn;

std::string Preview(const void* data, uint32_t length) {
  if (data == nullptr) return "";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::size_t n = length < kPreviewBytes ? length : kPreviewBytes;
  // Texts usually end in their terminating zero: not worth showing.
  while (n > 0 && bytes[n - 1] == 0) --n;
  std::string text;
  for (std::size_t i = 0; i < n; ++i) {
    text += std::isprint(bytes[i]) != 0 ? static_cast<char>(bytes[i]) : '.';
  }
  if (length > kPreviewBytes) text += "...";
  return text;
}

// The core's dispatcher without its deliveries: level queries and the
// level filter are answered from the core's tables, supervisor data is
// taken over, and everything else is accepted and dropped.
void Answer(_EventParmsIn& in, _EventParmsOut& out, RaisedEvent& event) {
  const auto answer = [&](int32_t result, std::string what) {
    out.result = result;
    event.answered = true;
    event.result = result;
    event.disposition = std::move(what);
  };
  if (in.eventType == EVT_RELEASE) {
    event.disposition = "nothing of the plugin is held, nothing freed";
    return;
  }
  if (in.eventType == EVT_SUPERVISOR) {
    // The buffer is the core's from here on; it frees it once sent.
    std::free(in.data);
    answer(EVR_ACCEPTED, "taken over and freed, as the core does");
    return;
  }
  if (in.providerID == 0) {
    answer(EVR_ACCEPTED, in.eventType == EVT_CLOSE_CONTEXT
                             ? "accepted"
                             : "accepted, broadcast to nobody");
    return;
  }
  if ((in.eventType & EVT_LOG) != 0) {
    const int32_t level = LevelOf(recorder.levels, in.providerID);
    const LogFilterStep step =
        FilterLogEvent(in.category, level, in.payload.fields.logLevel);
    if (step.answerLevel) {
      answer(level, "the provider's level in the core now");
      return;
    }
    if (step.stop) {
      event.disposition = step.show
                              ? "shown by the core's level filter, not queued"
                              : "dropped by the core's level filter (level " +
                                    std::to_string(level) + ")";
      return;
    }
    if (step.show) {
      answer(EVR_ACCEPTED,
             "passes the core's level filter; accepted, not delivered");
      return;
    }
  }
  if ((in.eventType & EVT_CLASS_0) != 0 &&
      (in.category & CAT_VIDEO_FRAME) != 0 && in.payload.fields.keyFrame != 1) {
    answer(EVR_ACCEPTED,
           "accepted, not delivered; the core admits a stream's frames only "
           "from a key frame on");
    return;
  }
  answer(EVR_ACCEPTED, "accepted, not delivered");
}

int RecordEvent(_EventParmsIn* in, _EventParmsOut* out) {
  RaisedEvent event;
  event.providerID = in->providerID;
  event.context = in->context;
  event.eventType = in->eventType;
  event.category = in->category;
  event.length = in->length;
  event.hasData = in->data != nullptr;
  event.logLevel = in->payload.fields.logLevel;
  event.keyFrame = in->payload.fields.keyFrame;
  // Read now: supervisor data is freed by the answer, other data is the
  // plugin's again once the call returns.
  event.preview = Preview(in->data, in->length);
  Answer(*in, *out, event);
  MutexLock lock(recorder.mutex);
  if (recorder.phase != nullptr) {
    ++recorder.phase->total;
    if (recorder.phase->kept.size() < RaisedEvents::kKeptEvents) {
      recorder.phase->kept.push_back(std::move(event));
    }
  }
  return 0;
}

void Record(RaisedEvents* phase) {
  MutexLock lock(recorder.mutex);
  recorder.phase = phase;
}

// The level the core takes from a plugin it accepted: the declared level
// becomes current, since no saved setting is known here.
void AdmitLevel(const _LoadParmsOut& out) {
  // The core's own identifier is refused, so its level is never taken.
  if (out.systemID == CORE_PROVIDER_ID ||
      !AdoptsDeclaredLevel(out.systemID, out.logLevel)) {
    return;
  }
  recorder.levels[LogIndexOf(out.systemID)].store(
      static_cast<int8_t>(out.logLevel));
}

}  // namespace

PluginEntryPoint Inspection::EntryPoint(std::size_t index) const {
  const PluginEntryPoint entries[8] = {plugin.loadEntry, plugin.unloadEntry,
                                       plugin.openEntry, plugin.closeEntry,
                                       plugin.readEntry, plugin.writeEntry,
                                       plugin.seekEntry, plugin.ioctlEntry};
  return index < 8 ? entries[index] : nullptr;
}

Inspection Map(const std::string& path) {
  for (auto& level : recorder.levels) level.store(kNoLevel);
  recorder.levels[0].store(25);

  Inspection inspection;
  // The core always names a library by a path with a directory; a bare
  // name would send the loader searching the library path instead.
  inspection.path = path.find('/') == std::string::npos ? "./" + path : path;
  const std::size_t slash = inspection.path.rfind('/');
  PLUGININFO& plugin = inspection.plugin;
  plugin.Filename = inspection.path.substr(slash + 1);
  plugin.loadOut = ZeroedRecord<_LoadParmsOut>(2);

  const PluginLibrary library =
      PluginLibrary::Map(inspection.path, &inspection.mapError);
  plugin.handle = library.Handle();
  if (!library.Mapped()) return inspection;
  inspection.mapped = true;
  library.FindEntryPoints(plugin);

  // A C++ function of that name in no namespace or class, such as
  // _Z4LoadPvS_: the entry point of an author who forgot extern "C".
  const std::vector<std::string> exported = ExportedFunctions(inspection.path);
  for (std::size_t i = 0; i < 8; ++i) {
    if (inspection.EntryPoint(i) != nullptr) continue;
    const std::string name = kEntryPointNames[i];
    const std::string prefix = "_Z" + std::to_string(name.size()) + name;
    for (const std::string& symbol : exported) {
      if (symbol.rfind(prefix, 0) == 0) {
        inspection.mangledEntryPoints.emplace_back(name, symbol);
        break;
      }
    }
  }
  return inspection;
}

void RunLoad(Inspection& inspection) {
  PLUGININFO& plugin = inspection.plugin;
  if (plugin.loadEntry == nullptr) return;
  Record(&inspection.loadEvents);
  _LoadParmsIn in = MakeLoadRecord(&coreStandIn, &RecordEvent);
  const Clock clock = SteadyNowNs;
  const PluginCall load = CallPlugin(plugin.Filename, plugin.loadEntry, nullptr,
                                     &in, plugin.loadOut, &clock);
  Record(nullptr);
  inspection.loadCalled = true;
  inspection.loadStatus = load.status;
  plugin.LoadTimeMs = load.elapsedMs;
  if (inspection.LoadSucceeded()) AdmitLevel(plugin.loadOut);
}

void RunUnload(Inspection& inspection) {
  PLUGININFO& plugin = inspection.plugin;
  if (!inspection.LoadSucceeded() || plugin.unloadEntry == nullptr) return;
  _UnloadParmsIn in = ZeroedRecord<_UnloadParmsIn>();
  inspection.unloadOut = ZeroedRecord<_UnloadParmsOut>();
  Record(&inspection.unloadEvents);
  const PluginCall unload = CallPlugin(plugin.Filename, plugin.unloadEntry,
                                       "unload", &in, inspection.unloadOut);
  Record(nullptr);
  inspection.unloadCalled = true;
  inspection.unloadStatus = unload.status;
}

}  // namespace dvr::inspect
