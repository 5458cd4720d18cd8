#pragma once

#include <thread>
#include <vector>

#include "bench/event_shape.h"
#include "pluginhost/plugin_abi.h"

namespace dvr::bench {

// The same road through ZeroMQ: each producer PUSHes every event over
// inproc as one message holding the record and the data (the one copy),
// one consumer PULLs them and calls each subscriber's writer, as the
// core's delivery loop does. No high-water mark, so like the core's queue
// it never pushes back. Producer `i` uses only socket `i`, from the pool
// thread of that index; the benchmark thread builds, stops and destroys.
class ZmqPipeline {
 public:
  explicit ZmqPipeline(const EventShape& shape);
  ~ZmqPipeline();
  ZmqPipeline(const ZmqPipeline&) = delete;
  ZmqPipeline& operator=(const ZmqPipeline&) = delete;

  // False when the message cannot be built or sent.
  bool Raise(int producer, _EventParmsIn* event);
  void EnterSteadyState() {}
  // Sends the end message and joins the consumer, which has freed every
  // message it took. True when the end message went out.
  bool Stop();

 private:
  void Consume();
  void Close();

  std::vector<PluginEntryPoint> writers;  // fixed before the consumer starts
  void* context = nullptr;
  void* pull = nullptr;       // the consumer's only
  void* control = nullptr;    // the benchmark thread's: the end message
  std::vector<void*> pushes;  // one per producer
  std::thread consumer;
};

}  // namespace dvr::bench
