#pragma once

#include <string>

namespace dvr {

// Which backup a call refreshes: the configuration as the core found it
// when it started, or as it left it when it stopped.
enum class BackupDirection { kUp, kDown };

// Copies every XML document of the process's working directory into
// "configbackupUP" (kUp) or "configbackupDN" (kDown) under `coreDirectory`,
// creating that directory when needed. Each copy replaces the previous one
// of the same name once it is whole on the disk; a copy whose document has
// gone is kept. Leftovers of interrupted saves ("x.xml.pending",
// "x.xml.bak") are logged, not copied.
// Failures are logged and never stop the caller. Main thread only.
void BackupConfiguration(const std::string& coreDirectory,
                         BackupDirection direction);

}  // namespace dvr
