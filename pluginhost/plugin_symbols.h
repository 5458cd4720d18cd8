#pragma once

#include "pluginhost/plugin_abi.h"

namespace dvr {

// The exported entry point `name` of a mapped library, or null.
PluginEntryPoint FindEntryPoint(void* handle, const char* name);

}  // namespace dvr
