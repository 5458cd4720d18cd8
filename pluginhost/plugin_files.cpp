/*
 * Finds candidate libraries in a directory, puts them into load order and derives a provider name
 * from a file name. FindPluginFiles appends in whatever order the directory yields its entries, so
 * the load order is settled only once SortPluginFiles has run over the complete list.
 */
#include "pluginhost/plugin_files.h"

#include <algorithm>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

namespace dvr {
namespace {

namespace fs = boost::filesystem;

constexpr const char* kMarker = "tDVRpi";

// The dot belongs to the result, so a caller has to ask for ".so", not "so"; "a.so.1" has the
// extension ".1".
std::string ExtensionOf(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    // An empty part is kept only at the very start: "/a//b" gives "", "a", "b". Absolute paths
    // therefore sort before relative ones, and doubled slashes make no difference.
    if (end > start || start == 0)
      parts.push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Comparing by component puts "a/z" before "a-b/c", because "a" is a prefix of "a-b"; a plain
// string comparison would reverse them, as '-' is below '/'.
bool PathLess(const std::string& a, const std::string& b) {
  const std::vector<std::string> left = Components(a);
  const std::vector<std::string> right = Components(b);
  // std::string compares its bytes as unsigned characters.
  return std::lexicographical_compare(left.begin(), left.end(), right.begin(),
                                      right.end());
}

}  // namespace

void FindPluginFiles(const std::string& directory, const std::string& extension,
                     std::vector<std::string>& list) {
  boost::system::error_code error;
  if (!fs::is_directory(fs::status(directory, error)) || error) return;
  fs::directory_iterator entry(directory, error);
  // An error while advancing ends the walk but keeps the files already found; an error on one
  // entry skips that entry alone.
  for (const fs::directory_iterator end; !error && entry != end;
       entry.increment(error)) {
    boost::system::error_code entryError;
    const fs::file_status status = fs::status(entry->path(), entryError);
    if (entryError || !fs::is_regular_file(status)) continue;
    const std::string name = entry->path().filename().string();
    if (ExtensionOf(name) != extension) continue;
    list.push_back(entry->path().string());
  }
}

void SortPluginFiles(std::vector<std::string>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const std::string& a, const std::string& b) {
                     // The marker is looked for in the whole path, so a directory name containing
                     // it counts as well.
                     const bool markedA = a.find(kMarker) != std::string::npos;
                     const bool markedB = b.find(kMarker) != std::string::npos;
                     if (markedA != markedB) return markedA;
                     return PathLess(a, b);
                   });
}

std::string ProviderNameOf(const std::string& filename) {
  const std::size_t dot = filename.rfind('.');
  std::string name =
      dot == std::string::npos ? filename : filename.substr(0, dot);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

}  // namespace dvr
