#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "base/thread_annotations.h"

namespace dvr {

// The dispatcher's own state: admitted video streams, closed read
// contexts and the threads currently inside a context read. Safe from any
// thread. The two groups have a mutex each; a reader slot's mutex is only
// ever taken inside contextMutex or alone.
class DispatchTables {
 public:
  // Frame admission for one video frame; see AdmitVideoFrame.
  int32_t AdmitVideoFrame(uint32_t provider, bool keyFrame, bool throttled)
      EXCLUDES(streamMutex);
  // Ends a stream's admission, as when its frame could not be copied.
  void ForgetStream(uint32_t provider) EXCLUDES(streamMutex);

  void CloseContext(uint32_t context) EXCLUDES(contextMutex);
  void ReopenContext(uint32_t context) EXCLUDES(contextMutex);

  // Admits an event of `context` raised on the calling thread: false when
  // the context is closed, the thread is not inside a context read or the
  // core is stopping. Otherwise waits until the thread's previous data
  // block is gone and claims its slot for `block` (when not null). May
  // block, but never past StopContextWaits.
  bool EnterContext(uint32_t context, void* block) EXCLUDES(contextMutex);
  // The core is stopping: wakes every reader waiting in EnterContext and
  // refuses all later context events. A block a plugin hoards would
  // otherwise keep its reader, and so the shutdown, waiting for good.
  void StopContextWaits() EXCLUDES(contextMutex);
  // Adds or removes the calling thread's slot.
  void RegisterReader(std::thread::id thread, bool on) EXCLUDES(contextMutex);
  // Readers waiting in EnterContext for their previous block right now.
  std::size_t WaitingReaders() const { return waitingReaders.load(); }

  // Video frames dropped while throttled since the last statistics line.
  std::atomic<uint32_t> throttledFrames{0};

 private:
  // Only the owner of the blocks knows when one is gone for good.
  friend class DataBlocks;

  // `block` has been freed: the reader that raised it may go on.
  void WakeReadersOf(void* block) EXCLUDES(contextMutex);

  struct ReaderSlot {
    Mutex mutex;
    std::condition_variable released;
    void* pendingBlock GUARDED_BY(mutex) = nullptr;
  };

  Mutex streamMutex;
  std::map<uint32_t, uint32_t> streams GUARDED_BY(streamMutex);
  // Taken before a reader slot's mutex where both are held.
  Mutex contextMutex ACQUIRED_BEFORE(ReaderSlot::mutex);
  std::set<uint32_t> closedContexts GUARDED_BY(contextMutex);
  std::map<std::thread::id, std::unique_ptr<ReaderSlot>> readers
      GUARDED_BY(contextMutex);
  // Slots in `readers`, written under contextMutex: lets a block that no
  // reader can be waiting for be freed without taking the mutex.
  std::atomic<std::size_t> readerCount{0};
  // Set once by StopContextWaits, under contextMutex; read in a slot's wait.
  std::atomic<bool> stopping{false};
  // Written by the waiting readers themselves, under their slot's mutex.
  std::atomic<std::size_t> waitingReaders{0};
};

}  // namespace dvr
