#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dvr {

// One plugin's writes since the start. The folder it was loaded from
// ("plugins" or "protected-plugins") is a label of its own: the same file
// name may be in both, and each is a plugin of its own.
struct PluginWriteMetrics {
  std::string filename;
  uint64_t writes = 0;
  int64_t totalNs = 0;
  int64_t longestNs = 0;
  std::string folder;
};

// The plugin call the main thread is in, when it is in one.
struct MainThreadCallMetrics {
  bool running = false;
  std::string filename;
  std::string entry;
  int64_t runningNs = 0;
};

// What the metrics file reports, gathered at one moment.
struct MetricsSnapshot {
  uint64_t queueDepth = 0;
  uint64_t queuePeak = 0;
  uint64_t eventsDelivered = 0;
  uint64_t framesAdmitted = 0;
  uint64_t framesRefused = 0;
  uint64_t framesThrottled = 0;
  uint64_t blocksHeld = 0;
  uint64_t bytesHeld = 0;
  uint64_t supervisorBytesSent = 0;
  uint64_t supervisorBytesReceived = 0;
  bool videoThrottled = false;
  uint64_t memoryLimitBytes = 0;
  uint64_t heapSizeBytes = 0;
  uint64_t heapAllocatedBytes = 0;
  std::vector<PluginWriteMetrics> plugins;
  MainThreadCallMetrics mainThreadCall;
};

// The snapshot in the Prometheus text exposition format, each family with
// its HELP and TYPE lines. Every plugin series carries the labels plugin
// and folder. Label values must be UTF-8: a byte of a file name that is
// not part of a valid UTF-8 sequence stands as the text \xNN (NN its
// value in lowercase hexadecimal).
std::string MetricsText(const MetricsSnapshot& snapshot);

// Replaces `path` with `text` through a temporary file beside it and a
// rename, so that a reader sees the old file or the new one, never part
// of one. False, leaving the old file, when it could not, with the error
// number in `error` when given. A link or a FIFO in the temporary's place
// is replaced, never written through or waited on.
bool ReplaceFile(const std::string& path, const std::string& text,
                 int* error = nullptr);

}  // namespace dvr
