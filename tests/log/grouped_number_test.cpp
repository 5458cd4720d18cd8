// Digit grouping of the numbers in the queue statistics line.
#include "log/grouped_number.h"

#include <cstdint>
#include <locale>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace dvr {
namespace {

// Constructing a named locale throws std::runtime_error when the system lacks it. The object is
// local, so the probe leaves the global locale alone.
bool LocaleExists(const char* name) {
  try {
    std::locale locale(name);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

TEST(GroupedNumberTest, GroupsThousandsInTheStatisticsLocale) {
  // Without the locale the digits come out ungrouped, as the next test shows, and every case from
  // 1000 up would fail.
  if (!LocaleExists("en_US.UTF-8")) {
    GTEST_SKIP() << "locale en_US.UTF-8 is not installed";
  }
  const struct {
    uint64_t value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {7, "7"},
      {999, "999"},
      {1000, "1,000"},
      {65536, "65,536"},
      {1234567, "1,234,567"},
      {UINT64_MAX, "18,446,744,073,709,551,615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(GroupedNumber(c.value, "en_US.UTF-8"), c.text);
    // StatisticsNumber takes no locale name, yet must group exactly as en_US.UTF-8 does.
    EXPECT_EQ(StatisticsNumber(c.value), c.text);
  }
}

TEST(GroupedNumberTest, PrintsPlainDigitsWhenTheLocaleIsMissing) {
  const char* kMissing = "xx_NOWHERE.UTF-8";
  // The fallback is exercised only if the name really is missing, so that is checked first.
  ASSERT_FALSE(LocaleExists(kMissing));
  const struct {
    uint64_t value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {999, "999"},
      {1234567, "1234567"},
      {UINT64_MAX, "18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(GroupedNumber(c.value, kMissing), c.text);
    // The C locale groups nothing either.
    EXPECT_EQ(GroupedNumber(c.value, "C"), c.text);
  }
}

}  // namespace
}  // namespace dvr
