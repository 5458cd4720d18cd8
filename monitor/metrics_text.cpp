/*
 * Renders a snapshot of the core's figures in the Prometheus text format, and separately replaces
 * a file with a given text. MetricsText drives one Exposition, which appends headings and samples
 * to a single string and hands it over at the end. Label values pass through AppendEscaped, which
 * relies on Utf8SequenceLength to tell valid characters from stray bytes. ReplaceFile writes a
 * temporary beside the target and renames it into place, so a reader finds either the old contents
 * or the new.
 */
#include "monitor/metrics_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <utility>

namespace dvr {
namespace {

// The length of the valid UTF-8 sequence that starts at `at`, 0 when the
// byte there starts none: no overlong form, no surrogate, nothing above
// U+10FFFF.
std::size_t Utf8SequenceLength(const std::string& text, std::size_t at) {
  // The start position must lie below text.size(), as the lead byte is read without a check.
  const auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // 0xC0 and 0xC1 are left out, as they could only start overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // After 0xE0 a second byte below 0xA0 would encode less than U+0800, which fits two bytes.
    if (lead == 0xE0) low = 0xA0;
    // 0xED followed by 0xA0 or more would be a surrogate, from U+D800 on.
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // Below 0x90 the value would stay under U+10000 and fit three bytes; after 0xF4, a second byte
    // above 0x8F would pass U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string counts as invalid, and no read goes past the end.
  if (text.size() - at < length) return 0;
  // Only the second byte has the narrowed range.
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

// Collects the output in call order: Family must come before the samples of its name, and Take
// comes last, as it moves the text out.
class Exposition {
 public:
  // The help text goes in unescaped, so it must hold no line feed or backslash.
  void Family(const char* name, const char* type, const char* help) {
    text += "# HELP ";
    text += name;
    text += ' ';
    text += help;
    text += "\n# TYPE ";
    text += name;
    text += ' ';
    text += type;
    text += '\n';
  }
  void Sample(const char* name, uint64_t value, const char* label = nullptr,
              const std::string& labelValue = std::string()) {
    text += name;
    if (label != nullptr) {
      text += '{';
      text += label;
      text += "=\"";
      AppendEscaped(labelValue);
      text += "\"}";
    }
    char number[32];
    std::snprintf(number, sizeof number, " %" PRIu64 "\n", value);
    text += number;
  }
  void PluginSample(const char* name, uint64_t value,
                    const PluginWriteMetrics& plugin) {
    PluginLabels(name, plugin);
    char number[32];
    std::snprintf(number, sizeof number, " %" PRIu64 "\n", value);
    text += number;
  }
  // The call in flight names its entry point; only one runs at a time, so
  // it needs no folder to stay one series.
  void CallSeconds(const char* name, int64_t ns, const std::string& plugin,
                   const std::string& entry) {
    text += name;
    text += "{plugin=\"";
    AppendEscaped(plugin);
    text += "\",entry=\"";
    AppendEscaped(entry);
    text += "\"}";
    SecondsValue(ns);
  }
  void Seconds(const char* name, int64_t ns, const PluginWriteMetrics& plugin) {
    PluginLabels(name, plugin);
    SecondsValue(ns);
  }
  std::string Take() { return std::move(text); }

 private:
  void SecondsValue(int64_t ns) {
    char number[48];
    // Nine decimals show whole nanoseconds: 1500000000 prints as 1.500000000.
    std::snprintf(number, sizeof number, " %.9f\n",
                  static_cast<double>(ns) / 1e9);
    text += number;
  }
  // The folder label keeps two plugins with the same file name apart as separate series.
  void PluginLabels(const char* name, const PluginWriteMetrics& plugin) {
    text += name;
    text += "{plugin=\"";
    AppendEscaped(plugin.filename);
    text += "\",folder=\"";
    AppendEscaped(plugin.folder);
    text += "\"}";
  }
  // Label values escape the backslash, the double quote and the line feed.
  // A file name is any bytes but a label value is UTF-8: a byte outside a
  // valid sequence becomes the text \xNN, its backslash escaped as any.
  void AppendEscaped(const std::string& value) {
    std::size_t at = 0;
    while (at < value.size()) {
      const std::size_t length = Utf8SequenceLength(value, at);
      // Multi-byte characters are copied whole; single bytes go on to the escapes, where length 0
      // marks an invalid one.
      if (length > 1) {
        text.append(value, at, length);
        at += length;
        continue;
      }
      const char c = value[at++];
      if (c == '\\') {
        text += "\\\\";
      } else if (c == '"') {
        text += "\\\"";
      } else if (c == '\n') {
        text += "\\n";
      } else if (length == 1) {
        text += c;
      } else {
        // The format yields two backslashes, an x and two digits, so a lone byte 0xE9 becomes
        // \\xe9: six bytes with the terminator.
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\\\x%02x",
                      static_cast<unsigned char>(c));
        text += escaped;
      }
    }
  }
  std::string text;
};

}  // namespace

std::string MetricsText(const MetricsSnapshot& s) {
  Exposition out;
  out.Family("dvrcore_queue_depth", "gauge",
             "Events waiting in the core event queue.");
  out.Sample("dvrcore_queue_depth", s.queueDepth);
  out.Family("dvrcore_queue_depth_peak", "gauge",
             "Most events ever waiting in the core event queue at once.");
  out.Sample("dvrcore_queue_depth_peak", s.queuePeak);
  out.Family("dvrcore_events_delivered_total", "counter",
             "Events taken from the queue and handed to their subscribers.");
  out.Sample("dvrcore_events_delivered_total", s.eventsDelivered);
  out.Family("dvrcore_video_frames_total", "counter",
             "Video frames raised, by what became of them.");
  out.Sample("dvrcore_video_frames_total", s.framesAdmitted, "result",
             "admitted");
  out.Sample("dvrcore_video_frames_total", s.framesRefused, "result",
             "refused");
  out.Sample("dvrcore_video_frames_total", s.framesThrottled, "result",
             "throttled");
  out.Family("dvrcore_data_blocks_held", "gauge",
             "Queued data blocks that the core or a plugin still holds.");
  out.Sample("dvrcore_data_blocks_held", s.blocksHeld);
  out.Family("dvrcore_data_block_bytes_held", "gauge",
             "Bytes of the data blocks still held.");
  out.Sample("dvrcore_data_block_bytes_held", s.bytesHeld);
  out.Family("dvrcore_supervisor_bytes_total", "counter",
             "Bytes exchanged with the supervisor over its pipe.");
  out.Sample("dvrcore_supervisor_bytes_total", s.supervisorBytesSent,
             "direction", "sent");
  out.Sample("dvrcore_supervisor_bytes_total", s.supervisorBytesReceived,
             "direction", "received");
  out.Family("dvrcore_plugin_writes_total", "counter",
             "Events handed to a plugin's Write.");
  // Each family loops over the plugins anew because the format wants a family's samples in one
  // group under its heading.
  for (const PluginWriteMetrics& p : s.plugins) {
    out.PluginSample("dvrcore_plugin_writes_total", p.writes, p);
  }
  out.Family("dvrcore_plugin_write_seconds_total", "counter",
             "Time spent in a plugin's Write.");
  for (const PluginWriteMetrics& p : s.plugins) {
    out.Seconds("dvrcore_plugin_write_seconds_total", p.totalNs, p);
  }
  out.Family("dvrcore_plugin_write_seconds_max", "gauge",
             "The longest single Write of a plugin since the start.");
  for (const PluginWriteMetrics& p : s.plugins) {
    out.Seconds("dvrcore_plugin_write_seconds_max", p.longestNs, p);
  }
  // A call that hangs shows here while it runs; the figures above only
  // count it once it has returned.
  out.Family("dvrcore_main_thread_call_seconds", "gauge",
             "How long the plugin call the main thread is in has run so "
             "far; no sample between calls.");
  const MainThreadCallMetrics& call = s.mainThreadCall;
  if (call.running) {
    out.CallSeconds("dvrcore_main_thread_call_seconds", call.runningNs,
                    call.filename, call.entry);
  }
  out.Family("dvrcore_video_throttled", "gauge",
             "1 while video is throttled for lack of memory, else 0.");
  out.Sample("dvrcore_video_throttled", s.videoThrottled ? 1 : 0);
  out.Family("dvrcore_memory_limit_bytes", "gauge",
             "Allocated bytes above which video is throttled.");
  out.Sample("dvrcore_memory_limit_bytes", s.memoryLimitBytes);
  out.Family("dvrcore_heap_size_bytes", "gauge",
             "Bytes the allocator holds from the system.");
  out.Sample("dvrcore_heap_size_bytes", s.heapSizeBytes);
  out.Family("dvrcore_heap_allocated_bytes", "gauge",
             "Bytes allocated and not yet freed.");
  out.Sample("dvrcore_heap_allocated_bytes", s.heapAllocatedBytes);
  return out.Take();
}

// On failure returns false, stores an errno value through the error pointer unless that is null,
// and leaves the file at the target path as it was.
bool ReplaceFile(const std::string& path, const std::string& text, int* error) {
  const std::string temporary = path + ".tmp";
  const auto fail = [&](int number) {
    if (error != nullptr) *error = number;
    return false;
  };
  // The temporary is always made anew: whatever someone left or planted
  // under its name (a link, a FIFO) is removed, never written through, and
  // the open neither follows a link nor waits for a reader.
  if (unlink(temporary.c_str()) != 0 && errno != ENOENT) return fail(errno);
  // O_EXCL makes the open fail if the name exists again after the removal, and mode 0600 grants
  // access to the owner only.
  const int fd = open(
      temporary.c_str(),
      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno);
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return fail(EINVAL);
  }
  int problem = 0;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    // An interrupted write took nothing, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, and going on could loop forever, so it counts as EIO.
    if (n <= 0) {
      problem = n < 0 ? errno : EIO;
      break;
    }
    // A write may take only part: after 4096 of 10000 bytes the next call starts at byte 4096.
    done += static_cast<std::size_t>(n);
  }
  // Closing can report a write error that came late; an earlier problem keeps its number.
  if (close(fd) != 0 && problem == 0) problem = errno;
  // Both names share a folder, so the rename swaps the file in one step, and only once every byte
  // was written.
  if (problem == 0 && rename(temporary.c_str(), path.c_str()) != 0) {
    problem = errno;
  }
  if (problem != 0) {
    // The number was saved in problem first, as this unlink may change errno.
    unlink(temporary.c_str());
    return fail(problem);
  }
  return true;
}

}  // namespace dvr
