/*
 * Creates the core directory inside the temporary one, then copies the binary there, replacing an
 * existing copy, and gives its owner full permissions.
 */
#include "support/core_stage.h"

#include <boost/filesystem/operations.hpp>

namespace dvr::test {

CoreStage::CoreStage(const std::string& subdirectory)
    : coreDir(dir / subdirectory), binaryPath(coreDir + "/dvrcore") {
  namespace fs = boost::filesystem;
  fs::create_directories(coreDir);
  fs::copy_file(DVR_CORE_BINARY, binaryPath,
                fs::copy_options::overwrite_existing);
  fs::permissions(binaryPath, fs::perms::owner_all);
}

}  // namespace dvr::test
