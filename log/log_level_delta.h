#pragma once

#include <cstdint>
#include <vector>

#include "log/level_table.h"

namespace dvr {

// One "Plugin" row of a log-level delta document: a provider identifier
// and the level asked for it.
struct LevelSetting {
  int32_t id;
  int32_t level;
};

// Applies the rows of a delta, in order, to the current levels: a level
// from -1 to 100 replaces a different current one; a -1 where none is set
// returns the slot to its default. Rows out of range, or whose index has
// no slot, are skipped. True when at least one level changed. `defaults`
// is only read.
bool ApplyLevelSettings(const std::vector<LevelSetting>& rows,
                        LevelTable& levels, const LevelTable& defaults);

}  // namespace dvr
