#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/thread_annotations.h"
#include "core/watchdog.h"
#include "events/context_reads.h"
#include "events/data_blocks.h"
#include "events/dispatch_tables.h"
#include "events/dispatcher.h"
#include "events/event_queue.h"
#include "events/event_records.h"
#include "log/level_table.h"
#include "log/provider_levels.h"
#include "monitor/memory_monitor.h"
#include "monitor/metrics_text.h"
#include "monitor/metrics_writer.h"
#include "pluginhost/call_marks.h"
#include "pluginhost/plugin_host.h"
#include "pluginhost/plugin_record.h"
#include "pluginhost/plugin_status.h"

class TiXmlDocument;

namespace dvr {
class CoreIo;
}

// The one central object of the core process. The entry point builds
// exactly one, on its stack, calls Init and then Start on the main thread.
// It owns the long-lived state through one object per subsystem and wires
// them together; each keeps its state private and says in its header on
// which threads it may be used:
//   pluginHost   (dvr::PluginHost)      the plugin table, close order,
//                provider names and failed plugins
//   io           (dvr::CoreIo)          the I/O service and its thread, the
//                monitor timer, the supervisor channel (dvr::SupervisorChannel:
//                socket, hand-overs, send queue)
//   queue        (dvr::EventQueue)      the ring of queued events, the stop
//                and start-up flags, the delivery and write figures
//   dispatcher   (dvr::Dispatcher)      the data blocks (dvr::DataBlocks:
//                copies, holders, last release) and the dispatch tables
//                (video streams, contexts, reader threads)
//   contextReads (dvr::ContextReads)    the threads of broadcast reads
//   memoryMonitor (dvr::MemoryMonitor)  heap samples, the video-throttling
//                switch and its episode
//   metricsWriter, watchdog             "metrics.prom", stall reports
//   levels       (dvr::ProviderLevels)  current and default log levels
// and the values read at start (exePath, productFamily, coreVersion, the
// console and throttling switches). Start brings the parts up and down in
// a fixed order; they are destroyed in the reverse of their declaration,
// the texts first and the plugin table last.
class dvrcore {
 public:
  explicit dvrcore(const std::string& exePath);
  virtual ~dvrcore();
  dvrcore(const dvrcore&) = delete;
  dvrcore& operator=(const dvrcore&) = delete;

  // Steady clock, nanoseconds. Tests override it.
  virtual int64_t Now();
  // Now, for the helpers that time plugin calls; made once, so the event
  // path does not build a new one for every timed write.
  const dvr::Clock& CoreClock() const { return coreClock; }
  virtual void SendMemoryStatus();
  // Writes one log line to the system log and the console.
  virtual void LogSink(uint32_t providerID, int32_t level, const char* text);

  // Prepares the process before anything else runs; false ends it.
  bool Init(int32_t pipeDescriptor);
  // Start-up, the run phase and the whole shutdown; returns once every
  // thread it started has been joined again.
  void Start();

  // Sets stopRequested under queueMutex and wakes the event loop.
  void RequestStop();
  // The same after the loss of the supervisor pipe, which makes the
  // shutdown wait a minute before it closes the plugins.
  void RequestDelayedStop();
  bool StopRequested() const { return queue.StopRequested(); }
  // The identity packet's fields: the supervisor's file, its version and
  // whether the core runs in the background. Ends the start-up wait.
  void NoteSupervisorIdentity(const std::vector<std::string>& fields);
  using SupervisorIdentity = dvr::EventQueue::SupervisorIdentity;
  SupervisorIdentity Identity();

  // The single entry of every event: answers, drops or queues it. Always
  // returns 0; the outcome is out->result. Any thread, reentrant.
  int PluginEvent(_EventParmsIn* in, _EventParmsOut* out);
  // The event function handed to plugins: PluginEvent of the instance.
  static int EventFunction(_EventParmsIn* in, _EventParmsOut* out);

