// The recorder's MP4 side without a core: when a file is cut, how camera
// files are named, and what retention deletes, with its clock and free
// space given by the test.
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "recording_names.h"
#include "retention.h"
#include "segment_cut.h"
#include "support/temp_dir.h"

namespace dvr::media {
namespace {

namespace fs = boost::filesystem;
using std::chrono::seconds;

// Each case puts one frame to the same open file, so the expected cut depends on that frame's
// facts alone and no case affects the next.
TEST(SegmentCutTest, CutsAtTheRightFrames) {
  // A file opened at dts 9000, capture time 1 000 000 000 000 000 us.
  const OpenSegmentFacts open{1, 7, 9000, 9000 + 90000 * 9,
                              1'000'000'000'000'000};
  // Both clocks advance together here: ten seconds are 10 000 000 us of capture time and 900 000
  // ticks of decoding time, which makes dts10s 909 000. Rows that subtract 3600 ticks and 40 000
  // us stand 40 ms before the period on both clocks.
  const int64_t at10s = open.startCapture + 10'000'000;
  const int64_t dts10s = 9000 + 90000 * 10;
  // Only a key frame cuts for the period, while the other reasons also cut at ordinary frames. The
  // codec row is a key frame at the period too, so it pins that kCodec wins over kPeriod. Decoding
  // time must strictly grow: a dts equal to lastDts, 819 000, already counts as running back. The
  // clock rows let capture time and decoding time drift 60 s and 40 s apart. The last two rows use
  // the int64_t limits; INT64_MIN minus startCapture does not even fit the type.
  const struct {
    const char* what;
    SegmentFrameFacts frame;
    SegmentCut cut;
  } cases[] = {
      {"ordinary frame",
       {false, 1, 7, dts10s - 3600, at10s - 40000},
       SegmentCut::kNone},
      {"key frame before the period",
       {true, 1, 7, dts10s - 3600, at10s - 40000},
       SegmentCut::kNone},
      {"key frame at the period",
       {true, 1, 7, dts10s, at10s},
       SegmentCut::kPeriod},
      {"ordinary frame after the period",
       {false, 1, 7, dts10s, at10s},
       SegmentCut::kNone},
      {"new session", {false, 1, 8, dts10s, at10s}, SegmentCut::kSession},
      {"other codec", {true, 2, 7, dts10s, at10s}, SegmentCut::kCodec},
      {"same dts", {false, 1, 7, open.lastDts, at10s}, SegmentCut::kTimeBack},
      {"dts back", {true, 1, 7, 0, at10s}, SegmentCut::kTimeBack},
      {"clock set ahead",
       {false, 1, 7, dts10s, at10s + 60'000'000},
       SegmentCut::kClockJump},
      {"clock set back",
       {false, 1, 7, dts10s, open.startCapture - 30'000'000},
       SegmentCut::kClockJump},
      {"dts beyond any clock",
       {false, 1, 7, INT64_MAX, at10s},
       SegmentCut::kClockJump},
      {"capture time beyond any clock",
       {false, 1, 7, dts10s, INT64_MIN},
       SegmentCut::kClockJump},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DecideSegmentCut(open, c.frame, seconds(10)), c.cut);
  }
}

TEST(RecordingNamesTest, NamesReadBackAndOthersAreRefused) {
  // The name keeps whole seconds only, so the 123 456 us are lost in it, and number 1 is left out
  // of the name while 3 becomes "_3".
  const int64_t start = 1'797'872'096'123'456;  // 2026-12-21T16:54:56Z
  EXPECT_EQ(RecordingFileName("front-door", start, 1),
            "front-door_20261221T165456Z.mp4");
  EXPECT_EQ(RecordingFileName("door_2", start, 3),
            "door_2_20261221T165456Z_3.mp4");
  // These camera names could mislead a parser: "door_2" ends like a file number, and
  // "x_20261221T165456Z" ends like a time stamp, so the last stamp in the file name has to be the
  // one that counts.
  for (const auto& [camera, number] :
       std::vector<std::pair<std::string, int>>{{"front-door", 1},
                                                {"door_2", 3},
                                                {"a.b", 99},
                                                {"x_20261221T165456Z", 2}}) {
    SCOPED_TRACE(camera);
    const auto parsed =
        ParseRecordingFileName(RecordingFileName(camera, start, number));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->camera, camera);
    EXPECT_EQ(parsed->startSecond, start / 1000000);
    EXPECT_EQ(parsed->number, number);
  }
  // Among the refused names are a month 13, an empty camera name, a camera name with a space, and
  // an explicit "_1", which RecordingFileName never writes.
  for (const char* other :
       {"front-door_20261221T165456Z.mp4.part", "front-door.mp4",
        "_20261221T165456Z.mp4", "front-door_20261321T165456Z.mp4",
        "front-door_20261221T165456Z_1.mp4", "notes.txt",
        "00100000-20261221T165456Z.dvrrec", "a b_20261221T165456Z.mp4"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(ParseRecordingFileName(other).has_value());
  }
  EXPECT_EQ(UtcText(start, false), "2026-12-21T16:54:56.123456Z");
  EXPECT_EQ(ParseUtcText("2026-12-21T16:54:56.123456Z"), start);
  // Without a fraction the text reads back as the start of its second, 1 797 872 096 000 000 us.
  EXPECT_EQ(ParseUtcText("2026-12-21T16:54:56Z"), start / 1000000 * 1000000);
  EXPECT_FALSE(ParseUtcText("2026-12-21 16:54:56Z").has_value());
}

// A recordings folder with files of given sizes, start times and last
// writes, and a clock and free space the test sets.
class RetentionTest : public testing::Test {
 protected:
  static constexpr int64_t kDay = 86400;
  static constexpr int64_t kNow = 1'797'872'096;  // seconds

