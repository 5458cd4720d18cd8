#include "bench/producer_pool.h"

#include <utility>

namespace dvr::bench {

ProducerPool::ProducerPool(int count, std::function<void(int)> batchIn)
    : batch(std::move(batchIn)) {
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([this, i] { Loop(i); });
  }
}

ProducerPool::~ProducerPool() {
  {
    MutexLock lock(mutex);
    stopping = true;
  }
  gate.notify_all();
  for (std::thread& thread : threads) thread.join();
}

void ProducerPool::RunBatch() {
  {
    MutexLock lock(mutex);
    ++generation;
  }
  gate.notify_all();
}

void ProducerPool::Loop(int index) {
  uint64_t done = 0;
  for (;;) {
    {
      MutexLock lock(mutex);
      while (generation == done && !stopping) lock.Wait(gate);
      if (stopping) return;
      // One batch per opening: the benchmark thread opens the next only
      // after this one is delivered, so no generation is skipped.
      done = generation;
    }
    batch(index);
  }
}

}  // namespace dvr::bench
