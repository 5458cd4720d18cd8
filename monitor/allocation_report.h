#pragma once

#include <string>
#include <vector>

#include "events/data_block_registry.h"

namespace dvr {

// The blocks nobody released, one line each: "address 0x… leaked by
// plugins [holder,holder]" with the holders in lowercase hexadecimal, every
// line ending in a line feed. Empty when every block was released.
std::string AllocationReport(
    const std::vector<DataBlockRegistry::Holding>& holdings);

}  // namespace dvr
