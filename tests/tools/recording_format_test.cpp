// The recorder's container: what the encoders write, the reader gives back,
// and a file cut short or damaged is named with where reading stopped.
#include "plugins/recording_format.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "tools/sample_recording.h"

namespace dvr::recording {
namespace {

using State = RecordingReader::State;

// Microseconds since 1970, in UTC. The times of the sample's frames and the names further down are
// all derived from it.
constexpr int64_t kStart = kSampleStart;

// A stream that cannot seek, as a pipe: the reader reads what it skips.
class UnseekableBuffer : public std::stringbuf {
 public:
  // Only the seeking is overridden; reading goes on through std::stringbuf as usual.
  explicit UnseekableBuffer(const std::string& text) : std::stringbuf(text) {}

 protected:
  // A position of -1 is how a stream buffer reports failure, and the stream then sets its failbit.
  // Relative and absolute seeks arrive through different functions, so both are overridden; with
  // only one, the reader could still seek by the other.
  pos_type seekoff(off_type, std::ios_base::seekdir,
                   std::ios_base::openmode) override {
    return pos_type(off_type(-1));
  }
  pos_type seekpos(pos_type, std::ios_base::openmode) override {
    return pos_type(off_type(-1));
  }
};

std::string SampleFile() { return SampleRecording(); }

// Reads the sample from start to end with the header fetched explicitly, then each frame with its
// data.
TEST(RecordingFormatTest, WhatIsWrittenIsReadBack) {
  const std::string file = SampleFile();
  // 32 bytes of file header, three frame headers of 16 and 5 + 3 + 7 bytes of data make 95. The
  // ASSERT guards the expectations below, which rest on this layout.
  ASSERT_EQ(file.size(), kFileHeaderSize + 3 * kFrameHeaderSize + 15);
  EXPECT_EQ(file.substr(0, 8), "DVRREC\r\n");
  std::istringstream in(file);
  RecordingReader reader(in);
  ASSERT_TRUE(reader.ReadHeader()) << reader.problem();
  EXPECT_EQ(reader.header().version, 1);
  EXPECT_EQ(reader.header().providerID, 0x00100000u);
  EXPECT_EQ(reader.header().startTime, kStart);

  const struct {
    uint32_t length;
    bool key;
    int64_t time;
    char fill;
  } expected[] = {{5, true, kStart, 'a'},
                  {3, false, kStart + 40000, 'b'},
                  {7, true, kStart + 80000, 'c'}};
  FrameHeader frame;
  std::vector<uint8_t> data;
  for (const auto& e : expected) {
    ASSERT_TRUE(reader.Next(frame, &data)) << reader.problem();
    EXPECT_EQ(frame.length, e.length);
    EXPECT_EQ(frame.keyFrame, e.key);
    EXPECT_EQ(frame.time, e.time);
    EXPECT_EQ(std::string(data.begin(), data.end()),
              std::string(e.length, e.fill));
  }
  // The end of the file is not an error: Next returns false, but the state is kEnd, the problem is
  // empty and stoppedAt equals the size of the file.
  EXPECT_FALSE(reader.Next(frame, &data));
  EXPECT_EQ(reader.status(), State::kEnd);
  EXPECT_EQ(reader.problem(), "");
  EXPECT_EQ(reader.framesRead(), 3u);
  EXPECT_EQ(reader.stoppedAt(), file.size());
}

TEST(RecordingFormatTest, ACutFileSaysWhatWasWholeAndWhereItStopped) {
  const std::string file = SampleFile();
  // Offset of frame 1: 32 + 16 + 5 = 53. Frames are counted from 0.
  const std::size_t second = kFileHeaderSize + kFrameHeaderSize + 5;
  // A cut exactly between two frames cannot be told from a complete file, so it gives kEnd.
  // Otherwise stoppedAt is the start of the incomplete frame and not the point where the bytes ran
  // out: with the last byte gone it is 95 - 16 - 7 = 72, the end of the last whole frame.
  const struct {
    std::size_t keep;
    State state;
    uint64_t frames;
    uint64_t stoppedAt;
    std::string problem;
  } cases[] = {
      {0, State::kCut, 0, 0, "cut short in the file header: 0 of 32 bytes"},
      {20, State::kCut, 0, 0, "cut short in the file header: 20 of 32 bytes"},
      {kFileHeaderSize, State::kEnd, 0, kFileHeaderSize, ""},
      {kFileHeaderSize + 9, State::kCut, 0, kFileHeaderSize,
       "cut short in the header of frame 0: 9 of 16 bytes"},
      {second, State::kEnd, 1, second, ""},
      {second + kFrameHeaderSize + 2, State::kCut, 1, second,
       "cut short in the data of frame 1: 2 of 3 bytes"},
      {file.size() - 1, State::kCut, 2, file.size() - kFrameHeaderSize - 7,
       "cut short in the data of frame 2: 6 of 7 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep);
    // Reading the data, seeking past it or reading past it stops at the
    // same place.
    for (const char* how : {"read", "seek", "skip"}) {
      SCOPED_TRACE(how);
      // Both streams are made anew for each way of reading, as a run uses its stream up.
      UnseekableBuffer pipe(file.substr(0, c.keep));
      std::istringstream seekable(file.substr(0, c.keep));
      std::istream unseekable(&pipe);
      RecordingReader reader(how == std::string("skip") ? unseekable
                                                        : seekable);
      FrameHeader frame;
      std::vector<uint8_t> data;
      // Next is called without ReadHeader and deals with the file header itself, which is why a
      // cut inside that header shows up here too. A null pointer asks it to pass over the data.
      while (reader.Next(frame, how == std::string("read") ? &data : nullptr)) {
      }
      EXPECT_EQ(reader.status(), c.state);
      EXPECT_EQ(reader.framesRead(), c.frames);
      EXPECT_EQ(reader.stoppedAt(), c.stoppedAt);
      EXPECT_EQ(reader.problem(), c.problem);
    }
  }
}

TEST(RecordingFormatTest, DamageIsNamedWithTheFrameItStoppedAt) {
  const std::string file = SampleFile();
  const std::size_t second = kFileHeaderSize + kFrameHeaderSize + 5;
  // Overwrites bytes in a copy and leaves the length alone, so that only the damage can stop the
  // reader and not a missing byte.
  const auto patched = [&](std::size_t at, const std::string& bytes) {
    std::string damaged = file;
    damaged.replace(at, bytes.size(), bytes);
    return damaged;
  };
  // Numbers are stored with the low byte first, so "\x28\0" at offset 10 is a header size of 40.
  // The explicit lengths keep the NUL bytes in the strings. "<?xml" is shorter than a file header
  // but already differs from the magic, so it counts as damaged and not as cut short.
  const struct {
    std::string what;
    std::string file;
    uint64_t frames;
    uint64_t stoppedAt;
    std::string problem;
  } cases[] = {
      {"magic", patched(0, "DVRREC\n\n"), 0, 0,
       "not a recording (no \"DVRREC\" magic)"},
      {"short and foreign", "<?xml", 0, 0,
       "not a recording (no \"DVRREC\" magic)"},
      {"version", patched(8, std::string("\2\0", 2)), 0, 0,
       "damaged file header: format version 2, not 1"},
      {"header size", patched(10, std::string("\x28\0", 2)), 0, 0,
       "damaged file header: header size 40, not 32"},
      {"flags", patched(second + 4, std::string("\3\0\0\0", 4)), 1, second,
       "damaged header of frame 1: flags 0x00000003"},
      {"zero length", patched(second, std::string(4, '\0')), 1, second,
       "damaged header of frame 1: length 0"},
      {"huge length", patched(second, "\xff\xff\xff\xff"), 1, second,
       "damaged header of frame 1: length 4294967295"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::istringstream in(c.file);
    RecordingReader reader(in);
    FrameHeader frame;
    while (reader.Next(frame, nullptr)) {
    }
    // Damage has a state of its own, apart from kCut, and the frames before it still count as
    // read.
    EXPECT_EQ(reader.status(), State::kDamaged);
    EXPECT_EQ(reader.framesRead(), c.frames);
    EXPECT_EQ(reader.stoppedAt(), c.stoppedAt);
    EXPECT_EQ(reader.problem(), c.problem);
  }
}

TEST(RecordingFormatTest, TimesAreUtcAndNamesSortByTime) {
  // Times before 1970 have to round down: -1 is the last microsecond of 1969, not a negative
  // fraction of 1970. The name drops the fraction and starts with the providerID as eight hex
  // digits.
  const struct {
    int64_t micros;
    std::string text;
    std::string name;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000000Z", "00100000-19700101T000000Z.dvrrec"},
      {-1, "1969-12-31T23:59:59.999999Z", "00100000-19691231T235959Z.dvrrec"},
      {kStart, "2026-12-21T05:47:00.040000Z",
       "00100000-20261221T054700Z.dvrrec"},
      {int64_t{951868799} * 1000000 + 999999, "2000-02-29T23:59:59.999999Z",
       "00100000-20000229T235959Z.dvrrec"},
      // Past 2038, where a 32-bit time_t ends.
      {int64_t{4107585600} * 1000000, "2100-03-01T12:00:00.000000Z",
       "00100000-21000301T120000Z.dvrrec"},
      // The first and the last time a name can carry.
      {kEarliestTime, "0000-01-01T00:00:00.000000Z",
       "00100000-00000101T000000Z.dvrrec"},
      {kLatestTime, "9999-12-31T23:59:59.999999Z",
       "00100000-99991231T235959Z.dvrrec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.micros);
    EXPECT_EQ(FormatTime(c.micros), c.text);
    EXPECT_EQ(FileName(0x00100000, c.micros), c.name);
  }
  // Both limits are themselves valid; one microsecond beyond either is not.
  EXPECT_TRUE(IsNameableTime(kEarliestTime));
  EXPECT_TRUE(IsNameableTime(kLatestTime));
  EXPECT_FALSE(IsNameableTime(kEarliestTime - 1));
  EXPECT_FALSE(IsNameableTime(kLatestTime + 1));
  EXPECT_LT(FileName(0x00100000, kStart),
            FileName(0x00100000, kStart + 1000000));
  // Crosses a minute: 05:47:59 against 05:48:01. Comparing the names as text gives the order in
  // time because the fields have a fixed width and run from year to second.
  EXPECT_LT(FileName(0x00100000, kStart + 59000000),
            FileName(0x00100000, kStart + 61000000));
}

// A recording beyond 4 GiB, sparse on disk: offsets stay whole in the
// 32-bit build. Frame data are holes, so the file costs no space.
TEST(RecordingFormatTest, ReadsPastFourGibibytes) {
  test::TempDir dir;
  const std::string path = dir / "large.dvrrec";
  // O_LARGEFILE and the calls ending in 64 let a 32-bit process write beyond 2 GiB.
  const int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_LARGEFILE, 0600);
  ASSERT_GE(fd, 0);
  const uint64_t frames = 66;  // 66 frames of 64 MiB: 4.1 GiB
  const auto header = EncodeFileHeader({kVersion, 0x00100000, kStart});
  ASSERT_EQ(pwrite64(fd, header.data(), header.size(), 0), 32);
  uint64_t at = kFileHeaderSize;
  for (uint64_t i = 0; i < frames; ++i) {
    const auto frame =
        EncodeFrameHeader({kMaxFrameLength, i % 2 == 0,
                           kStart + static_cast<int64_t>(i) * 40000});
    // Only the 16 header bytes are written. The next header goes 64 MiB further on, and the gap
    // between them becomes a hole.
    ASSERT_EQ(
        pwrite64(fd, frame.data(), frame.size(), static_cast<off64_t>(at)), 16);
    at += kFrameHeaderSize + kMaxFrameLength;
  }
  // The last frame's data were never written, so without this the file would end right after its
  // header and be read as cut short.
  ASSERT_EQ(ftruncate64(fd, static_cast<off64_t>(at)), 0);
  close(fd);

  std::ifstream in(path, std::ios::binary);
  RecordingReader reader(in);
  FrameHeader frame;
  while (reader.Next(frame, nullptr)) {
  }
  EXPECT_EQ(reader.status(), State::kEnd) << reader.problem();
  EXPECT_EQ(reader.framesRead(), frames);
  EXPECT_EQ(reader.stoppedAt(), at);
  // Makes sure the file really passed the limit, should the number of frames or kMaxFrameLength
  // change.
  EXPECT_GT(at, uint64_t{4} << 30);
  // The Next that finds the end leaves frame alone, so it still holds the header of the last
  // frame, number 65.
  EXPECT_EQ(frame.time, kStart + static_cast<int64_t>(frames - 1) * 40000);
}

}  // namespace
}  // namespace dvr::recording
