#include "camera_worker.h"

#include <time.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include "access_unit_joiner.h"
#include "libav_log.h"
#include "nal_units.h"
#include "parameter_sets.h"
#include "picture_size.h"
#include "plugins/sample_plugin.h"
#include "video_payload.h"

namespace dvr::media {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A camera that sends nothing for this long is down; TCP and UDP alike.
constexpr seconds kReadDeadline{3};
// Connecting, the RTSP exchange included.
constexpr seconds kConnectDeadline{5};
constexpr milliseconds kFirstBackOff{500};
constexpr milliseconds kLongestBackOff{8000};
// A session without a key frame this long says so, once.
constexpr seconds kKeyFrameWait{5};
// One picture larger than this is dropped: a camera must not eat memory.
constexpr std::size_t kLargestUnit = std::size_t{16} << 20;
// The core admits at most this many ordinary frames after a key frame.
constexpr uint64_t kAdmittedAfterKey = 766;
// libavformat's own buffers are on the heap; this is ample for its calls.
constexpr std::size_t kThreadStack = std::size_t{1} << 20;
constexpr milliseconds kStatusInterval{CAMERA_STATUS_INTERVAL_MS};
// Viewers on either word size read the record: its layout must not move.
static_assert(sizeof(CameraStatusRecord) == 632,
              "viewers are built against it");
static_assert(offsetof(CameraStatusRecord, name) == 56, "");

int64_t WallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The C library's text for an error number, safe from any thread.
std::string SystemErrorText(int number) {
  char buffer[256];
  return strerror_r(number, buffer, sizeof buffer);
}

std::string AvErrorText(int error) {
  if (error == AVERROR_EOF) return "connection closed";
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(error, text, sizeof text) < 0) {
    std::snprintf(text, sizeof text, "error %d", error);
  }
  return text;
}

const char* CodecName(uint32_t codec) {
  return codec == VIDEO_CODEC_H265 ? "H.265" : "H.264";
}

// The deadlines are seconds long and checked on every socket read: the
// coarse clock (a few milliseconds fine) costs less than the exact one.
Clock::time_point CoarseNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return Clock::time_point(std::chrono::seconds(now.tv_sec) +
                           std::chrono::nanoseconds(now.tv_nsec));
}

double SecondsSince(Clock::time_point then) {
  return std::chrono::duration<double>(Clock::now() - then).count();
}

// Frame duration in 90 kHz ticks from the rates the SDP gave, 0 unknown.
uint32_t NominalDuration(const AVStream& stream) {
  for (const AVRational rate : {stream.avg_frame_rate, stream.r_frame_rate}) {
    if (rate.num > 0 && rate.den > 0) {
      const int64_t ticks = av_rescale(VIDEO_TIME_BASE, rate.den, rate.num);
      if (ticks > 0 && ticks <= int64_t{VIDEO_TIME_BASE} * 10) {
        return static_cast<uint32_t>(ticks);
      }
    }
  }
  return 0;
}

uint16_t Dimension(int value) {
  return value > 0 && value <= 65535 ? static_cast<uint16_t>(value) : 0;
}

// Frees the context and its packet however a session ends.
struct SessionResources {
  AVFormatContext* context = nullptr;
  AVPacket* packet = nullptr;
  ~SessionResources() {
    av_packet_free(&packet);
    avformat_close_input(&context);
  }
};

}  // namespace

CameraWorker::CameraWorker(const CameraSettings& camera,
                           PluginEventFunction coreEvent, uint32_t pluginID,
                           uint32_t firstSession)
    : settings(camera),
      redactedUrl(RedactedUrl(camera.url)),
      providerID(pluginID | camera.number),
      systemID(pluginID),
      event(coreEvent),
      nextSession(firstSession) {}

CameraWorker::~CameraWorker() {
  RequestStop();
  Join();
}

bool CameraWorker::Start() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kThreadStack);
  const int error = pthread_create(&thread, &attributes, &ThreadMain, this);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    Log(75, "camera %s not started: %s", settings.name.c_str(),
        SystemErrorText(error).c_str());
    return false;
  }
  threadStarted = true;
  return true;
}

void CameraWorker::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(closeMutex);
    closing = true;
  }
  closeChanged.notify_all();
}

void CameraWorker::Join() {
  if (!threadStarted) return;
  pthread_join(thread, nullptr);
  threadStarted = false;
}

