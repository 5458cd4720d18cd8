#pragma once

#include <cstdarg>
#include <cstdint>

#include "events/event_records.h"
#include "log/level_table.h"

namespace dvr {

// The category of every log message the core raises, and of every XML
// document: the message or document flag with bit 24.
constexpr uint32_t kLogMessageCategory = CAT_VIDEO_FRAME | CAT_LOG_MESSAGE;
constexpr uint32_t kDocumentCategory = CAT_VIDEO_FRAME | CAT_XML_DOCUMENT;

// The printf-style log call: raises one EVT_LOG message event through
// `eventFunction` unless the provider's level is above `level`, in which
// case nothing is even formatted. Messages are formatted on the stack and
// cut to 511 characters, except those of level 0, which are never cut.
void LogPrintf(uint32_t providerID, PluginEventFunction eventFunction,
               int32_t level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void VLogPrintf(uint32_t providerID, PluginEventFunction eventFunction,
                int32_t level, const char* format, va_list args)
    __attribute__((format(printf, 4, 0)));

// The provider's current level as the core reports it; -1 when none is set.
int32_t QueryLogLevel(uint32_t providerID, PluginEventFunction eventFunction);

// Whether a message of `level` would pass for the provider.
bool LogLevelEnabled(uint32_t providerID, PluginEventFunction eventFunction,
                     int32_t level);

// The current level in a table: -1 for a provider without a slot. Inline:
// every event of every plugin asks it.
inline int32_t LevelOf(const LevelTable& levels, uint32_t providerID) {
  const uint32_t index = LogIndexOf(providerID);
  if (index >= kLevelSlots) return kNoLevel;
  return levels[index].load(std::memory_order_relaxed);
}

// The core's own event function and level table. CoreLog logs through the
// function; QueryLogLevel answers questions to it from the table directly,
// the same answer without building and dispatching a query event. Set by
// the core object before any thread logs, and cleared with it.
void SetCoreEventFunction(PluginEventFunction coreFunction,
                          const LevelTable* coreLevels);
// The core's event function, or null when no core is set.
PluginEventFunction CoreEventFunction();

namespace log_detail {
// Written by SetCoreEventFunction only; inline so that the check below
// reaches them without a call.
inline PluginEventFunction coreEventFunction = nullptr;
inline const LevelTable* coreLevelTable = nullptr;
}  // namespace log_detail

// True when a message of the core at `level` is below the core's present
// level, so that it would be dropped unformatted: one load and a compare.
// False when unsure (no core set), leaving the answer to the full path.
inline bool CoreLogSkips(int32_t level) {
  const LevelTable* table = log_detail::coreLevelTable;
  if (table == nullptr) return false;
  const int32_t current = LevelOf(*table, CORE_PROVIDER_ID);
  return current != kNoLevel && current > level;
}

}  // namespace dvr
