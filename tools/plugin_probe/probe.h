#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pluginhost/plugin_abi.h"
#include "pluginhost/plugin_record.h"

namespace dvr::inspect {

// One event a plugin raised while it was inspected, as it came in, with
// the answer the inspector gave in place of the core.
struct RaisedEvent {
  uint32_t providerID = 0;
  uint32_t context = 0;
  uint32_t eventType = 0;
  uint32_t category = 0;
  uint32_t length = 0;
  bool hasData = false;
  int32_t logLevel = 0;
  uint8_t keyFrame = 0;
  std::string preview;      // the first bytes of the data, printable
  std::string disposition;  // what the core would do with it
  bool answered = false;    // result written
  int32_t result = 0;
};

// Events of one phase of the inspection (Load or Unload). Only the first
// kKeptEvents are kept; the rest are counted.
struct RaisedEvents {
  static constexpr std::size_t kKeptEvents = 64;
  std::vector<RaisedEvent> kept;
  std::size_t total = 0;
};

// The names of the eight entry points, in the order of PLUGININFO.
constexpr const char* kEntryPointNames[8] = {"Load", "Unload", "Open", "Close",
                                             "Read", "Write",  "Seek", "IOCTL"};

// What inspecting one library found: mapped, loaded and unloaded as the
// core does it, without ever joining a plugin table.
struct Inspection {
  std::string path;  // as mapped
  bool mapped = false;
  std::string mapError;  // the dynamic loader's text when not mapped
  PLUGININFO plugin;     // handle, entry points, loadOut, Filename
  bool loadCalled = false;
  int loadStatus = 0;
  RaisedEvents loadEvents;
  bool unloadCalled = false;
  int unloadStatus = 0;
  _UnloadParmsOut unloadOut{};
  RaisedEvents unloadEvents;
  // Entry points exported only under a C++ name, as "Load" and the symbol
  // ("_Z4LoadPvS_"), in the order of kEntryPointNames.
  std::vector<std::pair<std::string, std::string>> mangledEntryPoints;

  PluginEntryPoint EntryPoint(std::size_t index) const;
  bool LoadSucceeded() const {
    return loadCalled && loadStatus == 0 && plugin.loadOut.errorCode == 0;
  }
};

// Maps `path` with the core's flags and looks up the eight entry points,
// and under C++ names those it does not export under their own. The
// library stays mapped for the rest of the process. Once per process.
Inspection Map(const std::string& path);

// Calls Load with the core's records and an event function that records
// what the plugin raises, when Load is exported.
void RunLoad(Inspection& inspection);

// Calls Unload when Load succeeded and Unload is exported.
void RunUnload(Inspection& inspection);

}  // namespace dvr::inspect
