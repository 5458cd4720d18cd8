/*
 * Takes one plugin through its life without the plugin table: the constructor maps and loads it,
 * Open makes Write and Close possible, and Unload ends it. The entry pointers double as the state,
 * so a method whose pointer is null answers PI_UNAVAILABLE without reaching the plugin. Calls go
 * through CallPlugin with a null `what`, which leaves failures to the returned status and output
 * record instead of the log.
 */
#include "pluginhost/plugin_info.h"

#include <utility>

#include <boost/filesystem/path.hpp>

#include "pluginhost/plugin_call.h"
#include "pluginhost/plugin_library.h"
#include "pluginhost/plugin_record.h"
#include "pluginhost/plugin_records.h"

PluginInfo::PluginInfo(const std::string& path,
                       PluginEventFunction eventFunction, void* coreAddress,
                       dvr::Clock coreClock)
    : core(coreAddress), clock(std::move(coreClock)) {
  Filename = boost::filesystem::path(path).filename().string();
  loadOut = dvr::ZeroedRecord<_LoadParmsOut>(2);
  const dvr::PluginLibrary library = dvr::PluginLibrary::Map(path);
  handle = library.Handle();
  // loadCode keeps its initial 100 here, since Load never ran.
  if (handle == nullptr) return;

  loadEntry = library.EntryPoint("Load");
  unloadEntry = library.EntryPoint("Unload");
  ioctlEntry = library.EntryPoint("IOCTL");
  readEntry = library.EntryPoint("Read");
  // All four must be there before Load is called at all. Open and Close are not required until
  // Open looks them up.
  if (loadEntry == nullptr || unloadEntry == nullptr || ioctlEntry == nullptr ||
      readEntry == nullptr) {
    loadCode = PI_MISSING_SYMBOL;
  } else {
    _LoadParmsIn in = dvr::MakeLoadRecord(core, eventFunction);
    const dvr::PluginCall load =
        dvr::CallPlugin(Filename, loadEntry, nullptr, &in, loadOut, &clock);
    loadCode = load.status;
    LoadTimeMs = load.elapsedMs;
  }
  // Load can return 0 and still report a failure through errorCode, so both must be zero. loadOut
  // stays as Load filled it, because UnmapUnlessPinned takes the identifier from there.
  if (loadCode != 0 || loadOut.errorCode != 0) {
    ClearEntryPoints();
    UnmapUnlessPinned();
  }
}

PluginCallResult<_OpenParmsOut> PluginInfo::Open(uint32_t mode) {
  PluginCallResult<_OpenParmsOut> result{PI_UNAVAILABLE,
                                         dvr::ZeroedRecord<_OpenParmsOut>()};
  // A non-null openEntry means already open. The test of loadEntry matters for a pinned plugin
  // whose Load failed: it keeps its handle but has no entry points.
  if (handle == nullptr || loadEntry == nullptr || openEntry != nullptr) {
    return result;
  }
  const dvr::PluginLibrary library(handle);
  openEntry = library.EntryPoint("Open");
  closeEntry = library.EntryPoint("Close");
  writeEntry = library.EntryPoint("Write");
  seekEntry = library.EntryPoint("Seek");
  if (openEntry == nullptr || closeEntry == nullptr) {
    // Leave the holder as it was, so a later Open looks again.
    openEntry = closeEntry = writeEntry = seekEntry = nullptr;
    result.status = PI_MISSING_SYMBOL;
    return result;
  }
  _OpenParmsIn in = dvr::MakeOpenRecord(mode);
  // The entry points stay set even when Open returns nonzero, so another Open answers
  // PI_UNAVAILABLE until Close has run.
  const dvr::PluginCall open =
      dvr::CallPlugin(Filename, openEntry, nullptr, &in, result.out, &clock);
  result.status = open.status;
  OpenTimeMs = open.elapsedMs;
  OpenCode = result.status;
  return result;
}

PluginCallResult<_WriteParmsOut> PluginInfo::Write(int32_t level,
                                                   const std::string& text) {
  PluginCallResult<_WriteParmsOut> result{PI_UNAVAILABLE,
                                          dvr::ZeroedRecord<_WriteParmsOut>()};
  // Null both while the plugin is not open and when the library exports no Write.
  if (writeEntry == nullptr) return result;
  _WriteParmsIn in = dvr::ZeroedRecord<_WriteParmsIn>();
  in.length = static_cast<uint32_t>(text.size());
  // The record points at the caller's own text, not a copy, and `length` leaves out the
  // terminating zero.
  in.data = const_cast<char*>(text.data());
  in.providerID = CORE_PROVIDER_ID;
  in.eventType = EVT_LOG;
  in.category = CAT_LOG_MESSAGE;
  in.payload.fields.logLevel = level;
  result.status =
      dvr::CallPlugin(Filename, writeEntry, nullptr, &in, result.out).status;
  return result;
}

PluginCallResult<_CloseParmsOut> PluginInfo::Close() {
  PluginCallResult<_CloseParmsOut> result{PI_UNAVAILABLE,
                                          dvr::ZeroedRecord<_CloseParmsOut>()};
  if (closeEntry == nullptr) return result;
  _CloseParmsIn in = dvr::ZeroedRecord<_CloseParmsIn>();
  result.status =
      dvr::CallPlugin(Filename, closeEntry, nullptr, &in, result.out).status;
  // Makes a second Close answer PI_UNAVAILABLE and lets Open look the symbols up again.
  openEntry = closeEntry = writeEntry = seekEntry = nullptr;
  return result;
}

PluginCallResult<_UnloadParmsOut> PluginInfo::Unload() {
  PluginCallResult<_UnloadParmsOut> result{
      PI_UNAVAILABLE, dvr::ZeroedRecord<_UnloadParmsOut>()};
  if (unloadEntry != nullptr) {
    _UnloadParmsIn in = dvr::ZeroedRecord<_UnloadParmsIn>();
    result.status =
        dvr::CallPlugin(Filename, unloadEntry, nullptr, &in, result.out).status;
  }
  // Done whatever Unload returned, and before unmapping, so that no pointer into the library's
  // code outlives it.
  ClearEntryPoints();
  UnmapUnlessPinned();
  return result;
}

void PluginInfo::ClearEntryPoints() {
  loadEntry = unloadEntry = openEntry = closeEntry = nullptr;
  writeEntry = seekEntry = ioctlEntry = readEntry = nullptr;
}

void PluginInfo::UnmapUnlessPinned() {
  dvr::PluginLibrary library(handle);
  library.UnmapUnlessPinned(loadOut.systemID);
  // Null after an unmapping, unchanged for the pinned plugin. The local view works on its own copy
  // of the handle, so the result has to be carried back.
  handle = library.Handle();
}
