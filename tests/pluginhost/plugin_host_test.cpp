/*
 * Exercises the host's plugin table: how the close order treats equal keys, what clearing drops,
 * and whether a foreign thread can append.
 */
#include "pluginhost/plugin_host.h"

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace dvr {
namespace {

PLUGININFO Record(uint32_t id, uint32_t closeKey) {
  PLUGININFO plugin;
  plugin.loadOut.systemID = id;
  plugin.loadOut.subscriptionMasks[5] = closeKey;
  return plugin;
}

TEST(PluginHostTest, EqualCloseKeysKeepTheirTableOrder) {
  PluginHost host;
  host.Append(Record(0x00010000, 7));
  host.Append(Record(0x00020000, 0x80000000u));
  host.Append(Record(0x00030000, 7));
  host.Append(Record(0x00040000, 7));
  host.SortCloseOrder();
  // The result holds table positions, not IDs: key 0x80000000 at position 1 goes first, and the
  // three plugins with key 7 stay at 0, 2, 3, so the sort has to be stable.
  EXPECT_EQ(host.CloseOrder(), (std::vector<std::size_t>{1, 0, 2, 3}));
}

TEST(PluginHostTest, ClearEmptiesTheTableButKeepsTheProviderNames) {
  PluginHost host;
  host.SetProviderName(0x00010000, "cam");
  host.Append(Record(0x00010000, 0));
  host.SortCloseOrder();
  host.Clear();
  EXPECT_TRUE(host.Plugins().empty());
  EXPECT_TRUE(host.CloseOrder().empty());
  EXPECT_EQ(host.ProviderName(0x00010000), std::optional<std::string>("cam"));
  EXPECT_EQ(host.ProviderName(0x00020000), std::nullopt);
  EXPECT_FALSE(host.HasProvider(0x00020000));
}

#ifndef NDEBUG
// Only the thread that built the host may change it; readers may not.
TEST(PluginHostDeathTest, AnotherThreadMayNotAppend) {
  PluginHost host;
  // The thread starts inside the statement, so it runs in the death test's child process and the
  // parent's host stays untouched.
  EXPECT_DEATH(std::thread([&] { host.Append(Record(0x00010000, 0)); }).join(),
               "AssertOnMainThread|owner");
}
#endif

}  // namespace
}  // namespace dvr
