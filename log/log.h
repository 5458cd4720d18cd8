#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "events/event_records.h"

namespace dvr {

// The category of every log message the core raises, and of every XML
// document: the message or document flag with bit 24.
constexpr uint32_t kLogMessageCategory = 0x01000000u | CAT_LOG_MESSAGE;
constexpr uint32_t kDocumentCategory = 0x01000000u | CAT_XML_DOCUMENT;

// Levels run from 0 (debug) to 100 (critical); -1 means none set.
constexpr int32_t kNoLevel = -1;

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

// The current level in a 255-slot table: -1 for a provider without a slot.
int32_t LevelOf(const std::atomic<int8_t>* levels, uint32_t providerID);

// Lets QueryLogLevel answer questions to the core's own event function
// from the core's table directly: the same answer without building and
// dispatching a query event. Set once, before any thread logs.
void SetCoreLevelShortcut(PluginEventFunction coreFunction,
                          const std::atomic<int8_t>* coreLevels);

}  // namespace dvr
