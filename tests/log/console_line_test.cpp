// The console line: time, provider name and text, coloured by level band.
#include "log/console_line.h"

#include <climits>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

namespace dvr {
namespace {

// The date fields stay zero, so the expected lines can depend on nothing but the time of day.
std::tm TimeOfDay(int hour, int minute, int second) {
  std::tm utc{};
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  return utc;
}

// The colour digit changes at 25, 50 and 75, and the cases sit on both sides of each step: 49
// gives 2, 50 gives 3. Level 100 keeps the 1 of the band below it.
TEST(ConsoleLineTest, ColoursTheTimeByLevelBand) {
  const struct {
    int level;
    char colour;
  } cases[] = {
      {0, '5'},  {24, '5'}, {25, '2'}, {49, '2'},  {50, '3'},
      {74, '3'}, {75, '1'}, {99, '1'}, {100, '1'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // The name's padding lies inside the coloured part, and the reset comes before the text, which
    // prints uncoloured.
    EXPECT_EQ(
        FormatConsoleLine(true, c.level, TimeOfDay(7, 5, 9), "core", "started"),
        std::string("\x1b[3") + c.colour +
            "m07:05:09\x1b[36m core  \x1b[0m started\n");
  }
}

// A level outside 0 to 100 prints without escapes even when colour is on. Dividing by 25 would not
// be enough to find the band: -1 / 25 is 0 in C++, the same as for level 0.
TEST(ConsoleLineTest, PrintsPlainWithoutColourOrOutsideTheScale) {
  const struct {
    bool colour;
    int level;
  } cases[] = {
      {false, 0},  {false, 25}, {false, 100},    {true, -1},      {true, -25},
      {true, 101}, {true, 125}, {true, INT_MIN}, {true, INT_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.colour << " " << c.level);
    EXPECT_EQ(FormatConsoleLine(c.colour, c.level, TimeOfDay(23, 59, 0), "core",
                                "started"),
              "23:59:00 core   started\n");
  }
}

TEST(ConsoleLineTest, FitsTheNameIntoSixCharacters) {
  const struct {
    const char* name;
    const char* shown;
  } cases[] = {
      {"?", "?     "},      {"", "      "},        {"core", "core  "},
      {"camera", "camera"}, {"cameras", "camera"}, {"recorderpi", "record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatConsoleLine(false, 25, TimeOfDay(0, 0, 0), c.name, "x"),
              std::string("00:00:00 ") + c.shown + " x\n");
    // The escapes must not change the column: the name takes the same six characters here as in
    // the plain line.
    EXPECT_EQ(
        FormatConsoleLine(true, 50, TimeOfDay(0, 0, 0), c.name, "x"),
        std::string("\x1b[33m00:00:00\x1b[36m ") + c.shown + "\x1b[0m x\n");
  }
}

TEST(ConsoleLineTest, KeepsTheTextAsItIs) {
  const std::string cases[] = {
      "",
      "100% done %s %n",
      std::string(5000, 'w'),
      "two\nlines",
  };
  for (const std::string& text : cases) {
    // The trace is cut so that a failure does not print all 5000 characters.
    SCOPED_TRACE(text.substr(0, 20));
    // Percent signs and inner newlines pass through unchanged, so the text must not be used as a
    // format string.
    EXPECT_EQ(
        FormatConsoleLine(false, 0, TimeOfDay(12, 0, 1), "core", text.c_str()),
        "12:00:01 core   " + text + "\n");
    EXPECT_EQ(
        FormatConsoleLine(true, 0, TimeOfDay(12, 0, 1), "core", text.c_str()),
        "\x1b[35m12:00:01\x1b[36m core  \x1b[0m " + text + "\n");
  }
}

}  // namespace
}  // namespace dvr
