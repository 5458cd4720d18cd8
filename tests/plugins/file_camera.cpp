// FileCamera.so, a test plugin: stands in for the network camera. Its
// worker thread reads an H.264 or H.265 file through libavformat, turns
// each packet into an Annex B access unit (parameter sets in front of key
// frames) and raises it as a video frame of stream 0x00120001 with the
// payload of video_payload.h. "filecamera.conf" in the core directory says
// what to play, in "key value" lines:
//   file PATH          the file to play (required)
//   pace realtime|fast frames at their own times, or all at once
//   loops N            play the file N times (1)
//   loop session|back|continue  what a new loop does: a new session, the
//                      decoding times running back, or times running on
//   size unknown       leave width and height 0 in the payload
// It counts the frames the core accepted in "filecamera.count" after each
// one, and logs "file camera done: N frames, K key frames" at the end.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include "plugin_abi.h"
#include "video_payload.h"

namespace {

constexpr uint32_t kSystemID = 0x00120000;
constexpr uint32_t kStream = 0x00120001;

PluginEventFunction event = nullptr;
std::mutex stateMutex;
std::condition_variable stateChanged;
bool closed = false;  // guarded by stateMutex

void Log(int32_t level, const std::string& text) {
  _EventParmsIn in{};
  in.size = sizeof in;
  in.version = 1;
  in.length = static_cast<uint32_t>(text.size() + 1);
  in.data = const_cast<char*>(text.c_str());
  in.providerID = kSystemID;
  in.eventType = EVT_LOG;
  in.category = CAT_VIDEO_FRAME | CAT_LOG_MESSAGE;
  in.payload.fields.logLevel = level;
  _EventParmsOut out{sizeof out, 1, 0};
  event(&in, &out);
}

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::map<std::string, std::string> ReadConfig() {
  std::map<std::string, std::string> config;
  std::ifstream in("filecamera.conf");
  std::string key;
  std::string value;
  while (in >> key && std::getline(in >> std::ws, value)) config[key] = value;
  return config;
}

// Waits until `until` or Close; false when closed.
bool WaitUntil(std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> lock(stateMutex);
  return !stateChanged.wait_until(lock, until, [] { return closed; });
}

bool Closed() {
  std::lock_guard<std::mutex> lock(stateMutex);
  return closed;
}

struct Player {
  std::map<std::string, std::string> config;
  unsigned long raised = 0;
  unsigned long keys = 0;
  bool needKey = true;
  int countFd = -1;

  // Raises one access unit; false once the core is closing.
  void Raise(AVPacket* packet, const VideoFrameInfo& info) {
    const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    if (needKey && !key) return;
    _EventParmsIn in{};
    in.size = sizeof in;
    in.version = 1;
    in.length = static_cast<uint32_t>(packet->size);
    in.data = packet->data;
    in.providerID = kStream;
    in.eventType = EVT_CLASS_0;
    in.category = CAT_VIDEO_FRAME;
    in.payload.fields.keyFrame = key ? 1 : 0;
    VideoPayloadSet(&in.payload, &info);
    _EventParmsOut out{sizeof out, 1, 0};
    event(&in, &out);
    needKey = out.result != EVR_ACCEPTED;
    if (out.result != EVR_ACCEPTED) return;
    ++raised;
    if (key) ++keys;
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%10lu\n", raised);
    if (pwrite(countFd, text, static_cast<std::size_t>(n), 0) != n) {
      Log(100, "file camera cannot count");
    }
  }

