// The memory monitor's wiring: its timer on the I/O thread, the throttling
// switch it sets, the memory-status document, and the allocation report.
#include <syslog.h>

#include <string>
#include <vector>

#include <tinyxml.h>

#include "core/core_io.h"
#include "core/crash_report.h"
#include "core/dvrcore.h"
#include "log/core_log.h"
#include "monitor/allocation_report.h"

void dvrcore::StartMonitor() { io->StartMonitor(); }

void dvrcore::StopMonitor() { io->StopMonitor(); }

void dvrcore::MonitorTick() {
  AssertOnIoDriver();
  memoryMonitor.Tick(memoryThrottling);
  ReportStall();
  metricsWriter.WriteWhenDue();
  // From the end of this tick, not at a fixed rate.
  io->ArmNextTick();
}

void dvrcore::SetVideoThrottling(bool over) {
  memoryMonitor.SetVideoThrottling(over);
}

void dvrcore::SendMemoryStatus() {
  TiXmlDocument document;
  document.LinkEndChild(new TiXmlDeclaration("", "", ""));
  auto* root = new TiXmlElement("Qorv");
  auto* memory = new TiXmlElement("Memory");
  memory->SetAttribute("ID", static_cast<int32_t>(CORE_PROVIDER_ID));
  memory->SetAttribute("Throttling", VideoThrottled() ? 1 : 0);
  memory->SetAttribute("Time",
                       static_cast<int32_t>(memoryMonitor.WallSeconds()));
  root->LinkEndChild(memory);
  document.LinkEndChild(root);
  SendDocument(document, EVT_CLASS_2);
}

void dvrcore::ReportAllocations(
    const std::vector<dvr::DataBlocks::Holding>& holdings) {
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
