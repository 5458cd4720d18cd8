// Who keeps the main thread waiting: the stall report of the watchdog
// thread, which runs through the whole of Start, and of the monitor's tick.
#include <signal.h>
#include <syslog.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/clock.h"
#include "core/crash_report.h"
#include "core/dvrcore.h"
#include "log/core_log.h"

namespace {

constexpr int64_t kStallNs = 2'000'000'000;
constexpr auto kWatchdogPeriod = std::chrono::milliseconds(100);

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGQUIT};
constexpr std::size_t kStopSignalCount = sizeof kStopSignals / sizeof(int);
// The I/O library's actions for the stop signals, which ours hand on to.
struct sigaction chainedActions[kStopSignalCount];
// Set by the first stop signal, before the I/O thread that serves it may
// even exist; the watchdog takes it as the time the stop was asked for.
std::atomic<bool> stopSignalled{false};

void OnStopSignal(int signal, siginfo_t* info, void* context) {
  stopSignalled.store(true);
  for (std::size_t i = 0; i < kStopSignalCount; ++i) {
    if (kStopSignals[i] != signal) continue;
    const struct sigaction& next = chainedActions[i];
    if ((next.sa_flags & SA_SIGINFO) != 0) {
      if (next.sa_sigaction != nullptr)
        next.sa_sigaction(signal, info, context);
    } else if (next.sa_handler != SIG_DFL && next.sa_handler != SIG_IGN &&
               next.sa_handler != nullptr) {
      next.sa_handler(signal);
    }
  }
}

bool IsThreadEnd(const char* entry) {
  return std::strcmp(entry, dvr::kWorkerThreadEnd) == 0 ||
         std::strcmp(entry, dvr::kReaderThreadEnd) == 0;
}

// Once per call, whichever of the tick and the watchdog comes first.
bool FirstToTell(std::atomic<uint64_t>& told, uint64_t number) {
  uint64_t last = told.load();
  do {
    if (last >= number) return false;
  } while (!told.compare_exchange_weak(last, number));
  return true;
}

// At level 75 and, as the crash line, on standard error and the system
// log: a core that hangs in start-up has no console anyone watches.
void TellOperator(const char* text) {
  dvr::CoreLog(75, "%s", text);
  dvr::WriteOperatorLine(text, LOG_ERR);
}

}  // namespace

void dvrcore::NoticeStopSignals() {
  for (std::size_t i = 0; i < kStopSignalCount; ++i) {
    // Taken first, so that ours never runs without it.
    if (sigaction(kStopSignals[i], nullptr, &chainedActions[i]) != 0) continue;
    struct sigaction ours {};
    ours.sa_sigaction = &OnStopSignal;
    ours.sa_mask = chainedActions[i].sa_mask;
    ours.sa_flags = SA_SIGINFO | (chainedActions[i].sa_flags & SA_RESTART);
    sigaction(kStopSignals[i], &ours, nullptr);
  }
}

void dvrcore::NoteStopAsked(int64_t nowNs) {
  int64_t unset = 0;
  stopAskedNs.compare_exchange_strong(unset, nowNs);
}

void dvrcore::ReportStall() {
  const dvr::CallWatch::Call call = mainCalls.Current();
  const int64_t now = dvr::CoarseSteadyNs();
  if (stopSignalled.load() || stopRequested) NoteStopAsked(now);
  if (!call.running || call.entry == nullptr || call.filename.empty()) return;
  const char* filename = call.filename.c_str();
  char text[512];

  const int64_t running = now - call.startNs;
  if (running > kStallNs && FirstToTell(stallReported, call.number)) {
    const long long ms = running / 1'000'000;
    if (IsThreadEnd(call.entry)) {
      std::snprintf(text, sizeof text,
                    "the stop has waited %lld ms for the %s of plugin %s "
                    "(systemID 0x%08x) to end",
                    ms, call.entry, filename, call.systemID);
    } else {
      std::snprintf(text, sizeof text,
                    "%s of plugin %s (systemID 0x%08x) has been running for "
                    "%lld ms on the main thread",
                    call.entry, filename, call.systemID, ms);
    }
    TellOperator(text);
  }

  // A call that was already running when the stop was asked for holds the
  // stop itself: before the I/O thread exists, nothing else tells that.
  const int64_t stopNs = stopAskedNs.load();
  if (stopNs == 0 || call.startNs >= stopNs || IsThreadEnd(call.entry)) return;
  const int64_t waited = now - stopNs;
  if (waited > kStallNs && FirstToTell(stopWaitReported, call.number)) {
    std::snprintf(text, sizeof text,
                  "the stop has waited %lld ms for %s of plugin %s "
                  "(systemID 0x%08x)",
                  static_cast<long long>(waited / 1'000'000), call.entry,
                  filename, call.systemID);
    TellOperator(text);
  }
}

void dvrcore::StartWatchdog() {
  {
    dvr::MutexLock lock(watchdogMutex);
    watchdogDone = false;
  }
  try {
    watchdog = std::thread([this] {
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
    // Without it the core runs as before, watched by the monitor alone.
    dvr::CoreLog(50, "no watchdog thread for the stop");
  }
}

void dvrcore::StopWatchdog() {
  {
    dvr::MutexLock lock(watchdogMutex);
    watchdogDone = true;
  }
  watchdogWake.notify_all();
  if (watchdog.joinable()) watchdog.join();
}
