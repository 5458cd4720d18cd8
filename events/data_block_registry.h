#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"

namespace dvr {

// Knows which providers still hold each queued data block. Never
// allocates or frees a block itself. Safe from any thread; calls out to
// nothing. Entries are recycled so that the steady event path allocates
// nothing here.
class DataBlockRegistry {
 public:
  struct Totals {
    uint32_t blockCount;
    uint32_t totalBytes;
  };
  struct Holding {
    void* block;
    std::vector<uint32_t> holders;
  };

  // Registers `holder` for `block` (of `size` bytes; only the first
  // holder's size counts). Nothing for a null block.
  void AddBlockHolder(void* block, uint32_t size, uint32_t holder)
      EXCLUDES(blockMutex);
  // Adds `holder` to a block that is still held; false, registering
  // nothing, when `block` has no holder left (it may already be freed).
  bool AddHolderIfHeld(void* block, uint32_t holder) EXCLUDES(blockMutex);
  // Removes `holder`. True when the last holder of a registered block is
  // gone: the caller must free it. A block the registry does not hold is
  // never reported free, so a stray release cannot free anything twice.
  bool DropBlockHolder(void* block, uint32_t holder) EXCLUDES(blockMutex);

  Totals Counts() EXCLUDES(blockMutex);
  // Every block still held, with its holders, for the allocation report.
  std::vector<Holding> Holdings() EXCLUDES(blockMutex);
  void Clear() EXCLUDES(blockMutex);

 private:
  // Holders of one block: nearly always a handful, so kept inline.
  class HolderSet {
   public:
    bool Insert(uint32_t holder);
    bool Erase(uint32_t holder);
    bool Empty() const { return count == 0 && overflow.empty(); }
    std::vector<uint32_t> List() const;
    void Reset();

   private:
    static constexpr int kInline = 7;
    uint32_t inlineHolders[kInline] = {};
    int count = 0;
    std::vector<uint32_t> overflow;
  };
  struct Entry {
    uint32_t size = 0;
    HolderSet holders;
  };
  using Map = std::unordered_map<void*, Entry>;

  void Remove(Map::iterator entry) REQUIRES(blockMutex);

  Mutex blockMutex;
  Map blocks GUARDED_BY(blockMutex);
  std::vector<Map::node_type> spareEntries GUARDED_BY(blockMutex);
  uint32_t blockCount GUARDED_BY(blockMutex) = 0;
  uint32_t totalBytes GUARDED_BY(blockMutex) = 0;
};

}  // namespace dvr
