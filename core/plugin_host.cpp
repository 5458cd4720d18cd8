// Loading, opening, threads, closing and unloading of the plugin table.
#include <dlfcn.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "core/crash_report.h"
#include "core/dvrcore.h"
#include "log/core_log.h"
#include "pluginhost/plugin_admission.h"
#include "pluginhost/plugin_call.h"
#include "pluginhost/plugin_files.h"
#include "pluginhost/plugin_info.h"
#include "pluginhost/plugin_records.h"
#include "pluginhost/plugin_symbols.h"

void dvrcore::LoadPlugins(const std::string& coreDirectory) {
  std::vector<std::string> candidates;
  dvr::FindPluginFiles(coreDirectory + "/plugins", ".so", candidates);
  dvr::FindPluginFiles(coreDirectory + "/protected-plugins", ".so", candidates);
  if (!candidates.empty()) dvr::SortPluginFiles(candidates);

  // Worker threads read the table while later plugins are appended: with
  // room for every candidate, no append moves a record under them.
  plugins.reserve(candidates.size());
  // Load is watched by the candidate's position: the table has no record
  // for the plugin yet.
  std::vector<std::string> names;
  names.reserve(candidates.size());
  for (const std::string& path : candidates) {
    names.push_back(boost::filesystem::path(path).filename().string());
  }
  mainCalls.SetNames(std::move(names));
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    PLUGININFO plugin;
    if (!LoadPlugin(candidates[i], i, plugin)) continue;
    ProvideWorkerThread(plugin);
    plugins.push_back(std::move(plugin));
  }
}

// Maps one library, runs its Load and admits its identifier; true when it
// joins the table.
bool dvrcore::LoadPlugin(const std::string& path, std::size_t candidate,
                         PLUGININFO& plugin) {
  if (!MapPlugin(path, plugin)) return false;
  dvr::PluginCall load{};
  {
    // The identifier is Load's to give; until then it is 0.
    const dvr::WatchedCallMark mark(&mainCalls, candidate, plugin.Filename, 0,
                                    "Load", dvr::CoarseSteadyNs());
    load = dvr::CallLoad(plugin.loadEntry, this, &EventFunction, plugin.loadOut,
                         CoreClock());
  }
  plugin.LoadTimeMs = load.elapsedMs;
  const dvr::AdmissionVerdict verdict =
      dvr::LoadVerdict(plugin.Filename, load.status, plugin.loadOut.errorCode);
  if (!verdict.admitted) {
    // The library goes before the line is logged: the message must not
    // come from a plugin that is still mapped.
    dlclose(plugin.handle);
    dvr::CoreLog(verdict.level, "%s", verdict.message.c_str());
    return false;
  }
  return AdmitPlugin(plugin);
}

