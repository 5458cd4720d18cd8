#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "events/data_block_registry.h"
#include "events/dispatch_tables.h"
#include "events/event_records.h"

namespace dvr {

// The one owner of the core's data blocks, the heap copies of queued
// events' data: makes the copy, tracks who holds it, wakes the reader that
// raised it and frees it with its last holder. Safe from any thread; the
// registry and the reader tables have their own locks. Never frees a block
// at teardown: one still held is reported by the caller (Holdings) and
// stays allocated, as the plugin holding it decided.
class DataBlocks {
 public:
  using Totals = DataBlockRegistry::Totals;
  using Holding = DataBlockRegistry::Holding;
  // Frees `block`, marked as the data of plugin `dataOf` so that a crash
  // in the allocator names it. Plugins are above this layer, hence a hook.
  using FreeData = std::function<void(void* block, uint32_t dataOf)>;
  // Why an event was refused after its data was copied.
  enum class Refusal {
    kNoCopy,         // the copy itself could not be allocated
    kContextClosed,  // EnterContext refused the event
    kQueueFull,      // the queue could not grow
  };

  // `readers` are the tables whose waiting readers a freed block wakes;
  // `freeData` frees a released block (std::free when empty).
  DataBlocks(DispatchTables& readers, FreeData freeData);
  DataBlocks(const DataBlocks&) = delete;
  DataBlocks& operator=(const DataBlocks&) = delete;

  // A private copy of `length` bytes of `data`; null when there is no
  // memory for it.
  static void* Copy(const void* data, uint32_t length);
  // Undoes what the event `record` took before it was refused for `why`,
  // and returns the result its raiser gets. A stream admitted for a video
  // frame stays admitted only when its context was closed; a claimed
  // reader slot is given back when the queue refused the block.
  int32_t RollBack(Refusal why, const _EventParmsIn& record, bool video);

  void AddBlockHolder(void* block, uint32_t size, uint32_t holder) {
    registry.AddBlockHolder(block, size, holder);
  }
  // A recipient's hold, only while the block is still held: a freed block
  // is never handed out, whatever a plugin released before.
  bool AddHolderIfHeld(void* block, uint32_t holder) {
    return registry.AddHolderIfHeld(block, holder);
  }
  bool DropBlockHolder(void* block, uint32_t holder) {
    return registry.DropBlockHolder(block, holder);
  }
  // `holder` gives up `block`; the last holder wakes the reader thread that
  // raised it and frees it as the data of `dataOf` (else of the holder). A
  // block that is not held, or not by `holder` alone, stays.
  void ReleaseBlock(void* block, uint32_t holder, uint32_t dataOf = 0);

  Totals Counts() { return registry.Counts(); }
  // Every block still held, with its holders, for the allocation report.
  std::vector<Holding> Holdings() { return registry.Holdings(); }
  // Forgets every block without freeing any; the end of the core.
  void Clear() { registry.Clear(); }

 private:
  DispatchTables& readers;
  const FreeData freeData;
  DataBlockRegistry registry;
};

}  // namespace dvr
