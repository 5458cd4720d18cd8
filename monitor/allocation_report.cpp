/*
 * Turns the list of held data blocks into text: a report with one line per block, and a single
 * summary line that counts blocks per holder. Both functions only read their arguments and build a
 * string.
 */
#include "monitor/allocation_report.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "events/event_records.h"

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
    // Empty before the first holder and a comma afterwards, so holders 1 and 0x2a give [1,2a] and
    // a block without holders gives [].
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

std::string AllocationSummary(
    const std::vector<DataBlockRegistry::Holding>& holdings, uint64_t bytes,
    const std::map<uint32_t, std::string>& names) {
  if (holdings.empty()) return std::string();
  std::map<uint32_t, uint64_t> kept;
  for (const DataBlockRegistry::Holding& holding : holdings) {
    // A block with two holders counts once for each, so the counts in the summary can add up to
    // more than the number of blocks.
    for (const uint32_t holder : holding.holders) ++kept[holder];
  }
  std::vector<std::pair<std::string, uint64_t>> holders;
  // The map hands out holders by rising ID, and the stable sort below keeps that order among equal
  // counts.
  for (const auto& [holder, count] : kept) {
    const auto named = names.find(holder);
    std::string name;
    if (named != names.end()) {
      name = named->second;
    } else if (holder == CORE_PROVIDER_ID) {
      name = "core";
    } else {
      char id[16];
      std::snprintf(id, sizeof id, "0x%08" PRIx32, holder);
      name = id;
    }
    holders.emplace_back(std::move(name), count);
  }
  // The holder that kept most is the one to look at first.
  std::stable_sort(
      holders.begin(), holders.end(),
      [](const auto& a, const auto& b) { return a.second > b.second; });
  // The fixed words take 53 characters and two 64-bit numbers at most 40, so the line fits. Names,
  // of any length, go straight into the string.
  char figures[96];
  std::snprintf(figures, sizeof figures,
                "data blocks never released: %zu blocks, %" PRIu64
                " bytes, held by ",
                holdings.size(), bytes);
  std::string summary = figures;
  const char* separator = "";
  for (const auto& [name, count] : holders) {
    std::snprintf(figures, sizeof figures, " (%" PRIu64 ")", count);
    summary += separator;
    summary += name;
    summary += figures;
    separator = ", ";
  }
  return summary;
}

}  // namespace dvr
