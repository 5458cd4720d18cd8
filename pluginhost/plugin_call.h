#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "pluginhost/call_marks.h"
#include "pluginhost/plugin_abi.h"

namespace dvr {

// What one call into a plugin returned, and how long it took in whole
// milliseconds (0 when it was not timed).
struct PluginCall {
  int status;
  int64_t elapsedMs;
};

// How a call is marked, so that a crash or a stall inside it names the
// plugin: `entry` names the entry point for the crash report (null: the
// caller marks the call itself); `watch`, when given, also follows the call
// under the plugin's index among its names, from `watchStartNs` on (0: the
// coarse clock when the call begins).
struct CallMarking {
  uint32_t systemID = 0;
  const char* entry = nullptr;
  CallWatch* watch = nullptr;
  std::size_t watchIndex = 0;
  int64_t watchStartNs = 0;
};

// The failure line of a plugin call, logged once, where the call failed:
// "plugin <filename> <what> returned <status> error <errorCode>".
void LogPluginFailure(const std::string& filename, const char* what, int status,
                      int32_t errorCode, int32_t level);

// The one way into a plugin's entry point. Calls `entry` with its records
// inside the marks `marking` asks for, timed on `clock` when one is given.
// A missing entry point counts as a call that returned 0 and left `out` as
// it was. With `what`, a nonzero status or errorCode is logged at level 0
// as the failure of `what`; without, nothing is. Calls out to the plugin
// with no lock held; any thread.
template <typename Out>
PluginCall CallPlugin(const std::string& filename, PluginEntryPoint entry,
                      const char* what, void* in, Out& out,
                      const Clock* clock = nullptr,
                      const CallMarking& marking = {}) {
  std::optional<WatchedCallMark> mark;
  if (marking.entry != nullptr) {
    mark.emplace(marking.watch, marking.watchIndex, filename, marking.systemID,
                 marking.entry,
                 marking.watch == nullptr || marking.watchStartNs != 0
                     ? marking.watchStartNs
                     : CoarseSteadyNs());
  }
  PluginCall call{0, 0};
  if (entry != nullptr) {
    const int64_t start = clock != nullptr ? (*clock)() : 0;
    call.status = entry(in, &out);
    if (clock != nullptr) call.elapsedMs = ElapsedMs(start, (*clock)());
  }
  if constexpr (requires { out.errorCode; }) {
    if (what != nullptr && (call.status != 0 || out.errorCode != 0)) {
      LogPluginFailure(filename, what, call.status, out.errorCode, 0);
    }
  }
  return call;
}

}  // namespace dvr
