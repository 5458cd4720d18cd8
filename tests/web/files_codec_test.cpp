#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "mp4_codec.h"
#include "support/temp_dir.h"

namespace dvr::web {
namespace {

std::string Be32(uint64_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) {
    bytes[static_cast<std::size_t>(i)] =
        static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
  }
  return bytes;
}

std::string Box(const std::string& type, const std::string& body) {
  return Be32(8 + body.size()) + type + body;
}

// The path down to the first sample entry, as the mp4 muxer writes it.
std::string Track(const std::string& entry) {
  const std::string stsd =
      Box("stsd", Be32(0) + Be32(1) + Box(entry, std::string(78, '\0')));
  return Box("trak", Box("tkhd", std::string(84, '\0')) +
                         Box("mdia", Box("mdhd", std::string(24, '\0')) +
                                         Box("minf", Box("stbl", stsd))));
}

const std::string kFtyp = Box("ftyp", std::string("isom\0\0\2\0isomiso6", 16));

std::string ReadCodecOf(const test::TempDir& dir, const std::string& bytes) {
  const std::string path = dir / "file.mp4";
  test::WriteFile(path, bytes);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  std::string codec = ReadMp4Codec(fd);
  ::close(fd);
  return codec;
}

TEST(Mp4CodecTest, ReadsTheFirstVideoSampleEntryOfAnyMoov) {
  const std::string moov = Box("moov", Track("avc1"));
  const std::string big(std::size_t{70} * 1024, 'x');
  const struct {
    std::string name;
    std::string bytes;
    std::string codec;
  } cases[] = {
      {"avc1", kFtyp + moov, "h264"},
      {"hvc1", kFtyp + Box("moov", Track("hvc1")), "h265"},
      {"hev1", kFtyp + Box("moov", Track("hev1")), "h265"},
      {"audio track first", kFtyp + Box("moov", Track("mp4a") + Track("hev1")),
       "h265"},
      {"other video", kFtyp + Box("moov", Track("mp4v")), ""},
      {"moov to the end of the file", kFtyp + Be32(0) + moov.substr(4), "h264"},
      {"moov with a 64-bit size",
       kFtyp + Be32(1) + "moov" + std::string(4, '\0') + Be32(moov.size() + 8) +
           moov.substr(8),
       "h264"},
      {"moov behind a box longer than 4 KiB",
       kFtyp + Box("free", std::string(5000, 'x')) + moov, "h264"},
      {"moov longer than 4 KiB",
       kFtyp + Box("moov", Box("udta", std::string(6000, 'x')) + Track("avc1")),
       "h264"},
      {"moov past the first 64 KiB", kFtyp + Box("free", big) + moov, ""},
      {"a box shorter than its header", kFtyp + Be32(4) + "free" + moov, ""},
      {"a 64-bit size shorter than its header",
       kFtyp + Be32(1) + "free" + std::string(8, '\0') + moov, ""},
      {"stsd without an entry",
       kFtyp + Box("moov", Box("trak", Box("stsd", Be32(0) + Be32(0)))), ""},
      {"cut in the moov", (kFtyp + moov).substr(0, kFtyp.size() + 60), ""},
      {"cut in the ftyp", kFtyp.substr(0, 6), ""},
      {"empty", "", ""},
      {"no MP4", "not a movie at all", ""},
      {"nested too deep",
       kFtyp + Box("moov",
                   Box("trak",
                       Box("trak",
                           Box("trak",
                               Box("trak",
                                   Box("trak",
                                       Box("trak",
                                           Box("trak",
                                               Box("trak",
                                                   Box("trak",
                                                       Track("avc1"))))))))))),
       ""},
  };
  const test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadCodecOf(dir, c.bytes), c.codec);
  }
}

}  // namespace
}  // namespace dvr::web
