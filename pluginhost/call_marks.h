#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/thread_annotations.h"

namespace dvr {

// What a thread of the core is for, as a crash report names it.
enum class ThreadRole : uint8_t {
  kUnnamed,  // a thread the core did not start, or not yet marked
  kMain,
  kIo,
  kWorker,
  kReader,
  kContextRead,
  kWatchdog,
};
const char* ThreadRoleName(ThreadRole role);

// What a thread does for a plugin while it is marked: a crash there is
// the plugin's, even when the core's own code is the one running.
enum class CallKind : uint8_t {
  kEntryPoint,      // inside `entry` of the plugin
  kReleasingData,   // the core frees data the plugin handed it
  kMappingLibrary,  // the loader maps the library and runs its constructors
};

// The plugin call running on a thread: the plugin's file name and
// identifier and the entry point (null unless `kind` is kEntryPoint).
// `filename` is null outside any call.
struct CallSite {
  const char* filename = nullptr;
  uint32_t systemID = 0;
  const char* entry = nullptr;
  CallKind kind = CallKind::kEntryPoint;
};

// What the stop waits for when it joins a plugin's own threads, as the
// call watch names it: the worker's IOCTL and the reader's Read.
inline constexpr char kWorkerThreadEnd[] = "worker thread";
inline constexpr char kReaderThreadEnd[] = "reader thread";

// Names this thread's role for the rest of its life.
void MarkThreadRole(ThreadRole role);
// This thread's role and call. Safe inside a signal handler: they are
// plain words of this thread's static storage, written by this thread.
ThreadRole CurrentThreadRole();
CallSite CurrentCall();

// Marks this thread as being inside `entry` of a plugin for the scope of
// one call. `filename` must outlive the call. Marks nest: the previous one
// comes back at the end.
class PluginCallMark {
 public:
  PluginCallMark(const std::string& filename, uint32_t systemID,
                 const char* entry);
  // Marks work of the core on the plugin's behalf rather than a call.
  PluginCallMark(CallKind kind, const std::string& filename, uint32_t systemID);
  ~PluginCallMark();
  PluginCallMark(const PluginCallMark&) = delete;
  PluginCallMark& operator=(const PluginCallMark&) = delete;

 private:
  CallSite previous;
};

// The plugin call running on one chosen thread, readable from any other:
// the main thread's calls, which the monitor and the shutdown watchdog
// look at to say which plugin keeps it waiting. One writer; readers never
// block it and never see half a call.
class CallWatch {
 public:
  struct Call {
    bool running = false;
    uint64_t number = 0;  // counts calls, so a call is told once
    std::string filename;
    uint32_t systemID = 0;
    const char* entry = nullptr;  // a string literal
    int64_t startNs = 0;
  };

  // The file names calls refer to, by their plugin's index: the library
  // candidates while they load, the plugin table from then on. Writer
  // only, between calls; a call begun under other names is shown without
  // a name rather than with a wrong one.
  void SetNames(std::vector<std::string> filenames);
  // Writer only.
  void Begin(std::size_t plugin, uint32_t systemID, const char* entry,
             int64_t startNs);
  void End();
  // Any thread.
  Call Current() const;

 private:
  mutable Mutex namesMutex;
  std::vector<std::string> names GUARDED_BY(namesMutex);
  uint64_t namesGeneration GUARDED_BY(namesMutex) = 0;
  // The writer's own copy of namesGeneration, read without the lock.
  uint64_t writerGeneration = 0;
  // Odd while the writer is changing the fields below.
  std::atomic<uint64_t> sequence{0};
  std::atomic<uint64_t> number{0};
  std::atomic<bool> running{false};
  std::atomic<std::size_t> plugin{0};
  std::atomic<uint64_t> generation{0};  // of the names `plugin` indexes
  std::atomic<uint32_t> systemID{0};
  std::atomic<const char*> entry{nullptr};
  std::atomic<int64_t> startNs{0};
};

// Marks a call both for this thread and, when `watch` is given, for the
// watch; `plugin` is the plugin's index among the watch's names.
class WatchedCallMark {
 public:
  WatchedCallMark(CallWatch* watch, std::size_t plugin,
                  const std::string& filename, uint32_t systemID,
                  const char* entry, int64_t startNs);
  ~WatchedCallMark();
  WatchedCallMark(const WatchedCallMark&) = delete;
  WatchedCallMark& operator=(const WatchedCallMark&) = delete;

 private:
  PluginCallMark mark;
  CallWatch* watch;
};

}  // namespace dvr
