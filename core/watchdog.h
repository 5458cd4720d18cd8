#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <thread>

#include "base/thread_annotations.h"
#include "pluginhost/call_marks.h"

namespace dvr {

// Who keeps the main thread waiting. ReportStall tells, once per call, a
// plugin call of the main thread (from the first Load to the end of a
// plugin thread that the stop waits for) that has run for more than 2
// seconds, and once a call that a stop has waited for more than 2 seconds;
// while a stop waits for such a call, it is told again on standard error
// and the system log every 5 seconds. The monitor's tick calls it, and so
// does the watchdog thread, which StartWatchdog starts and StopWatchdog
// joins (the main thread, both). ReportStall and NoteStopAsked are safe
// from any thread.
class Watchdog {
 public:
  // What it reads of the core: the main thread's calls, whether a stop is
  // asked for, and what to do, on the reporting thread, while a call has
  // run past the threshold.
  Watchdog(const CallWatch& mainCalls, std::function<bool()> stopRequested,
           std::function<void()> stalled);
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void ReportStall();
  void StartWatchdog() EXCLUDES(watchdogMutex);
  void StopWatchdog() EXCLUDES(watchdogMutex);
  // The coarse time a stop was asked for; the first one counts.
  void NoteStopAsked(int64_t nowNs);

 private:
  const CallWatch& mainCalls;
  const std::function<bool()> stopRequested;
  const std::function<void()> stalled;
  // The number of the last call reported as running long.
  std::atomic<uint64_t> stallReported{0};
  // The coarse time a stop was first asked for (0: not yet), and the number
  // of the last call told as holding it up.
  std::atomic<int64_t> stopAskedNs{0};
  std::atomic<uint64_t> stopWaitReported{0};
  // The coarse time the call that holds the main thread was last told on
  // standard error, so that a stop kept waiting repeats it.
  std::atomic<int64_t> stallToldNs{0};
  // The watchdog thread and what ends it.
  std::thread watchdog;
  Mutex watchdogMutex;
  std::condition_variable watchdogWake;
  bool watchdogDone GUARDED_BY(watchdogMutex) = false;
};

// Puts a handler that only notes the stop in front of the I/O library's
// for the stop signals, so that a stop that comes while a plugin holds up
// the start-up is noted at once.
void NoticeStopSignals();

}  // namespace dvr
