#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/clock.h"
#include "monitor/metrics_text.h"

namespace dvr {

// Keeps "metrics.prom" in one directory up to date with the figures the
// core gathers: every 10 seconds from the first tick on, and every second
// while a plugin call holds the main thread up. A file that cannot be
// written is logged once, and once when it is written again. Runs on the
// thread that drives the core's I/O service, and on the main thread
// before that thread starts and after it is joined: never on two at once.
class MetricsWriter {
 public:
  MetricsWriter(Clock steadyNow, std::function<MetricsSnapshot()> gather);

  // Empty: nowhere, until a directory is set.
  void SetDirectory(std::string directory);
  // Rewrites the file now.
  void WriteMetrics();
  // The monitor's tick: the first call writes, then one a period later.
  void WriteWhenDue();
  // A call has stalled: its figures are kept fresh at a shorter period.
  void WriteWhileStalled();

 private:
  const Clock steadyNow;
  const std::function<MetricsSnapshot()> gather;
  std::string metricsDirectory;
  int64_t lastMetricsNs = 0;
  bool metricsFailing = false;
};

}  // namespace dvr
