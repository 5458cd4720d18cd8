#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "bench/event_shape.h"
#include "core/dvrcore.h"

namespace dvr::bench {

// A real core with a table of no-op subscribers and its delivery loop on
// a thread of its own, as the server's main thread runs it. Raise may be
// called from any number of producer threads; the benchmark thread builds,
// stops and destroys it.
class CorePipeline {
 public:
  explicit CorePipeline(const EventShape& shape);
  ~CorePipeline();
  CorePipeline(const CorePipeline&) = delete;
  CorePipeline& operator=(const CorePipeline&) = delete;

  // Through the dispatcher, as a plugin's event function call, from any
  // producer. True when the event was queued.
  bool Raise(int producer, _EventParmsIn* event);
  // From now on the core's clock reads more than a minute past the
  // loop's start, as in a server that has been up for a while: the loop
  // then finds its statistics period over at every event. Call once the
  // loop has delivered something, so it has read its start time.
  void EnterSteadyState();
  // Lets the loop deliver what is queued and joins it. True when every
  // data block was released and freed.
  bool Stop();

 private:
  // Nothing on the console: a log line would cost more than an event.
  // Its clock can be moved on, never back.
  class QuietCore : public dvrcore {
   public:
    QuietCore() : dvrcore("/nonexistent/core/dvrcore") {}
    int64_t Now() override { return dvrcore::Now() + clockOffset.load(); }
    void LogSink(uint32_t, int32_t, const char*) override {}

    // Written by the benchmark thread, read by the loop.
    std::atomic<int64_t> clockOffset{0};
  };

  QuietCore core;
  std::thread consumer;
};

}  // namespace dvr::bench
