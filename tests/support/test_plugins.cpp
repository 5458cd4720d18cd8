/*
 * Installs copies of test plugins and reads back what they recorded. A copy, its control file and
 * its journal are tied together by the library's path alone, with ".conf" or ".journal" appended,
 * so tests that use different destinations keep their plugins apart.
 */
#include "support/test_plugins.h"

#include <sstream>

#include <boost/filesystem/operations.hpp>

#include "support/temp_dir.h"

namespace dvr::test {

std::string InstallTestPlugin(const std::string& variant,
                              const std::string& destination,
                              const std::string& config) {
  boost::filesystem::copy_file(
      std::string(DVR_TEST_PLUGIN_DIR) + "/" + variant + ".so", destination,
      boost::filesystem::copy_options::overwrite_existing);
  // Written even when `config` is empty, so that settings left from an earlier install at the same
  // path are gone.
  WriteFile(destination + ".conf", config);
  return destination;
}

std::vector<std::string> JournalOf(const std::string& libraryPath) {
  std::vector<std::string> lines;
  // A journal that does not exist reads as empty and gives no lines.
  std::istringstream journal(ReadFile(libraryPath + ".journal"));
  for (std::string line; std::getline(journal, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> CallsOf(const std::string& libraryPath,
                                 const std::string& call) {
  std::vector<std::string> calls;
  for (const std::string& line : JournalOf(libraryPath)) {
    // The call must be the whole line or be followed by a space: "Load" finds "Load" and "Load 1"
    // but not "Loaded".
    if (line == call || line.rfind(call + " ", 0) == 0) calls.push_back(line);
  }
  return calls;
}

}  // namespace dvr::test
