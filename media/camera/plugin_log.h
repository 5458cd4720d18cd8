#pragma once

// Raises one log line of the camera plugin through the core's event
// function. Safe from any thread: the core copies the text before it
// returns. Callers put no password in `format`'s arguments.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "plugin_abi.h"

namespace dvr::media {

inline void PluginLog(PluginEventFunction event, uint32_t provider,
                      int32_t level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

inline void PluginLog(PluginEventFunction event, uint32_t provider,
                      int32_t level, const char* format, ...) {
  if (event == nullptr) return;
  char text[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n <= 0) return;
  _EventParmsIn in{};
  in.size = sizeof in;
  in.version = 1;
  in.length = static_cast<uint32_t>(std::strlen(text) + 1);
  in.data = text;
  in.providerID = provider;
  in.eventType = EVT_LOG;
  in.category = CAT_VIDEO_FRAME | CAT_LOG_MESSAGE;
  in.payload.fields.logLevel = level;
  _EventParmsOut out{sizeof out, 1, 0};
  event(&in, &out);
}

}  // namespace dvr::media
