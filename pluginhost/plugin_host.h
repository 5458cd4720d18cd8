#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "pluginhost/plugin_record.h"
#include "pluginhost/plugin_table.h"

namespace dvr {

// The core's plugins as a whole: the plugin table, the order they close
// in, the names the console gives each provider and the libraries the
// loader could not map.
//
// Threads: the thread that built it (the main thread) alone fills,
// reorders and empties the table and records names and failures; those
// members assert it. Any thread reads the table without a lock (see
// PluginTable) and looks provider names up, under providerNamesMutex. The
// failed plugins are read by any thread once the load sequence is over.
class PluginHost {
 public:
  PluginHost() = default;
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  // Any thread.
  const PluginTable& Plugins() const { return plugins; }
  // Main thread: the record at `index`, to open it or start and join its
  // threads.
  PLUGININFO& Plugin(std::size_t index);
  // Main thread. Room for `n` records first, so that no append moves a
  // record under a reader.
  void Reserve(std::size_t n);
  void Append(PLUGININFO&& plugin);

  // Main thread. Table positions by descending close key (element 5 of
  // the subscription masks, unsigned); equal keys keep their table order.
  void SortCloseOrder();
  const std::vector<std::size_t>& CloseOrder() const;
  // Main thread, once every plugin thread has been joined: empties the
  // table and the close order. The provider names stay.
  void Clear();

  // Main thread: `filename` could not be mapped, for the loader's `text`;
  // a later failure of the same file replaces it.
  void RecordFailure(const std::string& filename, const std::string& text);
  // Any thread, once the load sequence is over.
  const std::map<std::string, std::string>& FailedPlugins() const {
    return failedPlugins;
  }

  // Main thread.
  void SetProviderName(uint32_t id, const std::string& name);
  // Any thread.
  bool HasProvider(uint32_t id) const;
  std::optional<std::string> ProviderName(uint32_t id) const;

  void AssertOnMainThread() const {
    assert(owner == std::this_thread::get_id());
  }

 private:
  const std::thread::id owner = std::this_thread::get_id();
  // Appended by the main thread, read lock-free by any (see PluginTable).
  PluginTable plugins;
  // Table positions in close order; the unload sequence walks it too. The
  // table itself never moves a record. Main thread only.
  std::vector<std::size_t> closeOrder;
  // Written on the main thread while plugin threads already log.
  mutable Mutex providerNamesMutex;
  std::map<uint32_t, std::string> providerNames GUARDED_BY(providerNamesMutex);
  // Main thread, filled by the load sequence before the I/O thread starts.
  std::map<std::string, std::string> failedPlugins;
};

}  // namespace dvr
