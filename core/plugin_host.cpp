// Loading, opening, threads, closing and unloading of the plugin table.
#include <optional>
#include <thread>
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
#include "pluginhost/plugin_library.h"
#include "pluginhost/plugin_records.h"

namespace {

// A mapped library that does not join the table. It goes before the line
// is logged: the message must not come from a plugin that is still mapped.
bool Reject(void* handle, const dvr::AdmissionVerdict& verdict) {
  dvr::PluginLibrary(handle).Unmap();
  dvr::CoreLog(verdict.level, "%s", verdict.message.c_str());
  return false;
}

}  // namespace

void dvrcore::LoadPlugins(const std::string& coreDirectory) {
  AssertOnMainThread();
  std::vector<std::string> candidates;
  dvr::FindPluginFiles(coreDirectory + "/plugins", ".so", candidates);
  dvr::FindPluginFiles(coreDirectory + "/protected-plugins", ".so", candidates);
  if (!candidates.empty()) dvr::SortPluginFiles(candidates);

  // Worker threads read the table while later plugins are appended: with
  // room for every candidate, no append moves a record under them.
  pluginHost.Reserve(candidates.size());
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
    pluginHost.Append(std::move(plugin));
  }
}

// Maps one library, runs its Load and admits its identifier; true when it
// joins the table.
bool dvrcore::LoadPlugin(const std::string& path, std::size_t candidate,
                         PLUGININFO& plugin) {
  if (!MapPlugin(path, plugin)) return false;
  _LoadParmsIn in = dvr::MakeLoadRecord(this, &EventFunction);
  // The identifier is Load's to give; until then it is 0.
  const dvr::PluginCall load = dvr::CallPlugin(
      plugin.Filename, plugin.loadEntry, nullptr, &in, plugin.loadOut,
      &CoreClock(), {0, "Load", &mainCalls, candidate});
  plugin.LoadTimeMs = load.elapsedMs;
  const dvr::AdmissionVerdict verdict =
      dvr::LoadVerdict(plugin.Filename, load.status, plugin.loadOut.errorCode);
  if (!verdict.admitted) return Reject(plugin.handle, verdict);
  return AdmitPlugin(plugin);
}

// The library mapped and its entry points found; Load must be one of them.
bool dvrcore::MapPlugin(const std::string& path, PLUGININFO& plugin) {
  const std::string filename =
      boost::filesystem::path(path).filename().string();
  std::string error;
  const dvr::PluginLibrary library = dvr::PluginLibrary::Map(path, &error);
  if (!library.Mapped()) {
    dvr::CoreLog(dvr::kLevelCritical, "Core: Failed to load plugin '%s': %s",
                 filename.c_str(), error.c_str());
    pluginHost.RecordFailure(filename, error);
    return false;
  }
  plugin.handle = library.Handle();
  plugin.Filename = filename;
  plugin.loadOut = dvr::ZeroedRecord<_LoadParmsOut>(2);
  dvr::CoreLog(dvr::kLevelDebug, "Core: Loaded plugin: %s", filename.c_str());

  library.FindEntryPoints(plugin);
  if (plugin.loadEntry == nullptr) {
    return Reject(plugin.handle, dvr::MissingLoadVerdict(filename));
  }
  return true;
}

// The identifier Load gave: unused, with a level slot or none; then the
// plugin's own level and its name for the console.
bool dvrcore::AdmitPlugin(PLUGININFO& plugin) {
  const uint32_t id = plugin.systemID();
  const dvr::AdmissionVerdict verdict =
      dvr::IdentifierVerdict(plugin.Filename, id, pluginHost.HasProvider(id));
  if (!verdict.admitted) return Reject(plugin.handle, verdict);
  const uint32_t index = LogIndexOf(id);
  const int32_t level = plugin.loadOut.logLevel;
  if (dvr::AdoptsDeclaredLevel(id, level)) {
    // A level saved by the operator keeps priority over the plugin's own;
    // the plugin's own always becomes the default.
    levels.AdoptDeclared(index, level);
  }
  pluginHost.SetProviderName(id, dvr::ProviderNameOf(plugin.Filename));
  return true;
}

