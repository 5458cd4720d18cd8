#include "core/command_line.h"

#include <cstdlib>

namespace dvr {

CommandLine ScanCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  for (const std::string& arg : args) {
    if (arg.empty() || arg[0] != '-') {
      // The supervisor is trusted to pass a number; anything else becomes
      // whatever strtol makes of it, and Init rejects a descriptor that is
      // not open.
      line.descriptor = static_cast<int>(std::strtol(arg.c_str(), nullptr, 10));
      return line;
    }
    if (arg.size() > 1 && arg[1] == 'h') {
      line.help = true;
      return line;
    }
  }
  return line;
}

}  // namespace dvr