  void Play() {
    const std::string path = config["file"];
    const bool fast = config["pace"] == "fast";
    const int loops = config.count("loops") ? std::stoi(config["loops"]) : 1;
    const std::string loopMode = config["loop"];
    const bool sizeUnknown = config["size"] == "unknown";
    countFd = open("filecamera.count", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                   0644);
    uint32_t session = 1;
    int64_t offset = 0;  // 90 kHz, added to the file's times in this loop
    const int64_t startCapture = NowMicros();
    const auto startClock = std::chrono::steady_clock::now();
    int64_t loopEnd = 0;       // 90 kHz: the end of the latest loop's times
    int64_t playedBefore = 0;  // microseconds played by earlier loops
    for (int loop = 0; loop < loops && !Closed(); ++loop) {
      if (loop > 0) {
        if (loopMode == "session") ++session;
        if (loopMode == "continue") offset = loopEnd;
      }
      AVFormatContext* input = nullptr;
      if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) {
        Log(100, "file camera cannot open " + path);
        break;
      }
      const AVStream* stream = input->streams[0];
      const AVCodecID id = stream->codecpar->codec_id;
      const AVBitStreamFilter* filter = av_bsf_get_by_name(
          id == AV_CODEC_ID_HEVC ? "hevc_mp4toannexb" : "h264_mp4toannexb");
      AVBSFContext* annexB = nullptr;
      av_bsf_alloc(filter, &annexB);
      avcodec_parameters_copy(annexB->par_in, stream->codecpar);
      annexB->time_base_in = stream->time_base;
      av_bsf_init(annexB);
      const AVRational base{1, VIDEO_TIME_BASE};
      int64_t loopFirstDts = INT64_MIN;
      int64_t loopPlayed = 0;
      AVPacket* packet = av_packet_alloc();
      VideoFrameInfo info{};
      info.codec = id == AV_CODEC_ID_HEVC ? VIDEO_CODEC_H265 : VIDEO_CODEC_H264;
      info.session = session;
      info.width =
          sizeUnknown ? 0 : static_cast<uint16_t>(stream->codecpar->width);
      info.height =
          sizeUnknown ? 0 : static_cast<uint16_t>(stream->codecpar->height);
      if (stream->avg_frame_rate.num > 0) {
        info.duration = static_cast<uint32_t>(
            av_rescale_q(1, av_inv_q(stream->avg_frame_rate), base));
      }
      bool going = true;
      while (going && av_read_frame(input, packet) >= 0) {
        if (packet->stream_index != 0 ||
            av_bsf_send_packet(annexB, packet) < 0) {
          av_packet_unref(packet);
          continue;
        }
        while (going && av_bsf_receive_packet(annexB, packet) == 0) {
          info.dts =
              av_rescale_q(packet->dts, stream->time_base, base) + offset;
          info.pts =
              av_rescale_q(packet->pts, stream->time_base, base) + offset;
          if (loopFirstDts == INT64_MIN) loopFirstDts = info.dts;
          loopEnd = std::max(loopEnd, info.dts + info.duration);
          // When the frame is due, counted from the first loop's first
          // frame, whatever the times of a loop do.
          const int64_t due =
              playedBefore + (info.dts - loopFirstDts) * 100 / 9;
          loopPlayed = std::max(
              loopPlayed, (info.dts + info.duration - loopFirstDts) * 100 / 9);
          info.captureTime = fast ? startCapture + due : NowMicros();
          if (!fast &&
              !WaitUntil(startClock + std::chrono::microseconds(due))) {
            going = false;
          }
          if (going) Raise(packet, info);
          av_packet_unref(packet);
        }
      }
      av_packet_free(&packet);
      av_bsf_free(&annexB);
      avformat_close_input(&input);
      playedBefore += loopPlayed;
    }
    if (countFd >= 0) close(countFd);
    Log(25, "file camera done: " + std::to_string(raised) + " frames, " +
                std::to_string(keys) + " key frames");
  }
};

}  // namespace

extern "C" {

int Load(void* inRecord, void* outRecord) {
  event = static_cast<_LoadParmsIn*>(inRecord)->pluginEvent;
  auto* out = static_cast<_LoadParmsOut*>(outRecord);
  out->systemID = kSystemID;
  out->provideWorkerThread = 1;
  out->logLevel = 25;
  std::lock_guard<std::mutex> lock(stateMutex);
  closed = false;
  return 0;
}

int Open(void*, void*) { return 0; }

int IOCTL(void* inRecord, void*) {
  if (static_cast<_IoctlParmsIn*>(inRecord)->code == IOCTL_WORKER) {
    Player player;
    player.config = ReadConfig();
    player.Play();
  }
  return 0;
}

int Close(void*, void*) {
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    closed = true;
  }
  stateChanged.notify_all();
  return 0;
}

int Unload(void*, void*) { return 0; }

}  // extern "C"
