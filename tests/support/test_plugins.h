#pragma once

#include <string>
#include <vector>

namespace dvr::test {

// Copies a library of the test-plugin kit ("tp_full", "tp_load_only", ...)
// to `destination` and writes its control file beside it. `config` holds
// "key value" lines; see tests/plugins/test_plugin.c for the keys. Each copy
// is a separate library to the dynamic loader.
std::string InstallTestPlugin(const std::string& variant,
                              const std::string& destination,
                              const std::string& config = "");

// The calls the plugin at `libraryPath` recorded, one line each.
std::vector<std::string> JournalOf(const std::string& libraryPath);

// The journal lines that begin with `call` ("Load", "Write", ...).
std::vector<std::string> CallsOf(const std::string& libraryPath,
                                 const std::string& call);

}  // namespace dvr::test
