#pragma once

#include <string>
#include <vector>

namespace dvr {

// What the supervisor handed us on the command line.
struct CommandLine {
  bool help = false;
  int descriptor = -1;  // the inherited ipc pipe; -1 when none was given
};

// Scans the arguments after the program name. Options come before the
// descriptor and only their second character counts ("h" asks for help);
// the first argument not starting with "-" is the descriptor, converted
// like strtol in base 10 without validation, and ends the scan.
CommandLine ScanCommandLine(const std::vector<std::string>& args);

}  // namespace dvr
