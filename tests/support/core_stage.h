#pragma once

#include <string>

#include "support/temp_dir.h"

namespace dvr::test {

// A core directory of our own: a copy of the real dvrcore binary inside a
// temporary directory, so the core finds what a test puts beside it.
class CoreStage {
 public:
  // `subdirectory` is the core directory's name below the temporary one.
  explicit CoreStage(const std::string& subdirectory = "dvr");

  const std::string& coreDirectory() const { return coreDir; }
  const std::string& binary() const { return binaryPath; }
  std::string tempPath(const std::string& name) const { return dir / name; }

 private:
  TempDir dir;
  std::string coreDir;
  std::string binaryPath;
};

}  // namespace dvr::test
