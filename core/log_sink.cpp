/*
 * Sends one log message to syslog when its level is exactly 100, and to the console when stdout is
 * a terminal and the background flag is clear; one message can go to both.
 */
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "core/dvrcore.h"
#include "log/console_line.h"

namespace {

// Decided once per process, whichever thread logs first.
bool StdoutIsTerminal() {
  static const bool terminal = isatty(STDOUT_FILENO) == 1;
  return terminal;
}

}  // namespace

void dvrcore::LogSink(uint32_t providerID, int32_t level, const char* text) {
  if (text == nullptr) return;
  const bool terminal = StdoutIsTerminal();
  if (level == 100) syslog(LOG_CRIT, "%s", text);
  if (!terminal || background) return;

  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char name[8] = "?";
  // An unknown provider keeps "?"; a known name is cut to six characters.
  if (const auto known = Host().ProviderName(providerID)) {
    std::snprintf(name, sizeof name, "%.6s", known->c_str());
  }
  const std::string line =
      dvr::FormatConsoleLine(consoleColour, level, utc, name, text);
  std::fputs(line.c_str(), stdout);
}
