/*
 * Maps plugin libraries, looks up their entry points and unmaps them through the dynamic loader.
 * Destroying a view closes nothing, so whoever keeps the handle must ask for the unmapping and
 * drop the entry points found through it.
 */
#include "pluginhost/plugin_library.h"

#include <dlfcn.h>

#include <boost/filesystem/path.hpp>

#include "pluginhost/call_marks.h"

namespace dvr {

PluginLibrary PluginLibrary::Map(const std::string& path, std::string* error) {
  const std::string filename =
      boost::filesystem::path(path).filename().string();
  void* handle = nullptr;
  {
    // The library's constructors run inside dlopen: a crash there is its.
    const PluginCallMark mark(CallKind::kMappingLibrary, filename, 0);
    // RTLD_NOW makes an unresolved function fail the mapping here rather than in the middle of a
    // later plugin call.
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  if (handle == nullptr && error != nullptr) {
    // dlerror clears its message when read, so it is called once and the result kept.
    const char* why = dlerror();
    *error = why != nullptr ? why : "unknown error";
  }
  return PluginLibrary(handle);
}

PluginEntryPoint PluginLibrary::EntryPoint(const char* name) const {
  // POSIX guarantees that a dlsym result converts to a function pointer.
  return reinterpret_cast<PluginEntryPoint>(dlsym(handle, name));
}

void PluginLibrary::FindEntryPoints(PLUGININFO& plugin) const {
  plugin.loadEntry = EntryPoint("Load");
  plugin.unloadEntry = EntryPoint("Unload");
  plugin.openEntry = EntryPoint("Open");
  plugin.closeEntry = EntryPoint("Close");
  plugin.readEntry = EntryPoint("Read");
  plugin.writeEntry = EntryPoint("Write");
  plugin.seekEntry = EntryPoint("Seek");
  plugin.ioctlEntry = EntryPoint("IOCTL");
}

void PluginLibrary::Unmap() {
  // Makes a repeated call harmless on this view only; a copy made earlier still holds the old
  // handle.
  if (handle == nullptr) return;
  dlclose(handle);
  handle = nullptr;
}

void PluginLibrary::UnmapUnlessPinned(uint32_t systemID) {
  if (systemID != PINNED_PLUGIN_ID) Unmap();
}

}  // namespace dvr
