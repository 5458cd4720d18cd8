#include "pluginhost/plugin_symbols.h"

#include <dlfcn.h>

namespace dvr {

PluginEntryPoint FindEntryPoint(void* handle, const char* name) {
  // POSIX guarantees that a dlsym result converts to a function pointer.
  return reinterpret_cast<PluginEntryPoint>(dlsym(handle, name));
}

}  // namespace dvr
