// Recorder.so: records every video stream it is handed under "recordings/"
// in the core directory. A stream whose frames carry a codec (H.264 or
// H.265, video_payload.h) goes into fragmented MP4 files, one per camera
// and period of cameras.xml (recording_names.h); any other stream into
// files of the container of recording_format.h, one stream per file. A
// file starts at a key frame and rolls to a new one at the first key frame
// after its period. Retention keeps the folder within cameras.xml's limits.
//
// Write never touches the disk: it keeps the frame's data block (retain)
// and queues it for the writer thread, which writes it and gives the block
// back with EVT_RELEASE. The writer thread also logs a report per stream
// every ten seconds; a supervisor packet of any type asks for the totals.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "camera_list.h"
#include "mp4_segment.h"
#include "recording_format.h"
#include "recording_names.h"
#include "retention.h"
#include "sample_plugin.h"
#include "segment_cut.h"
#include "video_payload.h"

namespace {

namespace format = dvr::recording;
namespace media = dvr::media;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSystemID = 0x00110000;
constexpr const char* kDirectory = "recordings";
constexpr std::chrono::minutes kRollPeriod{5};
constexpr std::chrono::seconds kReportPeriod{10};
// After a failed write or open, how long a stream waits before it tries a
// new file (at its next key frame).
constexpr std::chrono::seconds kRetryPeriod{10};
// What the writer may fall behind by before Write stops keeping frames: a
// slow disk must not eat the server's memory. Many streams starting at once
// (each opening a file) need more room: the bound grows with the streams.
constexpr std::size_t kMinQueuedBytes = std::size_t{64} << 20;
constexpr std::size_t kQueuedBytesPerStream = std::size_t{3} << 20;
// Once a frame is queued the writer waits this long, or for this many
// bytes, and then writes the whole batch: one wake-up per batch instead of
// one per frame. Well below the second a killed core may lose.
constexpr std::chrono::milliseconds kGatherPeriod{100};
constexpr std::size_t kGatherBytes = std::size_t{8} << 20;
// How often the writer looks at cameras.xml's time stamp and runs
// retention; a closed file runs it at once.
constexpr std::chrono::seconds kHousekeepingPeriod{3};
constexpr std::chrono::seconds kDefaultPeriod{300};

PluginEventFunction event = nullptr;

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gives a kept data block back to the core.
void Release(void* block, uint32_t length) {
  _EventParmsIn in{};
  in.size = sizeof in;
  in.version = 1;
  in.length = length;
  in.data = block;
  in.providerID = kSystemID;
  in.eventType = EVT_RELEASE;
  _EventParmsOut out{sizeof out, 1, 0};
  event(&in, &out);
}

// One frame on its way to the disk. A null block marks a frame that Write
// could not keep: the stream has a hole there and waits for a key frame.
struct QueuedFrame {
  void* block;
  uint32_t length;
  uint32_t providerID;
  int64_t time;
  bool keyFrame;
  VideoFrameInfo info;  // its codec, times, session and size
};

bool CarriesCodec(const VideoFrameInfo& info) {
  return info.codec == VIDEO_CODEC_H264 || info.codec == VIDEO_CODEC_H265;
}

// The counters of one stream, for the reports and the supervisor.
struct StreamCounts {
  uint64_t frames = 0;
  uint64_t bytes = 0;
  uint64_t dropped = 0;
  uint64_t files = 0;
  uint64_t lost = 0;  // written into files that were removed meanwhile
  uint64_t periodFrames = 0;
  uint64_t periodBytes = 0;
  uint64_t periodDropped = 0;
  uint64_t periodLost = 0;
  std::string file;  // the file being written, or empty
};

// The file of one stream, as the writer thread knows it.
struct StreamFile {
  int fd = -1;
  std::string path;
  int64_t startTime = 0;
  uint64_t size = 0;     // bytes of the header and whole frames written
  uint64_t frames = 0;   // whole frames written into this file
  uint64_t bytes = 0;    // and their data bytes
  bool needKey = true;   // drop frames until the next key frame
  bool failing = false;  // the last open or write failed, reported once
  Clock::time_point retryAt{};
};

// The MP4 file of one codec-carrying stream, as the writer thread knows it.
struct Mp4Stream {
  media::Mp4Segment segment;
  std::string path;
  media::OpenSegmentFacts facts;  // of the open file
  bool needKey = true;            // after a hole: drop until a key frame
  bool failing = false;           // reported once until a frame is written
  Clock::time_point retryAt{};
};

// Syncs and closes the descriptors of closed files on a thread of its own:
// a sync waits for the disk, and many files ending together (a period
// rolling over for every camera) must not hold up the writer thread.
class Syncer {
 public:
  ~Syncer() { Stop(); }

