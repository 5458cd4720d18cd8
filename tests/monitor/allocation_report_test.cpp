#include "monitor/allocation_report.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dvr {
namespace {

// Fixed addresses make the expected text exact; nothing is dereferenced.
void* Address(std::uintptr_t value) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): never dereferenced
  return reinterpret_cast<void*>(value);
}

TEST(AllocationReportTest, OneLinePerBlockWithItsHoldersInHex) {
  using Holdings = std::vector<DataBlockRegistry::Holding>;
  const struct {
    const char* what;
    Holdings holdings;
    std::string report;
  } cases[] = {
      {"nothing left", {}, ""},
      {"held by the core",
       {{Address(0x5a0), {0x80000000u}}},
       "address 0x5a0 leaked by plugins [80000000]\n"},
      {"a plugin and the core",
       {{Address(0xdeadbee0), {0x00470000u, 0x80000000u}}},
       "address 0xdeadbee0 leaked by plugins [470000,80000000]\n"},
      {"three blocks",
       {{Address(0x1000), {0x00010000u}},
        {Address(0xabc0), {0x00020000u}},
        {Address(0x10), {0x000a0000u, 0x00ff0000u}}},
       "address 0x1000 leaked by plugins [10000]\n"
       "address 0xabc0 leaked by plugins [20000]\n"
       "address 0x10 leaked by plugins [a0000,ff0000]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(AllocationReport(c.holdings), c.report);
  }
}

// Far longer than any single log line: nothing may cut it.
TEST(AllocationReportTest, ManyBlocksMakeOneWholeText) {
  std::vector<DataBlockRegistry::Holding> holdings;
  for (std::uintptr_t i = 1; i <= 500; ++i) {
    holdings.push_back({Address(i << 12), {0x00470000u}});
  }
  const std::string report = AllocationReport(holdings);
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 500);
  EXPECT_NE(report.find("address 0x1f4000 leaked by plugins [470000]\n"),
            std::string::npos);
}

}  // namespace
}  // namespace dvr
