#pragma once

#include <cstdint>

namespace dvr {

// Logs one of the core's own messages: LogPrintf with the core's provider
// ID and event function.
void CoreLog(int32_t level, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace dvr
