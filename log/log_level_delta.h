#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace dvr {

// Applies a configuration delta document ("Qorv" with "Delta" 1) to the
// current levels: each "Plugin" row under the first "Modules" sets the
// level of its slot; a "LogLevel" of -1 first clears a set level and, when
// none is set, returns the slot to its default. Entries that are missing,
// malformed or out of range are skipped silently. True when at least one
// level changed. `defaults` is only read.
bool ApplyLevelDelta(const std::string& text, std::atomic<int8_t>* levels,
                     const std::atomic<int8_t>* defaults);

}  // namespace dvr