  // A file of `camera` that started `startAgo` seconds before kNow and was
  // last written `endAgo` seconds before it.
  std::string Add(const std::string& camera, int64_t startAgo, int64_t endAgo,
                  std::size_t size) {
    // The file number is always 1, so two files of one camera need different `startAgo` values, or
    // the second overwrites the first.
    fs::create_directories(folder / camera);
    std::string path =
        folder / camera + "/" +
        RecordingFileName(camera, (kNow - startAgo) * 1000000, 1);
    dvr::test::WriteFile(path, std::string(size, 'x'));
    // The times are set after the write, since writing the file would set its last write to the
    // real present instead of a time relative to kNow.
    utimbuf times{};
    times.actime = times.modtime = static_cast<time_t>(kNow - endAgo);
    EXPECT_EQ(utime(path.c_str(), &times), 0);
    return path;
  }
  RetentionPass Run(const RetentionRules& rules,
                    const std::set<std::string>& writing = {}) {
    // Each call builds a new Retention, so nothing carries over between passes except the files on
    // disk. The free space is read from `freeBytes` when asked for and does not change as files
    // are deleted.
    Retention retention(
        folder.path(), [] { return kNow * 1000000; },
        [this](const std::string&) { return freeBytes; });
    return retention.Run(rules, writing);
  }
  static bool Exists(const std::string& path) { return fs::exists(path); }

