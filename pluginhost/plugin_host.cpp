/*
 * Keeps the plugin table, the order in which its plugins close, the provider names and the load
 * failures. The close order is a snapshot of positions taken by SortCloseOrder, so a plugin
 * appended later is missing from it until it is sorted again.
 */
#include "pluginhost/plugin_host.h"

#include <algorithm>
#include <utility>

namespace dvr {

PLUGININFO& PluginHost::Plugin(std::size_t index) {
  AssertOnMainThread();
  return plugins[index];
}

void PluginHost::Reserve(std::size_t n) {
  AssertOnMainThread();
  plugins.reserve(n);
}

void PluginHost::Append(PLUGININFO&& plugin) {
  AssertOnMainThread();
  plugins.push_back(std::move(plugin));
}

// Other threads still walk the table while it closes, so the order lives
// apart from it.
void PluginHost::SortCloseOrder() {
  AssertOnMainThread();
  closeOrder.resize(plugins.size());
  // Starting from table order is what lets the stable sort keep equal keys in that order: keys 5,
  // 9, 5 give positions 1, 0, 2.
  for (std::size_t i = 0; i < closeOrder.size(); ++i) closeOrder[i] = i;
  std::stable_sort(closeOrder.begin(), closeOrder.end(),
                   [this](std::size_t a, std::size_t b) {
                     return plugins[a].loadOut.subscriptionMasks[5] >
                            plugins[b].loadOut.subscriptionMasks[5];
                   });
}

const std::vector<std::size_t>& PluginHost::CloseOrder() const {
  AssertOnMainThread();
  return closeOrder;
}

void PluginHost::Clear() {
  AssertOnMainThread();
  // The positions go too, since they would point past the end of the emptied table.
  closeOrder.clear();
  plugins.clear();
}

void PluginHost::RecordFailure(const std::string& filename,
                               const std::string& text) {
  AssertOnMainThread();
  failedPlugins[filename] = text;
}

void PluginHost::SetProviderName(uint32_t id, const std::string& name) {
  AssertOnMainThread();
  MutexLock lock(providerNamesMutex);
  providerNames[id] = name;
}

bool PluginHost::HasProvider(uint32_t id) const {
  MutexLock lock(providerNamesMutex);
  return providerNames.count(id) != 0;
}

// Returns a copy made under the lock, so the caller's name stays valid when SetProviderName
// replaces the stored one.
std::optional<std::string> PluginHost::ProviderName(uint32_t id) const {
  MutexLock lock(providerNamesMutex);
  const auto entry = providerNames.find(id);
  if (entry == providerNames.end()) return std::nullopt;
  return entry->second;
}

}  // namespace dvr
