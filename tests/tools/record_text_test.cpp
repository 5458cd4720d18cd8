/*
 * Checks how the bytes of one record become a single printable line. ClassifyRecord and
 * DescribeRecord get the same input, and a table holds the kind and the exact line for each. Many
 * rows sit just beside a limit: a header whose length agrees or not, valid and broken UTF-8, 64
 * bytes of binary and 100. A separate test covers a cut that would fall inside a character.
 */
#include "tools/supervisor/record_text.h"

#include <string>

#include <gtest/gtest.h>

#include "support/ipc_packet.h"

namespace dvr {
namespace {

using test::IpcPacket;
using namespace std::string_literals;

// Counts upwards from first: Bytes(100, 1) gives 0x01 to 0x64. The control characters at its start
// make the result binary.
std::string Bytes(std::size_t count, char first) {
  std::string bytes;
  for (std::size_t i = 0; i < count; ++i) {
    bytes += static_cast<char>(first + static_cast<char>(i));
  }
  return bytes;
}

TEST(RecordTextTest, ShowsEachRecordAsWhatItHolds) {
  // The dump of bytes 1 to 64, the most that is shown. The rows with 64 and 100 bytes share it and
  // differ only in the " ..." after it.
  const std::string hex64 =
      "hex 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 "
      "17 18 19 1a 1b 1c 1d 1e 1f 20 21 22 23 24 25 26 27 28 29 2a 2b 2c 2d "
      "2e 2f 30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f 40";
  // The s suffix keeps NUL bytes that would end a plain literal. Letters after a hex escape are
  // written as escapes too, since "\xbcd" would be read as one number. The header that disagrees
  // claims 99 bytes, 0x63, in a record of 18, so it is dumped and not decoded.
  const struct {
    const char* what;
    std::string record;
    RecordKind kind;
    std::string line;
  } cases[] = {
      {"empty", "", RecordKind::kEmpty, "record 0 bytes"},
      {"header alone", IpcPacket(5, "", 0x300000), RecordKind::kPacket,
       "record 16 bytes: length=16 target=0x00300000 type=5 opaque=0"},
      {"header and text", IpcPacket(9, "status ok", 0x300000),
       RecordKind::kPacket,
       "record 25 bytes: length=25 target=0x00300000 type=9 opaque=0 "
       "\"status ok\""},
      {"header and binary", IpcPacket(9, "\x01\x02\xff", 0xF0000000),
       RecordKind::kPacket,
       "record 19 bytes: length=19 target=0xf0000000 type=9 opaque=0 "
       "hex 01 02 ff"},
      {"header whose length disagrees", IpcPacket(9, "hi", 0, 99),
       RecordKind::kBinary,
       "record 18 bytes: hex 63 00 00 00 00 00 00 00 09 00 00 00 00 00 00 00 "
       "68 69"},
      {"short record whose first word is its size", "\x04\0\0\0"s,
       RecordKind::kBinary, "record 4 bytes: hex 04 00 00 00"},
      {"text of exactly 16 bytes", "recorder: 4 sent", RecordKind::kText,
       "record 16 bytes: \"recorder: 4 sent\""},
      {"text with line feeds", "frames 12\nbytes 3400\n", RecordKind::kText,
       "record 21 bytes: \"frames 12\\nbytes 3400\\n\""},
      {"tab, CR, quotes, backslash", "a\t\"b\"\\c\r\n", RecordKind::kText,
       "record 9 bytes: \"a\\t\\\"b\\\"\\\\c\\r\\n\""},
      {"UTF-8", "Kamera S\xc3\xbc\x64 \xe2\x80\x93 ok", RecordKind::kText,
       "record 18 bytes: \"Kamera S\xc3\xbc\x64 \xe2\x80\x93 ok\""},
      {"a C string's terminator", "ok\0"s, RecordKind::kText,
       "record 3 bytes: \"ok\\0\""},
      {"direction override", "abc\xe2\x80\xae\x64\x65", RecordKind::kText,
       "record 8 bytes: \"abc\\u202ede\""},
      {"binary", "\x00\x01\x7f\xfe"s, RecordKind::kBinary,
       "record 4 bytes: hex 00 01 7f fe"},
      {"a lone NUL", "\0"s, RecordKind::kBinary, "record 1 bytes: hex 00"},
      {"terminal escape", "\x1b[2Jgone", RecordKind::kBinary,
       "record 8 bytes: hex 1b 5b 32 4a 67 6f 6e 65"},
      {"C1 control", "a\xc2\x9b", RecordKind::kBinary,
       "record 3 bytes: hex 61 c2 9b"},
      {"cut UTF-8", "ab\xc3", RecordKind::kBinary,
       "record 3 bytes: hex 61 62 c3"},
      {"overlong UTF-8", "a\xc0\xaf", RecordKind::kBinary,
       "record 3 bytes: hex 61 c0 af"},
      {"UTF-8 surrogate", "a\xed\xa0\x80", RecordKind::kBinary,
       "record 4 bytes: hex 61 ed a0 80"},
      {"long text", std::string(300, 'a'), RecordKind::kText,
       "record 300 bytes: \"" + std::string(256, 'a') + "\"..."},
      {"long binary", Bytes(100, 1), RecordKind::kBinary,
       "record 100 bytes: " + hex64 + " ..."},
      {"binary of 64 bytes", Bytes(64, 1), RecordKind::kBinary,
       "record 64 bytes: " + hex64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ClassifyRecord(c.record), c.kind);
    EXPECT_EQ(DescribeRecord(c.record), c.line);
  }
}

TEST(RecordTextTest, CutsLongTextBetweenCharacters) {
  // 255 bytes, then a two-byte character that would end past the 256th.
  const std::string text = std::string(255, 'a') + "\xc3\xbc" + "tail";
  // The size counts the whole record, 255 + 2 + 4 = 261, while the text stops at 255: a 256th byte
  // would be half a character.
  EXPECT_EQ(DescribeRecord(text),
            "record 261 bytes: \"" + std::string(255, 'a') + "\"...");
}

}  // namespace
}  // namespace dvr
