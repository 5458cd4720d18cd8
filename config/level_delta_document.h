#pragma once

#include <optional>
#include <string>
#include <vector>

#include "log/log_level_delta.h"

class TiXmlElement;

namespace dvr {

// The integer attributes of one "Plugin" row of a settings or delta
// document, each absent when missing or not a number ("%d" semantics).
struct PluginRow {
  std::optional<int> id;
  std::optional<int> logLevel;
  std::optional<int> logLevelDefault;
};

// Every "Plugin" of every "Module" under the first "Modules" of `root`, in
// document order. Rows anywhere else are not the core's.
std::vector<PluginRow> ReadPluginRows(const TiXmlElement& root);

// The rows of a log-level delta document: a root with the integer
// attribute "Delta" equal to 1 and its plugin rows that have both "ID" and
// "LogLevel". A text that is not such a document (nested too deep or
// broken included) has none.
std::vector<LevelSetting> ReadLevelDelta(const std::string& text);

}  // namespace dvr
