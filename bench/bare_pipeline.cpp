/*
 * Copies each event on the raising thread, queues the record under a mutex, and has one consumer
 * thread pass it to the writers in subscriber order.
 */
#include "bench/bare_pipeline.h"

#include <cstdlib>
#include <cstring>

#include "bench/delivery_count.h"

namespace dvr::bench {

BarePipeline::BarePipeline(const EventShape& shape) {
  for (int i = 0; i < shape.subscribers; ++i) {
    writers.push_back(SubscriberWrite(i, shape));
  }
  // Started last, because Consume reads writers without a lock.
  consumer = std::thread([this] { Consume(); });
}

BarePipeline::~BarePipeline() { Stop(); }

bool BarePipeline::Raise(int /*producer*/, _EventParmsIn* event) {
  _EventParmsIn record;
  if (!CopyForQueue(*event, record)) return false;
  {
    MutexLock lock(queueMutex);
    queue.push_back(record);
  }
  queueCondition.notify_one();
  return true;
}

bool BarePipeline::Stop() {
  if (!consumer.joinable()) return true;
  {
    MutexLock lock(queueMutex);
    stopping = true;
  }
  queueCondition.notify_all();
  consumer.join();
  return true;
}

void BarePipeline::Consume() {
  MutexLock lock(queueMutex);
  for (;;) {
    if (queue.empty()) {
      // Tested only once the queue is empty, so events queued before the stop are still delivered.
      if (stopping) return;
      lock.Wait(queueCondition);
      continue;
    }
    _EventParmsIn record = queue.front();
    queue.pop_front();
    // Lets producers queue more events while the writers run.
    lock.Unlock();
    for (const PluginEntryPoint write : writers) {
      _WriteParmsOut out{};
      write(&record, &out);
    }
    std::free(record.data);
    lock.Lock();
  }
}

}  // namespace dvr::bench
