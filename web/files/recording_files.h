#pragma once

// The recordings folder as the page sees it: the cameras that have MP4
// recordings, each camera's files by day and time, and one file served
// whole or by byte ranges. A path from a request never leaves the folder:
// names are checked against the recorder's own pattern after decoding,
// and files are opened below a descriptor of the folder without following
// any symbolic link.

#include <cstdint>
#include <string>
#include <string_view>

#include "reply.h"

namespace dvr::web {

class RecordingFiles {
 public:
  // `root` is the recordings folder ("recordings" in the core directory).
  explicit RecordingFiles(std::string root);

  // /api/recordings: the camera folders that hold MP4 files, as JSON.
  Reply Cameras() const;
  // /api/recordings/<camera>: that camera's files by day, as JSON; 404
  // for an unknown or malformed name.
  Reply List(std::string_view encodedCamera) const;
  // /recordings/<camera>/<file>: the path after "/recordings/" as the
  // request sent it (still percent-encoded, query removed), the Range
  // header (empty when absent), whether "?download=1" asked for an
  // attachment, and whether the method was HEAD (no body then).
  Reply Serve(std::string_view encodedPath, std::string_view range,
              bool download, bool head) const;

 private:
  std::string root;
};

// A byte range of a file of `size` bytes, both ends included.
struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;
};

enum class RangeAnswer {
  kWhole,          // no Range header, or one to ignore (not "bytes=")
  kPartial,        // 206 with `range`
  kUnsatisfiable,  // 416
};

// One "bytes=" range (a list of ranges is answered with its first one).
RangeAnswer ParseRange(std::string_view header, uint64_t size,
                       ByteRange& range);

}  // namespace dvr::web