  // `holder` gives up `block`; the last holder frees it and wakes the
  // reader thread that raised it. The free is marked as the data of
  // plugin `dataOf` (its provider, when known), else of the holder.
  void ReleaseBlock(void* block, uint32_t holder, uint32_t dataOf = 0);

  // Delivers queued events on the calling (main) thread until a stop is
  // requested and the queue is empty.
  void RunEventQueue();
  // Raises an XML document as an event of the core.
  void SendDocument(const TiXmlDocument& document, uint32_t eventType);
  // Applies a log-level delta document; runs on the I/O thread. A change
  // rewrites the status report.
  void ApplyLogLevelDelta(const std::string& text);
  // Applies, in order, every delta handed over since the last call, and
  // rewrites the status report once if any of them changed a level. The
  // I/O thread, and the shutdown once that thread is joined.
  void ApplyPendingLevelDeltas();

  // The problems found in "useraccounts.xml" and "core.xml", each empty
  // when there is none.
  struct ConfigurationTexts {
    std::string accounts;
    std::string main;
  };
  // Checks the two files in the directory the process started in. With
  // both damaged, records it through the log plugin alone and pauses ten
  // seconds: a stop then ends the process with 0, otherwise it raises
  // SIGUSR1 against itself. Main thread, before the I/O thread exists.
  ConfigurationTexts CheckConfiguration(const std::string& configDirectory,
                                        const std::string& coreDirectory);
  // Takes the product's family and version from "product.xml", and the
  // throttling switch and saved levels from "core.xml", in the working
  // directory. A "core.xml" there that neither it nor its backup can give
  // is moved aside before the report replaces it, and that is logged.
  // Main thread, before the plugins load.
  void ReadProductDescription();
  // The status report: "core.xml" through the durable save, "plugins.xml"
  // through the plain one, and the same document with the product raised
  // to the plugins. Main thread at start, then the I/O thread.
  void WritePluginStatus();

  // The plugin host. LoadPlugins maps the libraries of the core
  // directory's "plugins" and "protected-plugins" and builds the table;
  // the others walk it. All on the main thread.
  void LoadPlugins(const std::string& coreDirectory);
  void OpenPlugins();
  void StartAsyncReader(PLUGININFO& plugin);
  void ClosePlugins();
  void UnloadPlugins();
  // Records a configuration problem through the log plugin alone, before
  // anything else is loaded: open in mode 1, one level-100 record, close,
  // unload. Reports nothing.
  void RunLogPluginAlone(const std::string& coreDirectory,
                         const std::string& problem);

  // The memory monitor. StartMonitor issues the first wait on the I/O
  // object's monitor timer and StopMonitor cancels it for good; both hand
  // the work to the I/O thread, where MonitorTick runs one tick and arms
  // the timer for the next.
  void StartMonitor();
  void StopMonitor();
  void MonitorTick();
  // Applies one heap sample's verdict, `over` when the allocated bytes
  // exceed the limit; logs and announces the episode's start and end.
  void SetVideoThrottling(bool over);
  // The throttling switch; lock-free, any thread.
  bool VideoThrottled() const { return memoryMonitor.VideoThrottled(); }
  // Operability. ReportStall tells, once per call, a plugin call of the
  // main thread (from the first Load to the end of a plugin thread that
  // the stop waits for) that has run for more than 2 seconds, and once a
  // call that a stop has waited for more than 2 seconds; the monitor tick
  // calls it, and so does the watchdog thread, which StartWatchdog starts
  // first thing in Start and StopWatchdog joins last. NoticeStopSignals
  // puts a handler that only notes the stop in front of the I/O library's
  // for the stop signals. While a stop waits for such a call, it is told
  // again on standard error and the system log every 5 seconds.
  // WriteMetrics rewrites "metrics.prom" in the core directory; the tick
  // calls it every 10 s, and every second while a call has stalled;
  // ReportAllocations once more at the end.
  void ReportStall();
  void StartWatchdog();
  void StopWatchdog();
  void NoticeStopSignals();
  void NoteStopAsked(int64_t nowNs);
  dvr::MetricsSnapshot GatherMetrics();
  void WriteMetrics();
  // The per-plugin write figures, one per table position, fixed once the
  // plugins are loaded; with the file names that main-thread calls refer
  // to. Main thread, before the I/O thread starts.
  void PrepareCallFigures();
  // Logs the data blocks still held, with their holders, as one level-0
  // message, and their sum at level 75 and on standard error; nothing when
  // none is left. Writes the last "metrics.prom" first.
  void ReportAllocations(const std::vector<dvr::DataBlocks::Holding>& holdings);

