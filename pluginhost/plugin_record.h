#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include "pluginhost/plugin_abi.h"

// One loaded plugin, an element of the core's plugin table. Owns its two
// threads and its name; movable so the table can grow while the threads
// run (they never refer to the record), never copied. The threads must be
// joined before the record is destroyed.
struct PLUGININFO {
  PLUGININFO() = default;
  PLUGININFO(PLUGININFO&&) = default;
  PLUGININFO& operator=(PLUGININFO&&) = default;
  PLUGININFO(const PLUGININFO&) = delete;
  PLUGININFO& operator=(const PLUGININFO&) = delete;

  uint32_t systemID() const { return loadOut.systemID; }

  void* handle = nullptr;  // the dynamic loader's handle
  // Exported entry points, null where the library lacks the symbol.
  PluginEntryPoint loadEntry = nullptr;
  PluginEntryPoint unloadEntry = nullptr;
  PluginEntryPoint openEntry = nullptr;
  PluginEntryPoint closeEntry = nullptr;
  PluginEntryPoint readEntry = nullptr;
  PluginEntryPoint writeEntry = nullptr;
  PluginEntryPoint seekEntry = nullptr;
  PluginEntryPoint ioctlEntry = nullptr;
  std::thread workerThread;
  std::thread readerThread;
  _LoadParmsOut loadOut{};  // exactly as Load left it
  std::string Filename;     // last path component, extension included
  int32_t OpenCode = 0;     // Open's status; 0 until opened
  int64_t LoadTimeMs = 0;
  int64_t OpenTimeMs = 0;
};
