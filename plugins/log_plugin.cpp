// LogPI: the log plugin. Appends every log message it is handed to
// "LogPI.log" in the core's working directory, one line each, rotates the
// file by size, and records a configuration problem when the core runs it
// on its own (open mode 1). docs/log-file.md describes the file.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>

#include "base/thread_annotations.h"
#include "log_file.h"
#include "log_file_line.h"
#include "log_file_names.h"
#include "sample_plugin.h"

// The test build of this source makes these small enough to reach.
#ifndef LOGPI_ROTATE_BYTES
#define LOGPI_ROTATE_BYTES (8ull << 20)  // 8 MiB
#endif
#ifndef LOGPI_KEPT_FILES
#define LOGPI_KEPT_FILES 5
#endif
#ifndef LOGPI_RETRY_MS
#define LOGPI_RETRY_MS 5000
#endif

namespace {

constexpr uint32_t kSystemID = 0x00010000;
constexpr const char* kFileName = "LogPI.log";
constexpr uint32_t kProblemMode = 1;  // run alone to record a config problem
constexpr int32_t kOwnLevel = 25;     // of the file's own opened/closed lines

constexpr logpi::LogFileLimits kLimits{
    LOGPI_ROTATE_BYTES, LOGPI_KEPT_FILES,
    static_cast<int64_t>(LOGPI_RETRY_MS) * 1000000, 1000000000};
static_assert(LOGPI_KEPT_FILES >= 1, "a rotation keeps at least one copy");

// This library's own file name, as the core derives its provider name.
std::string OwnName() {
  static const char anchor = 0;
  Dl_info info{};
  if (dladdr(&anchor, &info) == 0 || info.dli_fname == nullptr) return "";
  return logpi::NameFromFilename(info.dli_fname);
}

std::string FilePath() {
  char directory[4096];
  if (getcwd(directory, sizeof directory) == nullptr) return kFileName;
  return std::string(directory) + "/" + kFileName;
}

// One per Load. Write, IOCTL and the entry points that open and close run
// on the core's main thread, but log events may arrive from elsewhere too,
// so nothing here relies on that.
class LogPlugin {
 public:
  explicit LogPlugin(PluginEventFunction eventFunction)
      : event(eventFunction),
        ownName(OwnName()),
        file(FilePath(), kLimits,
             [this](const logpi::Notice& notice) { Raise(notice); }) {}

  void Open(uint32_t openMode) {
    mode = openMode;
    // Opened alone, nobody hears the plugin's events and the process ends
    // soon: each line goes to disk at once, without a thread of its own.
    if (openMode != kProblemMode) file.StartSyncThread();
    WriteOwn("log opened");
  }

  void Write(const _WriteParmsIn& in) {
    const bool problem = mode == kProblemMode;
    const logpi::LogLines lines = logpi::FormatLines(
        Stamp(), NameOf(in.providerID), in.payload.fields.logLevel,
        static_cast<const char*>(in.data), in.length,
        problem ? "configuration problem: " : "");
    file.Append(lines.text, lines.count,
                problem || in.payload.fields.logLevel >= 100);
  }

  // Lines written before the core's first status report name plugins by
  // identifier; a line with the names learned then tells them apart.
  void UpdateNames(const char* data, uint32_t length) {
    std::map<uint32_t, std::string> read;
    if (!logpi::ReadProviderNames(data, length, read)) return;
    std::string learned;
    {
      dvr::MutexLock lock(namesMutex);
      for (auto& [id, name] : read) {
        std::string& known = names[id];
        if (known == name) continue;
        known = std::move(name);
        learned +=
            (learned.empty() ? "" : ", ") + logpi::HexName(id) + " " + known;
      }
    }
    if (!learned.empty()) WriteOwn("provider names: " + learned);
  }

  void Close() {
    file.Close([this](uint64_t lost) {
      const std::string text =
          lost == 0 ? "log closed"
                    : "log closed; " + std::to_string(lost) +
                          " lines were lost while the file could not be "
                          "written";
      return Line(kSystemID, kOwnLevel, text).text;
    });
  }

 private:
  static std::string Stamp() { return logpi::UtcStamp(std::time(nullptr)); }

  logpi::LogLines Line(uint32_t provider, int32_t level,
                       const std::string& text) {
    return logpi::FormatLines(Stamp(), NameOf(provider), level, text.data(),
                              text.size());
  }

  void WriteOwn(const std::string& text) {
    const logpi::LogLines lines = Line(kSystemID, kOwnLevel, text);
    file.Append(lines.text, lines.count, mode == kProblemMode);
  }

  std::string NameOf(uint32_t provider) EXCLUDES(namesMutex) {
    if (provider == CORE_PROVIDER_ID) return "core";
    {
      dvr::MutexLock lock(namesMutex);
      const auto found = names.find(provider);
      if (found != names.end()) return found->second;
    }
    if (provider == kSystemID && !ownName.empty()) return ownName;
    return logpi::HexName(provider);
  }

  // Called by the file with its lock released. The message comes back to
  // Write through the core's queue, where the file, still failing, drops
  // it: one report per outage, never a loop.
  void Raise(const logpi::Notice& notice) {
    sample::Log(event, kSystemID, notice.level, "%s", notice.text.c_str());
  }

  const PluginEventFunction event;
  const std::string ownName;
  std::atomic<uint32_t> mode{0};
  dvr::Mutex namesMutex;
  std::map<uint32_t, std::string> names GUARDED_BY(namesMutex);
  logpi::LogFile file;
};

// Made by Load and destroyed by Unload; the core calls no other entry
// point outside that span.
std::unique_ptr<LogPlugin> plugin;

}  // namespace

extern "C" {

int Load(void* inRecord, void* outRecord) {
  const auto* in = static_cast<const _LoadParmsIn*>(inRecord);
  auto* out = static_cast<_LoadParmsOut*>(outRecord);
  plugin = std::make_unique<LogPlugin>(in->pluginEvent);
  out->systemID = kSystemID;
  out->subscriptionMasks[6] = 0xFFFFFFFFu;  // every log message
  out->acceptsWrite = 1;
  return 0;
}

int Open(void* inRecord, void*) {
  if (plugin) plugin->Open(static_cast<const _OpenParmsIn*>(inRecord)->mode);
  return 0;
}

int Write(void* inRecord, void*) {
  const auto* in = static_cast<const _WriteParmsIn*>(inRecord);
  if (plugin && (in->eventType & EVT_LOG) != 0 &&
      (in->category & CAT_LOG_MESSAGE) != 0 && in->data != nullptr) {
    plugin->Write(*in);
  }
  return 0;
}

// The core's status report, delivered as a configuration document, is
// where the plugins' names come from.
int IOCTL(void* inRecord, void*) {
  const auto* in = static_cast<const _IoctlParmsIn*>(inRecord);
  if (plugin && in->code == IOCTL_UPDATE_CONFIG &&
      in->payload.size >= sizeof(_IoctlPayload)) {
    plugin->UpdateNames(static_cast<const char*>(in->payload.data),
                        in->payload.length);
  }
  return 0;
}

int Close(void*, void*) {
  if (plugin) plugin->Close();
  return 0;
}

int Unload(void*, void*) {
  plugin.reset();
  return 0;
}

int Read(void*, void*) { return 0; }

}  // extern "C"
