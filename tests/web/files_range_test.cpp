#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "recording_files.h"

namespace dvr::web {
namespace {

TEST(ParseRangeTest, AnswersEveryFormAsHttpDoes) {
  constexpr auto kWhole = RangeAnswer::kWhole;
  constexpr auto kPartial = RangeAnswer::kPartial;
  constexpr auto kNone = RangeAnswer::kUnsatisfiable;
  const struct {
    std::string header;
    uint64_t size;
    RangeAnswer answer;
    uint64_t first, last;  // when partial
  } cases[] = {
      // No header, another unit, or no '=': the whole file.
      {"", 1000, kWhole, 0, 0},
      {"items=0-5", 1000, kWhole, 0, 0},
      {"bytes", 1000, kWhole, 0, 0},
      {"garbage", 1000, kWhole, 0, 0},
      // The three forms, the unit in any case.
      {"bytes=0-499", 1000, kPartial, 0, 499},
      {"Bytes=500-", 1000, kPartial, 500, 999},
      {"bytes=-200", 1000, kPartial, 800, 999},
      {"bytes=999-999", 1000, kPartial, 999, 999},
      {"bytes=0-0", 1, kPartial, 0, 0},
      // An end past the file is cut to it; a suffix longer than the file
      // is the whole file, as a range.
      {"bytes=900-5000", 1000, kPartial, 900, 999},
      {"bytes=-5000", 1000, kPartial, 0, 999},
      {"bytes=0-99999999999999999999999999", 1000, kPartial, 0, 999},
      {"bytes=-99999999999999999999999999", 1000, kPartial, 0, 999},
      {"bytes=0-18446744073709551615", 1000, kPartial, 0, 999},
      {"bytes=0-18446744073709551616", 1000, kPartial, 0, 999},
      {"bytes=000010-000020", 1000, kPartial, 10, 20},
      // A list: the first range that can be served; spaces and empty
      // elements around commas are fine.
      {"bytes=10-20,30-40", 1000, kPartial, 10, 20},
      {"bytes=2000-3000, 5-9", 1000, kPartial, 5, 9},
      {"bytes=-0,0-1", 1000, kPartial, 0, 1},
      {"bytes= 1-2 ,, ", 1000, kPartial, 1, 2},
      // Well formed but starting at or past the end: 416.
      {"bytes=1000-", 1000, kNone, 0, 0},
      {"bytes=1000-2000", 1000, kNone, 0, 0},
      {"bytes=18446744073709551615-", 1000, kNone, 0, 0},
      {"bytes=99999999999999999999999999-", 1000, kNone, 0, 0},
      {"bytes=-0", 1000, kNone, 0, 0},
      {"bytes=2000-3000,4000-", 1000, kNone, 0, 0},
      {"bytes=0-", 0, kNone, 0, 0},
      // An empty file has no byte a suffix could name: sent whole.
      {"bytes=-5", 0, kWhole, 0, 0},
      // Not a byte range at all: ignored, the whole file.
      {"bytes=", 1000, kWhole, 0, 0},
      {"bytes=,", 1000, kWhole, 0, 0},
      {"bytes=-", 1000, kWhole, 0, 0},
      {"bytes=5", 1000, kWhole, 0, 0},
      {"bytes=a-b", 1000, kWhole, 0, 0},
      {"bytes=-5-10", 1000, kWhole, 0, 0},
      {"bytes=--5", 1000, kWhole, 0, 0},
      {"bytes=+5-10", 1000, kWhole, 0, 0},
      {"bytes=0x10-20", 1000, kWhole, 0, 0},
      {"bytes=1 - 2", 1000, kWhole, 0, 0},
      {"bytes=500-100", 1000, kWhole, 0, 0},
      {"bytes=99999999999999999999999999-5", 1000, kWhole, 0, 0},
      {"bytes=99999999999999999999999999-99999999999999999999999998", 1000,
       kWhole, 0, 0},
      {"bytes=18446744073709551616-18446744073709551615", 1000, kWhole, 0, 0},
      // One bad range spoils the list.
      {"bytes=0-10,x", 1000, kWhole, 0, 0},
      {"bytes=0-10,20-5", 1000, kWhole, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header + " of " + std::to_string(c.size));
    ByteRange range{7, 7};
    EXPECT_EQ(ParseRange(c.header, c.size, range), c.answer);
    if (c.answer == kPartial) {
      EXPECT_EQ(range.first, c.first);
      EXPECT_EQ(range.last, c.last);
    }
  }
}

}  // namespace
}  // namespace dvr::web
