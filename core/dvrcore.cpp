#include "core/dvrcore.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/error_code.hpp>

#include "config/config_backup.h"
#include "core/core_io.h"
#include "core/core_version.h"
#include "core/crash_report.h"
#include "core/process_identity.h"
#include "core/working_directory.h"
#include "log/core_log.h"
#include "log/log.h"

// g++ names AddressSanitizer with a macro, clang with a feature test.
#if defined(__SANITIZE_ADDRESS__)
#define DVR_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DVR_LEAK_CHECKED 1
#endif
#endif

#if defined(DVR_LEAK_CHECKED)
#include <sanitizer/lsan_interface.h>
#endif

dvrcore* dvrcore::instance = nullptr;

namespace {

// A block that a plugin kept (retain) and never released stays allocated:
// the plugin owns that decision, and the block may be in use still. The
// leak checker is told so; the allocation report lists such blocks.
void KeepRetainedBlocks(const std::vector<dvr::DataBlocks::Holding>& holdings) {
#if defined(DVR_LEAK_CHECKED)
  for (const auto& holding : holdings) __lsan_ignore_object(holding.block);
#else
  (void)holdings;
#endif
}

// How long the start-up waits for the supervisor's identity, and how long
// the shutdown waits after the loss of its pipe before the plugins close.
constexpr auto kIdentityWait = std::chrono::seconds(10);
constexpr auto kDelayedExit = std::chrono::seconds(60);

void IgnorePipeSignal(int) {}

// A write to a closed pipe or socket, by a plugin or anyone, is an error
// return rather than the end of the server. A handler rather than SIG_IGN:
// programs that plugins start get the default action back.
void SurvivePipeSignal() {
  struct sigaction action {};
  action.sa_handler = &IgnorePipeSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &action, nullptr);
}

// Sleeps the whole time even when signals interrupt it: the standard
// library resumes an interrupted sleep with the time that was left.
void SleepResuming(std::chrono::seconds duration) {
  std::this_thread::sleep_for(duration);
}

}  // namespace

dvrcore::dvrcore(const std::string& exePathIn)
    : io(std::make_unique<dvr::CoreIo>(
          dvr::SupervisorChannel::CoreOperations{
              [this](const std::vector<std::string>& fields) {
                NoteSupervisorIdentity(fields);
              },
              [this] { RequestStop(); }, [this] { RequestDelayedStop(); },
              [this](const uint8_t* packet, uint32_t length) {
                DeliverIpcPacket(packet, length);
              },
              [this](void* data, uint32_t provider) {
                FreePluginData(data, provider);
              }},
          [this] { MonitorTick(); })),
      exePath(exePathIn),
      memoryMonitor(
          dvr::ProcessMonitorSources(),
          {[this] { return Now(); }, [this] { SendMemoryStatus(); }}) {
  instance = this;
  dvr::SetCoreEventFunction(&EventFunction, &levels.Current());
}

dvrcore::~dvrcore() {
  // While the core can still log; the blocks themselves stay allocated.
  const std::vector<dvr::DataBlocks::Holding> holdings = Blocks().Holdings();
  ReportAllocations(holdings);
  KeepRetainedBlocks(holdings);
  Blocks().Clear();
  // Neither the function nor the table outlives the object.
  dvr::SetCoreEventFunction(nullptr, nullptr);
  queue.DropUndelivered();
  // The shutdown releases what the supervisor never got; a core stopped
  // without it (an I/O service stopped mid-send) must not leak it either.
  io->Supervisor().ReleaseUnsentIpcData();
}

int64_t dvrcore::Now() { return dvr::SteadyNowNs(); }

bool dvrcore::Init(int32_t pipeDescriptor) {
  SurvivePipeSignal();
  Host().SetProviderName(CORE_PROVIDER_ID, "core");
  umask(077);

  // Keep the capabilities across the change of user below.
  prctl(PR_SET_SECUREBITS, 4 /* SECBIT_NO_SETUID_FIXUP */);
  const uint32_t supervisorUser = dvr::UserOfProcess(getppid());
  if (supervisorUser != getuid() && !dvr::TakeOnUser(supervisorUser)) {
    return false;
  }
  if (supervisorUser != 0) dvr::SetCapabilities(dvr::kStartupCapabilities);

  if (pipeDescriptor != -1 && !io->Supervisor().Adopt(pipeDescriptor)) {
    dvr::CoreLog(dvr::kLevelCritical, "failed to open ipc pipe");
    return false;
  }
  return true;
}

// Up to 10 seconds for the supervisor to say who it is, so that the first
// status report can name it. A stop or the loss of the pipe ends the wait.
void dvrcore::WaitForIdentity() {
  queue.WaitForIdentity(std::chrono::system_clock::now() + kIdentityWait);
}

