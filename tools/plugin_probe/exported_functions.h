#pragma once

#include <string>
#include <vector>

namespace dvr::inspect {

// The names of the functions the library file at `path` defines in its
// dynamic symbol table, read from the file itself (the loader only answers
// for names it is asked). Empty when the file is not an ELF library of this
// process's word size or is damaged.
std::vector<std::string> ExportedFunctions(const std::string& path);

}  // namespace dvr::inspect
