/*
 * Records which plugin call a thread is in, in two forms. A thread-local CallSite serves the
 * thread itself, even from a signal handler; scope marks save the outer call and put it back as
 * they unwind. CallWatch shows one writer thread's calls to other threads through a sequence
 * counter around atomic fields: Begin and End take no lock, and a reader retries until its copy is
 * whole. File names sit apart under a mutex, matched by generation.
 */
#include "pluginhost/call_marks.h"

#include <utility>

namespace dvr {
namespace {

// Written only by their own thread and read by it, also from a signal
// handler that interrupts it; the signal fences keep the compiler from
// moving the writes across the call they mark.
thread_local ThreadRole threadRole = ThreadRole::kUnnamed;
thread_local CallSite threadCall;

}  // namespace

const char* ThreadRoleName(ThreadRole role) {
  switch (role) {
    case ThreadRole::kMain:
      return "main";
    case ThreadRole::kIo:
      return "I/O";
    case ThreadRole::kWorker:
      return "worker";
    case ThreadRole::kReader:
      return "reader";
    case ThreadRole::kContextRead:
      return "context read";
    case ThreadRole::kWatchdog:
      return "watchdog";
    case ThreadRole::kUnnamed:
      break;
  }
  return "unnamed";
}

void MarkThreadRole(ThreadRole role) { threadRole = role; }

ThreadRole CurrentThreadRole() { return threadRole; }

CallSite CurrentCall() { return threadCall; }

namespace {

void PublishCall(CallKind kind, const std::string& filename, uint32_t systemID,
                 const char* entry) {
  // Filled in before the name that says a call is running.
  threadCall.systemID = systemID;
  threadCall.entry = entry;
  threadCall.kind = kind;
  std::atomic_signal_fence(std::memory_order_release);
  threadCall.filename = filename.c_str();
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

}  // namespace

PluginCallMark::PluginCallMark(const std::string& filename, uint32_t systemID,
                               const char* entry)
    : previous(threadCall) {
  PublishCall(CallKind::kEntryPoint, filename, systemID, entry);
}

PluginCallMark::PluginCallMark(CallKind kind, const std::string& filename,
                               uint32_t systemID)
    : previous(threadCall) {
  PublishCall(kind, filename, systemID, nullptr);
}

PluginCallMark::~PluginCallMark() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // For an outermost mark this makes the name null first, so a handler that interrupts the copy
  // below sees no call.
  threadCall.filename = previous.filename;
  std::atomic_signal_fence(std::memory_order_release);
  threadCall = previous;
}

void CallWatch::SetNames(std::vector<std::string> filenames) {
  MutexLock lock(namesMutex);
  names = std::move(filenames);
  // A call stamped with generation 1 no longer matches once the names are at 2, so its index is
  // not looked up in the new list.
  writerGeneration = ++namesGeneration;
}

void CallWatch::Begin(std::size_t pluginIndex, uint32_t id,
                      const char* entryName, int64_t start) {
  // With one writer a relaxed load gives the latest value. From 4 it goes to 5 while the fields
  // change, then to 6.
  const uint64_t s = sequence.load(std::memory_order_relaxed);
  sequence.store(s + 1, std::memory_order_relaxed);
  // Keeps the odd number ahead of the field stores: a reader that picks up a new field also finds
  // the counter moved and retries.
  std::atomic_thread_fence(std::memory_order_release);
  number.store(number.load(std::memory_order_relaxed) + 1,
               std::memory_order_relaxed);
  plugin.store(pluginIndex, std::memory_order_relaxed);
  generation.store(writerGeneration, std::memory_order_relaxed);
  systemID.store(id, std::memory_order_relaxed);
  entry.store(entryName, std::memory_order_relaxed);
  startNs.store(start, std::memory_order_relaxed);
  running.store(true, std::memory_order_relaxed);
  sequence.store(s + 2, std::memory_order_release);
}

void CallWatch::End() {
  const uint64_t s = sequence.load(std::memory_order_relaxed);
  sequence.store(s + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  // The other fields keep the ended call's values, so Current still returns its number, without a
  // file name.
  running.store(false, std::memory_order_relaxed);
  sequence.store(s + 2, std::memory_order_release);
}

CallWatch::Call CallWatch::Current() const {
  Call call;
  std::size_t index = 0;
  uint64_t namesOf = 0;
  for (;;) {
    const uint64_t before = sequence.load(std::memory_order_acquire);
    if ((before & 1) != 0) continue;
    call.running = running.load(std::memory_order_relaxed);
    call.number = number.load(std::memory_order_relaxed);
    index = plugin.load(std::memory_order_relaxed);
    namesOf = generation.load(std::memory_order_relaxed);
    call.systemID = systemID.load(std::memory_order_relaxed);
    call.entry = entry.load(std::memory_order_relaxed);
    call.startNs = startNs.load(std::memory_order_relaxed);
    // Keeps the field loads before the second look at the counter; an equal value means no write
    // fell between.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (sequence.load(std::memory_order_relaxed) == before) break;
  }
  if (!call.running) return call;
  MutexLock lock(namesMutex);
  // The names may have been replaced since the loop, so the stamp is compared under the lock.
  if (namesOf == namesGeneration && index < names.size()) {
    call.filename = names[index];
  }
  return call;
}

WatchedCallMark::WatchedCallMark(CallWatch* callWatch, std::size_t plugin,
                                 const std::string& filename, uint32_t systemID,
                                 const char* entry, int64_t startNs)
    : mark(filename, systemID, entry), watch(callWatch) {
  if (watch != nullptr) watch->Begin(plugin, systemID, entry, startNs);
}

WatchedCallMark::~WatchedCallMark() {
  // Runs before `mark` is destroyed, so the two end in reverse order of construction.
  if (watch != nullptr) watch->End();
}

}  // namespace dvr
