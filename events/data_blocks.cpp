#include "events/data_blocks.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace dvr {

DataBlocks::DataBlocks(DispatchTables& readersIn, FreeData freeDataIn)
    : readers(readersIn), freeData(std::move(freeDataIn)) {}

void* DataBlocks::Copy(const void* data, uint32_t length) {
  void* copy = std::malloc(length);
  if (copy != nullptr) std::memcpy(copy, data, length);
  return copy;
}

int32_t DataBlocks::RollBack(Refusal why, const _EventParmsIn& record,
                             bool video) {
  // The copy never left the raiser's call: it is the core's own, freed
  // without a plugin's mark.
  switch (why) {
    case Refusal::kNoCopy:
      if (video) readers.ForgetStream(record.providerID);
      return EVR_NO_MEMORY;
    case Refusal::kContextClosed:
      std::free(record.data);
      return EVR_REFUSED;
    case Refusal::kQueueFull:
      // Refused like a failed copy, losing nothing already queued; the
      // slot claimed for the copy must not keep its reader waiting.
      if (record.context != 0) readers.WakeReadersOf(record.data);
      std::free(record.data);
      if (video) readers.ForgetStream(record.providerID);
      return EVR_NO_MEMORY;
  }
  return EVR_REFUSED;
}

void DataBlocks::ReleaseBlock(void* block, uint32_t holder, uint32_t dataOf) {
  if (!registry.DropBlockHolder(block, holder)) return;
  // Wake first: once freed, the address may already name another reader's
  // new block.
  readers.WakeReadersOf(block);
  const uint32_t owner = dataOf != 0 ? dataOf : holder;
  if (freeData) {
    freeData(block, owner);
  } else {
    std::free(block);
  }
}

}  // namespace dvr
