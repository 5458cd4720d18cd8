#pragma once

// The provider names of "LogPI.log", the ones the console shows: "core" for
// the core, and for a plugin its library's file name without the extension,
// in lower case. The core hands its plugins the names only inside its
// status report, so that is where they are read from.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace logpi {

// "LogPI.so" -> "logpi". Blanks and control characters become "_", so a
// name is always one field of the line; empty when nothing is left.
std::string NameFromFilename(const std::string& filename);

// Adds the plugins of a status report ("Qorv" root with "Delta" 0, the
// "Plugin" rows of the core's "Module") to `names`; rows of libraries that
// failed to load, and the core's own row, are left out. False, and `names`
// untouched, for any other document. The scan is iterative and bounded by
// `length`, so a document from a hostile plugin costs no more than reading
// it.
bool ReadProviderNames(const char* text, std::size_t length,
                       std::map<uint32_t, std::string>& names);

}  // namespace logpi
