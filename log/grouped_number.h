#pragma once

#include <cstdint>
#include <string>

namespace dvr {

// `value` with the digit grouping of the named locale ("1,234,567" in
// "en_US.UTF-8"), or without grouping when that locale cannot be created.
std::string GroupedNumber(uint64_t value, const char* localeName);

// The same in "en_US.UTF-8", the locale of the queue statistics; the
// locale is looked up once per process.
std::string StatisticsNumber(uint64_t value);

}  // namespace dvr
