// recording-list: prints what the recorder's files hold, for operators and
// plugin authors. For each recording (or each in a directory) it prints the
// header and one line per frame, or with --summary only the totals, and
// names any file that is cut short or damaged. A camera's MP4 files are
// read through libavformat (demuxing only): their start and end, frames,
// key frames and duration, and the gaps between a camera's files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <istream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/error_text.h"
#include "plugins/recording_format.h"
#include "recording_names.h"

namespace {

namespace format = dvr::recording;

// Passed to printf as the format: its one %s takes the program name, and a literal percent sign
// added to the text must be written as %%.
constexpr const char* kUsage =
    "Usage: %s [--summary] FILE|DIRECTORY...\n"
    "\n"
    "Lists the recorder's recordings (\"*.dvrrec\" and cameras' \"*.mp4\";\n"
    "a DIRECTORY stands for the recordings in it and in its camera folders,\n"
    "in name order): the header of each file and one line per frame with\n"
    "its index, its time (UTC), whether it is a key frame and its length in\n"
    "bytes. An MP4 file shows its camera, codec and size, start and end\n"
    "(UTC), frames, key frames and duration; then each camera's gaps\n"
    "between consecutive files.\n"
    "\n"
    "  -s, --summary   only the totals of each file: stream, frames, key\n"
    "                  frames, bytes of frame data, first and last time\n"
    "  -h, --help      show this help\n"
    "\n"
    "Exit status: 0 when every file was read whole; 1 when a file could not\n"
    "be opened, is not a regular file (skipped: a FIFO, a folder), is cut\n"
    "short or is damaged (the message says how many whole frames were read\n"
    "and at which byte reading stopped); 2 on a bad command line.\n";

// One camera's MP4 file, for the gaps between files.
struct Mp4Span {
  std::string path;
  int64_t start = 0;  // microseconds since 1970 UTC
  // Start plus the measured duration; for a file cut short, where its whole frames end.
  int64_t end = 0;
};

// Filled file by file and read once all are listed. A recording without a readable header, or an
// MP4 file without a whole frame, adds nothing.
struct Totals {
  std::map<std::string, std::vector<Mp4Span>> cameras;
  // Provider identifiers from recording headers; being a set, it counts several files of one
  // stream once. MP4 files go into cameras instead.
  std::set<uint32_t> streams;
  uint64_t files = 0;
  uint64_t frames = 0;
  uint64_t keyFrames = 0;
  uint64_t bytes = 0;
};

// Keeps the sign: 1500000 gives "1.500 s", and an overlap of a quarter second gives "-0.250 s".
std::string Seconds(int64_t micros) {
  char text[40];
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(micros) / 1e6);
  return text;
}

// Says why an MP4 file is damaged; false, for ListMp4 to return.
bool Damaged(const std::string& path, const std::string& why) {
  // stdout may be buffered while stderr is not; without the flush this message could appear ahead
  // of lines printed earlier.
  std::fflush(stdout);
  std::fprintf(stderr, "recording-list: %s: damaged: %s\n", path.c_str(),
               why.c_str());
  return false;
}

// When the file's first frame was captured: the recorder's comment holds
// the microseconds, the file's own clock whole seconds, the name the
// second too.
int64_t StartOf(const std::string& path, AVFormatContext* input) {
  // The entries belong to the input's metadata, so this must run before the input is closed.
  const AVDictionaryEntry* comment =
      av_dict_get(input->metadata, "comment", nullptr, 0);
  const std::string prefix = "captured from ";
  // rfind from position 0 can match only at the start. A comment without the prefix, or with a
  // time that does not parse, falls through to the next source.
  if (comment != nullptr && std::string(comment->value).rfind(prefix, 0) == 0) {
    if (const auto time = dvr::media::ParseUtcText(
            std::string(comment->value).substr(prefix.size()))) {
      return *time;
    }
  }
  const AVDictionaryEntry* created =
      av_dict_get(input->metadata, "creation_time", nullptr, 0);
  if (created != nullptr) {
    if (const auto time = dvr::media::ParseUtcText(created->value))
      return *time;
  }
  // The name holds whole seconds, so 1700000000 becomes 1700000000000000. A name that does not
  // parse gives 0, the start of 1970.
  const auto name = dvr::media::ParseRecordingFileName(
      std::filesystem::path(path).filename().string());
  return name ? name->startSecond * 1000000 : 0;
}