// The library mapped and its entry points found; Load must be one of them.
bool dvrcore::MapPlugin(const std::string& path, PLUGININFO& plugin) {
  const std::string filename =
      boost::filesystem::path(path).filename().string();
  void* handle = nullptr;
  {
    // The library's constructors run inside dlopen: a crash there is its.
    const dvr::PluginCallMark mark(dvr::CallKind::kMappingLibrary, filename, 0);
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  if (handle == nullptr) {
    const char* why = dlerror();
    const std::string text = why != nullptr ? why : "unknown error";
    dvr::CoreLog(dvr::kLevelCritical, "Core: Failed to load plugin '%s': %s",
                 filename.c_str(), text.c_str());
    failedPlugins[filename] = text;
    return false;
  }
  plugin.handle = handle;
  plugin.Filename = filename;
  plugin.loadOut = dvr::ZeroedRecord<_LoadParmsOut>(2);
  dvr::CoreLog(dvr::kLevelDebug, "Core: Loaded plugin: %s", filename.c_str());

  plugin.loadEntry = dvr::FindEntryPoint(handle, "Load");
  plugin.unloadEntry = dvr::FindEntryPoint(handle, "Unload");
  plugin.openEntry = dvr::FindEntryPoint(handle, "Open");
  plugin.closeEntry = dvr::FindEntryPoint(handle, "Close");
  plugin.readEntry = dvr::FindEntryPoint(handle, "Read");
  plugin.writeEntry = dvr::FindEntryPoint(handle, "Write");
  plugin.seekEntry = dvr::FindEntryPoint(handle, "Seek");
  plugin.ioctlEntry = dvr::FindEntryPoint(handle, "IOCTL");
  if (plugin.loadEntry == nullptr) {
    dlclose(handle);
    const dvr::AdmissionVerdict verdict = dvr::MissingLoadVerdict(filename);
    dvr::CoreLog(verdict.level, "%s", verdict.message.c_str());
    return false;
  }
  return true;
}

// The identifier Load gave: unused, with a level slot or none; then the
// plugin's own level and its name for the console.
bool dvrcore::AdmitPlugin(PLUGININFO& plugin) {
  const uint32_t id = plugin.systemID();
  bool taken = false;
  {
    dvr::MutexLock lock(providerNamesMutex);
    taken = providerNames.count(id) != 0;
  }
  const dvr::AdmissionVerdict verdict =
      dvr::IdentifierVerdict(plugin.Filename, id, taken);
  if (!verdict.admitted) {
    dlclose(plugin.handle);
    dvr::CoreLog(verdict.level, "%s", verdict.message.c_str());
    return false;
  }
  const uint32_t index = LogIndexOf(id);
  const int32_t level = plugin.loadOut.logLevel;
  if (dvr::AdoptsDeclaredLevel(id, level)) {
    // A level saved by the operator keeps priority over the plugin's own;
    // the plugin's own always becomes the default.
    logLevelDefaults[index].store(static_cast<int8_t>(level));
    if (logLevels[index].load() == -1) {
      logLevels[index].store(static_cast<int8_t>(level));
    }
  }
  {
    dvr::MutexLock lock(providerNamesMutex);
    providerNames[id] = dvr::ProviderNameOf(plugin.Filename);
  }
  return true;
}

// The worker and reader threads get only the entry point; they build their
// records on their own stacks, so the table may hold them anywhere.
void dvrcore::ProvideWorkerThread(PLUGININFO& plugin) {
  if (plugin.loadOut.provideWorkerThread == 0 || plugin.ioctlEntry == nullptr) {
    return;
  }
  plugin.workerThread =
      std::thread([ioctl = plugin.ioctlEntry, filename = plugin.Filename,
                   id = plugin.systemID()] {
        dvr::EnterCoreThread(dvr::ThreadRole::kWorker);
        _IoctlParmsIn in = dvr::MakeIoctlRecord(IOCTL_WORKER, nullptr, 0);
        _IoctlParmsOut out = dvr::MakeIoctlOutRecord(IOCTL_WORKER);
        const dvr::PluginCallMark mark(filename, id, "IOCTL");
        ioctl(&in, &out);
      });
}

void dvrcore::StartAsyncReader(PLUGININFO& plugin) {
  if (plugin.loadOut.startAsyncReader == 0 || plugin.readEntry == nullptr) {
    return;
  }
  plugin.readerThread =
      std::thread([read = plugin.readEntry, filename = plugin.Filename,
                   id = plugin.systemID()] {
        dvr::EnterCoreThread(dvr::ThreadRole::kReader);
        _ReadParmsIn in = dvr::MakeReadRecord(nullptr, 0, 0);
        _ReadParmsOut out = dvr::MakeReadOutRecord();
        const dvr::PluginCallMark mark(filename, id, "Read");
        read(&in, &out);
      });
}

void dvrcore::OpenPlugins() {
  for (std::size_t i = 0; i < plugins.size(); ++i) {
    PLUGININFO& plugin = plugins[i];
    if (plugin.openEntry == nullptr) {
      plugin.OpenCode = PI_UNAVAILABLE;
      continue;
    }
    // A failed Open is only recorded, for the status report.
    _OpenParmsOut out = dvr::ZeroedRecord<_OpenParmsOut>();
    const dvr::WatchedCallMark mark(&mainCalls, i, plugin.Filename,
                                    plugin.systemID(), "Open",
                                    dvr::CoarseSteadyNs());
    const dvr::PluginCall open =
        dvr::CallOpen(plugin.openEntry, 0, out, CoreClock());
    plugin.OpenCode = open.status;
    plugin.OpenTimeMs = open.elapsedMs;
  }
}

// Other threads still walk the table while it closes, so the order lives
// apart from it. Equal keys keep their table order.
void dvrcore::SortCloseOrder() {
  closeOrder.resize(plugins.size());
  for (std::size_t i = 0; i < closeOrder.size(); ++i) closeOrder[i] = i;
  std::stable_sort(closeOrder.begin(), closeOrder.end(),
                   [this](std::size_t a, std::size_t b) {
                     return plugins[a].loadOut.subscriptionMasks[5] >
                            plugins[b].loadOut.subscriptionMasks[5];
                   });
}

void dvrcore::ClosePlugins() {
  if (plugins.empty()) return;
  SortCloseOrder();
  for (std::size_t i : closeOrder) {
    const PLUGININFO& plugin = plugins[i];
    _CloseParmsIn in = dvr::ZeroedRecord<_CloseParmsIn>();
    _CloseParmsOut out = dvr::ZeroedRecord<_CloseParmsOut>();
    const dvr::WatchedCallMark mark(&mainCalls, i, plugin.Filename,
                                    plugin.systemID(), "Close",
                                    dvr::CoarseSteadyNs());
    dvr::CallPlugin(plugin.Filename, plugin.closeEntry, "close", &in, out);
  }
}

void dvrcore::UnloadPlugins() {
  if (closeOrder.size() != plugins.size()) SortCloseOrder();
  for (std::size_t i : closeOrder) {
    PLUGININFO& plugin = plugins[i];
    // The stop waits here for plugin code still running on them.
    if (plugin.readerThread.joinable()) {
      mainCalls.Begin(i, plugin.systemID(), dvr::kReaderThreadEnd,
                      dvr::CoarseSteadyNs());
      plugin.readerThread.join();
      mainCalls.End();
    }
    if (plugin.workerThread.joinable()) {
      mainCalls.Begin(i, plugin.systemID(), dvr::kWorkerThreadEnd,
                      dvr::CoarseSteadyNs());
      plugin.workerThread.join();
      mainCalls.End();
    }
    // No thread may run plugin code once its library is unmapped.
    contextReads.StopAndJoin(plugin.systemID());
    _UnloadParmsIn in = dvr::ZeroedRecord<_UnloadParmsIn>();
    _UnloadParmsOut out = dvr::ZeroedRecord<_UnloadParmsOut>();
    {
      const dvr::WatchedCallMark mark(&mainCalls, i, plugin.Filename,
                                      plugin.systemID(), "Unload",
                                      dvr::CoarseSteadyNs());
      dvr::CallPlugin(plugin.Filename, plugin.unloadEntry, "unload", &in, out);
    }
    if (plugin.systemID() != PINNED_PLUGIN_ID) dlclose(plugin.handle);
  }
  closeOrder.clear();
  plugins.clear();
}

namespace {

// The log plugin run by itself answers to nobody: its events are dropped.
int DropEvent(_EventParmsIn*, _EventParmsOut* out) {
  out->result = EVR_ACCEPTED;
  return 0;
}

}  // namespace

void dvrcore::RunLogPluginAlone(const std::string& coreDirectory,
                                const std::string& problem) {
  // Watched like the table's plugins: a log plugin that hangs here holds
  // up the start-up before anything else could say so.
  const std::string filename = "LogPI.so";
  mainCalls.SetNames({filename});
  uint32_t id = 0;
  const auto watched = [&](const char* entry, const auto& call) {
    const dvr::WatchedCallMark mark(&mainCalls, 0, filename, id, entry,
                                    dvr::CoarseSteadyNs());
    call();
  };
  std::optional<PluginInfo> logPlugin;
  watched("Load", [&] {
    logPlugin.emplace(coreDirectory + "/plugins/" + filename, &DropEvent, this,
                      CoreClock());
  });
  if (logPlugin->handle == nullptr) return;
  id = logPlugin->loadOut.systemID;
  watched("Open", [&] { logPlugin->Open(1); });
  watched("Write", [&] { logPlugin->Write(100, problem); });
  watched("Close", [&] { logPlugin->Close(); });
  watched("Unload", [&] { logPlugin->Unload(); });
}
