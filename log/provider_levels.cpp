/*
 * Keeps two parallel tables of atomic bytes, where the default at an index is what a delta row of
 * -1 restores to the current level there.
 */
#include "log/provider_levels.h"

namespace dvr {

ProviderLevels::ProviderLevels() {
  for (std::size_t i = 0; i < kLevelSlots; ++i) {
    logLevels[i].store(kNoLevel);
    logLevelDefaults[i].store(kNoLevel);
  }
  // Must follow the loop, which sets slot 0 to kNoLevel too.
  logLevels[0].store(kLevelInfo);
  logLevelDefaults[0].store(kLevelInfo);
}

int32_t ProviderLevels::CurrentAt(std::size_t index) const {
  return logLevels[index].load();
}

int32_t ProviderLevels::DefaultAt(std::size_t index) const {
  return logLevelDefaults[index].load();
}

void ProviderLevels::SetCurrent(std::size_t index, int32_t level) {
  logLevels[index].store(static_cast<int8_t>(level));
}

void ProviderLevels::SetDefault(std::size_t index, int32_t level) {
  logLevelDefaults[index].store(static_cast<int8_t>(level));
}

void ProviderLevels::AdoptDeclared(std::size_t index, int32_t level) {
  logLevelDefaults[index].store(static_cast<int8_t>(level));
  // The check and the store are separate atomic steps, so this relies on one writing thread. With
  // 75 saved and 50 declared, the current level stays 75 and the default becomes 50.
  if (logLevels[index].load() == kNoLevel) {
    logLevels[index].store(static_cast<int8_t>(level));
  }
}

bool ProviderLevels::Apply(const std::vector<LevelSetting>& rows) {
  return ApplyLevelSettings(rows, logLevels, logLevelDefaults);
}

}  // namespace dvr