void dvrcore::RunIoService() { io->RunIoService(); }

void dvrcore::AssertOnIoDriver() const { io->AssertOnIoDriver(); }

void dvrcore::NoteSupervisorIdentity(const std::vector<std::string>& fields) {
  // Set first: whoever sees the identity received sees the mode too.
  if (fields.size() >= 3) background = fields[2] == "Background:true";
  queue.NoteSupervisorIdentity(fields[0],
                               fields.size() >= 2 ? &fields[1] : nullptr);
}

dvrcore::SupervisorIdentity dvrcore::Identity() { return queue.Identity(); }

void dvrcore::RequestDelayedStop() {
  queue.NoteDelayedExit();
  RequestStop();
}

void dvrcore::RequestStop() {
  NoteStopAsked(dvr::CoarseSteadyNs());
  queue.RequestStop();
  // Their events would be refused now anyway; waiting on could be forever.
  Tables().StopContextWaits();
}

void dvrcore::Start() {
  AssertOnMainThread();
  coreVersion = GetCoreVersion();
  // From the first plugin call on, one that does not return is told.
  StartWatchdog();

  // Only the first signal is acted on; the set keeps catching (and so
  // ignoring) later ones until it is destroyed at the very end, so a
  // second Ctrl-C cannot cut the shutdown short.
  boost::asio::signal_set stopSignals(io->Service());
  stopSignals.add(SIGINT);
  stopSignals.add(SIGTERM);
  stopSignals.add(SIGQUIT);
  stopSignals.async_wait(
      [this](const boost::system::error_code&, int) { RequestStop(); });
  // The set's handler waits for a thread that drives the I/O service; a
  // stop that comes while a plugin holds up the start-up is noted at once.
  NoticeStopSignals();

  const dvr::StartDirectories directories = dvr::EnterCoreDirectory(exePath);
  const ConfigurationTexts problems = CheckConfiguration(
      directories.configDirectory, directories.coreDirectory);

  dvr::CoreLog(dvr::kLevelInfo, "Current directory: %s",
               directories.configDirectory.c_str());
  if (directories.mismatch) {
    dvr::CoreLog(dvr::kLevelWarning,
                 "Current directory does not match core directory %s",
                 directories.coreDirectory.c_str());
  }
  if (!problems.accounts.empty()) {
    dvr::CoreLog(dvr::kLevelCritical, "%s", problems.accounts.c_str());
  }
  if (!problems.main.empty())
    dvr::CoreLog(dvr::kLevelCritical, "%s", problems.main.c_str());

  dvr::BackupConfiguration(directories.coreDirectory,
                           dvr::BackupDirection::kUp);
  ReadProductDescription();
  LoadPlugins(directories.coreDirectory);
  PrepareCallFigures();
  metricsWriter.SetDirectory(directories.coreDirectory);
  if (io->Supervisor().Accepting()) StartIpcReceive();

  // Handlers are posted to the service all through the run; keep it alive
  // until the shutdown stops it.
  auto work = boost::asio::make_work_guard(io->Service());
  std::thread ioThread([this] { RunIoService(); });

  if (io->Supervisor().Accepting()) WaitForIdentity();

  OpenPlugins();
  // Threads started from here on, the readers among them, inherit the
  // narrower set; the I/O and worker threads keep what they started with.
  if (getuid() != 0) dvr::SetCapabilities(dvr::kRunningCapabilities);
  for (std::size_t i = 0; i < Host().Plugins().size(); ++i) {
    StartAsyncReader(Host().Plugin(i));
  }
  StartMonitor();
  WritePluginStatus();

  dvr::CoreLog(dvr::kLevelInfo, "successfully started core version %s",
               coreVersion.c_str());

  RunEventQueue();

  dvr::CoreLog(dvr::kLevelInfo, "stopping core version %s...",
               coreVersion.c_str());

  StopMonitor();
  if (queue.DelayedExit()) SleepResuming(kDelayedExit);

  ClosePlugins();

  // Handlers not yet run are dropped by the stop; what they carried is
  // freed below with the send queue.
  io->Supervisor().StopIpcHandOvers();
  io->Stop();
  ioThread.join();
  // Deltas delivered before the stop that the I/O thread did not come to:
  // the saved levels are the last ones the plugins set.
  ApplyPendingLevelDeltas();

  io->Supervisor().ReleaseUnsentIpcData();

  UnloadPlugins();
  dvr::BackupConfiguration(directories.coreDirectory,
                           dvr::BackupDirection::kDown);
  StopWatchdog();
}
