// Who keeps the main thread waiting: the stall report of the watchdog
// thread, which runs through the whole of Start, and of the monitor's tick.
#include "core/watchdog.h"

#include <signal.h>
#include <syslog.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "core/core_io.h"
#include "core/crash_report.h"
#include "core/dvrcore.h"
#include "log/core_log.h"

namespace dvr {

namespace {

constexpr int64_t kStallNs = 2'000'000'000;
// How often a stop that still waits says so again.
constexpr int64_t kStopRepeatNs = 5'000'000'000;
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
  return std::strcmp(entry, kWorkerThreadEnd) == 0 ||
         std::strcmp(entry, kReaderThreadEnd) == 0;
}

// Once per call, whichever of the tick and the watchdog comes first.
bool FirstToTell(std::atomic<uint64_t>& told, uint64_t number) {
  uint64_t last = told.load();
  do {
    if (last >= number) return false;
  } while (!told.compare_exchange_weak(last, number));
  return true;
}

// On standard error and the system log, as the crash line, after the UTC
// time it was seen: standard error is often read long after, from a file.
void WriteStampedLine(const char* text) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char line[600];
  std::snprintf(line, sizeof line, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ %s",
                utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                utc.tm_min, utc.tm_sec, now.tv_nsec / 1'000'000L, text);
  WriteOperatorLine(line, LOG_ERR);
}

// At level 75 and on standard error and the system log: a core that hangs
// in start-up has no console anyone watches.
void TellOperator(const char* text) {
  CoreLog(kLevelError, "%s", text);
  WriteStampedLine(text);
}

}  // namespace

void NoticeStopSignals() {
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

Watchdog::Watchdog(const CallWatch& mainCallsIn,
                   std::function<bool()> stopRequestedIn,
                   std::function<void()> stalledIn)
    : mainCalls(mainCallsIn),
      stopRequested(std::move(stopRequestedIn)),
      stalled(std::move(stalledIn)) {}

void Watchdog::NoteStopAsked(int64_t nowNs) {
  int64_t unset = 0;
  stopAskedNs.compare_exchange_strong(unset, nowNs);
}

namespace {

// "the stop has waited N ms for ...", N since the stop or the call began,
// whichever came later.
void FormatStopWait(char* text, std::size_t size, const CallWatch::Call& call,
                    int64_t waitedNs) {
  const long long ms = waitedNs / 1'000'000;
  if (IsThreadEnd(call.entry)) {
    std::snprintf(text, size,
                  "the stop has waited %lld ms for the %s of plugin %s "
                  "(systemID 0x%08x) to end",
                  ms, call.entry, call.filename.c_str(), call.systemID);
  } else {
    std::snprintf(text, size,
                  "the stop has waited %lld ms for %s of plugin %s "
                  "(systemID 0x%08x)",
                  ms, call.entry, call.filename.c_str(), call.systemID);
  }
}

}  // namespace

void Watchdog::ReportStall() {
  const CallWatch::Call call = mainCalls.Current();
  const int64_t now = CoarseSteadyNs();
  if (stopSignalled.load() || stopRequested()) NoteStopAsked(now);
  if (!call.running || call.entry == nullptr || call.filename.empty()) return;
  const char* filename = call.filename.c_str();
  char text[512];

  const int64_t running = now - call.startNs;
  if (running > kStallNs) stalled();
  if (running > kStallNs && FirstToTell(stallReported, call.number)) {
    stallToldNs.store(now);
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
  if (stopNs == 0) return;
  const bool heldAtStop = call.startNs < stopNs && !IsThreadEnd(call.entry);
  const int64_t waited = now - std::max(stopNs, call.startNs);
  if (heldAtStop && waited > kStallNs &&
      FirstToTell(stopWaitReported, call.number)) {
    stallToldNs.store(now);
    FormatStopWait(text, sizeof text, call, waited);
    TellOperator(text);
    return;
  }

  // Told already, the call keeps the stop waiting: say so again, where an
  // operator waits for the end, but log it once; the log plugin hears it
  // only through the very thread that waits.
  const bool told = heldAtStop ? stopWaitReported.load() >= call.number
                               : stallReported.load() >= call.number;
  int64_t last = stallToldNs.load();
  if (!told || now - last < kStopRepeatNs ||
      !stallToldNs.compare_exchange_strong(last, now)) {
    return;
  }
  FormatStopWait(text, sizeof text, call, waited);
  WriteStampedLine(text);
}

void Watchdog::StartWatchdog() {
  {
    MutexLock lock(watchdogMutex);
    watchdogDone = false;
  }
  try {
    watchdog = std::thread([this] {
      EnterCoreThread(ThreadRole::kWatchdog);
      MutexLock lock(watchdogMutex);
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
    CoreLog(kLevelWarning, "no watchdog thread for the stop");
  }
}

void Watchdog::StopWatchdog() {
  {
    MutexLock lock(watchdogMutex);
    watchdogDone = true;
  }
  watchdogWake.notify_all();
  if (watchdog.joinable()) watchdog.join();
}

}  // namespace dvr

// The core's side: the stall report reads its main-thread calls, and while
// a call has stalled the tick keeps its figures fresh; it alone may write
// them, on the I/O thread.
void dvrcore::RefreshStalledMetrics() {
  if (io->OnIoDriver()) metricsWriter.WriteWhileStalled();
}

void dvrcore::ReportStall() { watchdog.ReportStall(); }

void dvrcore::StartWatchdog() { watchdog.StartWatchdog(); }

void dvrcore::StopWatchdog() { watchdog.StopWatchdog(); }

void dvrcore::NoticeStopSignals() { dvr::NoticeStopSignals(); }

void dvrcore::NoteStopAsked(int64_t nowNs) { watchdog.NoteStopAsked(nowNs); }
