#pragma once

#include <cstdint>
#include <string>

#include "base/clock.h"
#include "pluginhost/plugin_abi.h"

// The status of one call through PluginInfo and a copy of its output.
template <typename Out>
struct PluginCallResult {
  int status;
  Out out;
};

// Loads and drives one plugin by itself, outside the plugin table: the log
// plugin recording a configuration problem before anything else is loaded.
// Logs nothing; every condition is in the returned status. Main thread
// only. Destroying a holder closes nothing: call Unload first.
class PluginInfo {
 public:
  // Maps the library and calls Load, handing it `core` (the core object's
  // address, opaque to the plugin) and `eventFunction`; calls are timed on
  // `clock`. On any failure the holder is left without entry points and,
  // unless the plugin is the pinned one, unmapped with a null handle.
  PluginInfo(const std::string& path, PluginEventFunction eventFunction,
             void* core, dvr::Clock clock);
  PluginInfo(const PluginInfo&) = delete;
  PluginInfo& operator=(const PluginInfo&) = delete;

  // PI_UNAVAILABLE when not loaded or already open; PI_MISSING_SYMBOL when
  // Open or Close is not exported.
  PluginCallResult<_OpenParmsOut> Open(uint32_t mode);
  // Hands the plugin one log message of the core at the given level.
  PluginCallResult<_WriteParmsOut> Write(int32_t level,
                                         const std::string& text);
  PluginCallResult<_CloseParmsOut> Close();
  PluginCallResult<_UnloadParmsOut> Unload();

  void* handle = nullptr;
  // Entry points in the holder's own order; Open, Close, Write and Seek
  // are only looked up by Open.
  PluginEntryPoint loadEntry = nullptr;
  PluginEntryPoint unloadEntry = nullptr;
  PluginEntryPoint openEntry = nullptr;
  PluginEntryPoint closeEntry = nullptr;
  PluginEntryPoint writeEntry = nullptr;
  PluginEntryPoint seekEntry = nullptr;
  PluginEntryPoint ioctlEntry = nullptr;
  PluginEntryPoint readEntry = nullptr;
  _LoadParmsOut loadOut{};
  std::string Filename;
  int32_t loadCode = 100;  // 100 until Load ran
  int32_t OpenCode = 0;
  int64_t LoadTimeMs = 0;
  int64_t OpenTimeMs = 0;

 private:
  void ClearEntryPoints();
  void UnmapUnlessPinned();

  void* const core;
  const dvr::Clock clock;
};
