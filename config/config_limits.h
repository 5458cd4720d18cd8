#pragma once

#include <cstdint>

namespace dvr {

// The largest configuration document the core reads or copies. Real ones
// are a few kilobytes; a file far beyond that is damage or an attack, and
// reading it whole would take the heap (a sparse file costs its owner
// nothing on disk).
constexpr uint64_t kLargestConfigFile = uint64_t{16} * 1024 * 1024;

}  // namespace dvr
