/*
 * Applies level rows in order to a shared level table and reports whether one was stored. Rows
 * without a slot or with a level outside -1 to 100 are skipped.
 */
#include "log/log_level_delta.h"

#include "events/event_records.h"

namespace dvr {

bool ApplyLevelSettings(const std::vector<LevelSetting>& rows,
                        LevelTable& levels, const LevelTable& defaults) {
  bool changed = false;
  for (const LevelSetting& row : rows) {
    const uint32_t index = LogIndexOf(static_cast<uint32_t>(row.id));
    if (index >= kLevelSlots) continue;
    // NOLINTNEXTLINE(bugprone-signed-char-misuse): a level, -1 for none.
    const int current = levels[index].load();
    if (IsValidLevel(row.level) && row.level != current) {
      levels[index].exchange(static_cast<int8_t>(row.level));
      // A -1 row gets past this branch only when the slot already holds -1; a default of 20 then
      // becomes the level.
      changed = true;
    } else if (row.level == -1 && defaults[index].load() != -1) {
      levels[index].exchange(defaults[index].load());
      changed = true;
    }
  }
  return changed;
}

}  // namespace dvr
