/*
 * Forwards the core's own printf-style messages to VLogPrintf, which checks the level itself and
 * drops the message while CoreEventFunction returns null.
 */
#include "log/core_log.h"

#include <cstdarg>

#include "log/log.h"

namespace dvr {

void CoreLogAlways(int32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  VLogPrintf(CORE_PROVIDER_ID, CoreEventFunction(), level, format, args);
  va_end(args);
}

#if !defined(__GNUC__) || defined(__clang__)
// Built only where the header declares CoreLog as an ordinary function instead of defining it
// inline.
void CoreLog(int32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  VLogPrintf(CORE_PROVIDER_ID, CoreEventFunction(), level, format, args);
  va_end(args);
}
#endif

}  // namespace dvr