  void Start() {
    std::lock_guard<std::mutex> lock(mutex);
    if (thread.joinable()) return;
    stopping = false;
    thread = std::thread([this] { Run(); });
  }

  // Takes the descriptor over; syncs at once when the thread is not there.
  void Add(int fd, const std::string& path) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (thread.joinable() && !stopping) {
        pending.push_back({fd, path});
        changed.notify_one();
        return;
      }
    }
    Sync({fd, path});
  }

  // Syncs what is pending, then ends the thread.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    changed.notify_one();
    if (thread.joinable()) thread.join();
  }

 private:
  struct Closed {
    int fd;
    std::string path;
  };

  void Run() {
    for (;;) {
      Closed next{};
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return stopping || !pending.empty(); });
        if (pending.empty()) return;
        next = std::move(pending.front());
        pending.pop_front();
      }
      Sync(next);
    }
  }

  static void Sync(const Closed& closed) {
    if (fdatasync(closed.fd) != 0 && errno != EINVAL) {
      sample::Log(event, kSystemID, 100,
                  "recorder cannot write %s to the disk: %s",
                  closed.path.c_str(), sample::ErrorText(errno).c_str());
    }
    close(closed.fd);
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Closed> pending;  // guarded by mutex
  bool stopping = false;       // guarded by mutex
  std::thread thread;          // started and joined under Start and Stop
};

// The one recorder of the plugin. Write (main thread) queues frames, the
// writer thread owns the files, the supervisor's packets (I/O thread) read
// the counters: queueMutex guards the queue, countsMutex the counters.
class Recorder {
 public:
  ~Recorder() { Stop(); }

  void Start() {
    std::lock_guard<std::mutex> lock(queueMutex);
    if (started) return;
    started = true;
    lastReport = Clock::now();
    syncer.Start();
    writer = std::thread([this] { Run(); });
  }

