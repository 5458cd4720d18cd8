#include "core/core_version.h"

// DVR_CORE_VERSION is the project's version (project() in CMakeLists.txt),
// which the kit's package version is made from too.
const char* GetCoreVersion() { return DVR_CORE_VERSION; }
