#pragma once

#include <concurrentqueue/blockingconcurrentqueue.h>
#include <memory>
#include <thread>
#include <vector>

#include "bench/event_shape.h"
#include "pluginhost/plugin_abi.h"

namespace dvr::bench {

// The same road through moodycamel's BlockingConcurrentQueue: one copy of
// the data into a heap block, the whole record through the lock-free
// queue with a producer token per producer, one consumer that takes what
// is there in bulk, calls each subscriber's writer and frees the copy.
// Producer `i` uses only token `i`, from the pool thread of that index;
// the benchmark thread builds, stops and destroys.
class MoodycamelPipeline {
 public:
  explicit MoodycamelPipeline(const EventShape& shape);
  ~MoodycamelPipeline();
  MoodycamelPipeline(const MoodycamelPipeline&) = delete;
  MoodycamelPipeline& operator=(const MoodycamelPipeline&) = delete;

  // False when the copy or the queue's storage cannot be allocated.
  bool Raise(int producer, _EventParmsIn* event);
  void EnterSteadyState() {}
  // Queues the end record and joins the consumer, which frees every copy
  // it takes. Always true.
  bool Stop();

 private:
  using Queue = moodycamel::BlockingConcurrentQueue<_EventParmsIn>;

  void Consume();

  std::vector<PluginEntryPoint> writers;  // fixed before the consumer starts
  Queue queue;
  std::vector<std::unique_ptr<moodycamel::ProducerToken>> tokens;
  std::thread consumer;
};

}  // namespace dvr::bench