std::string CameraWorker::Status() const {
  std::lock_guard<std::mutex> lock(statusMutex);
  char text[256];
  const int n = std::snprintf(
      text, sizeof text, "%s %s: %s, %llu frames, %llu reconnections, ",
      settings.name.c_str(), redactedUrl.c_str(), up ? "up" : "down",
      static_cast<unsigned long long>(framesRaised),
      static_cast<unsigned long long>(reconnections));
  std::string status(text, n > 0 ? static_cast<std::size_t>(n) : 0);
  if (anyFrame) {
    std::snprintf(text, sizeof text, "last frame %.1f s ago",
                  SecondsSince(lastFrame));
    status += text;
  } else {
    status += "no frame yet";
  }
  return status;
}

void* CameraWorker::ThreadMain(void* self) {
  auto* worker = static_cast<CameraWorker*>(self);
  char name[16];
  std::snprintf(name, sizeof name, "camera-%u",
                static_cast<unsigned>(worker->settings.number));
  pthread_setname_np(pthread_self(), name);
  worker->Run();
  return nullptr;
}

int CameraWorker::Interrupted(void* self) {
  auto* worker = static_cast<CameraWorker*>(self);
  // libavformat asks on the camera thread while it waits for the camera:
  // the records keep coming through a connect or a read that hangs.
  worker->RaiseStatusIfDue();
  return worker->closing || CoarseNow() > worker->deadline ? 1 : 0;
}

void CameraWorker::Log(int32_t level, const char* format, ...) const {
  char text[480];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n > 0) sample::Log(event, systemID, level, "%s", text);
}

bool CameraWorker::WaitOrClose(milliseconds pause) {
  const Clock::time_point end = Clock::now() + pause;
  for (;;) {
    // Woken for each record due in the back-off, which holds no lock then.
    {
      std::unique_lock<std::mutex> lock(closeMutex);
      const Clock::time_point wake = std::min(end, nextStatus);
      if (closeChanged.wait_until(lock, wake,
                                  [this] { return closing.load(); })) {
        return true;
      }
    }
    if (Clock::now() >= end) return false;
    RaiseStatusIfDue();
  }
}

void CameraWorker::ChangeState(uint32_t newState, const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(statusMutex);
    state = newState;
    stateSince = WallMicros();
    if (newState == CAMERA_STATE_DOWN) lastError = reason;
  }
  RaiseStatus();
}

void CameraWorker::RaiseStatusIfDue() {
  // Once the plugin closes, nobody is left to act on the news.
  if (!closing && Clock::now() >= nextStatus) RaiseStatus();
}

void CameraWorker::RaiseStatus() {
  CameraStatusRecord record{};
  record.size = sizeof record;
  record.number = settings.number;
  {
    std::lock_guard<std::mutex> lock(statusMutex);
    record.state = state;
    record.codec = streamCodec;
    record.since = stateSince;
    record.lastFrame = lastFrameWall;
    record.frames = framesRaised;
    record.bytes = bytesRaised;
    record.reconnections = static_cast<uint32_t>(reconnections);
    record.width = streamWidth;
    record.height = streamHeight;
    std::snprintf(record.lastError, sizeof record.lastError, "%s",
                  lastError.c_str());
  }
  std::snprintf(record.name, sizeof record.name, "%s", settings.name.c_str());
  std::snprintf(record.url, sizeof record.url, "%s", redactedUrl.c_str());
  nextStatus = Clock::now() + kStatusInterval;
  _EventParmsIn in{};
  in.size = sizeof in;
  in.version = 1;
  in.length = sizeof record;
  in.data = &record;
  in.providerID = providerID;
  in.eventType = EVT_CLASS_1;
  in.category = CAMERA_STATUS_CATEGORY;
  _EventParmsOut out{sizeof out, 1, 0};
  event(&in, &out);
}

void CameraWorker::Run() {
  ChangeState(CAMERA_STATE_STARTING, {});
  milliseconds backOff = kFirstBackOff;
  while (!closing) {
    sessionDelivered = false;
    const std::string reason = RunSession();
    if (closing) break;
    {
      std::lock_guard<std::mutex> lock(statusMutex);
      up = false;
    }
    // One line per outage: the retries that fail stay silent.
    if (!outage) {
      outage = true;
      outageStart = sessionDelivered ? lastUnit : Clock::now();
      // The record first, as for the status: the line's reader may look.
      ChangeState(CAMERA_STATE_DOWN, reason);
      Log(75, "camera %s (%s) down: %s", settings.name.c_str(),
          redactedUrl.c_str(), reason.c_str());
    }
    if (sessionDelivered) backOff = kFirstBackOff;
    if (WaitOrClose(backOff)) break;
    backOff = std::min(backOff * 2, kLongestBackOff);
  }
}

