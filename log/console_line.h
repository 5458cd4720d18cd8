#pragma once

#include <ctime>
#include <string>

namespace dvr {

// One console line: the UTC time, the provider's name padded or cut to six
// characters, the text and a line feed; with `colour`, the time in the
// colour of the level's band and the name in cyan. A level outside 0 to
// 100 is always printed plain.
std::string FormatConsoleLine(bool colour, int level, const std::tm& utc,
                              const char* name, const char* text);

}  // namespace dvr
