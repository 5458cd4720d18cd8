#pragma once

#include <string>
#include <vector>

#include "log/log_level_delta.h"

namespace dvr {

// The rows of a log-level delta document: a root with the integer
// attribute "Delta" equal to 1, its first "Modules", and in each "Module"
// from the first on, each "Plugin" with the integer attributes "ID" and
// "LogLevel", in document order. Rows missing either are left out; a text
// that is not such a document (nested too deep or broken included) has
// none.
std::vector<LevelSetting> ReadLevelDelta(const std::string& text);

}  // namespace dvr
