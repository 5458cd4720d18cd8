#pragma once

#include <cstdint>

#include "log/log.h"

namespace dvr {

// Logs one of the core's own messages: LogPrintf with the core's provider
// ID and event function, whatever the level.
void CoreLogAlways(int32_t level, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The same, except that a message below the core's level costs no call:
// the check is inlined at every call site (with g++; elsewhere it is a
// call like any other).
#if defined(__GNUC__) && !defined(__clang__)
extern inline __attribute__((always_inline, gnu_inline, artificial,
                             format(printf, 2, 3))) void
CoreLog(int32_t level, const char* format, ...) {
  if (CoreLogSkips(level)) return;
  CoreLogAlways(level, format, __builtin_va_arg_pack());
}
#else
void CoreLog(int32_t level, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
#endif

}  // namespace dvr