// Lists a camera's MP4 file; false when it is damaged or cut short.
bool ListMp4(const std::string& path, bool summary, Totals& all) {
  // Checked before libavformat opens the path, since opening a FIFO could wait for a writer. stat
  // follows links, so a link to a regular file is listed.
  struct stat status {};
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    std::fflush(stdout);
    std::fprintf(stderr, "recording-list: skipped %s: not a regular file\n",
                 path.c_str());
    return false;
  }
  AVFormatContext* input = nullptr;
  const int opened =
      avformat_open_input(&input, path.c_str(), nullptr, nullptr);
  // On failure avformat_open_input has already freed the context, so there is nothing to close
  // here; the exits further down must close it.
  if (opened < 0) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(opened, text, sizeof text);
    return Damaged(path, std::string("unreadable (") + text + ")");
  }
  // The first video track is the one listed; packets of other tracks are read and dropped below.
  int video = -1;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      video = static_cast<int>(i);
      break;
    }
  }
  if (video < 0) {
    avformat_close_input(&input);
    return Damaged(path, "no video track");
  }
  // What the printed line needs is copied out here, because stream points into input, which is
  // closed before the line is put together.
  const AVStream* stream = input->streams[video];
  const AVRational base = stream->time_base;
  const std::string codec = avcodec_get_name(stream->codecpar->codec_id);
  const int width = stream->codecpar->width;
  const int height = stream->codecpar->height;
  const int64_t start = StartOf(path, input);
  (void)summary;  // a file is one line either way
  uint64_t frames = 0;
  uint64_t keyFrames = 0;
  uint64_t bytes = 0;
  // The demuxer gives fragments' frames no duration: the span runs from the
  // first decoding time to the last, plus the last step between two.
  int64_t first = 0;
  int64_t last = 0;
  int64_t step = 0;
  std::string problem;
  AVPacket* packet = av_packet_alloc();
  for (;;) {
    // A packet that could not be allocated is treated as a read error, so the loop ends before the
    // null pointer is used.
    const int read = packet != nullptr ? av_read_frame(input, packet) : -1;
    // The regular end leaves problem empty. Whatever else stops the loop fills it, which later
    // marks the file as damaged.
    if (read == AVERROR_EOF) break;
    if (read < 0) {
      char text[AV_ERROR_MAX_STRING_SIZE] = {};
      av_strerror(read, text, sizeof text);
      problem = text;
      break;
    }
    if (packet->stream_index == video) {
      // The broken frame is not counted, so frames is both the number of whole frames and the
      // index of the broken one from 0: after 12 whole frames the text says frame 12.
      if ((packet->flags & AV_PKT_FLAG_CORRUPT) != 0) {
        problem = "cut short in frame " + std::to_string(frames);
        av_packet_unref(packet);
        break;
      }
      // A packet without a decoding time takes the latest one seen and so does not lengthen the
      // span. Nor does a time that runs backwards, as last only grows.
      const int64_t dts = packet->dts != AV_NOPTS_VALUE ? packet->dts : last;
      if (frames == 0) {
        first = dts;
        last = dts;
      } else if (dts > last) {
        step = dts - last;
        last = dts;
      }
      // A duration the packet does carry wins over the step measured between two times.
      if (packet->duration > 0) step = packet->duration;
      bytes += static_cast<uint64_t>(packet->size);
      ++frames;
      if ((packet->flags & AV_PKT_FLAG_KEY) != 0) ++keyFrames;
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&input);
  // Without a frame there is no span to place, so the file stays out of the totals and the gaps.
  if (frames == 0) {
    return Damaged(path, problem.empty()
                             ? "no frame (cut short before its first fragment)"
                             : problem);
  }
  // The step stands in for the length of the last frame. With a time base of 1/90000 and times 0,
  // 3000 and 6000 this is 6000 - 0 + 3000 = 9000 ticks, or 100000 microseconds. A lone frame
  // without a duration gives 0.
  const int64_t duration =
      av_rescale_q(last - first + step, base, AVRational{1, 1000000});
  // Files whose names do not parse share the camera "unnamed", and their gaps are worked out
  // together.
  const std::string camera =
      dvr::media::ParseRecordingFileName(
          std::filesystem::path(path).filename().string())
          .value_or(dvr::media::RecordingName{"unnamed", 0, 1})
          .camera;
  char text[512];
  std::snprintf(text, sizeof text,
                "camera %s, %s %dx%d, %llu frames, %llu key frames, %s, %s to "
                "%s",
                camera.c_str(), codec.c_str(), width, height,
                static_cast<unsigned long long>(frames),
                static_cast<unsigned long long>(keyFrames),
                Seconds(duration).c_str(),
                dvr::media::UtcText(start, false).c_str(),
                dvr::media::UtcText(start + duration, false).c_str());
  std::printf("%s: %s\n", path.c_str(), text);
  // Added before problem is looked at: a file cut short still counts with its whole frames, and
  // the gap after it starts where they end.
  all.cameras[camera].push_back({path, start, start + duration});
  ++all.files;
  all.frames += frames;
  all.keyFrames += keyFrames;
  all.bytes += bytes;
  if (problem.empty()) return true;
  return Damaged(
      path, problem + "; " + std::to_string(frames) + " whole frames read");
}

