/*
 * Keeps one map entry per held block, with a block count and byte total that change under the same
 * mutex. An entry exists exactly as long as it has a holder: AddBlockHolder creates it with the
 * first one, and the DropBlockHolder call that removes the last one takes it out through Remove.
 * Remove parks the map node in a spare list, from which the next new block is served. Blocks are
 * only known by address here, so freeing is left to whoever gets true from DropBlockHolder.
 */
#include "events/data_block_registry.h"

#include <algorithm>

namespace dvr {
namespace {

// Enough recycled entries for every block in flight on a busy server; more
// are given back to the allocator.
constexpr std::size_t kMaxSpareEntries = 4096;

}  // namespace

// A holder is stored once however often it is added, so a single Erase ends its hold. Both areas
// are searched before adding, because inline room can reappear while `overflow` still has entries.
bool DataBlockRegistry::HolderSet::Insert(uint32_t holder) {
  for (int i = 0; i < count; ++i) {
    if (inlineHolders[i] == holder) return false;
  }
  if (std::find(overflow.begin(), overflow.end(), holder) != overflow.end()) {
    return false;
  }
  if (count < kInline) {
    inlineHolders[count++] = holder;
  } else {
    overflow.push_back(holder);
  }
  return true;
}

bool DataBlockRegistry::HolderSet::Erase(uint32_t holder) {
  for (int i = 0; i < count; ++i) {
    if (inlineHolders[i] == holder) {
      // The last inline holder fills the gap, so order is not kept. With 1 to 7 inline and 8 in
      // `overflow`, erasing 3 moves 7 into its place and leaves `count` at 6; the next insert goes
      // inline again.
      inlineHolders[i] = inlineHolders[--count];
      return true;
    }
  }
  const auto it = std::find(overflow.begin(), overflow.end(), holder);
  if (it == overflow.end()) return false;
  *it = overflow.back();
  overflow.pop_back();
  return true;
}

std::vector<uint32_t> DataBlockRegistry::HolderSet::List() const {
  std::vector<uint32_t> list(inlineHolders, inlineHolders + count);
  list.insert(list.end(), overflow.begin(), overflow.end());
  return list;
}

void DataBlockRegistry::HolderSet::Reset() {
  count = 0;
  // Clearing keeps the vector's capacity for the entry's next use.
  overflow.clear();
}

void DataBlockRegistry::AddBlockHolder(void* block, uint32_t size,
                                       uint32_t holder) {
  if (block == nullptr) return;
  MutexLock lock(blockMutex);
  auto it = blocks.find(block);
  if (it == blocks.end()) {
    if (!spareEntries.empty()) {
      Map::node_type node = std::move(spareEntries.back());
      spareEntries.pop_back();
      // An extracted node's key may be changed, which lets it return under another address without
      // a new node being allocated.
      node.key() = block;
      it = blocks.insert(std::move(node)).position;
    } else {
      it = blocks.try_emplace(block).first;
    }
    // A recycled node still carries the size of its former block, as Reset only empties the
    // holders.
    it->second.size = size;
    ++blockCount;
    totalBytes += size;
  }
  it->second.holders.Insert(holder);
}

bool DataBlockRegistry::AddHolderIfHeld(void* block, uint32_t holder) {
  MutexLock lock(blockMutex);
  const auto it = blocks.find(block);
  if (it == blocks.end()) return false;
  it->second.holders.Insert(holder);
  return true;
}

bool DataBlockRegistry::DropBlockHolder(void* block, uint32_t holder) {
  if (block == nullptr) return false;
  MutexLock lock(blockMutex);
  const auto it = blocks.find(block);
  if (it == blocks.end()) return false;
  // A holder that was not registered changes nothing here: the set still has its others, so the
  // result is false.
  it->second.holders.Erase(holder);
  if (!it->second.holders.Empty()) return false;
  Remove(it);
  return true;
}

void DataBlockRegistry::Remove(Map::iterator entry) {
  --blockCount;
  totalBytes -= entry->second.size;
  Map::node_type node = blocks.extract(entry);
  // Past the limit the node handle goes out of scope and frees the entry.
  if (spareEntries.size() < kMaxSpareEntries) {
    node.mapped().holders.Reset();
    spareEntries.push_back(std::move(node));
  }
}

DataBlockRegistry::Totals DataBlockRegistry::Counts() {
  MutexLock lock(blockMutex);
  return {blockCount, totalBytes};
}

std::vector<DataBlockRegistry::Holding> DataBlockRegistry::Holdings() {
  MutexLock lock(blockMutex);
  std::vector<Holding> holdings;
  for (const auto& [block, entry] : blocks) {
    holdings.push_back({block, entry.holders.List()});
  }
  return holdings;
}

// The blocks themselves are not freed, and a later DropBlockHolder for one of them returns false.
void DataBlockRegistry::Clear() {
  MutexLock lock(blockMutex);
  blocks.clear();
  spareEntries.clear();
  blockCount = 0;
  totalBytes = 0;
}

}  // namespace dvr
