#include "core/core_version.h"

const char* GetCoreVersion() { return "20.12.6.0"; }
