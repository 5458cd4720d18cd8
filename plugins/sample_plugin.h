#pragma once

// Small helpers shared by the sample plugins. Plugins stand apart from the
// core: they see only the shared records and the event function.

#include <string.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plugin_abi.h"

namespace sample {

inline void Log(PluginEventFunction event, uint32_t provider, int32_t level,
                const char* format, ...) __attribute__((format(printf, 4, 5)));

// Raises one log message with the provider's identifier.
inline void Log(PluginEventFunction event, uint32_t provider, int32_t level,
                const char* format, ...) {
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

// Sends `text` to the supervisor as the answer to its packet, in a buffer
// from malloc that the core takes over.
inline void SendToSupervisor(PluginEventFunction event, uint32_t provider,
                             const std::string& text) {
  if (event == nullptr) return;
  void* data = std::malloc(text.size());
  if (data == nullptr) return;
  text.copy(static_cast<char*>(data), text.size());
  _EventParmsIn in{};
  in.size = sizeof in;
  in.version = 1;
  in.length = static_cast<uint32_t>(text.size());
  in.data = data;
  in.providerID = provider;
  in.eventType = EVT_SUPERVISOR;
  _EventParmsOut out{sizeof out, 1, 0};
  event(&in, &out);
}

// A video frame's capture time, agreed between the sample camera and the
// recorder (the core carries the payload unchanged): microseconds since
// 1970 UTC at payload byte 24; 0 when the camera gives none.
constexpr std::size_t kCaptureTimeOffset = 24;

inline void SetCaptureTime(_EventPayload& payload, int64_t micros) {
  std::memcpy(payload.bytes + kCaptureTimeOffset, &micros, sizeof micros);
}

inline int64_t CaptureTime(const _EventPayload& payload) {
  int64_t micros = 0;
  std::memcpy(&micros, payload.bytes + kCaptureTimeOffset, sizeof micros);
  return micros;
}

// The C library's text for an error number, safe from any thread.
inline std::string ErrorText(int number) {
  char buffer[256];
  return strerror_r(number, buffer, sizeof buffer);
}

}  // namespace sample
