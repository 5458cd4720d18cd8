#include "monitor/allocation_report.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>

namespace dvr {

std::string AllocationReport(
    const std::vector<DataBlockRegistry::Holding>& holdings) {
  std::string report;
  char piece[32];
  for (const DataBlockRegistry::Holding& holding : holdings) {
    std::snprintf(piece, sizeof piece, "0x%" PRIxPTR,
                  reinterpret_cast<std::uintptr_t>(holding.block));
    report += "address ";
    report += piece;
    report += " leaked by plugins [";
    const char* separator = "";
    for (const uint32_t holder : holding.holders) {
      std::snprintf(piece, sizeof piece, "%s%" PRIx32, separator, holder);
      report += piece;
      separator = ",";
    }
    report += "]\n";
  }
  return report;
}

}  // namespace dvr