AVFormatContext* CameraWorker::Connect(std::string& reason) {
  AVFormatContext* context = avformat_alloc_context();
  if (context == nullptr) {
    reason = "out of memory";
    return nullptr;
  }
  // With the parser on, the first access unit comes without a time and
  // key frames of several slices are split apart.
  context->flags |= AVFMT_FLAG_NOPARSE;
  context->interrupt_callback.callback = &Interrupted;
  context->interrupt_callback.opaque = this;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "rtsp_transport",
              settings.transport == Transport::kUdp ? "udp" : "tcp", 0);
  av_dict_set(
      &options, "timeout",
      std::to_string(std::chrono::microseconds(kReadDeadline).count()).c_str(),
      0);
  av_dict_set(&options, "allowed_media_types", "video", 0);
  // Named outright, so that no URL is ever opened as a local file.
  const AVInputFormat* rtsp = av_find_input_format("rtsp");
  ClearLibavError();
  deadline = CoarseNow() + kConnectDeadline;
  const int error =
      avformat_open_input(&context, settings.url.c_str(), rtsp, &options);
  av_dict_free(&options);
  if (error < 0) {
    // avformat_open_input has freed the context.
    reason = CoarseNow() > deadline ? "no answer in 5 s" : AvErrorText(error);
    const std::string detail = LastLibavError();
    if (!detail.empty()) reason += " (" + detail + ")";
    return nullptr;
  }
  return context;
}

