// Who keeps the main thread waiting: the stall report of the monitor's
// tick and, during the stop, of the watchdog thread.
#include <chrono>
#include <cstring>

#include "base/clock.h"
#include "core/crash_report.h"
#include "core/dvrcore.h"
#include "log/core_log.h"

namespace {

constexpr int64_t kStallNs = 2'000'000'000;
constexpr auto kWatchdogPeriod = std::chrono::milliseconds(100);

}  // namespace

void dvrcore::ReportStall() {
  const dvr::CallWatch::Call call = mainCalls.Current();
  if (!call.running || call.entry == nullptr) return;
  const int64_t running = dvr::CoarseSteadyNs() - call.startNs;
  if (running <= kStallNs) return;
  // Once per call, whichever of the tick and the watchdog comes first.
  uint64_t reported = stallReported.load();
  do {
    if (reported >= call.number) return;
  } while (!stallReported.compare_exchange_weak(reported, call.number));
  const long long ms = running / 1'000'000;
  if (std::strcmp(call.entry, dvr::kWorkerThreadEnd) == 0 ||
      std::strcmp(call.entry, dvr::kReaderThreadEnd) == 0) {
    dvr::CoreLog(75,
                 "the stop has waited %lld ms for the %s of plugin %s "
                 "(systemID 0x%08x) to end",
                 ms, call.entry, call.filename.c_str(), call.systemID);
    return;
  }
  dvr::CoreLog(75,
               "%s of plugin %s (systemID 0x%08x) has been running for %lld ms "
               "on the main thread",
               call.entry, call.filename.c_str(), call.systemID, ms);
}

void dvrcore::StartStopWatchdog() {
  {
    dvr::MutexLock lock(watchdogMutex);
    watchdogDone = false;
  }
  try {
    stopWatchdog = std::thread([this] {
      dvr::EnterCoreThread(dvr::ThreadRole::kWatchdog);
      dvr::MutexLock lock(watchdogMutex);
      while (!watchdogDone) {
        lock.WaitUntil(watchdogWake,
                       std::chrono::steady_clock::now() + kWatchdogPeriod);
        if (watchdogDone) break;
        lock.Unlock();
        ReportStall();
        lock.Lock();
      }
    });
  } catch (const std::system_error&) {
    // Without it the stop runs as before, only unwatched.
    dvr::CoreLog(50, "no watchdog thread for the stop");
  }
}

void dvrcore::StopStopWatchdog() {
  {
    dvr::MutexLock lock(watchdogMutex);
    watchdogDone = true;
  }
  watchdogWake.notify_all();
  if (stopWatchdog.joinable()) stopWatchdog.join();
}