  // True when the frame is queued and its block kept until the writer is
  // done with it.
  bool Take(const _WriteParmsIn& in) {
    int64_t time = sample::CaptureTime(in.payload);
    // A camera may send any 64 bits. One that no file name can carry counts
    // as none, so names keep their form and two times never differ by more
    // than 64 bits hold.
    if (time == 0 || !format::IsNameableTime(time)) {
      time =
          std::clamp(NowMicros(), format::kEarliestTime, format::kLatestTime);
    }
    const bool key = in.payload.fields.keyFrame == 1;
    VideoFrameInfo info = VideoPayloadGet(&in.payload);
    info.captureTime = time;
    bool kept = true;
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(queueMutex);
      if (!started || stopping) return false;
      if (takenStreams.insert(in.providerID).second) {
        maxQueuedBytes = std::max(kMinQueuedBytes,
                                  takenStreams.size() * kQueuedBytesPerStream);
      }
      // The writer sleeps on an empty queue and, while a batch gathers,
      // until it holds kGatherBytes: only those two moments need a wake-up.
      wake = queue.empty();
      if (queuedBytes + in.length > maxQueuedBytes) {
        queue.push_back({nullptr, in.length, in.providerID, time, key, info});
        kept = false;
      } else {
        queue.push_back({in.data, in.length, in.providerID, time, key, info});
        wake = wake || (queuedBytes < kGatherBytes &&
                        queuedBytes + in.length >= kGatherBytes);
        queuedBytes += in.length;
      }
    }
    if (wake) queueChanged.notify_one();
    return kept;
  }

  // Takes no more frames, lets the writer write what is queued and close
  // its files, and gives back whatever is still kept.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(queueMutex);
      stopping = true;
    }
    queueChanged.notify_one();
    if (writer.joinable()) writer.join();
    syncer.Stop();
    std::lock_guard<std::mutex> lock(queueMutex);
    for (const QueuedFrame& frame : queue) {
      if (frame.block != nullptr) Release(frame.block, frame.length);
    }
    queue.clear();
    queuedBytes = 0;
  }

  // One line: the totals over all streams, then each stream's.
  std::string Totals() const {
    std::lock_guard<std::mutex> lock(countsMutex);
    StreamCounts all;
    std::string streams;
    for (const auto& [id, c] : counts) {
      all.frames += c.frames;
      all.bytes += c.bytes;
      all.dropped += c.dropped;
      all.files += c.files;
      all.lost += c.lost;
      char text[160];
      std::snprintf(text, sizeof text,
                    "; stream %08x: %llu frames, %llu bytes, %llu dropped, "
                    "%llu files",
                    id, static_cast<unsigned long long>(c.frames),
                    static_cast<unsigned long long>(c.bytes),
                    static_cast<unsigned long long>(c.dropped),
                    static_cast<unsigned long long>(c.files));
      streams += text;
      streams += LostText(c.lost);
      if (!c.file.empty()) streams += ", writing " + c.file;
    }
    char text[160];
    std::snprintf(text, sizeof text,
                  "recorder: %zu streams, %llu frames, %llu bytes, %llu "
                  "dropped, %llu files",
                  counts.size(), static_cast<unsigned long long>(all.frames),
                  static_cast<unsigned long long>(all.bytes),
                  static_cast<unsigned long long>(all.dropped),
                  static_cast<unsigned long long>(all.files));
    std::string deletedText;
    if (deletedFiles > 0) {
      deletedText = ", " + std::to_string(deletedFiles) + " deleted (" +
                    std::to_string(deletedBytes) + " bytes)";
    }
    return text + LostText(all.lost) + deletedText + streams;
  }

 private:
  // Shown only when something was lost, so the usual answer keeps its form.
  static std::string LostText(uint64_t lost) {
    return lost == 0 ? std::string() : ", " + std::to_string(lost) + " lost";
  }

  void Run() {
    // The first file of a camera takes its name from cameras.xml.
    ReloadCameras();
    std::deque<QueuedFrame> batch;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(queueMutex);
        const Clock::time_point due =
            std::min(lastReport + kReportPeriod, nextHousekeeping);
        queueChanged.wait_until(lock, due,
                                [this] { return stopping || !queue.empty(); });
        if (!queue.empty() && !stopping) {
          queueChanged.wait_until(
              lock, std::min(due, Clock::now() + kGatherPeriod),
              [this] { return stopping || queuedBytes >= kGatherBytes; });
        }
        if (queue.empty() && stopping) break;
        batch.swap(queue);
      }
      for (const QueuedFrame& frame : batch) {
        Record(frame);
        if (frame.block != nullptr) {
          Release(frame.block, frame.length);
          std::lock_guard<std::mutex> lock(queueMutex);
          queuedBytes -= frame.length;
        }
        // A closed file runs retention before the next frame is written.
        if (retentionDue) Housekeeping();
      }
      batch.clear();
      if (Clock::now() - lastReport >= kReportPeriod) Report();
      if (Clock::now() >= nextHousekeeping || retentionDue) Housekeeping();
    }
    Report();
    for (auto& [id, file] : files) CloseFile(id, file);
    for (auto& [id, stream] : mp4Streams) CloseMp4(id, stream, "stop");
    sample::Log(event, kSystemID, 25, "recorder closed: %s", Totals().c_str());
  }

  void Record(const QueuedFrame& frame) {
    if (CarriesCodec(frame.info) || mp4Streams.count(frame.providerID) != 0) {
      RecordMp4(frame);
      return;
    }
    StreamFile& file = files[frame.providerID];
    if (frame.block == nullptr) {
      file.needKey = true;
      Drop(frame.providerID);
      return;
    }
    if (frame.keyFrame) {
      const auto roll =
          std::chrono::duration_cast<std::chrono::microseconds>(kRollPeriod)
              .count();
      // A clock set back also starts a new file, so names keep their order.
      if (file.fd >= 0 && (frame.time - file.startTime >= roll ||
                           frame.time < file.startTime)) {
        CloseFile(frame.providerID, file);
      }
      if (file.fd < 0 && (!file.failing || Clock::now() >= file.retryAt)) {
        OpenFile(frame, file);
      }
      if (file.fd >= 0) file.needKey = false;
    }
    if (file.fd < 0 || file.needKey || frame.length > format::kMaxFrameLength) {
      Drop(frame.providerID);
      return;
    }
    const auto header =
        format::EncodeFrameHeader({frame.length, frame.keyFrame, frame.time});
    if (!WriteAll(file.fd, header.data(), header.size(), frame.block,
                  frame.length)) {
      Fail(frame.providerID, file, "write", errno);
      Drop(frame.providerID);
      return;
    }
    const bool firstFrame = file.size == format::kFileHeaderSize;
    file.size += header.size() + frame.length;
    // Only a frame on the disk ends a stream's trouble: a full disk may
    // still take a new file's header.
    if (file.failing) {
      file.failing = false;
      sample::Log(event, kSystemID, 50, "recorder writes stream %08x again: %s",
                  frame.providerID, file.path.c_str());
    }
    ++file.frames;
    file.bytes += frame.length;
    CountWritten(frame.providerID, frame.length, firstFrame);
  }

  void OpenFile(const QueuedFrame& frame, StreamFile& file) {
    if (mkdir(kDirectory, 0777) != 0 && errno != EEXIST) {
      file.path = kDirectory;
      Fail(frame.providerID, file, "create the directory", errno);
      return;
    }
    const std::string name = format::FileName(frame.providerID, frame.time);
    const std::string stem =
        name.substr(0, name.size() - std::strlen(format::kExtension));
    // Two files of a stream may start within one second: number the later.
    for (int n = 1; n < 100; ++n) {
      file.path =
          std::string(kDirectory) + "/" +
          (n == 1 ? name : stem + "_" + std::to_string(n) + format::kExtension);
      file.fd = open(file.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                     0666);
      if (file.fd >= 0 || errno != EEXIST) break;
    }
    if (file.fd < 0) {
      Fail(frame.providerID, file, "create", errno);
      return;
    }
    const auto header = format::EncodeFileHeader(
        {format::kVersion, frame.providerID, frame.time});
    if (!WriteAll(file.fd, header.data(), header.size(), nullptr, 0)) {
      const int error = errno;
      close(file.fd);
      file.fd = -1;
      unlink(file.path.c_str());
      Fail(frame.providerID, file, "write", error);
      return;
    }
    file.startTime = frame.time;
    file.size = header.size();
    file.frames = 0;
    file.bytes = 0;
    Count(frame.providerID, [&](StreamCounts& c) { c.file = file.path; });
  }

  void CloseFile(uint32_t id, StreamFile& file) {
    NoteVanished(id, file);
    if (file.fd < 0) return;
    syncer.Add(file.fd, file.path);
    file.fd = -1;
    Count(id, [](StreamCounts& c) { c.file.clear(); });
  }

  // A file whose name is gone (its folder removed) still takes every
  // write, for nobody: its frames count as lost, and the next key frame
  // starts a new file in a folder made anew.
  void NoteVanished(uint32_t id, StreamFile& file) {
    struct stat status {};
    if (file.fd < 0 || fstat(file.fd, &status) != 0 || status.st_nlink > 0) {
      return;
    }
    close(file.fd);
    file.fd = -1;
    file.needKey = true;
    const uint64_t frames = file.frames;
    const uint64_t bytes = file.bytes;
    Count(id, [&](StreamCounts& c) {
      c.frames -= std::min(c.frames, frames);
      c.bytes -= std::min(c.bytes, bytes);
      c.lost += frames;
      c.periodLost += frames;
      c.file.clear();
    });
    sample::Log(event, kSystemID, 75,
                "recorder lost %llu frames of stream %08x: %s was removed; a "
                "new file starts at the next key frame",
                static_cast<unsigned long long>(frames), id, file.path.c_str());
  }

  // One message when a stream's trouble starts, none while it lasts: a
  // full disk must not flood the log. Whole frames written stay readable.
  void Fail(uint32_t id, StreamFile& file, const char* what, int error) {
    if (file.fd >= 0) {
      // A file without a frame is of no use; one with frames keeps them
      // whole, without the part of the frame that did not fit.
      if (file.size <= format::kFileHeaderSize) {
        unlink(file.path.c_str());
      } else if (ftruncate(file.fd, static_cast<off_t>(file.size)) != 0) {
        // Then the reader reports the last frame as cut; nothing more to do.
      }
      close(file.fd);
      file.fd = -1;
    }
    file.needKey = true;
    file.retryAt = Clock::now() + kRetryPeriod;
    Count(id, [](StreamCounts& c) { c.file.clear(); });
    if (file.failing) return;
    file.failing = true;
    sample::Log(event, kSystemID, 100,
                "recorder cannot %s %s: %s; frames of stream %08x are dropped "
                "until it can write again",
                what, file.path.c_str(), sample::ErrorText(error).c_str(), id);
  }

  // A codec-carrying stream: its frames go into the MP4 file of its
  // camera, cut by DecideSegmentCut.
  void RecordMp4(const QueuedFrame& frame) {
    const uint32_t id = frame.providerID;
    Mp4Stream& stream = mp4Streams[id];
    if (frame.block == nullptr || !CarriesCodec(frame.info)) {
      // A hole: what follows cannot be decoded before the next key frame.
      stream.needKey = true;
      Drop(id);
      return;
    }
    const VideoFrameInfo& info = frame.info;
    if (stream.segment.isOpen()) {
      const media::SegmentCut cut =
          media::DecideSegmentCut(stream.facts,
                                  {frame.keyFrame, info.codec, info.session,
                                   info.dts, info.captureTime},
                                  PeriodOf(id));
      if (cut != media::SegmentCut::kNone) {
        CloseMp4(id, stream, media::SegmentCutText(cut));
      }
    }
    if (!stream.segment.isOpen() || stream.needKey) {
      if (!frame.keyFrame) {
        Drop(id);
        return;
      }
      stream.needKey = false;
    }
    if (!stream.segment.isOpen() &&
        ((stream.failing && Clock::now() < stream.retryAt) ||
         !OpenMp4(frame, stream))) {
      stream.needKey = true;
      Drop(id);
      return;
    }
    const bool firstFrame = stream.segment.framesAdded() == 0;
    std::string problem;
    if (!stream.segment.Add(static_cast<const uint8_t*>(frame.block),
                            frame.length, info.pts, info.dts, frame.keyFrame,
                            info.duration, problem)) {
      FailMp4(id, stream, "write", problem);
      Drop(id);
      return;
    }
    stream.facts.lastDts = info.dts;
    if (stream.failing && stream.segment.framesWritten() > 0) {
      stream.failing = false;
      sample::Log(event, kSystemID, 50, "recorder writes stream %08x again: %s",
                  id, stream.path.c_str());
    }
    CountWritten(id, frame.length, firstFrame);
  }

  // Creates the camera's next file, named after its first frame's capture
  // time, and writes its header. False (and said once) when it cannot.
  bool OpenMp4(const QueuedFrame& frame, Mp4Stream& stream) {
    const uint32_t id = frame.providerID;
    const std::string camera = media::StreamCameraName(id, cameras);
    const std::string folder = std::string(kDirectory) + "/" + camera;
    for (const std::string& dir : {std::string(kDirectory), folder}) {
      if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
        stream.path = dir;
        FailMp4(id, stream, "create the directory", sample::ErrorText(errno));
        return false;
      }
    }
    int fd = -1;
    // Two files of a camera may start within one second: number the later.
    for (int n = 1; n < 100; ++n) {
      stream.path = folder + "/" +
                    media::RecordingFileName(camera, frame.info.captureTime, n);
      fd = open(stream.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                0666);
      if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) {
      FailMp4(id, stream, "create", sample::ErrorText(errno));
      return false;
    }
    media::Mp4Segment::Start start;
    start.fd = fd;
    start.codec = frame.info.codec;
    start.captureTime = frame.info.captureTime;
    start.width = frame.info.width;
    start.height = frame.info.height;
    start.keyFrame = static_cast<const uint8_t*>(frame.block);
    start.keyFrameLength = frame.length;
    std::string problem;
    if (!stream.segment.Open(start, problem)) {
      unlink(stream.path.c_str());
      FailMp4(id, stream, "write", problem);
      return false;
    }
    stream.facts = {frame.info.codec, frame.info.session, frame.info.dts,
                    frame.info.dts, frame.info.captureTime};
    Count(id, [&](StreamCounts& c) { c.file = stream.path; });
    return true;
  }

  void CloseMp4(uint32_t id, Mp4Stream& stream, const char* why) {
    NoteVanishedMp4(id, stream);
    if (!stream.segment.isOpen()) return;
    std::string problem;
    // The syncer syncs the file through a copy of its descriptor.
    const int copy = fcntl(stream.segment.descriptor(), F_DUPFD_CLOEXEC, 0);
    if (!stream.segment.Close(problem, copy < 0)) {
      if (copy >= 0) close(copy);
      FailMp4(id, stream, "write", problem);
    } else {
      if (copy >= 0) syncer.Add(copy, stream.path);
      if (std::strcmp(why, "period") != 0 && std::strcmp(why, "stop") != 0) {
        sample::Log(event, kSystemID, 25, "recorder ends %s of stream %08x: %s",
                    stream.path.c_str(), id, why);
      }
    }
    retentionDue = true;
    Count(id, [](StreamCounts& c) { c.file.clear(); });
  }

  // As NoteVanished, for an MP4 file.
  void NoteVanishedMp4(uint32_t id, Mp4Stream& stream) {
    struct stat status {};
    if (!stream.segment.isOpen() ||
        fstat(stream.segment.descriptor(), &status) != 0 ||
        status.st_nlink > 0) {
      return;
    }
    const uint64_t frames = stream.segment.framesAdded();
    const uint64_t bytes = stream.segment.bytesAdded();
    stream.segment.Abandon();
    stream.needKey = true;
    Count(id, [&](StreamCounts& c) {
      c.frames -= std::min(c.frames, frames);
      c.bytes -= std::min(c.bytes, bytes);
      c.lost += frames;
      c.periodLost += frames;
      c.file.clear();
    });
    sample::Log(event, kSystemID, 75,
                "recorder lost %llu frames of stream %08x: %s was removed; a "
                "new file starts at the next key frame",
                static_cast<unsigned long long>(frames), id,
                stream.path.c_str());
  }

  // As Fail, for an MP4 file: the fragments already written stay.
  void FailMp4(uint32_t id, Mp4Stream& stream, const char* what,
               const std::string& problem) {
    if (stream.segment.isOpen()) {
      const bool nothing = stream.segment.framesWritten() == 0;
      stream.segment.Abandon();
      if (nothing) unlink(stream.path.c_str());
    }
    stream.needKey = true;
    stream.retryAt = Clock::now() + kRetryPeriod;
    retentionDue = true;
    Count(id, [](StreamCounts& c) { c.file.clear(); });
    if (stream.failing) return;
    stream.failing = true;
    sample::Log(event, kSystemID, 100,
                "recorder cannot %s %s: %s; frames of stream %08x are dropped "
                "until it can write again",
                what, stream.path.c_str(), problem.c_str(), id);
  }

  std::chrono::seconds PeriodOf(uint32_t id) const {
    const auto number = static_cast<uint16_t>(id & 0xFFFFu);
    for (const media::CameraSettings& camera : cameras.cameras) {
      if (camera.number == number) return camera.period;
    }
    return kDefaultPeriod;
  }

  void Housekeeping() {
    nextHousekeeping = Clock::now() + kHousekeepingPeriod;
    ReloadCameras();
    RunRetention();
  }

  // Reads cameras.xml again when its time stamp or size changed; a camera
  // renamed names its next file.
  void ReloadCameras() {
    struct stat status {};
    if (stat(media::kCameraListFile, &status) != 0) {
      if (camerasSize != -1) cameras = media::CameraList{};
      camerasSize = -1;
      return;
    }
    if (status.st_mtim.tv_sec == camerasStamp.tv_sec &&
        status.st_mtim.tv_nsec == camerasStamp.tv_nsec &&
        status.st_size == camerasSize) {
      return;
    }
    camerasStamp = status.st_mtim;
    camerasSize = status.st_size;
    cameras = media::LoadCameraList(media::kCameraListFile);
    for (const std::string& problem : cameras.problems) {
      sample::Log(event, kSystemID, 75, "recorder: %s: %s",
                  media::kCameraListFile, problem.c_str());
    }
  }

  void RunRetention() {
    retentionDue = false;
    media::RetentionRules rules;
    rules.budget = cameras.budget;
    for (const media::CameraSettings& camera : cameras.cameras) {
      rules.maxAges[camera.name] = camera.maxAge;
    }
    std::set<std::string> writing;
    for (const auto& [id, stream] : mp4Streams) {
      if (stream.segment.isOpen()) writing.insert(stream.path);
    }
    const media::RetentionPass pass = retention.Run(rules, writing);
    if (pass.files > 0) {
      {
        std::lock_guard<std::mutex> lock(countsMutex);
        deletedFiles += pass.files;
        deletedBytes += pass.bytes;
      }
      sample::Log(event, kSystemID, 50,
                  "recorder deleted %llu files (%s), oldest %s, newest %s: %s",
                  static_cast<unsigned long long>(pass.files),
                  media::ByteText(pass.bytes).c_str(), pass.oldest.c_str(),
                  pass.newest.c_str(), pass.reasons.c_str());
    }
    if (pass.budgetUnmet && !budgetUnmetSaid) {
      sample::Log(event, kSystemID, 75,
                  "recorder cannot meet the recordings budget (%s): only files "
                  "being written are left",
                  pass.unmetReason.c_str());
    }
    budgetUnmetSaid = pass.budgetUnmet;
  }

  // Writes a frame's header and data whole, through short writes and
  // interrupted calls; false with errno set on failure.
  static bool WriteAll(int fd, const void* head, std::size_t headLength,
                       const void* body, std::size_t bodyLength) {
    iovec parts[2] = {{const_cast<void*>(head), headLength},
                      {const_cast<void*>(body), bodyLength}};
    int first = 0;
    const int count = bodyLength == 0 ? 1 : 2;
    while (first < count) {
      const ssize_t n = writev(fd, parts + first, count - first);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) {
        errno = ENOSPC;
        return false;
      }
      auto left = static_cast<std::size_t>(n);
      while (first < count && left >= parts[first].iov_len) {
        left -= parts[first].iov_len;
        ++first;
      }
      if (first < count) {
        parts[first].iov_base =
            static_cast<char*>(parts[first].iov_base) + left;
        parts[first].iov_len -= left;
      }
    }
    return true;
  }

  void Drop(uint32_t id) {
    Count(id, [](StreamCounts& c) {
      ++c.dropped;
      ++c.periodDropped;
    });
  }

  // A frame is on the disk; the first of a file also counts the file.
  void CountWritten(uint32_t id, uint32_t length, bool firstFrame) {
    Count(id, [&](StreamCounts& c) {
      if (firstFrame) ++c.files;
      ++c.frames;
      ++c.periodFrames;
      c.bytes += length;
      c.periodBytes += length;
    });
  }

  template <typename Change>
  void Count(uint32_t id, Change change) {
    std::lock_guard<std::mutex> lock(countsMutex);
    change(counts[id]);
  }

  // Per stream: frames a second, bytes and dropped frames since the last
  // report.
  void Report() {
    const Clock::time_point now = Clock::now();
    const double seconds =
        std::chrono::duration<double>(now - lastReport).count();
    lastReport = now;
    for (auto& [id, file] : files) NoteVanished(id, file);
    for (auto& [id, stream] : mp4Streams) NoteVanishedMp4(id, stream);
    std::vector<std::string> lines;
    {
      std::lock_guard<std::mutex> lock(countsMutex);
      for (auto& [id, c] : counts) {
        char text[160];
        std::snprintf(
            text, sizeof text,
            "stream %08x: %.1f frames/s, %llu bytes, %llu dropped frames in "
            "%.1f s",
            id,
            seconds > 0 ? static_cast<double>(c.periodFrames) / seconds : 0.0,
            static_cast<unsigned long long>(c.periodBytes),
            static_cast<unsigned long long>(c.periodDropped), seconds);
        lines.emplace_back(text);
        if (c.periodLost > 0) {
          lines.back() += ", " + std::to_string(c.periodLost) +
                          " frames lost in a removed file";
        }
        c.periodFrames = 0;
        c.periodBytes = 0;
        c.periodDropped = 0;
        c.periodLost = 0;
      }
    }
    for (const std::string& line : lines) {
      sample::Log(event, kSystemID, 25, "%s", line.c_str());
    }
  }

  std::mutex queueMutex;
  std::condition_variable queueChanged;
  std::deque<QueuedFrame> queue;  // guarded by queueMutex
  std::size_t queuedBytes = 0;    // guarded by queueMutex: kept blocks
  std::size_t maxQueuedBytes = kMinQueuedBytes;  // guarded by queueMutex
  std::set<uint32_t> takenStreams;  // guarded by queueMutex: seen by Take
  bool started = false;             // guarded by queueMutex
  bool stopping = false;            // guarded by queueMutex
  std::thread writer;
  Syncer syncer;  // its own lock; used by the writer thread and Stop

  mutable std::mutex countsMutex;
  std::map<uint32_t, StreamCounts> counts;  // guarded by countsMutex

  // Written by the writer thread, read by Totals.
  uint64_t deletedFiles = 0;  // guarded by countsMutex
  uint64_t deletedBytes = 0;  // guarded by countsMutex

  // The writer thread's own.
  std::map<uint32_t, StreamFile> files;
  std::map<uint32_t, Mp4Stream> mp4Streams;
  Clock::time_point lastReport;
  Clock::time_point nextHousekeeping{};
  bool retentionDue = false;     // a file was closed since the last pass
  bool budgetUnmetSaid = false;  // the unmet budget is reported once
  media::CameraList cameras;
  struct timespec camerasStamp {};  // cameras.xml's last change we read
  off_t camerasSize = -1;
  media::Retention retention{kDirectory};
};

