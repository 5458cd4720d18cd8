#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "events/data_block_registry.h"

namespace dvr {

// The blocks nobody released, one line each: "address 0x… leaked by
// plugins [holder,holder]" with the holders in lowercase hexadecimal, every
// line ending in a line feed. Empty when every block was released.
std::string AllocationReport(
    const std::vector<DataBlockRegistry::Holding>& holdings);

// The same blocks in one line for the operator, e.g. "data blocks never
// released: 570 blocks, 9338880 bytes, held by recorder.so (570)": each
// holder with the number of blocks it kept, most first, named from `names`
// where it is there, "core" for the core itself, else its systemID as
// 0x%08x. Empty when every block was released.
std::string AllocationSummary(
    const std::vector<DataBlockRegistry::Holding>& holdings, uint64_t bytes,
    const std::map<uint32_t, std::string>& names);

}  // namespace dvr
