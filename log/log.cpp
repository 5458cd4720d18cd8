/*
 * Turns printf-style calls into EVT_LOG events handed to an event function. VLogPrintf asks
 * QueryLogLevel first, formats only what passes, then raises the event with the text. The core's
 * function and level table are shared state that SetCoreEventFunction writes without a lock, so it
 * must not run while other threads log.
 */
#include "log/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace dvr {

using log_detail::coreEventFunction;
using log_detail::coreLevelTable;

void SetCoreEventFunction(PluginEventFunction coreFunction,
                          const LevelTable* coreLevels) {
  coreEventFunction = coreFunction;
  coreLevelTable = coreLevels;
}

PluginEventFunction CoreEventFunction() { return coreEventFunction; }

int32_t QueryLogLevel(uint32_t providerID, PluginEventFunction eventFunction) {
  if (eventFunction == coreEventFunction && coreLevelTable != nullptr) {
    return LevelOf(*coreLevelTable, providerID);
  }
  _EventParmsIn in{};
  in.size = sizeof(_EventParmsIn);
  in.version = 1;
  in.providerID = providerID;
  in.eventType = EVT_LOG;
  in.category = CAT_LEVEL_QUERY;
  // The result starts at 0, so a function that leaves it alone reads as level 0, not as no level.
  _EventParmsOut out{sizeof(_EventParmsOut), 1, 0};
  eventFunction(&in, &out);
  return out.result;
}

bool LogLevelEnabled(uint32_t providerID, PluginEventFunction eventFunction,
                     int32_t level) {
  const int32_t current = QueryLogLevel(providerID, eventFunction);
  // The exact opposite of the drop test in VLogPrintf; the two must change together.
  return current == kNoLevel || current <= level;
}

void LogPrintf(uint32_t providerID, PluginEventFunction eventFunction,
               int32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  VLogPrintf(providerID, eventFunction, level, format, args);
  va_end(args);
}

void VLogPrintf(uint32_t providerID, PluginEventFunction eventFunction,
                int32_t level, const char* format, va_list args) {
  // Must come before the level query, which may call through this pointer.
  if (eventFunction == nullptr) return;
  const int32_t current = QueryLogLevel(providerID, eventFunction);
  // With a provider level of 50, a message of 25 ends here and one of 50 goes on.
  if (current != kNoLevel && current > level) return;

  char buffer[512];
  va_list again;
  // The first vsnprintf uses up args, so a second pass over a long debug message needs its own
  // copy, ended on every path.
  va_copy(again, args);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  char* text = buffer;
  char* allocated = nullptr;
  uint32_t length = 0;
  // An empty message and a formatting error both end here without an event.
  if (n <= 0) {
    va_end(again);
    return;
  }
  if (n < static_cast<int>(sizeof buffer)) {
    // The length counts the terminating NUL: "abc" gives 4.
    length = static_cast<uint32_t>(n) + 1;
  } else if (level != 0) {
    length = sizeof buffer;  // vsnprintf cut it at 511 and terminated it
  } else {
    // Debug messages (the allocation report, for one) are never cut.
    const std::size_t size = static_cast<std::size_t>(n) + 1;
    allocated = static_cast<char*>(std::calloc(size, 1));
    const int m = allocated != nullptr
                      ? std::vsnprintf(allocated, size, format, again)
                      : -1;
    if (m <= 0) {
      std::free(allocated);
      va_end(again);
      return;
    }
    text = allocated;
    length = static_cast<uint32_t>(m) + 1;
  }
  va_end(again);

  _EventParmsIn in{};
  in.size = sizeof(_EventParmsIn);
  in.version = 1;
  in.length = length;
  in.data = text;
  in.providerID = providerID;
  in.eventType = EVT_LOG;
  in.category = kLogMessageCategory;
  in.payload.fields.logLevel = level;
  _EventParmsOut out{sizeof(_EventParmsOut), 1, 0};
  eventFunction(&in, &out);
  // The text is only lent for the call above: a receiver that keeps it must copy it. For text on
  // the stack the pointer is null and free does nothing.
  std::free(allocated);
}

}  // namespace dvr
