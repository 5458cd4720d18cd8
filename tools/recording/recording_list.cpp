// recording-list: prints what the recorder's files hold, for operators and
// plugin authors. For each recording (or each in a directory) it prints the
// header and one line per frame, or with --summary only the totals, and
// names any file that is cut short or damaged.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <istream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/error_text.h"
#include "plugins/recording_format.h"

namespace {

namespace format = dvr::recording;

constexpr const char* kUsage =
    "Usage: %s [--summary] FILE|DIRECTORY...\n"
    "\n"
    "Lists the recorder's recordings (\"*.dvrrec\"; a DIRECTORY stands for\n"
    "the recordings in it, in name order): the header of each file and one\n"
    "line per frame with its index, its time (UTC), whether it is a key\n"
    "frame and its length in bytes.\n"
    "\n"
    "  -s, --summary   only the totals of each file: stream, frames, key\n"
    "                  frames, bytes of frame data, first and last time\n"
    "  -h, --help      show this help\n"
    "\n"
    "Exit status: 0 when every file was read whole; 1 when a file could not\n"
    "be opened, is not a regular file (skipped: a FIFO, a folder), is cut\n"
    "short or is damaged (the message says how many whole frames were read\n"
    "and at which byte reading stopped); 2 on a bad command line.\n";

struct Totals {
  std::set<uint32_t> streams;
  uint64_t files = 0;
  uint64_t frames = 0;
  uint64_t keyFrames = 0;
  uint64_t bytes = 0;
};

// Lists one file; false when it could not be read whole.
bool ListFile(const std::string& path, bool summary, Totals& all) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never
  // come; whatever it turns out to be, only a regular file is read.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "recording-list: %s: %s\n", path.c_str(),
                 dvr::ErrorText(errno).c_str());
    return false;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    std::fflush(stdout);
    std::fprintf(stderr, "recording-list: skipped %s: not a regular file\n",
                 path.c_str());
    return false;
  }
  __gnu_cxx::stdio_filebuf<char> file(fd, std::ios::in | std::ios::binary);
  std::istream in(&file);
  format::RecordingReader reader(in);
  const bool header = reader.ReadHeader();
  if (header && !summary) {
    std::printf("%s: stream %08x, format %u, started %s\n", path.c_str(),
                reader.header().providerID, reader.header().version,
                format::FormatTime(reader.header().startTime).c_str());
    std::printf("%8s  %-27s  %-3s  %10s\n", "index", "time", "key", "length");
  }
  uint64_t keyFrames = 0;
  uint64_t bytes = 0;
  int64_t first = 0;
  int64_t last = 0;
  format::FrameHeader frame;
  while (header && reader.Next(frame, nullptr)) {
    if (reader.framesRead() == 1) first = frame.time;
    last = frame.time;
    if (frame.keyFrame) ++keyFrames;
    bytes += frame.length;
    if (!summary) {
      std::printf("%8llu  %-27s  %-3s  %10u\n",
                  static_cast<unsigned long long>(reader.framesRead() - 1),
                  format::FormatTime(frame.time).c_str(),
                  frame.keyFrame ? "key" : "-", frame.length);
    }
  }
  const uint64_t frames = reader.framesRead();
  if (header) {
    std::string line = summary ? path + ": stream " : "";
    char text[160];
    if (summary) {
      std::snprintf(text, sizeof text, "%08x, ", reader.header().providerID);
      line += text;
    }
    std::snprintf(text, sizeof text, "%llu frames, %llu key frames, %llu bytes",
                  static_cast<unsigned long long>(frames),
                  static_cast<unsigned long long>(keyFrames),
                  static_cast<unsigned long long>(bytes));
    line += text;
    if (frames > 0) {
      line +=
          ", " + format::FormatTime(first) + " to " + format::FormatTime(last);
    }
    std::printf("%s\n", line.c_str());
    all.streams.insert(reader.header().providerID);
    ++all.files;
    all.frames += frames;
    all.keyFrames += keyFrames;
    all.bytes += bytes;
  }
  if (reader.status() == format::RecordingReader::State::kEnd) return true;
  std::fflush(stdout);
  std::fprintf(stderr,
               "recording-list: %s: %s; %llu whole frames read, stopped at "
               "byte %llu\n",
               path.c_str(), reader.problem().c_str(),
               static_cast<unsigned long long>(frames),
               static_cast<unsigned long long>(reader.stoppedAt()));
  return false;
}

// The files an argument stands for: itself, or a directory's recordings
// in name order (which is time order within a stream).
std::vector<std::string> FilesOf(const std::string& argument, bool& ok) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (!fs::is_directory(argument, error)) return {argument};
  std::vector<std::string> files;
  for (fs::directory_iterator entry(argument, error), end;
       !error && entry != end; entry.increment(error)) {
    if (entry->path().extension() == format::kExtension) {
      files.push_back(entry->path().string());
    }
  }
  if (error) {
    std::fprintf(stderr, "recording-list: %s: %s\n", argument.c_str(),
                 error.message().c_str());
    ok = false;
  } else if (files.empty()) {
    std::printf("%s: no recordings\n", argument.c_str());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  bool summary = false;
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::printf(kUsage, argv[0]);
      return 0;
    }
    if (arg == "-s" || arg == "--summary") {
      summary = true;
    } else if (arg == "--") {
      arguments.insert(arguments.end(), argv + i + 1, argv + argc);
      break;
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr,
                   "recording-list: unknown option %s\nTry '%s --help'.\n",
                   arg.c_str(), argv[0]);
      return 2;
    } else {
      arguments.push_back(arg);
    }
  }
  if (arguments.empty()) {
    std::fprintf(stderr,
                 "recording-list: no recording given\nTry '%s --help'.\n",
                 argv[0]);
    return 2;
  }
  bool ok = true;
  Totals all;
  for (const std::string& argument : arguments) {
    for (const std::string& file : FilesOf(argument, ok)) {
      if (!ListFile(file, summary, all)) ok = false;
    }
  }
  if (summary && all.files > 1) {
    std::printf(
        "total: %llu files, %zu streams, %llu frames, %llu key frames, %llu "
        "bytes\n",
        static_cast<unsigned long long>(all.files), all.streams.size(),
        static_cast<unsigned long long>(all.frames),
        static_cast<unsigned long long>(all.keyFrames),
        static_cast<unsigned long long>(all.bytes));
  }
  return ok ? 0 : 1;
}
