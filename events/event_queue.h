#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "events/event_records.h"
#include "events/event_ring.h"

namespace dvr {

// The core event queue with what shares its lock: the stop and start-up
// flags and the supervisor's identity, which the delivery loop and the
// start-up wait sleep on together; and the loop's figures. Push, the
// flags and the figures' reads are safe from any thread. Take, the write
// figures' updates and the write stamp belong to the delivering thread:
// the one that built the object, or the one inside the loop while it runs
// (BeginDelivery to EndDelivery); asserted in debug builds.
class EventQueue {
 public:
  struct SupervisorIdentity {
    std::string file;
    std::string version;
  };
  struct DeliveryFigures {
    std::size_t queueDepth = 0;
    std::size_t queuePeak = 0;
    uint64_t eventsDelivered = 0;
    uint64_t framesAdmitted = 0;
    uint64_t framesRefused = 0;
    uint64_t framesThrottled = 0;
  };
  struct WriteTotals {
    uint64_t writes = 0;
    int64_t totalNs = 0;
    int64_t longestNs = 0;
  };

  EventQueue() = default;
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;
  ~EventQueue() { DropUndelivered(); }

  // Frees the data of the events still queued once the loop has ended:
  // they were never delivered, and their copies belong to nobody else.
  void DropUndelivered() EXCLUDES(queueMutex);

  // Appends `record` and wakes the loop. False, queueing nothing, when the
  // queue could not grow.
  bool Push(const _EventParmsIn& record) EXCLUDES(queueMutex);
  // Wakes the loop to look at the queue again.
  void Notify() { queueCondition.notify_one(); }
  // Waits for the front record and takes it, with the number left behind.
  // `shrinkNow` is asked under the lock whether to give back spare storage.
  // False once a stop is requested and the queue is empty.
  template <typename ShrinkNow>
  bool Take(_EventParmsIn& event, std::size_t& queued, ShrinkNow&& shrinkNow)
      EXCLUDES(queueMutex);
  // The thread that runs the loop from here on, until EndDelivery.
  void BeginDelivery() { deliverer.store(std::this_thread::get_id()); }
  void EndDelivery() { deliverer.store(owner); }
  void AssertOnDeliverer() const {
    assert(deliverer.load() == std::this_thread::get_id());
  }

  // Sets stopRequested under queueMutex and wakes every waiter; the flag
  // is never cleared but by WithdrawStop.
  void RequestStop() EXCLUDES(queueMutex);
  // Notes the loss of the supervisor: the shutdown waits before it closes
  // the plugins. Does not stop by itself.
  void NoteDelayedExit() EXCLUDES(queueMutex);
  bool StopRequested() const { return stopRequested.load(); }
  bool DelayedExit() EXCLUDES(queueMutex);
  // Takes back a stop, so that a harness can run the loop again.
  void WithdrawStop() EXCLUDES(queueMutex);

  // The identity packet: the supervisor's file and version (empty when not
  // given). Ends the start-up wait.
  void NoteSupervisorIdentity(const std::string& file,
                              const std::string* version) EXCLUDES(queueMutex);
  SupervisorIdentity Identity() EXCLUDES(queueMutex);
  bool IdentityReceived() EXCLUDES(queueMutex);
  // Until the identity has come, a stop is requested or `deadline` passed.
  void WaitForIdentity(std::chrono::system_clock::time_point deadline)
      EXCLUDES(queueMutex);

  std::size_t Size() EXCLUDES(queueMutex);
  // Copies of the queued records, oldest first, and the same taking them
  // off the queue (the caller owns their data then).
  std::vector<_EventParmsIn> Records() EXCLUDES(queueMutex);
  std::vector<_EventParmsIn> TakeAll() EXCLUDES(queueMutex);

  // The loop's figures. Frames are counted by any thread, the deliveries
  // and writes by the delivering thread.
  void CountFrame(int32_t result);
  void CountDelivered() {
    eventsDelivered.store(eventsDelivered.load(std::memory_order_relaxed) + 1,
                          std::memory_order_relaxed);
  }
  DeliveryFigures Figures() EXCLUDES(queueMutex);
  // One set of write figures per table position, fixed once the plugins
  // are loaded; before the I/O thread starts.
  void PrepareWriteFigures(std::size_t count);
  void RecordWrite(std::size_t index, int64_t elapsedNs);
  std::size_t WriteFigureCount() const { return writeFigureCount; }
  WriteTotals WriteFiguresOf(std::size_t index) const;
  // The coarse time the last Write ended, or the present delivery began.
  int64_t WriteStamp() const {
    AssertOnDeliverer();
    return writeStamp;
  }
  void SetWriteStamp(int64_t stamp) {
    AssertOnDeliverer();
    writeStamp = stamp;
  }

 private:
  struct WriteFigures {
    std::atomic<uint64_t> writes{0};
    std::atomic<int64_t> totalNs{0};
    std::atomic<int64_t> longestNs{0};
  };

  Mutex queueMutex;
  std::condition_variable queueCondition;
  EventRing eventQueue GUARDED_BY(queueMutex);
  std::size_t queuePeak GUARDED_BY(queueMutex) = 0;
  // Set under queueMutex, then queueCondition notified; read lock-free by
  // the dispatcher.
  std::atomic<bool> stopRequested{false};
  bool delayedExit GUARDED_BY(queueMutex) = false;
  // An identity packet has arrived; ends the start-up wait for it.
  bool identityReceived GUARDED_BY(queueMutex) = false;
  std::string supervisorFile GUARDED_BY(queueMutex);
  std::string supervisorVersion GUARDED_BY(queueMutex);
  // Raised by any thread (frames) or the delivering one, read by metrics.
  std::atomic<uint64_t> eventsDelivered{0};
  std::atomic<uint64_t> framesAdmitted{0};
  std::atomic<uint64_t> framesRefused{0};
  std::atomic<uint64_t> framesThrottled{0};
  // Written by the delivering thread only, so a load and a store suffice;
  // the array is fixed before any other thread reads it.
  std::unique_ptr<WriteFigures[]> writeFigures;
  std::size_t writeFigureCount = 0;
  // Delivering thread only.
  int64_t writeStamp = 0;
  const std::thread::id owner = std::this_thread::get_id();
  std::atomic<std::thread::id> deliverer{owner};
};

template <typename ShrinkNow>
bool EventQueue::Take(_EventParmsIn& event, std::size_t& queued,
                      ShrinkNow&& shrinkNow) {
  AssertOnDeliverer();
  MutexLock lock(queueMutex);
  while (eventQueue.empty()) {
    if (stopRequested) return false;
    lock.Wait(queueCondition);
  }
  event = eventQueue.front();
  eventQueue.pop_front();
  queued = eventQueue.size();
  if (shrinkNow()) eventQueue.ShrinkToFit();
  return true;
}

}  // namespace dvr