// Per camera, the time between one file's end and the next one's start.
void ListGaps(const Totals& all) {
  // A camera gets its entry only when a span is added, so spans is never empty and front() and
  // back() are valid.
  for (const auto& [camera, files] : all.cameras) {
    std::vector<Mp4Span> spans = files;
    // Files arrive in the order of the arguments, which need not be time order, and a gap only has
    // meaning between neighbours in time.
    std::sort(
        spans.begin(), spans.end(),
        [](const Mp4Span& a, const Mp4Span& b) { return a.start < b.start; });
    std::string gaps;
    for (std::size_t i = 1; i < spans.size(); ++i) {
      // Each neighbouring pair is listed, even with a gap of zero; a negative value means the
      // files overlap. An end at 10 s and a next start at 12.5 s give "2.500 s".
      gaps +=
          "\n  " + Seconds(spans[i].start - spans[i - 1].end) + " between " +
          std::filesystem::path(spans[i - 1].path).filename().string() +
          " and " + std::filesystem::path(spans[i].path).filename().string();
    }
    std::printf("camera %s: %zu files, %s to %s, gaps:%s\n", camera.c_str(),
                spans.size(),
                dvr::media::UtcText(spans.front().start, false).c_str(),
                dvr::media::UtcText(spans.back().end, false).c_str(),
                gaps.empty() ? " none" : gaps.c_str());
  }
}

// Lists one file; false when it could not be read whole.
bool ListFile(const std::string& path, bool summary, Totals& all) {
  if (std::filesystem::path(path).extension() == dvr::media::kMp4Extension) {
    return ListMp4(path, summary, all);
  }
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never
  // come; whatever it turns out to be, only a regular file is read.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "recording-list: %s: %s\n", path.c_str(),
                 dvr::ErrorText(errno).c_str());
    return false;
  }
  struct stat status {};
  // Asks about the descriptor, not the path, so the file checked is the one read even if the name
  // is replaced meanwhile.
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    std::fflush(stdout);
    std::fprintf(stderr, "recording-list: skipped %s: not a regular file\n",
                 path.c_str());
    return false;
  }
  // The buffer takes over fd and closes it when destroyed, so nothing below closes it by hand.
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
    // framesRead() already includes the frame just read: it is 1 for the first, and the index
    // printed below is one less, counting from 0.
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
    // Without --summary the header line has already named the file and its stream, so this line
    // starts with the counts.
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
  // Asked only after the totals are updated, so a recording that breaks off still adds the frames
  // read before that point.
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
  // A path that does not exist also comes back as it is, and ListFile then reports it.
  if (!fs::is_directory(argument, error)) return {argument};
  std::vector<std::string> files;
  // The error_code overloads report failures without throwing. An error ends the loop, yet the
  // files found until then are still returned and listed.
  for (fs::directory_iterator entry(argument, error), end;
       !error && entry != end; entry.increment(error)) {
    if (entry->path().extension() == format::kExtension) {
      files.push_back(entry->path().string());
    }
    // A camera's folder: only the recorder's own names in it.
    std::error_code inner;
    if (!entry->is_directory(inner)) continue;
    for (fs::directory_iterator file(entry->path(), inner), last;
         !inner && file != last; file.increment(inner)) {
      const auto name =
          dvr::media::ParseRecordingFileName(file->path().filename().string());
      // In a folder "front" only files whose names parse to the camera "front" are taken, so
      // unrelated folders add nothing.
      if (name && name->camera == entry->path().filename().string()) {
        files.push_back(file->path().string());
      }
    }
  }
  if (error) {
    std::fprintf(stderr, "recording-list: %s: %s\n", argument.c_str(),
                 error.message().c_str());
    ok = false;
  } else if (files.empty()) {
    std::printf("%s: no recordings\n", argument.c_str());
  }
  // Directory iteration has no defined order. Sorting whole paths also keeps the files of one
  // camera folder together.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  bool summary = false;
  std::vector<std::string> arguments;
  // The whole command line is parsed before any file is read, so an option may follow the files,
  // and a bad one stops the run before anything is listed.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::printf(kUsage, argv[0]);
      return 0;
    }
    if (arg == "-s" || arg == "--summary") {
      summary = true;
    } else if (arg == "--") {
      // What follows "--" is taken as files, which allows names that begin with a dash.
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
  // Keeps libavformat's own messages off stderr; ListMp4 reports failures with the file's name.
  av_log_set_level(AV_LOG_QUIET);
  bool ok = true;
  Totals all;
  for (const std::string& argument : arguments) {
    for (const std::string& file : FilesOf(argument, ok)) {
      // A bad file only changes the exit status; the remaining files are still listed.
      if (!ListFile(file, summary, all)) ok = false;
    }
  }
  ListGaps(all);
  // With a single file, its own line already gives these totals.
  if (summary && all.files > 1) {
    std::printf(
        "total: %llu files, %zu streams, %llu frames, %llu key frames, %llu "
        "bytes%s\n",
        static_cast<unsigned long long>(all.files), all.streams.size(),
        static_cast<unsigned long long>(all.frames),
        static_cast<unsigned long long>(all.keyFrames),
        static_cast<unsigned long long>(all.bytes),
        all.cameras.empty()
            ? ""
            : (", " + std::to_string(all.cameras.size()) + " cameras").c_str());
  }
  return ok ? 0 : 1;
}
