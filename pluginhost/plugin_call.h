#pragma once

#include <cstdint>
#include <string>

#include "base/clock.h"
#include "pluginhost/plugin_abi.h"

namespace dvr {

// What one call into a plugin returned, and how long it took in whole
// milliseconds (0 when it was not timed).
struct PluginCall {
  int status;
  int64_t elapsedMs;
};

// The failure line of a plugin call, logged once, where the call failed:
// "plugin <filename> <what> returned <status> error <errorCode>".
void LogPluginFailure(const std::string& filename, const char* what, int status,
                      int32_t errorCode, int32_t level);

// Calls `entry` with its records, timed on `clock` when one is given. A
// missing entry point counts as a call that returned 0 and left `out` as
// it was. A nonzero status or errorCode is logged at level 0. Calls out to
// the plugin with no lock held; any thread.
template <typename Out>
PluginCall CallPlugin(const std::string& filename, PluginEntryPoint entry,
                      const char* what, void* in, Out& out,
                      const Clock* clock = nullptr) {
  PluginCall call{0, 0};
  if (entry != nullptr) {
    const int64_t start = clock != nullptr ? (*clock)() : 0;
    call.status = entry(in, &out);
    if (clock != nullptr) call.elapsedMs = ElapsedMs(start, (*clock)());
  }
  if (call.status != 0 || out.errorCode != 0) {
    LogPluginFailure(filename, what, call.status, out.errorCode, 0);
  }
  return call;
}

// Calls a plugin's Load (not null) with the core's records and times it:
// the core's opaque address and the event function go in, `out` (zeroed,
// version 2) comes back as the plugin left it. Logs nothing.
PluginCall CallLoad(PluginEntryPoint load, void* core,
                    PluginEventFunction eventFunction, _LoadParmsOut& out,
                    const Clock& clock);

// Calls a plugin's Open (not null) with `mode` and times it. Logs nothing:
// a failed Open is only recorded.
PluginCall CallOpen(PluginEntryPoint open, uint32_t mode, _OpenParmsOut& out,
                    const Clock& clock);

}  // namespace dvr