  // Takes over `data` (from malloc) of plugin `provider` for the
  // supervisor. EVR_REFUSED, with the buffer freed, when there is no open
  // channel.
  int32_t SendToSupervisor(void* data, uint32_t length, uint32_t provider);
  // Frees data that came from plugin `systemID` (a hand-over, a block it
  // released), marked as that plugin's so that a buffer the allocator
  // never gave out, or one it overran, is blamed on it. Any thread.
  void FreePluginData(void* data, uint32_t systemID);

  // The supervisor channel, on the I/O thread: one receive always pending
  // while the pipe is open; each whole packet handled in order.
  void StartIpcReceive();

  // The I/O service with what is bound to it (see CoreIo). RunIoService
  // runs its handlers on the calling thread until it is stopped, as the
  // I/O thread does; AssertOnIoDriver holds on the thread that drives it.
  dvr::CoreIo& Io() { return *io; }
  void RunIoService();
  void AssertOnIoDriver() const;
  // The start, the load, open, close and unload sequences and the reading
  // of the configuration run on the thread that built the core.
  void AssertOnMainThread() const {
    assert(owner == std::this_thread::get_id());
  }
  // The event queue with its flags and figures, the data blocks and the
  // dispatcher's tables; each safe from the threads its header names.
  dvr::EventQueue& Queue() { return queue; }
  dvr::DataBlocks& Blocks() { return dispatcher.Blocks(); }
  dvr::DispatchTables& Tables() { return dispatcher.Tables(); }

  // The single instance, for the event function handed to plugins. Set by
  // the constructor, never reset.
  static dvrcore* instance;

  // The plugin table, close order, provider names and failed plugins.
  const dvr::PluginHost& Host() const { return pluginHost; }
  dvr::PluginHost& Host() { return pluginHost; }
  // The current and default log level of every provider.
  dvr::ProviderLevels& Levels() { return levels; }
  // Context read threads, joined per plugin before it is unloaded.
  dvr::ContextReads& Reads() { return contextReads; }
  // The memory monitor: heap samples, the throttling switch, its episode.
  dvr::MemoryMonitor& Monitor() { return memoryMonitor; }

  // Whether the core runs in the background (the supervisor's identity
  // says so); the sink then writes to the system log alone.
  bool Background() const { return background.load(); }
  void SetBackground(bool on) { background.store(on); }
  // Colour on the console; throttling of video on a low heap. Fixed before
  // the I/O thread starts.
  void SetConsoleColour(bool on) { consoleColour = on; }
  void SetMemoryThrottling(bool on) { memoryThrottling = on; }
  bool MemoryThrottling() const { return memoryThrottling; }

 private:
  // Declared in the order of their construction; destroyed the other way
  // round, so the plugin table goes last and the texts first.

