// Recorder.so, a sample: stands in for a recorder. Counts the video frames it
// is handed, reports them in the log every ten seconds, and answers a
// supervisor packet of any type with its totals.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

#include "sample_plugin.h"

namespace {

constexpr uint32_t kSystemID = 0x00110000;

PluginEventFunction event = nullptr;
std::atomic<unsigned long long> frames{0};
std::atomic<unsigned long long> bytes{0};
std::chrono::steady_clock::time_point lastReport;  // main thread only

}  // namespace

extern "C" {

int Load(void* inRecord, void* outRecord) {
  event = static_cast<_LoadParmsIn*>(inRecord)->pluginEvent;
  auto* out = static_cast<_LoadParmsOut*>(outRecord);
  out->systemID = kSystemID;
  // Video frames: class bit 0, category bit 24, which moves to bit 25 on
  // the core's queue.
  out->subscriptionMasks[0] = 0x02000000u;
  out->acceptsWrite = 1;
  out->logLevel = 25;
  lastReport = std::chrono::steady_clock::now();
  return 0;
}

int Open(void*, void*) { return 0; }

int Write(void* inRecord, void*) {
  const auto* in = static_cast<const _WriteParmsIn*>(inRecord);
  ++frames;
  bytes += in->length;
  const auto now = std::chrono::steady_clock::now();
  if (now - lastReport >= std::chrono::seconds(10)) {
    lastReport = now;
    sample::Log(event, kSystemID, 25, "recorded %llu frames, %llu bytes",
                frames.load(), bytes.load());
  }
  return 0;
}

// A packet from the supervisor: the answer goes back as supervisor data,
// in a buffer from malloc that the core takes over.
int IOCTL(void* inRecord, void*) {
  const auto* in = static_cast<const _IoctlParmsIn*>(inRecord);
  if (in->code != IOCTL_IPC_PACKET) return 0;
  const std::string answer = "recorder: " + std::to_string(frames.load()) +
                             " frames, " + std::to_string(bytes.load()) +
                             " bytes";
  void* data = std::malloc(answer.size());
  if (data == nullptr) return 0;
  answer.copy(static_cast<char*>(data), answer.size());
  _EventParmsIn reply{};
  reply.size = sizeof reply;
  reply.version = 1;
  reply.length = static_cast<uint32_t>(answer.size());
  reply.data = data;
  reply.providerID = kSystemID;
  reply.eventType = EVT_SUPERVISOR;
  _EventParmsOut out{sizeof out, 1, 0};
  event(&reply, &out);
  return 0;
}

int Close(void*, void*) {
  sample::Log(event, kSystemID, 25, "recorder closing: %llu frames, %llu bytes",
              frames.load(), bytes.load());
  return 0;
}

int Unload(void*, void*) { return 0; }

}  // extern "C"
