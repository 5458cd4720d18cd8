/*
 * Captures both directories before any move, so configDirectory keeps naming the start directory
 * afterwards.
 */
#include "core/working_directory.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

namespace dvr {

StartDirectories EnterCoreDirectory(const std::string& exePath) {
  namespace fs = boost::filesystem;
  const fs::path coreDirectory = fs::path(exePath).parent_path();
  const fs::path current = fs::absolute(fs::current_path());
  StartDirectories dirs;
  dirs.configDirectory = current.string();
  dirs.coreDirectory = coreDirectory.string();
  // Paths compare by spelling, so reaching the same directory through a symlink still counts as a
  // mismatch.
  if (current != coreDirectory && current.filename() != "core") {
    fs::current_path(coreDirectory);
    dirs.mismatch = true;
  }
  return dirs;
}

}  // namespace dvr
