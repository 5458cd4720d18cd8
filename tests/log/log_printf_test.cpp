// The log call and the level query, against an event function of the
// test's own that records what it is given.
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"

namespace dvr::test {
namespace {

constexpr uint32_t kProvider = 0x00070003u;  // slot 7

// One call as the event function saw it. The structures are copied by value, so `in.data` still
// holds the caller's pointer and must not be followed after the call; tests read `data` instead.
struct Raised {
  _EventParmsIn in;
  _EventParmsOut out;  // as handed in, before any answer
  std::string data;    // `length` bytes copied during the call
};

// The event function is a plain function pointer with no argument for test state, so its record
// and its answer live at namespace scope.
std::vector<Raised> raised;
// What a level query is told; nullopt leaves `result` as it came.
std::optional<int32_t> answer;

// Records every call and then answers level queries only. `*out` is copied before the answer is
// written, which lets ExpectLevelQuery check that the result came in as 0.
int RecordEvent(_EventParmsIn* in, _EventParmsOut* out) {
  Raised event{*in, *out, {}};
  // The text lives on the caller's stack: copy it while it is there.
  if (in->data != nullptr) {
    // The explicit length keeps the terminating null, which a message's `length` counts.
    event.data.assign(static_cast<const char*>(in->data), in->length);
  }
  raised.push_back(event);
  if ((in->category & CAT_LEVEL_QUERY) != 0 && answer) out->result = *answer;
  return 0;
}

class RecordingTest : public testing::Test {
 protected:
  // The globals outlive each test, so both are reset here. With kNoLevel as the answer, messages
  // of any level tested pass unless a test sets another one.
  void SetUp() override {
    raised.clear();
    answer = kNoLevel;
  }

