#include "bench/paths_readers.h"

namespace dvr::bench {

ReadCount& ReadCount::Shared() {
  static ReadCount count;
  return count;
}

void ReadCount::Reset() {
  done.store(0);
  expected.store(0);
  wrong.store(0);
}

void ReadCount::Count(bool good) {
  if (!good) wrong.fetch_add(1);
  if (done.fetch_add(1) + 1 != expected.load()) return;
  // Taken before the notify: a waiter between its check and its sleep
  // would otherwise miss the wake-up.
  MutexLock lock(mutex);
  reached.notify_one();
}

void ReadCount::Expect(uint64_t total) { expected.store(total); }

void ReadCount::WaitForExpected() {
  MutexLock lock(mutex);
  while (done.load() < expected.load()) lock.Wait(reached);
}

int CountingRead(void* in, void* /*out*/) {
  const auto* record = static_cast<const _ReadParmsIn*>(in);
  ReadCount::Shared().Count(record->data != nullptr &&
                            record->length == kBroadcastBytes);
  return 0;
}

}  // namespace dvr::bench
