#pragma once

// What a player makes of a recording: ffprobe's counts and ffmpeg's
// complaints, for the tests of the media plugins and their tools.

#include <string>
#include <vector>

namespace dvr::test {

// A program run to its end (or killed at a one-minute deadline).
struct ToolRun {
  bool ended = false;  // exited by itself
  int status = -1;     // its exit status when it ended
  std::string out;
  std::string err;
};
ToolRun RunToEnd(const std::vector<std::string>& argv);

// What ffprobe counts in a file, reading every frame; -1 where it could
// not tell.
struct Probe {
  std::string codec;  // "h264", "hevc"
  int width = 0, height = 0;
  long frames = -1;
  long keyFrames = -1;
  double duration = -1;        // seconds, of the whole file
  bool dtsIncreasing = false;  // every packet's dts above the one before
};
Probe ProbeFile(const std::string& path);

// What ffmpeg says decoding the whole file: nothing when it plays.
std::string PlayProblems(const std::string& path);

}  // namespace dvr::test