std::optional<Recorder> recorder;  // from Load to Unload

}  // namespace

extern "C" {

int Load(void* inRecord, void* outRecord) {
  event = static_cast<_LoadParmsIn*>(inRecord)->pluginEvent;
  auto* out = static_cast<_LoadParmsOut*>(outRecord);
  out->systemID = kSystemID;
  // Video frames, class bit 0: the queue moves their category bit 24 to
  // bit 25; the low bits a camera may add pass unchanged.
  out->subscriptionMasks[0] = CAT_QUEUED_VIDEO_FRAME | CAT_UNFOLDED_BITS;
  out->acceptsWrite = 1;
  out->logLevel = 25;
  recorder.emplace();
  return 0;
}

int Open(void*, void*) {
  recorder->Start();
  return 0;
}

int Write(void* inRecord, void* outRecord) {
  const auto* in = static_cast<const _WriteParmsIn*>(inRecord);
  auto* out = static_cast<_WriteParmsOut*>(outRecord);
  // The mask lets through other class-0 events too; only frames count.
  if ((in->eventType & EVT_CLASS_0) == 0 ||
      (in->category & CAT_VIDEO_FRAME) == 0 || in->data == nullptr ||
      in->length == 0 || !recorder) {
    return 0;
  }
  if (recorder->Take(*in)) out->retain = 1;
  return 0;
}

// A packet from the supervisor asks for the totals: the answer goes back as
// supervisor data, in a buffer from malloc that the core takes over.
int IOCTL(void* inRecord, void*) {
  const auto* in = static_cast<const _IoctlParmsIn*>(inRecord);
  if (in->code != IOCTL_IPC_PACKET || !recorder) return 0;
  sample::SendToSupervisor(event, kSystemID, recorder->Totals());
  return 0;
}

int Close(void*, void*) {
  if (recorder) recorder->Stop();
  return 0;
}

int Unload(void*, void*) {
  recorder.reset();
  return 0;
}

}  // extern "C"
