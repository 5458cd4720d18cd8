// LogPI: the log plugin. Appends every log message it is handed to
// "LogPI.log" in the core's working directory, one line each, and records
// a configuration problem when the core runs it on its own.
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "sample_plugin.h"

namespace {

constexpr uint32_t kSystemID = 0x00010000;

std::mutex fileMutex;
std::FILE* file = nullptr;  // guarded by fileMutex

void Append(uint32_t provider, int32_t level, const char* text,
            uint32_t length) {
  std::string message(text, length);
  const std::size_t end = message.find('\0');
  if (end != std::string::npos) message.resize(end);
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &utc);
  std::lock_guard<std::mutex> lock(fileMutex);
  if (file == nullptr) file = std::fopen("LogPI.log", "a");
  if (file == nullptr) return;
  std::fprintf(file, "%s %08x %3d %s\n", stamp, provider, level,
               message.c_str());
  std::fflush(file);
}

}  // namespace

extern "C" {

int Load(void*, void* outRecord) {
  auto* out = static_cast<_LoadParmsOut*>(outRecord);
  out->systemID = kSystemID;
  out->subscriptionMasks[6] = 0xFFFFFFFFu;  // every log message
  out->acceptsWrite = 1;
  return 0;
}

int Open(void*, void*) { return 0; }

int Write(void* inRecord, void*) {
  const auto* in = static_cast<const _WriteParmsIn*>(inRecord);
  if ((in->eventType & EVT_LOG) != 0 && (in->category & CAT_LOG_MESSAGE) != 0 &&
      in->data != nullptr) {
    Append(in->providerID, in->payload.fields.logLevel,
           static_cast<const char*>(in->data), in->length);
  }
  return 0;
}

int Close(void*, void*) {
  std::lock_guard<std::mutex> lock(fileMutex);
  if (file != nullptr) std::fclose(file);
  file = nullptr;
  return 0;
}

int Unload(void*, void*) { return 0; }
int Read(void*, void*) { return 0; }
int IOCTL(void*, void*) { return 0; }

}  // extern "C"
