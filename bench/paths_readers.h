#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>

#include "base/thread_annotations.h"
#include "pluginhost/plugin_abi.h"

namespace dvr::bench {

// Bytes of data every broadcast carries: each read gets a private copy.
constexpr uint32_t kBroadcastBytes = 256;

// Tells the benchmark thread when the reads of a broadcast are through:
// every read counts itself, whichever thread or pool runs it, and the
// benchmark thread waits for the running total that ends the batch. Read
// threads count; the benchmark thread resets, sets and waits.
class ReadCount {
 public:
  // The one count the reader entry points reach.
  static ReadCount& Shared();

  // Back to nothing read and nothing wrong, before a case starts.
  void Reset();
  // One read is through; `good` when it was handed its own copy of the
  // broadcast's data. Any thread.
  void Count(bool good) EXCLUDES(mutex);
  // The running total that ends the next batch, set before it starts.
  void Expect(uint64_t total);
  void WaitForExpected() EXCLUDES(mutex);
  // Reads that were handed no data or the wrong length.
  uint64_t Wrong() const { return wrong.load(); }

 private:
  std::atomic<uint64_t> done{0};      // counted by the read threads
  std::atomic<uint64_t> expected{0};  // set by the benchmark thread
  std::atomic<uint64_t> wrong{0};     // counted by the read threads
  // Only orders the wake-up after the waiter's check; guards nothing.
  Mutex mutex;
  std::condition_variable reached;
};

// The Read entry point of the benchmark's reader plugins: checks what it
// was handed, counts itself and returns at once. Kept in a file of its own
// so that no subject can inline it: each pays a real indirect call, as
// with a loaded library.
int CountingRead(void* in, void* out);

}  // namespace dvr::bench
