#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>

#include "base/thread_annotations.h"
#include "bench/event_shape.h"
#include "pluginhost/plugin_abi.h"

namespace dvr::bench {

// Tells the benchmark thread when a batch of events is through: the last
// subscriber's writer counts every event it is given, and the benchmark
// thread waits for the running total that ends the batch. The consumer
// (and producers, for refused events) count; the benchmark thread sets
// and waits. One count is active at a time, reached by the writers
// through Active().
class DeliveryCount {
 public:
  // Becomes the active count.
  DeliveryCount();
  ~DeliveryCount();
  DeliveryCount(const DeliveryCount&) = delete;
  DeliveryCount& operator=(const DeliveryCount&) = delete;

  static DeliveryCount* Active();

  // One more event is through: delivered, or refused by the pipeline so
  // that nobody waits for it. Any thread.
  void Count() EXCLUDES(mutex);
  // The running total that ends the next batch, set before it starts.
  void Expect(uint64_t total);
  void WaitForExpected() EXCLUDES(mutex);

 private:
  std::atomic<uint64_t> delivered{0};  // counted by the consumer
  std::atomic<uint64_t> expected{0};   // set by the benchmark thread
  // Only orders the wake-up after the waiter's check; guards nothing.
  Mutex mutex;
  std::condition_variable reached;
};

// Write entry points of the benchmark subscribers. Kept in a file of
// their own so the compiler cannot inline them into either pipeline: both
// pay a real indirect call per subscriber, as with a loaded library.
int NoopWrite(void* in, void* out);
// Like NoopWrite, and counts the event in the active count. The last
// subscriber uses it: once it has seen an event, the event is through.
int CountingWrite(void* in, void* out);
// The writer of subscriber `index` of the shape's subscribers.
PluginEntryPoint SubscriberWrite(int index, const EventShape& shape);

}  // namespace dvr::bench
