#include "monitor/metrics_writer.h"

#include <utility>

#include "base/error_text.h"
#include "log/core_log.h"

namespace dvr {

namespace {

constexpr int64_t kMetricsPeriodNs = 10'000'000'000;
constexpr int64_t kStallMetricsNs = 1'000'000'000;

}  // namespace

MetricsWriter::MetricsWriter(Clock steadyNowIn,
                             std::function<MetricsSnapshot()> gatherIn)
    : steadyNow(std::move(steadyNowIn)), gather(std::move(gatherIn)) {}

void MetricsWriter::SetDirectory(std::string directory) {
  metricsDirectory = std::move(directory);
}

void MetricsWriter::WriteMetrics() {
  if (metricsDirectory.empty()) return;
  // A disk that refuses it now may take it at the next turn; the run
  // does not depend on it, but an operator watching the file must hear
  // why it stopped changing, once, and when it changes again.
  const std::string path = metricsDirectory + "/metrics.prom";
  int error = 0;
  if (!ReplaceFile(path, MetricsText(gather()), &error)) {
    if (!metricsFailing) {
      metricsFailing = true;
      CoreLog(kLevelError, "cannot write metrics file %s: %s", path.c_str(),
              ErrorText(error).c_str());
    }
  } else if (metricsFailing) {
    metricsFailing = false;
    CoreLog(kLevelWarning, "metrics file %s is written again", path.c_str());
  }
}

void MetricsWriter::WriteWhenDue() {
  const int64_t steady = steadyNow();
  if (lastMetricsNs == 0 || steady - lastMetricsNs >= kMetricsPeriodNs) {
    lastMetricsNs = steady;
    WriteMetrics();
  }
}

void MetricsWriter::WriteWhileStalled() {
  if (steadyNow() - lastMetricsNs >= kStallMetricsNs) {
    lastMetricsNs = steadyNow();
    WriteMetrics();
  }
}

}  // namespace dvr
