#pragma once

#include <string>
#include <vector>

namespace dvr {

// Appends to `list` the regular files of `directory` (symbolic links
// followed, subdirectories not searched) whose last extension is exactly
// `extension`. A missing or unreadable directory adds nothing; nothing is
// ever reported.
void FindPluginFiles(const std::string& directory, const std::string& extension,
                     std::vector<std::string>& list);

// Puts candidate libraries into load order: paths containing "tDVRpi"
// first, each group in path order (component by component, bytewise).
void SortPluginFiles(std::vector<std::string>& list);

// "LogPI.so" -> "logpi": the file name without its last extension, lower
// case in the C locale.
std::string ProviderNameOf(const std::string& filename);

}  // namespace dvr
