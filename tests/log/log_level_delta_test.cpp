// Run-time level changes from configuration delta documents: the rows the
// document gives, applied to the level tables.
#include "log/log_level_delta.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "config/level_delta_document.h"

namespace dvr {
namespace {

// Identifiers as a delta document writes them: signed decimal.
constexpr const char* kCoreID = "-2147483648";       // 0x80000000, slot 0
constexpr const char* kSlot7 = "458752";             // 0x00070000
constexpr const char* kSlot7HighBits = "268894208";  // 0x10070000
constexpr const char* kSlot9 = "589825";             // 0x00090001
constexpr const char* kSlot254 = "16646144";         // 0x00FE0000
constexpr const char* kSlot255 = "16711680";         // 0x00FF0000
constexpr const char* kSlot300 = "19660800";         // 0x012C0000

std::string Row(const char* id, const char* level) {
  return std::string("<Plugin ID=\"") + id + "\" LogLevel=\"" + level + "\"/>";
}

// A delta document with `modules` as the content of its "Modules" element.
std::string Delta(const std::string& modules) {
  return "<Qorv Delta=\"1\"><Modules>" + modules + "</Modules></Qorv>";
}

std::string Module(const std::string& rows) {
  return "<Module>" + rows + "</Module>";
}

// Level tables as the core has them once a plugin in slot 7 has loaded
// with its default of 25 and was later set to 50.
class LogLevelDeltaTest : public testing::Test {
 protected:
  LogLevelDeltaTest() {
    for (std::size_t i = 0; i < levels.size(); ++i) {
      levels[i] = -1;
      defaults[i] = -1;
    }
    levels[0] = 25;
    defaults[0] = 25;
    levels[7] = 50;
    defaults[7] = 25;
    Remember();
  }

  bool Apply(const std::string& text) {
    return ApplyLevelSettings(ReadLevelDelta(text), levels, defaults);
  }

  void Remember() {
    for (std::size_t i = 0; i < levels.size(); ++i) before[i] = levels[i];
  }

  // The slots in `changes` have the levels given there; every other slot
  // kept the level it had when remembered.
  void ExpectChanges(const std::map<std::size_t, int>& changes) {
    for (std::size_t i = 0; i < levels.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "slot " << i);
      const auto change = changes.find(i);
      EXPECT_EQ(int{levels[i]},
                change != changes.end() ? change->second : int{before[i]});
    }
  }
  void ExpectOnlyChange(std::size_t slot, int level) {
    ExpectChanges({{slot, level}});
  }
  void ExpectNoChange() { ExpectChanges({}); }

  void ExpectDefaultsKept() {
    for (std::size_t i = 0; i < defaults.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "slot " << i);
      EXPECT_EQ(int{defaults[i]}, i == 0 || i == 7 ? 25 : -1);
    }
  }

  LevelTable levels;
  LevelTable defaults;
  std::array<int8_t, kLevelSlots> before{};
};

TEST_F(LogLevelDeltaTest, SetsTheLevelOfTheSlotInTheIdentifier) {
  const struct {
    const char* id;
    const char* level;
    std::size_t slot;
    int stored;
  } cases[] = {
      {kSlot7, "60", 7, 60},   {kSlot7, "0", 7, 0},
      {kSlot7, "100", 7, 100}, {kSlot7HighBits, "75", 7, 75},
      {kCoreID, "40", 0, 40},  {kCoreID, "-1", 0, -1},
      {kSlot9, "10", 9, 10},   {kSlot254, "100", 254, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.id << " " << c.level);
    EXPECT_TRUE(Apply(Delta(Module(Row(c.id, c.level)))));
    ExpectOnlyChange(c.slot, c.stored);
    levels[c.slot] = before[c.slot];
  }
  ExpectDefaultsKept();
}

TEST_F(LogLevelDeltaTest, IgnoresRowsItCannotUse) {
  const std::string cases[] = {
      Row(kSlot7, "101"),
      Row(kSlot7, "-2"),
      Row(kSlot7, "127"),
      Row(kSlot7, "-129"),
      Row(kSlot7, "50"),  // already the level
      Row(kSlot255, "10"),
      Row(kSlot300, "10"),
      Row(kSlot9, "-1"),  // no level and no default to return to
      "<Plugin ID=\"458752\"/>",
      "<Plugin LogLevel=\"10\"/>",
      "<Plugin ID=\"slot7\" LogLevel=\"10\"/>",
      "<Plugin ID=\"458752\" LogLevel=\"high\"/>",
      "<Plugin ID=\"\" LogLevel=\"10\"/>",
      "<Plugins ID=\"458752\" LogLevel=\"10\"/>",
      "<Plugin><ID>458752</ID><LogLevel>10</LogLevel></Plugin>",
  };
  for (const std::string& rows : cases) {
    SCOPED_TRACE(rows);
    EXPECT_FALSE(Apply(Delta(Module(rows))));
    ExpectNoChange();
  }
}

