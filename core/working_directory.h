#pragma once

#include <string>

namespace dvr {

struct StartDirectories {
  std::string configDirectory;  // where the process was started, absolute
  std::string coreDirectory;    // the directory holding the executable
  bool mismatch = false;        // we moved from the first to the second
};

// Moves the process into the directory of its executable, unless it was
// started there or in a directory named "core" (a configuration kept apart
// on purpose). File system errors throw: the core cannot run without
// knowing where it is.
StartDirectories EnterCoreDirectory(const std::string& exePath);

}  // namespace dvr
