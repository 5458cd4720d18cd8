#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace dvr::test {

// A pseudo-terminal for tests that need a real terminal on a child's
// standard output: the child writes to slave(), the test reads from the
// master side. The terminal is raw, so bytes arrive exactly as written
// (no "\r" before each line feed). The test keeps its own slave open, so
// output stays readable after the child has gone.
class PseudoTerminal {
 public:
  PseudoTerminal();  // throws std::runtime_error when no terminal is free
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  // Close-on-exec; dup2 it onto the child's standard output.
  int slave() const { return slaveFd; }

  // Reads until `done` holds for everything read so far or the deadline
  // passes; true if it held.
  bool ReadUntil(const std::function<bool(const std::string&)>& done,
                 std::chrono::milliseconds deadline);
  // Everything read so far.
  const std::string& Output() const { return output; }
  // Reads what has arrived, without waiting, and returns everything read.
  const std::string& ReadAvailable() {
    ReadUntil([](const std::string&) { return false; },
              std::chrono::milliseconds(0));
    return output;
  }

 private:
  int masterFd = -1;
  int slaveFd = -1;
  std::string output;
};

// `text` with each clock time "hh:mm:ss" (00:00:00 to 23:59:59) replaced
// by "HH:MM:SS", so console lines compare exactly whatever the time.
std::string MaskClockTimes(const std::string& text);

// The lines of `text` without their line feeds; an unfinished last line
// is left out.
std::vector<std::string> CompleteLines(const std::string& text);

}  // namespace dvr::test
