#pragma once

// /metrics: the core's own metrics (its "metrics.prom", rewritten every
// 10 seconds in the core directory) followed by the cameras' and the web
// plugin's, as one Prometheus text exposition.

#include <string>

#include "server_figures.h"

namespace dvr::web {

// `coreMetrics` is the text of metrics.prom as read, possibly empty (not
// written yet) or cut short; only whole lines of it are passed on.
// `cameraMetrics` is CameraBoard::Metrics(); `live` the hub's figures.
std::string MetricsText(const std::string& coreMetrics,
                        const std::string& cameraMetrics,
                        const ServerFigures& server, const LiveFigures& live);

}  // namespace dvr::web
