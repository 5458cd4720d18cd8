#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "bench/event_shape.h"
#include "pluginhost/plugin_abi.h"

namespace dvr::bench {

// The floor under the core's delivery delay: a thread asleep on a
// condition variable, woken for each event. Raise hands over only the
// producer's clock stamp (the event's first eight data bytes) under a
// mutex; the woken thread passes it to each subscriber's writer in a
// write record, as the core's loop would. Raise from any thread; the
// benchmark thread builds, stops and destroys it.
class WakeupPipeline {
 public:
  explicit WakeupPipeline(const EventShape& shape);
  ~WakeupPipeline();
  WakeupPipeline(const WakeupPipeline&) = delete;
  WakeupPipeline& operator=(const WakeupPipeline&) = delete;

  // Always true. Any producer index.
  bool Raise(int producer, _EventParmsIn* event) EXCLUDES(mutex);
  void EnterSteadyState() {}
  // Hands on what is pending and joins the woken thread. Always true.
  bool Stop() EXCLUDES(mutex);

 private:
  void Wait() EXCLUDES(mutex);

  std::vector<PluginEntryPoint> writers;  // fixed before the thread starts
  Mutex mutex;
  std::condition_variable woken;
  std::deque<int64_t> stamps GUARDED_BY(mutex);
  bool stopping GUARDED_BY(mutex) = false;
  std::thread waiter;
};

}  // namespace dvr::bench
