/*
 * Turns one message into complete file lines, each with its own header, and formats the time stamp
 * and identifier that such headers use. It keeps no state.
 */
#include "log_file_line.h"

#include <cstdio>
#include <cstring>

namespace logpi {

std::string UtcStamp(std::time_t when) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  char stamp[32];
  const std::size_t n =
      std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(stamp, n);
}

std::string HexName(uint32_t providerID) {
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", providerID);
  return hex;
}

LogLines FormatLines(const std::string& stamp, const std::string& name,
                     int32_t level, const char* text, std::size_t length,
                     const std::string& prefix) {
  // Keeps null away from memchr; a null text still yields one line holding only the header.
  if (text == nullptr) {
    text = "";
    length = 0;
  }
  const void* zero = std::memchr(text, 0, length);
  if (zero != nullptr) {
    length = static_cast<std::size_t>(static_cast<const char*>(zero) - text);
  }
  // Only one line feed is dropped: "a\n\n" still gives "a" and an empty line.
  if (length > 0 && text[length - 1] == '\n') --length;

  char head[64];
  std::snprintf(head, sizeof head, " %-8s %3d ", name.c_str(), level);
  const std::string header = stamp + head + prefix;
  LogLines lines;
  lines.text.reserve(length + header.size() + 1);
  std::size_t begin = 0;
  // Runs at least once, so `count` is never 0; "a\nb" gives 2.
  for (;;) {
    const void* feed = std::memchr(text + begin, '\n', length - begin);
    const std::size_t end =
        feed != nullptr
            ? static_cast<std::size_t>(static_cast<const char*>(feed) - text)
            : length;
    lines.text += header;
    for (std::size_t i = begin; i < end; ++i) {
      // Unsigned, so bytes from 0x80 up, as in UTF-8, are not taken for control characters.
      const auto c = static_cast<unsigned char>(text[i]);
      lines.text += (c < 0x20 && c != '\t') || c == 0x7f ? ' ' : text[i];
    }
    lines.text += '\n';
    ++lines.count;
    if (feed == nullptr) break;
    begin = end + 1;
  }
  return lines;
}

}  // namespace logpi
