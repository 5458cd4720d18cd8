#include "pluginhost/plugin_info.h"

#include <dlfcn.h>

#include <utility>

#include <boost/filesystem/path.hpp>

#include "pluginhost/plugin_call.h"
#include "pluginhost/plugin_record.h"
#include "pluginhost/plugin_records.h"
#include "pluginhost/plugin_symbols.h"

PluginInfo::PluginInfo(const std::string& path,
                       PluginEventFunction eventFunction, void* coreAddress,
                       dvr::Clock coreClock)
    : core(coreAddress), clock(std::move(coreClock)) {
  Filename = boost::filesystem::path(path).filename().string();
  loadOut = dvr::ZeroedRecord<_LoadParmsOut>(2);
  handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return;

  loadEntry = dvr::FindEntryPoint(handle, "Load");
  unloadEntry = dvr::FindEntryPoint(handle, "Unload");
  ioctlEntry = dvr::FindEntryPoint(handle, "IOCTL");
  readEntry = dvr::FindEntryPoint(handle, "Read");
  if (loadEntry == nullptr || unloadEntry == nullptr || ioctlEntry == nullptr ||
      readEntry == nullptr) {
    loadCode = PI_MISSING_SYMBOL;
  } else {
    const dvr::PluginCall load =
        dvr::CallLoad(loadEntry, core, eventFunction, loadOut, clock);
    loadCode = load.status;
    LoadTimeMs = load.elapsedMs;
  }
  if (loadCode != 0 || loadOut.errorCode != 0) {
    ClearEntryPoints();
    UnmapUnlessPinned();
  }
}

PluginCallResult<_OpenParmsOut> PluginInfo::Open(uint32_t mode) {
  PluginCallResult<_OpenParmsOut> result{PI_UNAVAILABLE,
                                         dvr::ZeroedRecord<_OpenParmsOut>()};
  if (handle == nullptr || loadEntry == nullptr || openEntry != nullptr) {
    return result;
  }
  openEntry = dvr::FindEntryPoint(handle, "Open");
  closeEntry = dvr::FindEntryPoint(handle, "Close");
  writeEntry = dvr::FindEntryPoint(handle, "Write");
  seekEntry = dvr::FindEntryPoint(handle, "Seek");
  if (openEntry == nullptr || closeEntry == nullptr) {
    // Leave the holder as it was, so a later Open looks again.
    openEntry = closeEntry = writeEntry = seekEntry = nullptr;
    result.status = PI_MISSING_SYMBOL;
    return result;
  }
  const dvr::PluginCall open =
      dvr::CallOpen(openEntry, mode, result.out, clock);
  result.status = open.status;
  OpenTimeMs = open.elapsedMs;
  OpenCode = result.status;
  return result;
}

PluginCallResult<_WriteParmsOut> PluginInfo::Write(int32_t level,
                                                   const std::string& text) {
  PluginCallResult<_WriteParmsOut> result{PI_UNAVAILABLE,
                                          dvr::ZeroedRecord<_WriteParmsOut>()};
  if (writeEntry == nullptr) return result;
  _WriteParmsIn in = dvr::ZeroedRecord<_WriteParmsIn>();
  in.length = static_cast<uint32_t>(text.size());
  in.data = const_cast<char*>(text.data());
  in.providerID = CORE_PROVIDER_ID;
  in.eventType = EVT_LOG;
  in.category = CAT_LOG_MESSAGE;
  in.payload.fields.logLevel = level;
  result.status = writeEntry(&in, &result.out);
  return result;
}

PluginCallResult<_CloseParmsOut> PluginInfo::Close() {
  PluginCallResult<_CloseParmsOut> result{PI_UNAVAILABLE,
                                          dvr::ZeroedRecord<_CloseParmsOut>()};
  if (closeEntry == nullptr) return result;
  _CloseParmsIn in = dvr::ZeroedRecord<_CloseParmsIn>();
  result.status = closeEntry(&in, &result.out);
  openEntry = closeEntry = writeEntry = seekEntry = nullptr;
  return result;
}

PluginCallResult<_UnloadParmsOut> PluginInfo::Unload() {
  PluginCallResult<_UnloadParmsOut> result{
      PI_UNAVAILABLE, dvr::ZeroedRecord<_UnloadParmsOut>()};
  if (unloadEntry != nullptr) {
    _UnloadParmsIn in = dvr::ZeroedRecord<_UnloadParmsIn>();
    result.status = unloadEntry(&in, &result.out);
  }
  ClearEntryPoints();
  UnmapUnlessPinned();
  return result;
}

void PluginInfo::ClearEntryPoints() {
  loadEntry = unloadEntry = openEntry = closeEntry = nullptr;
  writeEntry = seekEntry = ioctlEntry = readEntry = nullptr;
}

void PluginInfo::UnmapUnlessPinned() {
  if (handle == nullptr || loadOut.systemID == PINNED_PLUGIN_ID) return;
  dlclose(handle);
  handle = nullptr;
}
