/*
 * Opens a raw pseudo-terminal pair, collects what is written to its slave, and offers two helpers
 * that make console text comparable. ReadUntil is the only place that reads the master: it appends
 * to `output`, which grows for the object's lifetime, so a predicate sees the whole text and not
 * just the newest bytes.
 */
#include "support/pseudo_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>

namespace dvr::test {

PseudoTerminal::PseudoTerminal() {
  masterFd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  if (masterFd < 0 || grantpt(masterFd) != 0 || unlockpt(masterFd) != 0 ||
      ptsname_r(masterFd, name, sizeof name) != 0) {
    if (masterFd >= 0) close(masterFd);
    throw std::runtime_error("no pseudo-terminal");
  }
  slaveFd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios mode{};
  if (slaveFd < 0 || tcgetattr(slaveFd, &mode) != 0) {
    // The destructor does not run when a constructor throws, so each failure path closes what it
    // has opened.
    close(masterFd);
    if (slaveFd >= 0) close(slaveFd);
    throw std::runtime_error("cannot open the pseudo-terminal's slave");
  }
  cfmakeraw(&mode);
  tcsetattr(slaveFd, TCSANOW, &mode);
  // ReadUntil's inner loop depends on this: once the terminal is drained, read must fail at once
  // instead of blocking past the deadline.
  fcntl(masterFd, F_SETFL, O_NONBLOCK);
}

PseudoTerminal::~PseudoTerminal() {
  close(slaveFd);
  close(masterFd);
}

bool PseudoTerminal::ReadUntil(
    const std::function<bool(const std::string&)>& done,
    std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  char buffer[4096];
  for (;;) {
    for (;;) {
      const ssize_t n = read(masterFd, buffer, sizeof buffer);
      if (n <= 0) break;
      output.append(buffer, static_cast<size_t>(n));
    }
    // Tested before the clock, so a deadline of 0 still gets one full drain and one check;
    // ReadAvailable relies on that.
    if (done(output)) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{masterFd, POLLIN, 0};
    // The result does not matter: after data, a timeout or a signal the loop reads again and works
    // out the time left afresh.
    poll(&ready, 1, static_cast<int>(left.count()));
  }
}

std::string MaskClockTimes(const std::string& text) {
  static const std::regex kClock("([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]");
  return std::regex_replace(text, kClock, "HH:MM:SS");
}

// "a\n\nb" gives "a" and "", since empty lines count and "b" has no line feed yet.
std::vector<std::string> CompleteLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  for (std::string::size_type end = text.find('\n'); end != std::string::npos;
       end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace dvr::test
