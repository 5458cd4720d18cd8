/*
 * Renders a log message as one console line; the text is appended outside the fixed head buffer,
 * so its length is not limited here.
 */
#include "log/console_line.h"

#include <cstdio>

namespace dvr {

std::string FormatConsoleLine(bool colour, int level, const std::tm& utc,
                              const char* name, const char* text) {
  static const int kColours[] = {5, 2, 3, 1, 1};
  char head[64];
  if (colour && level >= 0 && level <= 100) {
    std::snprintf(
        head, sizeof head, "\033[3%dm%02d:%02d:%02d\033[36m %-6.6s\033[0m ",
        kColours[level / 25], utc.tm_hour, utc.tm_min, utc.tm_sec, name);
  } else {
    std::snprintf(head, sizeof head, "%02d:%02d:%02d %-6.6s ", utc.tm_hour,
                  utc.tm_min, utc.tm_sec, name);
  }
  std::string line(head);
  line += text;
  line += '\n';
  return line;
}

}  // namespace dvr
