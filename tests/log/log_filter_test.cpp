// The level filter the dispatcher applies to every EVT_LOG event.
#include "log/log_filter.h"

#include <cstdint>

#include <gtest/gtest.h>

#include "events/event_records.h"

namespace dvr {
namespace {

struct Outcome {
  bool show;
  bool stop;
  bool answerLevel;
};
constexpr Outcome kShown{true, false, false};     // shown, then queued
constexpr Outcome kShownOnly{true, true, false};  // shown, not queued
constexpr Outcome kDropped{false, true, false};   // neither
constexpr Outcome kAnswer{false, true, true};     // a level query
constexpr Outcome kPassed{false, false, false};   // not a log matter

constexpr int32_t kMessageLevels[] = {0, 10, 49, 50};

// A message that also asks for the level, and bit 24 as the core sets it.
constexpr uint32_t kMessageAndQuery = CAT_LOG_MESSAGE | CAT_LEVEL_QUERY;
constexpr uint32_t kBit24 = CAT_VIDEO_FRAME;

TEST(LogFilterTest, DecidesByCategoryAndLevels) {
  const struct {
    uint32_t category;
    int32_t providerLevel;
    Outcome outcomes[4];  // for the message levels 0, 10, 49 and 50
  } cases[] = {
      // Without a level a provider shows everything; its debug messages
      // stay off the queue.
      {CAT_LOG_MESSAGE, -1, {kShownOnly, kShown, kShown, kShown}},
      {CAT_LOG_MESSAGE, 50, {kDropped, kDropped, kDropped, kShown}},
      {CAT_LOG_MESSAGE, 0, {kShown, kShown, kShown, kShown}},
      // Any negative level read from the table means none is set.
      {CAT_LOG_MESSAGE, -56, {kShownOnly, kShown, kShown, kShown}},
      {kBit24 | CAT_LOG_MESSAGE, 50, {kDropped, kDropped, kDropped, kShown}},
      // A message that also asks for the level is a message.
      {kMessageAndQuery, -1, {kShownOnly, kShown, kShown, kShown}},
      {kMessageAndQuery, 50, {kDropped, kDropped, kDropped, kShown}},
      {CAT_LEVEL_QUERY, -1, {kAnswer, kAnswer, kAnswer, kAnswer}},
      {CAT_LEVEL_QUERY, 50, {kAnswer, kAnswer, kAnswer, kAnswer}},
      {kBit24 | CAT_LEVEL_QUERY, 50, {kAnswer, kAnswer, kAnswer, kAnswer}},
      // Neither: an ordinary event of class 6.
      {0, -1, {kPassed, kPassed, kPassed, kPassed}},
      {0, 50, {kPassed, kPassed, kPassed, kPassed}},
      {kBit24 | CAT_XML_DOCUMENT, 50, {kPassed, kPassed, kPassed, kPassed}},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(testing::Message()
                   << "category 0x" << std::hex << c.category << std::dec
                   << ", provider " << c.providerLevel << ", message "
                   << kMessageLevels[i]);
      const LogFilterStep step =
          FilterLogEvent(c.category, c.providerLevel, kMessageLevels[i]);
      EXPECT_EQ(step.show, c.outcomes[i].show);
      EXPECT_EQ(step.stop, c.outcomes[i].stop);
      EXPECT_EQ(step.answerLevel, c.outcomes[i].answerLevel);
    }
  }
}

TEST(LogFilterTest, ComparesAtTheTopOfTheScale) {
  const struct {
    int32_t providerLevel;
    int32_t messageLevel;
    Outcome outcome;
  } cases[] = {
      {100, 99, kDropped},
      {100, 100, kShown},
      {-1, 100, kShown},
      {0, 100, kShown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "provider " << c.providerLevel
                                    << ", message " << c.messageLevel);
    const LogFilterStep step =
        FilterLogEvent(CAT_LOG_MESSAGE, c.providerLevel, c.messageLevel);
    EXPECT_EQ(step.show, c.outcome.show);
    EXPECT_EQ(step.stop, c.outcome.stop);
    EXPECT_FALSE(step.answerLevel);
  }
}

}  // namespace
}  // namespace dvr
