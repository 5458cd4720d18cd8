#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace dvr {

// Slots in a level table, indexed by bits 16 to 27 of a provider ID: 255,
// so a provider whose index is 255 or more has none.
constexpr std::size_t kLevelSlots = 255;

// Levels run from 0 (debug) to 100 (critical); -1 means none set. The
// core's own messages use the five named ones.
constexpr int32_t kNoLevel = -1;
constexpr int32_t kLevelDebug = 0;
constexpr int32_t kLevelInfo = 25;
constexpr int32_t kLevelWarning = 50;
constexpr int32_t kLevelError = 75;
constexpr int32_t kLevelCritical = 100;

// A level a plugin, a delta or a settings file may set: -1 (none) to 100.
constexpr bool IsValidLevel(int32_t level) {
  return level >= kNoLevel && level <= kLevelCritical;
}

// One level per provider slot, each read and replaced atomically, without
// a lock, by any thread.
using LevelTable = std::array<std::atomic<int8_t>, kLevelSlots>;

}  // namespace dvr
