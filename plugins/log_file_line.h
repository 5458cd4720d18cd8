#pragma once

// The lines of "LogPI.log": "2026-12-21T01:49:03Z recorder  25 recorded ...".
// Pure formatting, callable from any thread.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace logpi {

// The second `when` in UTC, ISO 8601 with the zone marker:
// "2026-12-21T01:49:03Z".
std::string UtcStamp(std::time_t when);

// A provider the plugin has no name for is shown by its identifier in
// eight hexadecimal digits, "00110000".
std::string HexName(uint32_t providerID);

// The file lines of one message, and how many there are.
struct LogLines {
  std::string text;
  std::size_t count = 0;
};

// One line per line of `text` (which ends at its first zero byte or after
// `length` bytes), each "STAMP NAME LEVEL PREFIXTEXT\n" with the name
// padded to 8 and the level to 3 characters. A trailing line feed adds no
// empty line; other control characters except tab become spaces, so that
// one file line is always one line of one message.
LogLines FormatLines(const std::string& stamp, const std::string& name,
                     int32_t level, const char* text, std::size_t length,
                     const std::string& prefix = "");

}  // namespace logpi