namespace {

// The worker and reader threads get only the entry point; they build their
// records on their own stacks, so the table may hold them anywhere.
template <typename MakeRecords>
std::thread PluginThread(dvr::ThreadRole role, const PLUGININFO& plugin,
                         PluginEntryPoint entry, const char* entryName,
                         MakeRecords makeRecords) {
  return std::thread([role, entry, entryName, makeRecords,
                      filename = plugin.Filename, id = plugin.systemID()] {
    dvr::EnterCoreThread(role);
    auto [in, out] = makeRecords();
    dvr::CallPlugin(filename, entry, nullptr, &in, out, nullptr,
                    {id, entryName});
  });
}

}  // namespace

void dvrcore::ProvideWorkerThread(PLUGININFO& plugin) {
  if (plugin.loadOut.provideWorkerThread == 0 || plugin.ioctlEntry == nullptr) {
    return;
  }
  plugin.workerThread = PluginThread(
      dvr::ThreadRole::kWorker, plugin, plugin.ioctlEntry, "IOCTL", [] {
        return std::pair(dvr::MakeIoctlRecord(IOCTL_WORKER, nullptr, 0),
                         dvr::MakeIoctlOutRecord(IOCTL_WORKER));
      });
}

void dvrcore::StartAsyncReader(PLUGININFO& plugin) {
  AssertOnMainThread();
  if (plugin.loadOut.startAsyncReader == 0 || plugin.readEntry == nullptr) {
    return;
  }
  plugin.readerThread = PluginThread(
      dvr::ThreadRole::kReader, plugin, plugin.readEntry, "Read", [] {
        return std::pair(dvr::MakeReadRecord(nullptr, 0, 0),
                         dvr::MakeReadOutRecord());
      });
}

void dvrcore::OpenPlugins() {
  AssertOnMainThread();
  for (std::size_t i = 0; i < pluginHost.Plugins().size(); ++i) {
    PLUGININFO& plugin = pluginHost.Plugin(i);
    if (plugin.openEntry == nullptr) {
      plugin.OpenCode = PI_UNAVAILABLE;
      continue;
    }
    // A failed Open is only recorded, for the status report.
    _OpenParmsIn in = dvr::MakeOpenRecord(0);
    _OpenParmsOut out = dvr::ZeroedRecord<_OpenParmsOut>();
    const dvr::PluginCall open = dvr::CallPlugin(
        plugin.Filename, plugin.openEntry, nullptr, &in, out, &CoreClock(),
        {plugin.systemID(), "Open", &mainCalls, i});
    plugin.OpenCode = open.status;
    plugin.OpenTimeMs = open.elapsedMs;
  }
}

void dvrcore::ClosePlugins() {
  AssertOnMainThread();
  if (pluginHost.Plugins().empty()) return;
  pluginHost.SortCloseOrder();
  for (std::size_t i : pluginHost.CloseOrder()) {
    const PLUGININFO& plugin = pluginHost.Plugins()[i];
    _CloseParmsIn in = dvr::ZeroedRecord<_CloseParmsIn>();
    _CloseParmsOut out = dvr::ZeroedRecord<_CloseParmsOut>();
    dvr::CallPlugin(plugin.Filename, plugin.closeEntry, "close", &in, out,
                    nullptr, {plugin.systemID(), "Close", &mainCalls, i});
  }
}

void dvrcore::UnloadPlugins() {
  AssertOnMainThread();
  if (pluginHost.CloseOrder().size() != pluginHost.Plugins().size()) {
    pluginHost.SortCloseOrder();
  }
  for (std::size_t i : pluginHost.CloseOrder()) {
    PLUGININFO& plugin = pluginHost.Plugin(i);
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
    dvr::CallPlugin(plugin.Filename, plugin.unloadEntry, "unload", &in, out,
                    nullptr, {plugin.systemID(), "Unload", &mainCalls, i});
    dvr::PluginLibrary(plugin.handle).UnmapUnlessPinned(plugin.systemID());
  }
  pluginHost.Clear();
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
  AssertOnMainThread();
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
