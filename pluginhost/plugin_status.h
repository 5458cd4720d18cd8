#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class TiXmlDocument;

namespace dvr {

// One "Plugin" row of the status report.
struct StatusRow {
  uint32_t id = 0;
  std::string filename;
  int64_t loadTimeMs = 0;
  int64_t openTimeMs = 0;
  int32_t openCode = 0;
  int32_t logLevel = -1;
  int32_t logLevelDefault = -1;
};

// What the status report says, copied out of the core: plain data, so the
// document can be built on any thread without touching the core's state.
struct StatusInputs {
  bool memoryThrottling = true;
  std::string coreVersion;
  StatusRow core;                  // the core's own row
  std::vector<StatusRow> plugins;  // table order
  // File name to the loader's text, in ascending file-name order.
  std::map<std::string, std::string> failedPlugins;
  std::string supervisorFile;
  std::string supervisorVersion;
};

// The status report: a bare declaration, then "Qorv" with "Delta" 0, the
// "Memory" switch and the "Modules" (the core's module with its rows, the
// supervisor's "Library" when it said its version, a failure module and
// row per library that did not load). Every number is a signed decimal
// 32-bit integer; times count by their low 32 bits. `document` is empty.
void BuildStatusDocument(const StatusInputs& inputs, TiXmlDocument& document);

// The copy raised to the plugins ends with the product.
void AppendProduct(TiXmlDocument& document, const std::string& family,
                   const std::string& version);

}  // namespace dvr