std::string CameraWorker::RunSession() {
  SessionResources resources;
  std::string reason;
  resources.context = Connect(reason);
  if (resources.context == nullptr) return closing ? std::string() : reason;
  AVFormatContext* context = resources.context;

  int index = -1;
  uint32_t codec = VIDEO_CODEC_NONE;
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    AVStream* stream = context->streams[i];
    const AVCodecParameters* parameters = stream->codecpar;
    const bool wanted = parameters->codec_type == AVMEDIA_TYPE_VIDEO &&
                        (parameters->codec_id == AV_CODEC_ID_H264 ||
                         parameters->codec_id == AV_CODEC_ID_HEVC);
    if (index < 0 && wanted) {
      index = static_cast<int>(i);
      codec = parameters->codec_id == AV_CODEC_ID_HEVC ? VIDEO_CODEC_H265
                                                       : VIDEO_CODEC_H264;
    } else {
      stream->discard = AVDISCARD_ALL;
    }
  }
  if (index < 0) return "refused, no H.264 or H.265 video stream";
  const AVStream& stream = *context->streams[index];
  resources.packet = av_packet_alloc();
  if (resources.packet == nullptr) return "out of memory";
  AVPacket* packet = resources.packet;

  ParameterSets sets(codec);
  const AVCodecParameters& parameters = *stream.codecpar;
  if (parameters.extradata != nullptr && parameters.extradata_size > 0) {
    sets.LearnAnnexB(ParameterSetsAsAnnexB(
        parameters.extradata,
        static_cast<std::size_t>(parameters.extradata_size), codec));
  }
  VideoFrameInfo info{};
  info.codec = codec;
  info.session = nextSession++;
  info.duration = NominalDuration(stream);
  info.width = Dimension(parameters.width);
  info.height = Dimension(parameters.height);
  const int64_t step = info.duration > 0 ? info.duration : 1;

  AccessUnitJoiner joiner(kLargestUnit);
  rebuilder.Restart();
  std::vector<uint8_t> keyFrame;  // a key frame with its sets put in front
  bool needKey = true;
  bool sawKey = false;
  bool noKeyLogged = false;
  bool oversizeLogged = false;
  bool gapLogged = false;
  uint64_t sinceKey = 0;
  bool haveBase = false;
  int64_t base = 0;
  const Clock::time_point started = Clock::now();

  const auto handle = [&](const AccessUnitJoiner::Unit& unit) {
    const Clock::time_point now = Clock::now();
    lastUnit = now;
    if (!sessionDelivered) {
      sessionDelivered = true;
      // The status first: whoever reads the line may ask for it at once.
      {
        std::lock_guard<std::mutex> lock(statusMutex);
        if (everUp) ++reconnections;
        up = true;
        streamCodec = codec;
        streamWidth = info.width;
        streamHeight = info.height;
      }
      ChangeState(CAMERA_STATE_UP, {});
      if (outage) {
        Log(25, "camera %s back after %.1f s", settings.name.c_str(),
            std::chrono::duration<double>(now - outageStart).count());
        outage = false;
      } else if (!everUp) {
        Log(25, "camera %s (%s) streaming %s over %s", settings.name.c_str(),
            redactedUrl.c_str(), CodecName(codec),
            settings.transport == Transport::kUdp ? "UDP" : "TCP");
      }
    }
    everUp = true;
    // Times start near 0 in each session, far enough up that the first
    // rebuilt decoding times are not negative.
    if (!haveBase) {
      base = unit.pts - static_cast<int64_t>(rebuilder.depth()) * step;
      haveBase = true;
    }
    const int64_t pts = unit.pts - base;
    // Every picture goes through, dropped ones too: the order is the key.
    const std::optional<int64_t> dts = rebuilder.Next(pts, step);
    if (unit.oversized) {
      if (!oversizeLogged) {
        Log(75,
            "camera %s: a picture over %zu MiB dropped, waiting for the next "
            "key frame",
            settings.name.c_str(), kLargestUnit >> 20);
        oversizeLogged = true;
      }
      needKey = true;
      return;
    }
    const std::vector<uint8_t>& data = *unit.data;
    const std::vector<NalUnit> nals =
        ScanAnnexB(data.data(), data.size(), codec);
    if (nals.empty()) return;
    const bool key = HasKeyNal(nals, codec);
    sets.Learn(data.data(), nals);
    if (key) {
      if (sawKey && sinceKey > kAdmittedAfterKey && !gapLogged) {
        Log(75,
            "camera %s sends %llu frames between key frames; the core refuses "
            "the %lluth after a key frame",
            settings.name.c_str(), static_cast<unsigned long long>(sinceKey),
            static_cast<unsigned long long>(kAdmittedAfterKey) + 1);
        gapLogged = true;
      }
      sawKey = true;
      sinceKey = 0;
    } else {
      ++sinceKey;
    }
    if (!dts) {
      needKey = true;
      return;
    }
    if (needKey && !key) return;
    const std::vector<uint8_t>* frame = &data;
    if (key && sets.CompleteKeyFrame(data, nals, keyFrame)) frame = &keyFrame;
    if (key && (info.width == 0 || info.height == 0) &&
        media::PictureSize(codec, frame->data(), frame->size(), info.width,
                           info.height)) {
      std::lock_guard<std::mutex> lock(statusMutex);
      streamWidth = info.width;
      streamHeight = info.height;
    }
    info.captureTime = unit.stamp;
    info.pts = pts;
    info.dts = *dts;
    _EventParmsIn in{};
    in.size = sizeof in;
    in.version = 1;
    in.length = static_cast<uint32_t>(frame->size());
    in.data = const_cast<uint8_t*>(frame->data());
    in.providerID = providerID;
    in.eventType = EVT_CLASS_0;
    in.category = CAT_VIDEO_FRAME;
    in.payload.fields.keyFrame = key ? 1 : 0;
    VideoPayloadSet(&in.payload, &info);
    _EventParmsOut out{sizeof out, 1, 0};
    event(&in, &out);
    // Any refusal costs the stream its admission: only a key frame can
    // bring it back.
    needKey = out.result != EVR_ACCEPTED;
    if (!needKey) {
      std::lock_guard<std::mutex> lock(statusMutex);
      ++framesRaised;
      bytesRaised += frame->size();
      lastFrame = now;
      lastFrameWall = unit.stamp != 0 ? unit.stamp : WallMicros();
      anyFrame = true;
    }
    RaiseStatusIfDue();
  };

  bool anyPacket = false;
  int64_t lastTime = 0;
  for (;;) {
    ClearLibavError();
    deadline = CoarseNow() + kReadDeadline;
    const int error = av_read_frame(context, packet);
    // A read cut off by the deadline may first hand over what it had
    // buffered as if all were well: past the deadline, the camera is gone.
    const bool late = CoarseNow() > deadline;
    if (closing) return {};
    if (error < 0 || late) {
      av_packet_unref(packet);
      if (late || error == AVERROR_EXIT) return "no data for 3 s";
      const std::string detail = LastLibavError();
      return AvErrorText(error) + (detail.empty() ? "" : " (" + detail + ")");
    }
    if (packet->stream_index == index && packet->data != nullptr &&
        packet->size > 0) {
      int64_t time = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
      if (time != AV_NOPTS_VALUE) {
        time = av_rescale_q(time, stream.time_base,
                            AVRational{1, VIDEO_TIME_BASE});
        // Only a unit's first packet gives its stamp: the clock is read
        // once a picture, not once a packet.
        const int64_t stamp =
            !anyPacket || time != lastTime ? WallMicros() : int64_t{0};
        anyPacket = true;
        lastTime = time;
        if (joiner.Add(time, packet->data,
                       static_cast<std::size_t>(packet->size), stamp)) {
          handle(joiner.Completed());
        }
      }
    }
    av_packet_unref(packet);
    if (!sawKey && !noKeyLogged && CoarseNow() - started >= kKeyFrameWait) {
      Log(75, "camera %s: no key frame in %lld s", settings.name.c_str(),
          static_cast<long long>(kKeyFrameWait.count()));
      noKeyLogged = true;
    }
  }
}

}  // namespace dvr::media
