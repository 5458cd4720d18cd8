// plugin-inspect: shows a plugin author what the core makes of a plugin
// library. Maps it and calls Load and Unload exactly as the core does,
// prints what the plugin declares and raises, and warns about whatever
// would make the core refuse it or route its events elsewhere than meant.
#include <cstdio>
#include <cstring>
#include <string>

#include "findings.h"
#include "probe.h"
#include "report.h"

namespace {

constexpr int kLoads = 0;
constexpr int kRefused = 1;
constexpr int kUsageOrUnmappable = 2;

constexpr const char* kUsage =
    "Usage: %s [--help] LIBRARY\n"
    "\n"
    "Inspects one plugin library the way the core loads it: maps it with\n"
    "the core's flags (RTLD_NOW | RTLD_LOCAL), looks up its eight entry\n"
    "points, calls Load with the core's records and an event function of\n"
    "its own, then Unload when Load succeeded. Nothing is opened, no thread\n"
    "is started and no event is delivered: events raised meanwhile are\n"
    "listed and answered as the core would (level queries from the core's\n"
    "start-up levels; supervisor data taken over and freed; the rest\n"
    "accepted and dropped).\n"
    "\n"
    "The report shows the systemID with its logIndex, the log level, the\n"
    "thread and write flags, the nine subscription masks in words, the\n"
    "exported entry points, the Load and Unload results and the events\n"
    "raised. Lines starting with \"warning:\" name what would make the core\n"
    "refuse the plugin or never deliver what a mask asks for. The core\n"
    "matches a mask against the event's category after a fold: the queue\n"
    "(Write) moves bits 24 to 30 one place up, so video frames raised with\n"
    "CAT_VIDEO_FRAME (bit 24) need CAT_QUEUED_VIDEO_FRAME (bit 25) in the\n"
    "mask; a read-context broadcast (Read) moves bits 24 to 31 one place\n"
    "down, so they need CAT_BROADCAST_VIDEO_FRAME (bit 23) there.\n"
    "\n"
    "Exit status: 0 when the core would load the plugin, 1 when it would\n"
    "refuse it, 2 for a usage error or a library that cannot be mapped.\n"
    "\n"
    "Options:\n"
    "  -h, --help   show this text\n";

}  // namespace

int main(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "plugin-inspect";
  std::string library;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
      std::printf(kUsage, program);
      return kLoads;
    }
    if (arg[0] == '-' || !library.empty()) {
      std::fprintf(stderr, "%s: unexpected argument '%s'\n", program, arg);
      std::fprintf(stderr, kUsage, program);
      return kUsageOrUnmappable;
    }
    library = arg;
  }
  if (library.empty()) {
    std::fprintf(stderr, "%s: no plugin library given\n", program);
    std::fprintf(stderr, kUsage, program);
    return kUsageOrUnmappable;
  }

  dvr::inspect::Inspection inspection = dvr::inspect::Inspect(library);
  if (!inspection.mapped) {
    dvr::inspect::PrintReport(stdout, inspection, {});
    std::fprintf(stderr, "%s: cannot map %s: %s\n", program,
                 inspection.path.c_str(), inspection.mapError.c_str());
    return kUsageOrUnmappable;
  }
  const dvr::inspect::Findings findings = dvr::inspect::Examine(inspection);
  dvr::inspect::PrintReport(stdout, inspection, findings);
  // The report is out before the library goes, in case unmapping a
  // plugin that left threads behind takes the process with it.
  std::fflush(stdout);
  dvr::inspect::Unmap(inspection);
  return findings.refused ? kRefused : kLoads;
}
