// The memory monitor's wiring: its timer on the I/O thread, the throttling
// switch it sets, the memory-status document, and the allocation report.
#include <syslog.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <tinyxml.h>

#include "core/crash_report.h"
#include "core/dvrcore.h"
#include "log/core_log.h"
#include "monitor/allocation_report.h"

void dvrcore::StartMonitor() {
  // The expiry set at construction has passed by now, so the first tick
  // comes at once; the timer is only ever touched on the I/O thread.
  boost::asio::post(ioService, [this] {
    monitorTimer.async_wait(
        [this](const boost::system::error_code& error) { MonitorTick(error); });
  });
}

void dvrcore::StopMonitor() {
  // A tick whose expiry has already been reached cannot be cancelled any
  // more; the flag stops it from arming the timer again.
  boost::asio::post(ioService, [this] {
    monitorStopped = true;
    monitorTimer.cancel();
  });
}

void dvrcore::MonitorTick(const boost::system::error_code& error) {
  if (error || monitorStopped) return;
  AssertOnIoDriver();
  memoryMonitor.Tick(memoryThrottling);
  ReportStall();
  // The first tick writes the file, then every 10 seconds.
  constexpr int64_t kMetricsPeriodNs = 10'000'000'000;
  const int64_t steady = Now();
  if (lastMetricsNs == 0 || steady - lastMetricsNs >= kMetricsPeriodNs) {
    lastMetricsNs = steady;
    WriteMetrics();
  }

  // 100 ms from the end of this tick, not a fixed rate.
  using std::chrono::steady_clock;
  constexpr auto kPeriod = std::chrono::milliseconds(100);
  const steady_clock::time_point now = steady_clock::now();
  const steady_clock::time_point last = steady_clock::time_point::max();
  monitorTimer.expires_at(now > last - kPeriod ? last : now + kPeriod);
  monitorTimer.async_wait(
      [this](const boost::system::error_code& next) { MonitorTick(next); });
}

void dvrcore::SetVideoThrottling(bool over) {
  const int64_t now = Now();
  // Frames follow every sample at once; the messages and documents follow
  // the episode, so a heap hovering at the limit does not flood them.
  videoThrottled = over;
  switch (dvr::StepLowMemoryEpisode(over, now, memoryLowSince)) {
    case dvr::EpisodeChange::kOpened:
      dvr::CoreLog(dvr::kLevelWarning,
                   "available system memory is low, throttling video");
      SendMemoryStatus();
      break;
    case dvr::EpisodeChange::kClosed:
      dvr::CoreLog(dvr::kLevelWarning,
                   "available system memory ok, not throttling video");
      SendMemoryStatus();
      break;
    case dvr::EpisodeChange::kNone:
      break;
  }
}

void dvrcore::SendMemoryStatus() {
  TiXmlDocument document;
  document.LinkEndChild(new TiXmlDeclaration("", "", ""));
  auto* root = new TiXmlElement("Qorv");
  auto* memory = new TiXmlElement("Memory");
  memory->SetAttribute("ID", static_cast<int32_t>(CORE_PROVIDER_ID));
  memory->SetAttribute("Throttling", videoThrottled ? 1 : 0);
  memory->SetAttribute("Time",
                       static_cast<int32_t>(memoryMonitor.WallSeconds()));
  root->LinkEndChild(memory);
  document.LinkEndChild(root);
  SendDocument(document, EVT_CLASS_2);
}

void dvrcore::ReportAllocations(
    const std::vector<dvr::DataBlockRegistry::Holding>& holdings) {
  // The last figures, after the unload: what is held now stays held.
  WriteMetrics();
  // The text is the message: a block address never reaches a format.
  const std::string report = dvr::AllocationReport(holdings);
  if (!report.empty()) dvr::CoreLog(dvr::kLevelDebug, "%s", report.c_str());
  // The report above is a debug message, and the log plugin is gone: the
  // operator gets the sum on the console and standard error.
  const std::string summary = dvr::AllocationSummary(
      holdings, Blocks().Counts().totalBytes, holderNames);
  if (summary.empty()) return;
  dvr::CoreLog(dvr::kLevelError, "%s", summary.c_str());
  dvr::WriteOperatorLine(summary.c_str(), LOG_WARNING);
}
