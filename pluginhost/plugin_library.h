#pragma once

#include <cstdint>
#include <string>

#include "pluginhost/plugin_abi.h"
#include "pluginhost/plugin_record.h"

namespace dvr {

// A plugin's shared library as the core maps it: with every symbol bound at
// once and none of its symbols lent to libraries mapped later. A view of
// the loader's handle, which the record holding the plugin keeps; copying
// it maps nothing again. Any thread, but a library is mapped and unmapped
// on the main thread only.
class PluginLibrary {
 public:
  // Maps `path`; the library's constructors run inside, under a crash mark
  // that names its file. Not mapped on failure, with the loader's text in
  // `error` when one is given.
  static PluginLibrary Map(const std::string& path,
                           std::string* error = nullptr);
  explicit PluginLibrary(void* loaderHandle) : handle(loaderHandle) {}

  bool Mapped() const { return handle != nullptr; }
  void* Handle() const { return handle; }

  // The exported entry point `name`, or null.
  PluginEntryPoint EntryPoint(const char* name) const;
  // All eight entry points into a table record, null where not exported.
  void FindEntryPoints(PLUGININFO& plugin) const;

  // For a library that never joined the table.
  void Unmap();
  // The plugin that called itself PINNED_PLUGIN_ID stays mapped for good:
  // its code may still be running after Unload.
  void UnmapUnlessPinned(uint32_t systemID);

 private:
  void* handle;
};

}  // namespace dvr
