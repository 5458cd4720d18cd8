#pragma once

#include <atomic>
#include <cstddef>
#include <utility>
#include <vector>

#include "pluginhost/plugin_record.h"

namespace dvr {

// The core's plugin table, in table order. Filled on the main thread by
// the load sequence while worker threads already read it through the
// event function, then only read, by any thread, without a lock: the load
// sequence reserves room for every candidate first, so an append never
// moves a record, and readers see only records whose append has finished.
class PluginTable {
 public:
  // Room for `n` records; appends up to that never move the others.
  void reserve(std::size_t n) { records.reserve(n); }
  // Main thread only. Beyond the reserved room the table moves, which is
  // safe only while nobody else reads it.
  void push_back(PLUGININFO&& plugin) {
    records.push_back(std::move(plugin));
    published.store(records.size(), std::memory_order_release);
  }
  std::size_t size() const { return published.load(std::memory_order_acquire); }
  bool empty() const { return size() == 0; }
  PLUGININFO& operator[](std::size_t i) { return records.data()[i]; }
  const PLUGININFO& operator[](std::size_t i) const {
    return records.data()[i];
  }
  PLUGININFO* begin() { return records.data(); }
  PLUGININFO* end() { return records.data() + size(); }
  const PLUGININFO* begin() const { return records.data(); }
  const PLUGININFO* end() const { return records.data() + size(); }
  // Main thread, once every plugin thread has been joined.
  void clear() {
    published.store(0, std::memory_order_release);
    records.clear();
  }

 private:
  std::vector<PLUGININFO> records;
  std::atomic<std::size_t> published{0};
};

}  // namespace dvr
