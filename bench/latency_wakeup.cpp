/*
 * Passes stamps from the raising threads through one locked queue to a single thread, which calls
 * every writer in turn for the oldest stamp before taking the next.
 */
#include "bench/latency_wakeup.h"

#include <cstring>

#include "bench/delivery_count.h"

namespace dvr::bench {

WakeupPipeline::WakeupPipeline(const EventShape& shape) {
  for (int i = 0; i < shape.subscribers; ++i) {
    writers.push_back(SubscriberWrite(i, shape));
  }
  waiter = std::thread([this] { Wait(); });
}

WakeupPipeline::~WakeupPipeline() { Stop(); }

bool WakeupPipeline::Raise(int /*producer*/, _EventParmsIn* event) {
  int64_t stamp = 0;
  // Too little data still queues a stamp, 0, so the writers run for that event too.
  if (event->data != nullptr && event->length >= sizeof stamp) {
    std::memcpy(&stamp, event->data, sizeof stamp);
  }
  {
    MutexLock lock(mutex);
    stamps.push_back(stamp);
  }
  woken.notify_one();
  return true;
}

bool WakeupPipeline::Stop() {
  // Already joined, as when the destructor follows an explicit Stop.
  if (!waiter.joinable()) return true;
  {
    MutexLock lock(mutex);
    stopping = true;
  }
  woken.notify_all();
  waiter.join();
  return true;
}

void WakeupPipeline::Wait() {
  MutexLock lock(mutex);
  for (;;) {
    if (stamps.empty()) {
      // Looked at only when the queue is empty, so stamps queued before Stop still reach the
      // writers.
      if (stopping) return;
      lock.Wait(woken);
      continue;
    }
    int64_t stamp = stamps.front();
    stamps.pop_front();
    // Raise can queue more while the writers run on the local copy.
    lock.Unlock();
    _WriteParmsIn record{};
    record.size = sizeof record;
    record.version = 1;
    record.length = sizeof stamp;
    record.data = &stamp;
    for (const PluginEntryPoint write : writers) {
      _WriteParmsOut out{};
      write(&record, &out);
    }
    lock.Lock();
  }
}

}  // namespace dvr::bench
