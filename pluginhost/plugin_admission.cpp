/*
 * Turns what each step of loading a library showed into a verdict: admitted with an empty message,
 * or refused with the line to log and its level. The verdict functions keep no state and log
 * nothing themselves, so the caller supplies what it knows, such as whether an identifier is
 * taken, and acts on the answer.
 */
#include "pluginhost/plugin_admission.h"

#include <cstdarg>
#include <cstdio>

#include "log/level_table.h"
#include "pluginhost/plugin_abi.h"

namespace dvr {
namespace {

// The largest log index a plugin may have; only 0 to 254 have a level
// slot, so index 255 loads without one.
constexpr uint32_t kLargestLogIndex = 255;

std::string Format(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

std::string Format(const char* format, ...) {
  char text[1024];
  va_list arguments;
  va_start(arguments, format);
  // A line longer than 1023 characters is cut, not overrun, so a very long filename can cost the
  // end of the message. A negative result is a formatting error and gives an empty text.
  const int n = std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  return n < 0 ? std::string() : std::string(text);
}

AdmissionVerdict Refused(int32_t level, std::string message) {
  return AdmissionVerdict{false, level, std::move(message)};
}

}  // namespace

AdmissionVerdict MissingLoadVerdict(const std::string& filename) {
  return Refused(kLevelCritical,
                 Format("Core: Failed to load plugin: %s (missing symbol)",
                        filename.c_str()));
}

AdmissionVerdict LoadVerdict(const std::string& filename, int status,
                             int32_t errorCode) {
  if (status == 0 && errorCode == 0) return AdmissionVerdict{true, 0, ""};
  return Refused(kLevelCritical, Format("plugin %s load returned %d error %d",
                                        filename.c_str(), status, errorCode));
}

AdmissionVerdict IdentifierVerdict(const std::string& filename,
                                   uint32_t systemID, bool taken) {
  const auto id = static_cast<unsigned long>(systemID);
  if (taken) {
    return Refused(kLevelWarning, Format("plugin %s ID 0x%08lX already loaded",
                                         filename.c_str(), id));
  }
  // Tested after `taken`, so a duplicate is a warning even when its index is also too large. Index
  // 255 passes here, 256 is refused.
  if (LogIndexOf(systemID) > kLargestLogIndex) {
    return Refused(kLevelCritical,
                   Format("plugin %s ID 0x%08lX exceeds the log level array "
                          "size, set LogLevelArraySize to 0xfff",
                          filename.c_str(), id));
  }
  return AdmissionVerdict{true, 0, ""};
}

bool AdoptsDeclaredLevel(uint32_t systemID, int32_t level) {
  return LogIndexOf(systemID) < kLevelSlots && IsValidLevel(level) &&
         level != kLevelDebug;
}

}  // namespace dvr
