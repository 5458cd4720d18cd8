#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"

namespace dvr::bench {

// The producer threads of one benchmark run: each runs `batch` with its
// own index every time the benchmark thread opens the gate. They start
// and are joined once per run, so thread start-up stays out of the timed
// loop. Only the benchmark thread calls RunBatch; it must know the batch
// is over (every event delivered) before it calls it again.
class ProducerPool {
 public:
  ProducerPool(int count, std::function<void(int)> batch);
  ~ProducerPool();
  ProducerPool(const ProducerPool&) = delete;
  ProducerPool& operator=(const ProducerPool&) = delete;

  // Starts one batch on every producer and returns at once.
  void RunBatch() EXCLUDES(mutex);

 private:
  void Loop(int index) EXCLUDES(mutex);

  const std::function<void(int)> batch;
  Mutex mutex;
  std::condition_variable gate;
  uint64_t generation GUARDED_BY(mutex) = 0;
  bool stopping GUARDED_BY(mutex) = false;
  std::vector<std::thread> threads;
};

}  // namespace dvr::bench