  // First, so that it goes last: the I/O service and the queues may still
  // refer to the table while they are destroyed.
  dvr::PluginHost pluginHost;
  // The I/O service, the monitor timer and the supervisor channel; after
  // the queues and before the plugin table on the way out.
  std::unique_ptr<dvr::CoreIo> io;
  // Configuration texts delivered and not yet applied, oldest first. The
  // delivery loop posts a handler only for the first of a batch, so a
  // flood of deltas costs one save per batch and never queues up in front
  // of a stop.
  dvr::Mutex deltaMutex;
  std::vector<std::string> pendingDeltas GUARDED_BY(deltaMutex);
  dvr::EventQueue queue;
  // Frees released blocks through FreePluginData, marked as the data of
  // the plugin they came from.
  dvr::Dispatcher dispatcher{
      [this](void* block, uint32_t dataOf) { FreePluginData(block, dataOf); }};
  dvr::ContextReads contextReads;
  // Main thread, fixed before the I/O thread starts.
  std::string exePath;
  std::string productFamily = "Sentrovue";
  std::string coreVersion;
  // Fixed at construction.
  bool consoleColour = true;
  // Written by the I/O thread, read by the sink on any thread.
  std::atomic<bool> background{false};
  // Main thread, fixed before the I/O thread starts.
  bool memoryThrottling = true;
  // Whether the last save of "core.xml", and of "plugins.xml", failed: a
  // failing file is logged once, and once when it saves again. Only
  // WritePluginStatus touches them, on the main thread at start and then
  // on the I/O thread, never both at once.
  bool coreSaveFailing = false;
  bool reportSaveFailing = false;
  dvr::MemoryMonitor memoryMonitor;
  // Each table position's file name and folder, and each systemID's file
  // name, fixed once the plugins are loaded; they outlive the table.
  std::vector<dvr::PluginWriteMetrics> metricsPlugins;
  std::map<uint32_t, std::string> holderNames;
  // Writes "metrics.prom"; its directory is set before the I/O thread
  // starts.
  dvr::MetricsWriter metricsWriter{[this] { return Now(); },
                                   [this] { return GatherMetrics(); }};
  // The plugin call the delivering (main) thread is in, for the stall
  // report. Its times come from the coarse clock: they are taken on every
  // Write.
  dvr::CallWatch mainCalls;
  // The stall reports and the watchdog thread.
  dvr::Watchdog watchdog{mainCalls, [this] { return StopRequested(); },
                         [this] { RefreshStalledMetrics(); }};
  dvr::ProviderLevels levels;

 private:
  const std::thread::id owner = std::this_thread::get_id();
  const dvr::Clock coreClock{[this] { return Now(); }};

  bool LoadPlugin(const std::string& path, std::size_t candidate,
                  PLUGININFO& plugin);
  bool MapPlugin(const std::string& path, PLUGININFO& plugin);
  bool AdmitPlugin(PLUGININFO& plugin);
  void ProvideWorkerThread(PLUGININFO& plugin);
  void ProviderEvent(const _EventParmsIn& in, _EventParmsOut& out);
  void Broadcast(const _EventParmsIn& event);
  void DeliverEvent(const _EventParmsIn& event);
  void DeliverWrite(const _EventParmsIn& event, const PLUGININFO& plugin);
  [[gnu::noinline]] void QueueCopyOf(const _EventParmsIn& in,
                                     _EventParmsOut& out);
  void QueueProviderEvent(_EventParmsIn& record, bool video,
                          _EventParmsOut& out);
  void RecordWrite(const PLUGININFO& plugin, int64_t elapsedNs);
  std::size_t TableIndex(const PLUGININFO& plugin) const {
    return static_cast<std::size_t>(&plugin - pluginHost.Plugins().begin());
  }
  void DeliverConfig(const _EventParmsIn& event, const PLUGININFO& plugin);
  bool HoldForDelivery(const _EventParmsIn& event, const PLUGININFO& plugin);
  dvr::StatusRow StatusRowOf(uint32_t id, const std::string& filename,
                             int64_t loadTimeMs, int64_t openTimeMs,
                             int32_t openCode) const;
  void LogQueueStatistics(std::size_t queued, uint64_t eventsTaken);
  void WaitForIdentity();
  void DeliverIpcPacket(const uint8_t* packet, uint32_t length);
  void StartIpcSend();
  void RefreshStalledMetrics();
};
