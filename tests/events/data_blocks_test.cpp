#include "events/data_blocks.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "events/dispatcher.h"

namespace dvr {
namespace {

constexpr uint32_t kCore = 0x80000000;
constexpr uint32_t kCamera = 0x00470000;
constexpr uint32_t kRecorder = 0x00480000;
constexpr uint32_t kContext = 77;

// Every block the hook freed, with the plugin it was marked as.
struct FreedBlocks {
  std::vector<std::pair<void*, uint32_t>> freed;
  DataBlocks::FreeData Hook() {
    return [this](void* block, uint32_t dataOf) {
      freed.emplace_back(block, dataOf);
      std::free(block);
    };
  }
};

_EventParmsIn FrameOf(uint32_t provider, void* copy, uint32_t context) {
  _EventParmsIn record{};
  record.providerID = provider;
  record.data = copy;
  record.length = copy != nullptr ? 16 : 0;
  record.context = context;
  return record;
}

TEST(DataBlocksTest, LastReleaseFreesAsTheDataOfItsPlugin) {
  FreedBlocks hook;
  Dispatcher dispatcher(hook.Hook());
  DataBlocks& blocks = dispatcher.Blocks();
  const char text[] = "sixteen bytes...";
  void* block = DataBlocks::Copy(text, 16);
  ASSERT_NE(block, nullptr);
  blocks.AddBlockHolder(block, 16, kCore);
  ASSERT_TRUE(blocks.AddHolderIfHeld(block, kRecorder));
  blocks.ReleaseBlock(block, kCamera);  // never held it: nothing happens
  blocks.ReleaseBlock(block, kRecorder);
  EXPECT_TRUE(hook.freed.empty()) << "the core still delivers it";
  EXPECT_EQ(blocks.Counts().blockCount, 1u);
  blocks.ReleaseBlock(block, kCore, kCamera);
  ASSERT_EQ(hook.freed.size(), 1u);
  EXPECT_EQ(hook.freed[0], std::make_pair(block, kCamera));
  EXPECT_EQ(blocks.Counts().blockCount, 0u);
  EXPECT_EQ(blocks.Counts().totalBytes, 0u);
  EXPECT_FALSE(blocks.AddHolderIfHeld(block, kRecorder)) << "freed";

  // A plugin that kept it is the last holder: the free is its own.
  void* kept = DataBlocks::Copy(text, 16);
  ASSERT_NE(kept, nullptr);
  blocks.AddBlockHolder(kept, 16, kCore);
  ASSERT_TRUE(blocks.AddHolderIfHeld(kept, kRecorder));
  blocks.ReleaseBlock(kept, kCore, kCamera);
  blocks.ReleaseBlock(kept, kRecorder);
  ASSERT_EQ(hook.freed.size(), 2u);
  EXPECT_EQ(hook.freed[1], std::make_pair(kept, kRecorder));
}

// Each refusal after the copy: its result, the stream it keeps or
// forgets, and the reader slot it gives back. The copy itself is freed in
// every row; the leak checker of the sanitizer builds sees one that is not.
struct RollBackRow {
  const char* name;
  DataBlocks::Refusal why;
  bool withCopy;     // the copy was made
  bool slotClaimed;  // EnterContext took the reader's slot for it
  int32_t result;
  bool streamKept;
};

void PrintTo(const RollBackRow& row, std::ostream* out) { *out << row.name; }

class DataBlocksRollBackTest : public testing::TestWithParam<RollBackRow> {};

TEST_P(DataBlocksRollBackTest, UndoesWhatTheEventTook) {
  const RollBackRow& row = GetParam();
  Dispatcher dispatcher({});
  DataBlocks& blocks = dispatcher.Blocks();
  DispatchTables& tables = dispatcher.Tables();
  ASSERT_EQ(tables.AdmitVideoFrame(kCamera, true, false), EVR_ACCEPTED);

  // On a reader thread of its own, as the slot belongs to the raiser.
  std::promise<bool> nextEntered;
  std::future<bool> entered = nextEntered.get_future();
  int32_t result = 0;
  std::thread reader([&] {
    tables.RegisterReader(std::this_thread::get_id(), true);
    const char text[] = "sixteen bytes...";
    void* copy = row.withCopy ? DataBlocks::Copy(text, 16) : nullptr;
    bool ok = !row.withCopy || copy != nullptr;
    if (row.slotClaimed) ok = ok && tables.EnterContext(kContext, copy);
    result = blocks.RollBack(row.why, FrameOf(kCamera, copy, kContext), true);
    // The slot is free again: the reader's next block enters at once.
    int next = 0;
    ok = ok && tables.EnterContext(kContext, &next);
    nextEntered.set_value(ok);
    tables.RegisterReader(std::this_thread::get_id(), false);
  });
  const bool ready =
      entered.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ready) tables.StopContextWaits();  // a slot never given back
  reader.join();
  ASSERT_TRUE(ready) << "the reader still waits for its refused block";
  EXPECT_TRUE(entered.get());
  EXPECT_EQ(result, row.result);
  EXPECT_EQ(tables.AdmitVideoFrame(kCamera, false, false),
            row.streamKept ? EVR_ACCEPTED : EVR_NOT_ADMITTED);
  EXPECT_EQ(blocks.Counts().blockCount, 0u) << "a refused copy is no block";
}

INSTANTIATE_TEST_SUITE_P(
    EachRefusal, DataBlocksRollBackTest,
    testing::Values(RollBackRow{"CopyFailed", DataBlocks::Refusal::kNoCopy,
                                false, false, EVR_NO_MEMORY, false},
                    RollBackRow{"ContextClosed",
                                DataBlocks::Refusal::kContextClosed, true,
                                false, EVR_REFUSED, true},
                    RollBackRow{"QueueCannotGrow",
                                DataBlocks::Refusal::kQueueFull, true, true,
                                EVR_NO_MEMORY, false}),
    [](const testing::TestParamInfo<RollBackRow>& row) {
      return std::string(row.param.name);
    });

}  // namespace
}  // namespace dvr
