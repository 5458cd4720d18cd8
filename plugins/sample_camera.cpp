// Camera.so, a sample: stands in for a camera driver. Its worker thread raises
// a 25 frame-per-second video stream of 16 KiB frames, a key frame every
// second, until the core closes it. Each frame carries its capture time in
// the payload and its number (32 bits, little-endian) in its first bytes.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "sample_plugin.h"

namespace {

constexpr uint32_t kSystemID = 0x00100000;

PluginEventFunction event = nullptr;
std::mutex stateMutex;
std::condition_variable stateChanged;
bool closed = false;  // guarded by stateMutex

void Stream() {
  std::vector<unsigned char> frame(std::size_t{16} * 1024);
  unsigned long sent = 0;
  bool needKey = true;
  for (unsigned long n = 0;; ++n) {
    {
      std::unique_lock<std::mutex> lock(stateMutex);
      if (stateChanged.wait_for(lock, std::chrono::milliseconds(40),
                                [] { return closed; })) {
        break;
      }
    }
    for (std::size_t i = 0; i < 4; ++i) {
      frame[i] = static_cast<unsigned char>(n >> (8 * i));
    }
    _EventParmsIn in{};
    in.size = sizeof in;
    in.version = 1;
    in.length = static_cast<uint32_t>(frame.size());
    in.data = frame.data();
    in.providerID = kSystemID;
    in.eventType = EVT_CLASS_0;
    in.category = CAT_VIDEO_FRAME;
    in.payload.fields.keyFrame = (needKey || n % 25 == 0) ? 1 : 0;
    sample::SetCaptureTime(
        in.payload, std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
    _EventParmsOut out{sizeof out, 1, 0};
    event(&in, &out);
    // A refused frame costs the stream its admission: start again with a
    // key frame.
    needKey = out.result != EVR_ACCEPTED;
    if (out.result == EVR_ACCEPTED) ++sent;
  }
  sample::Log(event, kSystemID, 25, "camera stopped after %lu frames", sent);
}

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

int Open(void*, void*) {
  sample::Log(event, kSystemID, 25, "camera streaming 25 frames a second");
  return 0;
}

int IOCTL(void* inRecord, void*) {
  if (static_cast<_IoctlParmsIn*>(inRecord)->code == IOCTL_WORKER) Stream();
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
