// plugin-inspect: shows a plugin author what the core makes of plugin
// libraries. Maps each and calls Load and Unload exactly as the core does,
// in a process of its own, prints what the plugin declares and raises, and
// warns about whatever would make the core refuse it or route its events
// elsewhere than meant, alone or beside the other libraries given.
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "findings.h"
#include "isolation.h"
#include "log/level_table.h"
#include "pluginhost/plugin_abi.h"
#include "pluginhost/plugin_files.h"
#include "report.h"

namespace {

// Exit statuses. A crash or a hang counts as kRefused, because Unfinished marks its findings as
// refused.
constexpr int kLoads = 0;
constexpr int kRefused = 1;
constexpr int kUsageOrUnmappable = 2;
constexpr int kDefaultTimeoutSeconds = 5;
// Also keeps the limit small enough for poll, which takes milliseconds as an int: 3600 seconds are
// 3,600,000.
constexpr long kLongestTimeoutSeconds = 3600;

// A printf format with two %s, both for the program's name. Any other percent sign added to the
// text must be doubled.
constexpr const char* kUsage =
    "Usage: %s [--help] [--timeout SECONDS] LIBRARY|DIRECTORY...\n"
    "\n"
    "Inspects plugin libraries the way the core loads them. A LIBRARY is\n"
    "any file; a DIRECTORY stands for the plugins the core would find in it\n"
    "(its regular files named *.so, symbolic links followed, subfolders not\n"
    "searched), so `%s build/run/core/plugins/` inspects every plugin\n"
    "there. All the libraries given are inspected in the core's load order\n"
    "(paths holding \"tDVRpi\" first, then by path), each in a process of\n"
    "its own: it is mapped with the core's flags (RTLD_NOW | RTLD_LOCAL),\n"
    "its eight entry points are looked up, Load is called with the core's\n"
    "records and an event function of the tool's own, then Unload when\n"
    "Load succeeded. Nothing is opened, no thread is started and no event\n"
    "is delivered: events raised meanwhile are listed and answered as the\n"
    "core would (level queries from the core's start-up levels; supervisor\n"
    "data taken over and freed; the rest accepted and dropped).\n"
    "\n"
    "The report shows the systemID with its logIndex, the log level, the\n"
    "thread and write flags, the nine subscription masks in words, the\n"
    "exported entry points, the Load and Unload results and the events\n"
    "raised. Lines starting with \"warning:\" name what would make the core\n"
    "refuse the plugin or never deliver what a mask asks for, an identifier\n"
    "a plugin should not declare, a crash or a hang (a step that takes\n"
    "longer than the timeout), and every systemID or logIndex that two of\n"
    "the libraries share. The core\n"
    "matches a mask against the event's category after a fold: the queue\n"
    "(Write) moves bits 24 to 30 one place up, so video frames raised with\n"
    "CAT_VIDEO_FRAME (bit 24) need CAT_QUEUED_VIDEO_FRAME (bit 25) in the\n"
    "mask; a read-context broadcast (Read) moves bits 24 to 31 one place\n"
    "down, so they need CAT_BROADCAST_VIDEO_FRAME (bit 23) there.\n"
    "\n"
    "Exit status: 0 when the core would load every plugin given, 1 when it\n"
    "would refuse one or one crashes or hangs, 2 for a usage error, a\n"
    "DIRECTORY without plugins or a library that cannot be mapped.\n"
    "\n"
    "Options:\n"
    "  --timeout SECONDS  how long mapping, Load and Unload may each take\n"
    "                     (default 5)\n"
    "  -h, --help         show this text\n";

// For usage errors, hence stderr; --help prints the same text to stdout.
void Usage(const char* program) {
  std::fprintf(stderr, kUsage, program, program);
}

// The core names a library by a path with a directory; so does the tool.
std::string WithDirectory(const std::string& path) {
  // "Camera.so" becomes "./Camera.so". Identity relies on the slash this guarantees for libraries
  // given by name.
  return path.find('/') == std::string::npos ? "./" + path : path;
}

// Follows symbolic links. A path that does not exist is no directory, so main goes on to treat it
// as a library and it is reported there.
bool IsDirectory(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The same path given twice, or through its folder and by name, is
// inspected once. The folder is resolved but not the file: a symbolic
// link under another name is another candidate to the core.
std::string Identity(const std::string& path) {
  // With /srv/core as the working directory, "./plugins/Camera.so" has the folder "./plugins/",
  // which resolves to "/srv/core/plugins"; adding "/Camera.so" gives the identity. The path must
  // hold a slash, as substr would throw without one.
  const std::size_t slash = path.rfind('/');
  const std::string folder = path.substr(0, slash + 1);
  char resolved[PATH_MAX];
  // A folder that cannot be resolved leaves the path as its own identity; the inspection itself
  // then reports what is wrong.
  if (realpath(folder.c_str(), resolved) == nullptr) return path;
  return std::string(resolved) + path.substr(slash);
}

// What the core makes of the libraries side by side, in load order: the
// first to declare a systemID keeps it and a later one is refused; two
// that share a logIndex share one level slot.
void CompareAcrossLibraries(std::vector<dvr::inspect::Examined>& examined) {
  // Both maps point into the vector, so it must not grow or be reordered during the loop.
  std::map<uint32_t, const dvr::inspect::Examined*> byID;
  std::map<uint32_t, const dvr::inspect::Examined*> bySlot;
  for (dvr::inspect::Examined& library : examined) {
    // A library that was refused, crashed or could not be mapped claims neither a systemID nor a
    // slot, so a later one may use the same without a warning.
    if (!library.accepted) continue;
    const uint32_t id = library.systemID;
    const uint32_t index = LogIndexOf(id);
    dvr::inspect::Findings& findings = library.findings;
    char text[640];
    const auto taken = byID.find(id);
    if (taken != byID.end()) {
      const char* first = taken->second->filename.c_str();
      const char* name = library.filename.c_str();
      std::snprintf(text, sizeof text,
                    "systemID 0x%08X is %s's as well, which the core loads "
                    "first: it refuses %s with \"plugin %s ID 0x%08lX already "
                    "loaded\" (without calling Unload). Give each plugin a "
                    "systemID of its own",
                    id, first, name, name, static_cast<unsigned long>(id));
      findings.warnings.push_back(text);
      std::snprintf(text, sizeof text, "plugin %s ID 0x%08lX already loaded",
                    name, static_cast<unsigned long>(id));
      // Replaces the message from the library's inspection alone, since beside the others the
      // core's verdict is a different one.
      findings.coreMessage = text;
      findings.refused = true;
      library.accepted = false;
      library.outcome = "refused";
      // Leaves before the slot check: a refused plugin takes no log level slot from those after
      // it.
      continue;
    }
    byID.emplace(id, &library);
    if (index >= dvr::kLevelSlots) continue;  // no slot to share
    const auto shared = bySlot.find(index);
    if (shared != bySlot.end()) {
      const char* first = shared->second->filename.c_str();
      std::snprintf(text, sizeof text,
                    "logIndex 0x%02X (bits 16 to 27 of the systemID) is %s's "
                    "as well (systemID 0x%08X): both load, but they share one "
                    "log level slot, and supervisor packets for it reach only "
                    "%s. Give each plugin a logIndex of its own",
                    index, first, shared->second->systemID, first);
      findings.warnings.push_back(text);
      // Only a warning, so the library stays accepted and the exit status is unchanged. The slot
      // stays with its first holder, against which a third library sharing it is reported as well.
      continue;
    }
    bySlot.emplace(index, &library);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "plugin-inspect";
  int timeoutSeconds = kDefaultTimeoutSeconds;
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
      std::printf(kUsage, program, program);
      // Help ends the run at once, whatever arguments follow it.
      return kLoads;
    }
    if (std::strcmp(arg, "--timeout") == 0) {
      char* end = nullptr;
      // Without a following argument `end` stays null, which the next test checks first, before it
      // looks at *end or argv[i + 1].
      const long seconds =
          i + 1 < argc ? std::strtol(argv[i + 1], &end, 10) : 0;
      // Refuses "5s", where parsing stops at the "s", an empty value, where it does not move at
      // all, and numbers outside 1 to 3600.
      if (end == nullptr || *end != '\0' || end == argv[i + 1] || seconds < 1 ||
          seconds > kLongestTimeoutSeconds) {
        std::fprintf(stderr,
                     "%s: --timeout takes whole seconds from 1 to %ld\n",
                     program, kLongestTimeoutSeconds);
        Usage(program);
        return kUsageOrUnmappable;
      }
      timeoutSeconds = static_cast<int>(seconds);
      // Steps over the value, so that it is not taken for a library.
      ++i;
      continue;
    }
    // A library whose name starts with a dash has to be given with its folder, as in "./-name.so".
    if (arg[0] == '-') {
      std::fprintf(stderr, "%s: unexpected argument '%s'\n", program, arg);
      Usage(program);
      return kUsageOrUnmappable;
    }
    arguments.push_back(arg);
  }
  if (arguments.empty()) {
    std::fprintf(stderr, "%s: no plugin library given\n", program);
    Usage(program);
    return kUsageOrUnmappable;
  }

  int status = kLoads;
  std::vector<std::string> libraries;
  for (const std::string& argument : arguments) {
    if (!IsDirectory(argument)) {
      libraries.push_back(WithDirectory(argument));
      continue;
    }
    // FindPluginFiles appends to the shared list, so an unchanged size means that this folder
    // added nothing. The remaining arguments are still inspected, but the exit status will be 2.
    const std::size_t before = libraries.size();
    dvr::FindPluginFiles(argument, ".so", libraries);
    if (libraries.size() == before) {
      std::fprintf(stderr, "%s: no plugin library (*.so) in %s\n", program,
                   argument.c_str());
      status = kUsageOrUnmappable;
    }
  }
  // Sorted as one list, across arguments, because CompareAcrossLibraries takes the order of the
  // list for the core's load order.
  if (!libraries.empty()) dvr::SortPluginFiles(libraries);

  std::vector<dvr::inspect::Examined> examined;
  std::set<std::string> seen;
  for (const std::string& library : libraries) {
    // Of several paths to the same library, the first in load order is the one inspected.
    if (!seen.insert(Identity(library)).second) continue;
    examined.push_back(dvr::inspect::InspectInChild(library, timeoutSeconds));
  }
  // Before anything is printed, since it adds warnings and can turn "loads" into "refused".
  CompareAcrossLibraries(examined);

  std::size_t widest = 0;
  for (std::size_t i = 0; i < examined.size(); ++i) {
    const dvr::inspect::Examined& library = examined[i];
    if (i > 0) std::printf("\n\n");
    std::fputs(library.report.c_str(), stdout);
    widest = std::max(widest, library.filename.size());
    if (!library.mapped) {
      // Puts the report out ahead of the error line when both streams go to the same place.
      std::fflush(stdout);
      std::fprintf(stderr, "%s: cannot map %s: %s\n", program,
                   library.path.c_str(), library.mapError.c_str());
      status = kUsageOrUnmappable;
      // No findings are printed for an unmapped library: its report and the line on stderr already
      // say why.
      continue;
    }
    dvr::inspect::PrintFindings(stdout, library.findings);
    // A refusal only replaces kLoads, so a status of 2 set earlier is kept; an unmapped library
    // found later still raises 1 to 2.
    if (library.findings.refused && status == kLoads) status = kRefused;
  }
  // For a single library the summary would only repeat its findings. The names are padded to the
  // longest one so that the outcomes line up.
  if (examined.size() > 1) {
    std::printf("\nIn the core's load order\n");
    for (const dvr::inspect::Examined& library : examined) {
      std::printf("  %-*s  %s\n", static_cast<int>(widest),
                  library.filename.c_str(), library.outcome.c_str());
    }
  }
  return status;
}
