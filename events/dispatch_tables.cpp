#include "events/dispatch_tables.h"

#include "events/video_admission.h"

namespace dvr {

int32_t DispatchTables::AdmitVideoFrame(uint32_t provider, bool keyFrame,
                                        bool throttled) {
  MutexLock lock(streamMutex);
  return dvr::AdmitVideoFrame(streams, provider, keyFrame, throttled,
                              throttledFrames);
}

void DispatchTables::ForgetStream(uint32_t provider) {
  MutexLock lock(streamMutex);
  streams.erase(provider);
}

void DispatchTables::CloseContext(uint32_t context) {
  MutexLock lock(contextMutex);
  closedContexts.insert(context);
}

void DispatchTables::ReopenContext(uint32_t context) {
  MutexLock lock(contextMutex);
  closedContexts.erase(context);
}

bool DispatchTables::EnterContext(uint32_t context, void* block) {
  ReaderSlot* slot = nullptr;
  {
    MutexLock lock(contextMutex);
    const auto reader = readers.find(std::this_thread::get_id());
    if (stopping.load() || closedContexts.count(context) != 0 ||
        reader == readers.end()) {
      return false;
    }
    // Only this thread removes its own slot, so it outlives the wait.
    slot = reader->second.get();
  }
  if (block == nullptr) return true;
  MutexLock lock(slot->mutex);
  if (slot->pendingBlock != nullptr && !stopping.load()) {
    ++waitingReaders;
    while (slot->pendingBlock != nullptr && !stopping.load()) {
      lock.Wait(slot->released);
    }
    --waitingReaders;
  }
  if (stopping.load()) return false;
  slot->pendingBlock = block;
  return true;
}

void DispatchTables::StopContextWaits() {
  MutexLock lock(contextMutex);
  stopping.store(true);
  // Taking each slot's mutex orders the flag before a waiter's next look
  // at it: a reader that saw it clear is already waiting and gets woken.
  for (auto& [thread, slot] : readers) {
    MutexLock slotLock(slot->mutex);
    slot->released.notify_all();
  }
}

void DispatchTables::RegisterReader(std::thread::id thread, bool on) {
  MutexLock lock(contextMutex);
  if (on) {
    auto& slot = readers[thread];
    if (!slot) slot = std::make_unique<ReaderSlot>();
  } else {
    readers.erase(thread);
  }
  readerCount.store(readers.size(), std::memory_order_release);
}

void DispatchTables::WakeReadersOf(void* block) {
  // A reader claims its slot for a block before the block is queued, so a
  // release that sees no reader has nobody to wake.
  if (block == nullptr || readerCount.load(std::memory_order_acquire) == 0) {
    return;
  }
  MutexLock lock(contextMutex);
  for (auto& [thread, slot] : readers) {
    MutexLock slotLock(slot->mutex);
    if (slot->pendingBlock == block) {
      slot->pendingBlock = nullptr;
      slot->released.notify_one();
    }
  }
}

}  // namespace dvr