TEST_F(LogLevelDeltaTest, IgnoresDocumentsThatAreNotUsableDeltas) {
  const std::string row = Row(kSlot7, "10");
  const std::string cases[] = {
      "",
      "LogLevel 10",
      "<Qorv Delta=\"0\"><Modules>" + Module(row) + "</Modules></Qorv>",
      "<Qorv Delta=\"2\"><Modules>" + Module(row) + "</Modules></Qorv>",
      "<Qorv Delta=\"yes\"><Modules>" + Module(row) + "</Modules></Qorv>",
      "<Qorv><Modules>" + Module(row) + "</Modules></Qorv>",
      "<Qorv Delta=\"1\">" + Module(row) + "</Qorv>",
      "<Qorv Delta=\"1\"><Modules>" + row + "</Modules></Qorv>",
      "<Qorv Delta=\"1\"><Module>" + row + "</Module><Modules/></Qorv>",
      "<Qorv Delta=\"1\"/>",
      // Not well formed: cut short, or with a broken tag.
      "<Qorv Delta=\"1\"><Modules>" + Module(row) + "</Modules>",
      "<Qorv Delta=\"1\"><Modules>" + Module(row),
      "<Qorv Delta=\"1\"><Modules>" + Module(row) + "</Modules></Qorv",
      "<Qorv Delta=\"1\"><Modules>" + Module(row) + "</Module></Qorv>",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Apply(text));
    ExpectNoChange();
  }
}

TEST_F(LogLevelDeltaTest, MinusOneClearsTheLevelThenRestoresTheDefault) {
  EXPECT_TRUE(Apply(Delta(Module(Row(kSlot7, "-1")))));
  ExpectOnlyChange(7, -1);
  EXPECT_TRUE(Apply(Delta(Module(Row(kSlot7, "-1")))));
  ExpectOnlyChange(7, 25);
  // At the default, -1 clears it again.
  EXPECT_TRUE(Apply(Delta(Module(Row(kSlot7, "-1")))));
  ExpectOnlyChange(7, -1);
  ExpectDefaultsKept();
}

TEST_F(LogLevelDeltaTest, AppliesEveryRowOfEveryModule) {
  // Rows under other names, even well-formed ones, are not read.
  const std::string stray =
      std::string("<Other ID=\"") + kSlot254 + "\" LogLevel=\"20\"/>";
  const std::string text =
      Delta(Module(Row(kSlot7, "60") + Row(kSlot300, "10") + stray +
                   Row(kSlot9, "70")) +
            "<Other>" + Row(kSlot254, "30") + "</Other>" + Module("") +
            Module(Row(kCoreID, "0") + Row(kSlot254, "abc")));
  EXPECT_TRUE(Apply(text));
  ExpectChanges({{7, 60}, {9, 70}, {0, 0}});
}

TEST_F(LogLevelDeltaTest, ReadsOnlyTheFirstModulesElement) {
  const std::string text = "<Qorv Delta=\"1\"><Modules>" +
                           Module(Row(kSlot7, "60")) + "</Modules><Modules>" +
                           Module(Row(kSlot9, "70")) + "</Modules></Qorv>";
  EXPECT_TRUE(Apply(text));
  ExpectOnlyChange(7, 60);
}

TEST_F(LogLevelDeltaTest, LaterRowsForTheSameSlotWin) {
  EXPECT_TRUE(Apply(Delta(Module(Row(kSlot7, "60") + Row(kSlot7, "70")))));
  ExpectOnlyChange(7, 70);
}

TEST_F(LogLevelDeltaTest, RejectsDocumentsNestedTooDeeply) {
  // Far past the nesting limit: a recursive parser would run out of stack.
  constexpr int kDepth = 200000;
  std::string deep;
  deep.reserve(static_cast<std::size_t>(kDepth) * 7);
  for (int i = 0; i < kDepth; ++i) deep += "<a>";
  for (int i = 0; i < kDepth; ++i) deep += "</a>";
  EXPECT_FALSE(Apply(Delta(Module(Row(kSlot7, "60")) + deep)));
  ExpectNoChange();
}

TEST_F(LogLevelDeltaTest, AcceptsRowsWithinTheNestingLimit) {
  // The rows sit at level 4; filler beside them reaches level 100.
  std::string filler;
  for (int i = 0; i < 98; ++i) filler += "<a>";
  filler += "text";
  for (int i = 0; i < 98; ++i) filler += "</a>";
  EXPECT_TRUE(Apply(Delta(Module(Row(kSlot7, "60")) + filler)));
  ExpectOnlyChange(7, 60);
}

}  // namespace
}  // namespace dvr