  dvr::test::TempDir folder;
  // Empty means the free space is unknown, which is what a test gets unless it sets a value.
  std::optional<uint64_t> freeBytes;
};

TEST_F(RetentionTest, FilesOlderThanTheirCamerasAgeGo) {
  // Age counts from the last write, not the start: `recent` started 15 days ago but ended 13 days
  // ago, inside the 14-day limit, so it stays.
  const std::string old = Add("front", 20 * kDay, 15 * kDay, 100);
  const std::string recent = Add("front", 15 * kDay, 13 * kDay, 100);
  const std::string otherOld = Add("back", 30 * kDay, 29 * kDay, 100);
  const std::string unlimited = Add("side", 300 * kDay, 299 * kDay, 100);
  // This file is past the limit by a day and a second, so only its place in the `writing` set
  // keeps it.
  const std::string writingOld = Add("front", 16 * kDay, 15 * kDay + 1, 100);
  RetentionRules rules;
  // A limit of zero seconds means no limit, which spares the 299-day-old file of "side".
  rules.maxAges = {{"front", seconds(14 * kDay)},
                   {"back", seconds(7 * kDay)},
                   {"side", seconds(0)}};
  const RetentionPass pass = Run(rules, {writingOld});
  EXPECT_FALSE(Exists(old));
  EXPECT_FALSE(Exists(otherOld));
  EXPECT_TRUE(Exists(recent));
  EXPECT_TRUE(Exists(unlimited));
  EXPECT_TRUE(Exists(writingOld));
  EXPECT_EQ(pass.files, 2u);
  EXPECT_EQ(pass.bytes, 200u);
  // Oldest and newest span all cameras and go by start time: 30 days ago for "back", 20 for
  // "front".
  EXPECT_EQ(pass.oldest, fs::path(otherOld).filename().string());
  EXPECT_EQ(pass.newest, fs::path(old).filename().string());
  EXPECT_EQ(pass.reasons, "older than 7d; older than 14d");
  EXPECT_FALSE(pass.budgetUnmet);
}

TEST_F(RetentionTest, TheBudgetTakesTheOldestAcrossCamerasAndNothingElse) {
  const std::string a = Add("front", 50, 40, 1000);
  const std::string b = Add("back", 40, 30, 1000);
  const std::string c = Add("front", 30, 20, 1000);
  const std::string d = Add("back", 20, 10, 1000);
  // Not the recorder's: a name of another camera's folder, another file,
  // a folder named like a recording.
  const std::string stray = folder / "front/back_20261221T165456Z.mp4";
  dvr::test::WriteFile(stray, std::string(5000, 'x'));
  dvr::test::WriteFile(folder / "front/notes.txt", std::string(5000, 'x'));
  // Its 2020 stamp is older than the other recordings here, so it would be first in line if
  // folders were not passed over.
  fs::create_directories(folder / "front/front_20200101T000000Z.mp4");
  RetentionRules rules;
  // The four recordings hold 4000 bytes. Deleting `a` leaves 3000, still too many; deleting `b`
  // leaves 2000, so the pass stops there. Were the two 5000-byte strays counted, `c` and `d` would
  // go as well.
  rules.budget.maxBytes = 2500;
  const RetentionPass pass = Run(rules);
  EXPECT_FALSE(Exists(a));
  EXPECT_FALSE(Exists(b));
  EXPECT_TRUE(Exists(c));
  EXPECT_TRUE(Exists(d));
  EXPECT_TRUE(Exists(stray));
  EXPECT_TRUE(Exists(folder / "front/notes.txt"));
  EXPECT_TRUE(Exists(folder / "front/front_20200101T000000Z.mp4"));
  EXPECT_EQ(pass.files, 2u);
  EXPECT_EQ(pass.reasons, "recordings above 2.4 KiB");
  EXPECT_FALSE(pass.budgetUnmet);
}

TEST_F(RetentionTest, FreeSpaceBelowItsMinimumTakesTheOldest) {
  const std::string a = Add("front", 50, 40, 1000);
  const std::string b = Add("front", 40, 30, 1000);
  RetentionRules rules;
  rules.budget.minFreeBytes = 10ull << 30;
  // The space is 500 bytes short, and deleting `a` frees 1000. The callback keeps giving the old
  // figure, so `b` survives only if the pass adds up the freed bytes itself.
  freeBytes = (10ull << 30) - 500;
  const RetentionPass pass = Run(rules);
  EXPECT_FALSE(Exists(a));
  EXPECT_TRUE(Exists(b));
  EXPECT_EQ(pass.reasons, "free space below 10.0 GiB");
  // Unknown free space deletes nothing.
  freeBytes.reset();
  EXPECT_EQ(Run(rules).files, 0u);
  EXPECT_TRUE(Exists(b));
}

TEST_F(RetentionTest, OnlyFilesBeingWrittenLeftMeansTheBudgetIsUnmet) {
  const std::string a = Add("front", 50, 40, 1000);
  // The file being written cannot be deleted but its 3000 bytes still count: the total of 4000
  // costs `a` its place, and the 3000 left remain above 2000. Without them `a` alone would fit.
  const std::string b = Add("back", 40, 0, 3000);
  RetentionRules rules;
  rules.budget.maxBytes = 2000;
  const RetentionPass pass = Run(rules, {b});
  EXPECT_FALSE(Exists(a));
  EXPECT_TRUE(Exists(b));
  EXPECT_TRUE(pass.budgetUnmet);
  EXPECT_EQ(pass.unmetReason, "recordings above 2.0 KiB");
}

}  // namespace
}  // namespace dvr::media
