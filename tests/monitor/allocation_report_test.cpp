/*
 * Compares two texts made from a list of held data blocks with their exact expected form. The
 * report gives each block a line with its address and its holders' identifiers, while the summary
 * is a single line that groups the same list by holder. Both are empty when nothing is held. The
 * holdings are built by hand, so no registry has to be filled first.
 */
#include "monitor/allocation_report.h"

#include <algorithm>
#include <cstdint>
#include <map>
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
  // Lines follow the order of the list, not of the addresses: 0x1000, 0xabc0, then 0x10.
  // Identifiers lose their leading zeros, so 0x00470000 reads 470000.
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
  // The last block is number 500, which is 0x1f4, and shifted by 12 bits it gives 0x1f4000.
  // Finding its full line shows that the end of the text survived.
  EXPECT_NE(report.find("address 0x1f4000 leaked by plugins [470000]\n"),
            std::string::npos);
}

TEST(AllocationReportTest, TheSummaryCountsBlocksBytesAndEachHolder) {
  using Holdings = std::vector<DataBlockRegistry::Holding>;
  const std::map<uint32_t, std::string> names = {{0x00060000u, "recorder.so"},
                                                 {0x00070000u, "viewer.so"}};
  // A block counts once for each of its holders, so 3 blocks give holder counts of 2 + 1 + 1. An
  // identifier without a name is written as eight hex digits, and the byte total is passed in, not
  // worked out from the list.
  const struct {
    const char* what;
    Holdings holdings;
    uint64_t bytes;
    std::string summary;
  } cases[] = {
      {"nothing left", {}, 0, ""},
      {"one plugin by name",
       {{Address(0x10), {0x00060000u}}, {Address(0x20), {0x00060000u}}},
       9338880,
       "data blocks never released: 2 blocks, 9338880 bytes, held by "
       "recorder.so (2)"},
      {"most first; the core and an unknown plugin",
       {{Address(0x10), {0x00070000u, 0x80000000u}},
        {Address(0x20), {0x00470000u}},
        {Address(0x30), {0x00470000u}}},
       30,
       "data blocks never released: 3 blocks, 30 bytes, held by 0x00470000 "
       "(2), viewer.so (1), core (1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(AllocationSummary(c.holdings, c.bytes, names), c.summary);
  }
}

}  // namespace
}  // namespace dvr
