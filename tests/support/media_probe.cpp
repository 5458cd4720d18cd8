/*
 * Runs ffprobe and ffmpeg as child processes and turns what they print into values a test can
 * check. Both go through RunToEnd, which waits up to the deadline and then collects both output
 * streams. ProbeFile makes three ffprobe runs, for the stream, its packets and the duration, each
 * filling its own fields of one Probe; a field its run could not supply keeps its default.
 */
#include "support/media_probe.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>

#include "support/child_process.h"

namespace dvr::test {
namespace {

constexpr std::chrono::seconds kToolDeadline{60};

}  // namespace

ToolRun RunToEnd(const std::vector<std::string>& argv) {
  ChildProcess child(argv);
  ToolRun run;
  const std::optional<ChildExit> end = child.Wait(kToolDeadline);
  // A timeout and an end other than an exit both give status -1, so neither can pass for a clean
  // exit with 0.
  run.ended = end.has_value() && end->exited;
  run.status = run.ended ? end->status : -1;
  run.out = child.Stdout();
  run.err = child.Stderr();
  return run;
}

Probe ProbeFile(const std::string& path) {
  Probe probe;
  const ToolRun stream = RunToEnd(
      {DVR_FFPROBE, "-v", "error", "-count_frames", "-select_streams", "v",
       "-show_entries", "stream=codec_name,width,height,nb_read_frames", "-of",
       "csv=p=0", path});
  char codec[32] = {};
  // Conversion stops at the first field that does not parse: "h264,640,480,N/A" still sets codec
  // and size, and frames stays -1. The width 31 leaves room for the terminating zero.
  if (std::sscanf(stream.out.c_str(), "%31[^,],%d,%d,%ld", codec, &probe.width,
                  &probe.height, &probe.frames) >= 1) {
    probe.codec = codec;
  }
  const ToolRun packets =
      RunToEnd({DVR_FFPROBE, "-v", "error", "-select_streams", "v",
                "-show_entries", "packet=dts,flags", "-of", "csv=p=0", path});
  if (packets.ended && packets.status == 0) {
    probe.keyFrames = 0;
    probe.dtsIncreasing = true;
    bool first = true;
    long long last = 0;
    std::istringstream lines(packets.out);
    for (std::string line; std::getline(lines, line);) {
      long long dts = 0;
      char flags[8] = {};
      // A packet without a numeric dts, such as "N/A,K__", breaks the order and is otherwise
      // passed over.
      if (std::sscanf(line.c_str(), "%lld,%7s", &dts, flags) != 2) {
        probe.dtsIncreasing = false;
        continue;
      }
      if (flags[0] == 'K') ++probe.keyFrames;
      // Equal stamps fail too: 0, 512, 512 is not increasing. `first` lets a stream start at a
      // negative dts, which would otherwise lose against the initial 0.
      if (!first && dts <= last) probe.dtsIncreasing = false;
      first = false;
      last = dts;
    }
  }
  const ToolRun format = RunToEnd({DVR_FFPROBE, "-v", "error", "-show_entries",
                                   "format=duration", "-of", "csv=p=0", path});
  std::sscanf(format.out.c_str(), "%lf", &probe.duration);
  return probe;
}

std::string PlayProblems(const std::string& path) {
  const ToolRun run = RunToEnd(
      {DVR_FFMPEG, "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"});
  // A failed run gives a non-empty answer even when ffmpeg printed nothing, so an empty string
  // means both a zero exit and no complaints.
  return run.ended && run.status == 0
             ? run.err
             : "exit " + std::to_string(run.status) + ": " + run.err;
}

}  // namespace dvr::test
