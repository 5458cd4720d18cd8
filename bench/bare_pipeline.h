#pragma once

#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "bench/event_shape.h"
#include "pluginhost/plugin_abi.h"

namespace dvr::bench {

// The yardstick for the core: the plainest pipeline for the same events.
// One copy of the data, the whole record through a mutex-guarded deque,
// one consumer that calls each subscriber's writer and frees the copy. No
// admission, no holder registry, no subscription test, no write record. Raise
// from any thread; the benchmark thread builds, stops and destroys it.
class BarePipeline {
 public:
  explicit BarePipeline(const EventShape& shape);
  ~BarePipeline();
  BarePipeline(const BarePipeline&) = delete;
  BarePipeline& operator=(const BarePipeline&) = delete;

  // False only when the copy cannot be allocated. Any producer index.
  bool Raise(int producer, _EventParmsIn* event) EXCLUDES(queueMutex);
  // Nothing changes with time here.
  void EnterSteadyState() {}
  // Delivers what is queued and joins the consumer. Always true: the
  // consumer frees every copy it takes.
  bool Stop() EXCLUDES(queueMutex);

 private:
  void Consume() EXCLUDES(queueMutex);

  std::vector<PluginEntryPoint> writers;  // fixed before the consumer starts
  Mutex queueMutex;
  std::condition_variable queueCondition;
  std::deque<_EventParmsIn> queue GUARDED_BY(queueMutex);
  bool stopping GUARDED_BY(queueMutex) = false;
  std::thread consumer;
};

}  // namespace dvr::bench
