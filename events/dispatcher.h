#pragma once

#include <utility>

#include "events/data_blocks.h"
#include "events/dispatch_tables.h"

namespace dvr {

// The dispatcher's state as one piece: the data blocks and the tables of
// streams, contexts and readers that a freed block wakes. Safe from any
// thread, like both parts. The blocks are declared first so that the
// tables, which they only refer to, go first at destruction.
class Dispatcher {
 public:
  explicit Dispatcher(DataBlocks::FreeData freeData)
      : dataBlocks(dispatchTables, std::move(freeData)) {}
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  DataBlocks& Blocks() { return dataBlocks; }
  DispatchTables& Tables() { return dispatchTables; }

 private:
  DataBlocks dataBlocks;
  DispatchTables dispatchTables;
};

}  // namespace dvr
