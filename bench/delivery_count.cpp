#include "bench/delivery_count.h"

namespace dvr::bench {
namespace {

// Set and cleared by the benchmark thread while no pipeline runs.
std::atomic<DeliveryCount*> active{nullptr};

}  // namespace

DeliveryCount::DeliveryCount() { active.store(this); }

DeliveryCount::~DeliveryCount() { active.store(nullptr); }

DeliveryCount* DeliveryCount::Active() { return active.load(); }

void DeliveryCount::Count() {
  // Exactly one increment lands on the total, so only the batch's last
  // event pays for the wake-up; every other one is one atomic add.
  if (delivered.fetch_add(1) + 1 != expected.load()) return;
  // Taking the mutex orders the notification after the waiter's check: it
  // either saw the total or is already asleep.
  { MutexLock lock(mutex); }
  reached.notify_one();
}

void DeliveryCount::Expect(uint64_t total) { expected.store(total); }

void DeliveryCount::WaitForExpected() {
  MutexLock lock(mutex);
  while (delivered.load() < expected.load()) lock.Wait(reached);
}

int NoopWrite(void* /*in*/, void* /*out*/) { return 0; }

int CountingWrite(void* /*in*/, void* /*out*/) {
  DeliveryCount::Active()->Count();
  return 0;
}

PluginEntryPoint SubscriberWrite(int index, const EventShape& shape) {
  return index + 1 == shape.subscribers ? shape.lastWrite : &NoopWrite;
}

}  // namespace dvr::bench
