#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "log/level_table.h"
#include "log/log_level_delta.h"

namespace dvr {

// The current and the default log level of every provider slot; entry 0
// is the core's own, 25 for both until settings say otherwise, every other
// entry -1 (none set). Each entry is an atomic byte: any thread reads the
// levels without a lock, as the event function does for every message.
// They are written by the main thread while it loads the settings and the
// plugins, then by the I/O thread alone, applying level deltas.
class ProviderLevels {
 public:
  ProviderLevels();
  ProviderLevels(const ProviderLevels&) = delete;
  ProviderLevels& operator=(const ProviderLevels&) = delete;

  // The tables as they stand, for the status report and the log filter.
  const LevelTable& Current() const { return logLevels; }
  const LevelTable& Defaults() const { return logLevelDefaults; }
  // The entry of slot `index` (below kLevelSlots).
  int32_t CurrentAt(std::size_t index) const;
  int32_t DefaultAt(std::size_t index) const;

  // A saved level or one that a test or an operator sets outright.
  void SetCurrent(std::size_t index, int32_t level);
  void SetDefault(std::size_t index, int32_t level);
  // The level a plugin declared at load: it becomes the slot's default,
  // and its current level unless the saved settings already gave one.
  void AdoptDeclared(std::size_t index, int32_t level);
  // A delta's rows, in order; true when a current level changed.
  bool Apply(const std::vector<LevelSetting>& rows);

 private:
  LevelTable logLevels;
  LevelTable logLevelDefaults;
};

}  // namespace dvr
