/*
 * Hands event records from the threads that raise them to the one delivering loop, oldest first.
 * Push appends under the queue's mutex and signals the condition variable on which Take sleeps.
 * Stop requests and the supervisor's identity use the same mutex and condition variable, so one
 * wait can end for several reasons. The frame and write figures are atomics outside that lock, so
 * counting does not hold up the queue.
 */
#include "events/event_queue.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace dvr {

void EventQueue::DropUndelivered() {
  MutexLock lock(queueMutex);
  while (!eventQueue.empty()) {
    std::free(eventQueue.front().data);
    eventQueue.pop_front();
  }
}

// On failure the record's data still belongs to the caller, which has to free it.
bool EventQueue::Push(const _EventParmsIn& record) {
  try {
    MutexLock lock(queueMutex);
    eventQueue.push_back(record);
    // Measured after the append, so the new record counts; the peak never goes down.
    queuePeak = std::max(queuePeak, eventQueue.size());
  } catch (const std::bad_alloc&) {
    return false;
  }
  // The lock is already released, so the woken thread need not wait for it.
  queueCondition.notify_one();
  return true;
}

void EventQueue::RequestStop() {
  {
    // The flag is atomic, yet it is set under the lock: a waiter that has just seen it clear would
    // otherwise miss the notification before falling asleep.
    MutexLock lock(queueMutex);
    stopRequested = true;
  }
  // The loop and the start-up wait may both be asleep on this condition.
  queueCondition.notify_all();
}

void EventQueue::NoteDelayedExit() {
  MutexLock lock(queueMutex);
  delayedExit = true;
}

bool EventQueue::DelayedExit() {
  MutexLock lock(queueMutex);
  return delayedExit;
}

void EventQueue::WithdrawStop() {
  MutexLock lock(queueMutex);
  stopRequested = false;
}

void EventQueue::NoteSupervisorIdentity(const std::string& file,
                                        const std::string* version) {
  {
    MutexLock lock(queueMutex);
    supervisorFile = file;
    // A null version leaves the stored one as it was, which is empty if none came before.
    if (version != nullptr) supervisorVersion = *version;
    identityReceived = true;
  }
  queueCondition.notify_all();
}

EventQueue::SupervisorIdentity EventQueue::Identity() {
  // The I/O thread writes the supervisor's identity under this lock.
  MutexLock lock(queueMutex);
  return {supervisorFile, supervisorVersion};
}

bool EventQueue::IdentityReceived() {
  MutexLock lock(queueMutex);
  return identityReceived;
}

void EventQueue::WaitForIdentity(
    std::chrono::system_clock::time_point deadline) {
  MutexLock lock(queueMutex);
  // Any push also signals this condition, so the flags are checked again after each wake-up. The
  // deadline is a fixed point in time, so such wake-ups do not lengthen the wait.
  while (!identityReceived && !stopRequested) {
    if (lock.WaitUntil(queueCondition, deadline) == std::cv_status::timeout) {
      break;
    }
  }
}

std::size_t EventQueue::Size() {
  MutexLock lock(queueMutex);
  return eventQueue.size();
}

std::vector<_EventParmsIn> EventQueue::Records() {
  MutexLock lock(queueMutex);
  std::vector<_EventParmsIn> records;
  // Once round the ring: each record goes back where a popped one was, so
  // the ring never grows.
  for (std::size_t left = eventQueue.size(); left != 0; --left) {
    // With A, B, C queued, three turns give B C A, C A B and A B C again. The lock is held
    // throughout, so no other thread sees a half-turned queue.
    records.push_back(eventQueue.front());
    eventQueue.pop_front();
    eventQueue.push_back(records.back());
  }
  return records;
}

std::vector<_EventParmsIn> EventQueue::TakeAll() {
  MutexLock lock(queueMutex);
  std::vector<_EventParmsIn> records;
  while (!eventQueue.empty()) {
    records.push_back(eventQueue.front());
    eventQueue.pop_front();
  }
  return records;
}

// Every result other than accepted or throttled counts as refused, including a frame that failed
// for lack of memory.
void EventQueue::CountFrame(int32_t result) {
  std::atomic<uint64_t>& counter = result == EVR_ACCEPTED    ? framesAdmitted
                                   : result == EVR_THROTTLED ? framesThrottled
                                                             : framesRefused;
  counter.fetch_add(1, std::memory_order_relaxed);
}

// Depth and peak belong to the same moment, while the counters are read one by one afterwards and
// may already include later events.
EventQueue::DeliveryFigures EventQueue::Figures() {
  DeliveryFigures figures;
  {
    MutexLock lock(queueMutex);
    figures.queueDepth = eventQueue.size();
    figures.queuePeak = queuePeak;
  }
  figures.eventsDelivered = eventsDelivered.load();
  figures.framesAdmitted = framesAdmitted.load();
  figures.framesRefused = framesRefused.load();
  figures.framesThrottled = framesThrottled.load();
  return figures;
}

// Replaces the array with zeroed figures and takes no lock, so no other thread may be using it
// during the call.
void EventQueue::PrepareWriteFigures(std::size_t count) {
  writeFigureCount = count;
  writeFigures = std::make_unique<WriteFigures[]>(writeFigureCount);
}

void EventQueue::RecordWrite(std::size_t index, int64_t elapsedNs) {
  AssertOnDeliverer();
  // Until PrepareWriteFigures has run the count is 0, so every write is ignored.
  if (index >= writeFigureCount) return;
  WriteFigures& figures = writeFigures[index];
  constexpr auto relaxed = std::memory_order_relaxed;
  // Writes of 300 and then 500 ns leave 2 writes, 800 ns in total and 500 ns as the longest.
  figures.writes.store(figures.writes.load(relaxed) + 1, relaxed);
  figures.totalNs.store(figures.totalNs.load(relaxed) + elapsedNs, relaxed);
  if (elapsedNs > figures.longestNs.load(relaxed)) {
    figures.longestNs.store(elapsedNs, relaxed);
  }
}

// `index` must be below WriteFigureCount. The three values are loaded separately, so a write
// recorded meanwhile may show in some of them only.
EventQueue::WriteTotals EventQueue::WriteFiguresOf(std::size_t index) const {
  const WriteFigures& figures = writeFigures[index];
  return {figures.writes.load(), figures.totalNs.load(),
          figures.longestNs.load()};
}

}  // namespace dvr