  static void ExpectLevelQuery(const Raised& event) {
    EXPECT_EQ(event.in.size, sizeof(_EventParmsIn));
    EXPECT_EQ(event.in.version, 1u);
    EXPECT_EQ(event.in.providerID, kProvider);
    EXPECT_EQ(event.in.eventType, EVT_LOG);
    EXPECT_EQ(event.in.category, CAT_LEVEL_QUERY);
    EXPECT_EQ(event.in.length, 0u);
    EXPECT_EQ(event.in.data, nullptr);
    EXPECT_EQ(event.in.context, 0u);
    EXPECT_EQ(event.in.payload.fields.logLevel, 0);
    EXPECT_EQ(event.out.size, sizeof(_EventParmsOut));
    EXPECT_EQ(event.out.version, 1u);
    // This initial 0 is what a query returns when the event function leaves the result alone.
    EXPECT_EQ(event.out.result, 0);
  }
};

using LogPrintfTest = RecordingTest;
using QueryLogLevelTest = RecordingTest;
using LogLevelEnabledTest = RecordingTest;
using CoreLevelShortcutTest = RecordingTest;

// Text whose every position can be told apart from its neighbours, so a
// cut shows where it happened.
std::string Numbered(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    // The letters repeat every 26 characters. A cut after 511 leaves index 510 last, and 510 % 26
    // = 16 makes that a 'q'.
    text += static_cast<char>('a' + i % 26);
  }
  return text;
}

// The provider's level is not remembered between calls: two messages make four events, each
// message preceded by its own query.
TEST_F(LogPrintfTest, AsksForTheLevelBeforeEveryMessage) {
  LogPrintf(kProvider, &RecordEvent, 25, "first");
  LogPrintf(kProvider, &RecordEvent, 50, "second");
  ASSERT_EQ(raised.size(), 4u);
  ExpectLevelQuery(raised[0]);
  EXPECT_EQ(raised[1].in.category, kLogMessageCategory);
  ExpectLevelQuery(raised[2]);
  EXPECT_EQ(raised[3].in.category, kLogMessageCategory);
}

// The comparison is inclusive: a provider at 25 drops 24 and passes 25. Without a provider level
// even -5 passes.
TEST_F(LogPrintfTest, RaisesTheMessageOnlyWhenItsLevelReachesTheProviders) {
  const struct {
    int32_t providerLevel;
    int32_t messageLevel;
    bool raised;
  } cases[] = {
      {kNoLevel, -5, true}, {kNoLevel, 0, true}, {kNoLevel, 100, true},
      {0, 0, true},         {25, 24, false},     {25, 25, true},
      {25, 26, true},       {50, 49, false},     {100, 99, false},
      {100, 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "provider " << c.providerLevel
                                    << ", message " << c.messageLevel);
    // The counts below are exact, so events of the previous case must go.
    raised.clear();
    answer = c.providerLevel;
    LogPrintf(kProvider, &RecordEvent, c.messageLevel, "level %d",
              c.messageLevel);
    ASSERT_EQ(raised.size(), c.raised ? 2u : 1u);
    ExpectLevelQuery(raised[0]);
    if (c.raised) {
      EXPECT_EQ(raised[1].in.payload.fields.logLevel, c.messageLevel);
    }
  }
}

TEST_F(LogPrintfTest, FillsTheMessageEvent) {
  LogPrintf(kProvider, &RecordEvent, 75, "plugin %s returned %d", "cam.so", -3);
  ASSERT_EQ(raised.size(), 2u);
  const Raised& message = raised[1];
#ifdef __i386__
  // The structure holds a pointer, so its size depends on the target, and the fixed number is
  // checked on 32-bit x86 alone.
  EXPECT_EQ(message.in.size, 184u);
#endif
  EXPECT_EQ(message.in.size, sizeof(_EventParmsIn));
  EXPECT_EQ(message.in.version, 1u);
  EXPECT_EQ(message.in.providerID, kProvider);
  EXPECT_EQ(message.in.eventType, EVT_LOG);
  // Spelled out as a number, so a changed value behind kLogMessageCategory fails here.
  EXPECT_EQ(message.in.category, 0x01000002u);
  EXPECT_EQ(message.in.context, 0u);
  EXPECT_EQ(message.in.payload.fields.logLevel, 75);
  const std::string text = "plugin cam.so returned -3";
  // The text has 25 characters, so the length is 26 with its terminating null.
  EXPECT_EQ(message.in.length, text.size() + 1);
  EXPECT_EQ(message.data, text + '\0');
  // Providers own the payload: the core sets the level and nothing else.
  _EventPayload rest = message.in.payload;
  // The level was checked above. Once it is cleared in this copy, the whole payload must match a
  // zeroed one byte for byte.
  rest.fields.logLevel = 0;
  const _EventPayload zero{};
  EXPECT_EQ(std::memcmp(&rest, &zero, sizeof rest), 0);
  EXPECT_EQ(message.out.size, sizeof(_EventParmsOut));
  EXPECT_EQ(message.out.version, 1u);
  EXPECT_EQ(message.out.result, 0);
}

// Above level 0 at most 511 characters and a null are kept, 512 bytes in all. A text of 512
// therefore loses its last character at level 25, while at level 0 it arrives whole with a length
// of 513.
TEST_F(LogPrintfTest, CutsLongMessagesExceptAtLevelZero) {
  const struct {
    std::size_t size;
    int32_t level;
    std::size_t kept;
  } cases[] = {
      {511, 25, 511}, {512, 25, 511}, {600, 25, 511}, {600, 100, 511},
      {511, 0, 511},  {512, 0, 512},  {600, 0, 600},  {5000, 0, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.size << " characters at level " << c.level);
    raised.clear();
    const std::string text = Numbered(c.size);
    LogPrintf(kProvider, &RecordEvent, c.level, "%s", text.c_str());
    ASSERT_EQ(raised.size(), 2u);
    EXPECT_EQ(raised[1].in.length, c.kept + 1);
    EXPECT_EQ(raised[1].data, text.substr(0, c.kept) + '\0');
  }
}

TEST_F(LogPrintfTest, RaisesNothingForAnEmptyMessage) {
  LogPrintf(kProvider, &RecordEvent, 25, "%s", "");
  // The precision of zero prints nothing from a non-empty argument, so emptiness is judged on the
  // formatted result. The level query still goes out.
  LogPrintf(kProvider, &RecordEvent, 0, "%.0s", "not printed");
  ASSERT_EQ(raised.size(), 2u);
  ExpectLevelQuery(raised[0]);
  ExpectLevelQuery(raised[1]);
}

TEST_F(LogPrintfTest, IgnoresANullEventFunction) {
  // Returning at all is the check: there is nothing to ask or to call.
  LogPrintf(kProvider, nullptr, 100, "lost %d", 1);
  // A long text at level 0 is kept whole, so that case is tried with a null function too.
  LogPrintf(kProvider, nullptr, 0, "%s", Numbered(600).c_str());
  EXPECT_TRUE(raised.empty());
}

TEST_F(QueryLogLevelTest, ReturnsWhatTheEventFunctionAnswers) {
  for (int32_t level : {kNoLevel, 0, 25, 100}) {
    SCOPED_TRACE(level);
    raised.clear();
    answer = level;
    EXPECT_EQ(QueryLogLevel(kProvider, &RecordEvent), level);
    ASSERT_EQ(raised.size(), 1u);
    ExpectLevelQuery(raised[0]);
  }
}

// An event function that ignores the query yields level 0, not kNoLevel.
TEST_F(QueryLogLevelTest, ReturnsZeroWhenTheResultIsLeftAlone) {
  answer.reset();
  EXPECT_EQ(QueryLogLevel(kProvider, &RecordEvent), 0);
  EXPECT_EQ(raised.size(), 1u);
}

// Follows the same inclusive rule as LogPrintf. Provider level 0 is a real threshold and refuses
// -1, whereas kNoLevel lets -5 through.
TEST_F(LogLevelEnabledTest, PassesLevelsFromTheProvidersOnUp) {
  const struct {
    int32_t providerLevel;
    int32_t level;
    bool enabled;
  } cases[] = {
      {kNoLevel, 0, true}, {kNoLevel, 100, true}, {kNoLevel, -5, true},
      {25, 24, false},     {25, 25, true},        {25, 26, true},
      {0, 0, true},        {0, -1, false},        {100, 99, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "provider " << c.providerLevel << ", level " << c.level);
    answer = c.providerLevel;
    EXPECT_EQ(LogLevelEnabled(kProvider, &RecordEvent, c.level), c.enabled);
  }
}

// Any call fails the test. The 99 matches no expected level, so an answer taken from here would
// show in the comparison as well.
int NeverAsked(_EventParmsIn*, _EventParmsOut* out) {
  ADD_FAILURE() << "the shortcut function was called";
  out->result = 99;
  return 0;
}

// Registers a function and its level table for one test. The registration is shared state that
// QueryLogLevel consults by itself, so the destructor clears it before later tests run.
class ShortcutScope {
 public:
  ShortcutScope(PluginEventFunction function, const LevelTable* levels) {
    SetCoreEventFunction(function, levels);
  }
  ~ShortcutScope() { SetCoreEventFunction(nullptr, nullptr); }
  // A copy's destructor would clear the registration while the original still relies on it.
  ShortcutScope(const ShortcutScope&) = delete;
  ShortcutScope& operator=(const ShortcutScope&) = delete;
};

TEST_F(CoreLevelShortcutTest, AnswersFromTheTableWithoutCallingTheFunction) {
  LevelTable levels;
  for (auto& level : levels) level = -1;
  levels[0] = 25;
  levels[7] = 50;
  levels[254] = 0;
  // Declared after the table, so it is destroyed first and the registration ends while the table
  // still exists.
  ShortcutScope scope(&NeverAsked, &levels);

  // 0xF0070000 finds slot 7 just as 0x00070000 does, so the top four bits do not count.
  // Identifiers with 0xFF in the slot byte get -1, no level.
  const struct {
    uint32_t providerID;
    int32_t level;
  } cases[] = {
      {CORE_PROVIDER_ID, 25}, {0x00070000u, 50}, {0xF0070000u, 50},
      {0x00030000u, -1},      {0x00FE0000u, 0},  {0x00FF0000u, -1},
      {0x0FFF0000u, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.providerID);
    EXPECT_EQ(QueryLogLevel(c.providerID, &NeverAsked), c.level);
    EXPECT_EQ(LevelOf(levels, c.providerID), c.level);
  }
  // Any other function is still asked.
  answer = 10;
  // The shortcut applies to the registered function alone. The answer is 10 although slot 7 of the
  // table holds 50.
  EXPECT_EQ(QueryLogLevel(kProvider, &RecordEvent), 10);
  EXPECT_EQ(raised.size(), 1u);
}

TEST_F(CoreLevelShortcutTest, MessagesStillGoThroughTheFunction) {
  LevelTable levels;
  for (auto& level : levels) level = -1;
  levels[7] = 50;
  ShortcutScope scope(&RecordEvent, &levels);
  // If RecordEvent were asked, the result would stay 0 and the message at 49 would pass. Its being
  // dropped shows that the 50 came from the table.
  answer.reset();

  LogPrintf(kProvider, &RecordEvent, 49, "dropped");
  EXPECT_TRUE(raised.empty());
  LogPrintf(kProvider, &RecordEvent, 50, "passed");
  // A single event means that no query was raised ahead of the message.
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].in.category, kLogMessageCategory);
  EXPECT_EQ(raised[0].data, std::string("passed") + '\0');
}

}  // namespace
}  // namespace dvr::test
