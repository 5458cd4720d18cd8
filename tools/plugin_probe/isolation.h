#pragma once

#include <cstdint>
#include <string>

#include "findings.h"

namespace dvr::inspect {

// What inspecting one library in a process of its own came to: the report
// up to its findings, the findings, and what the core would keep of it.
struct Examined {
  std::string path;
  std::string filename;
  std::string mapError;   // the loader's text when not mapped
  std::string report;     // every section before the findings
  bool mapped = true;     // false: the loader could not map it
  bool accepted = false;  // alone, the core would put it in its table
  uint32_t systemID = 0;  // valid when accepted
  std::string outcome;    // in a word or three: "loads", "refused", ...
  Findings findings;
};

// Maps, loads and unloads the library at `path` in a child process, which
// writes its report through a pipe and ends with _exit, so that neither a
// crash nor a thread the plugin leaves behind reaches the caller. A child
// that spends more than `timeoutSeconds` in one step is killed, and the
// step named. Main thread; the caller's standard streams are flushed.
Examined InspectInChild(const std::string& path, int timeoutSeconds);

}  // namespace dvr::inspect
