/*
 * Tests how a byte stream cut at arbitrary points becomes whole packets, and how a payload becomes
 * fields. Receiver appends each record to its buffer and calls FrameIpcPackets, which hands
 * complete packets to OnPacket and returns the number of bytes still waiting at the front. The
 * next record is appended at that count, so it must be stored after each call. A length that
 * cannot be framed goes to OnBadLength and empties the buffer.
 */
#include "ipc/ipc_framing.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/ipc_packets.h"
#include "support/ipc_packet.h"

namespace dvr {
namespace {

using test::IpcPacket;

// Feeds records through a receive buffer as the channel does and keeps
// what the framing hands out.
class Receiver : public IpcPacketSink {
 public:
  // Packets that came in one record all arrive at the same address, so the bytes are copied here
  // before the next packet takes their place.
  void OnPacket(const uint8_t* packet, uint32_t length) override {
    EXPECT_EQ(packet, buffer) << "a packet always starts the buffer";
    packets.emplace_back(reinterpret_cast<const char*>(packet), length);
  }
  void OnBadLength() override { ++badLengths; }

  void Receive(const std::string& record) {
    // A record must fit behind the bytes still waiting, or the memcpy would run past the buffer.
    ASSERT_LE(record.size(), sizeof buffer - count);
    std::memcpy(buffer + count, record.data(), record.size());
    count =
        FrameIpcPackets(buffer, count + static_cast<uint32_t>(record.size()),
                        sizeof buffer, *this);
  }

  uint8_t buffer[kIpcBufferSize];
  uint32_t count = 0;
  std::vector<std::string> packets;
  int badLengths = 0;
};

TEST(IpcFramingTest, PacketsAreHandledWholeAndInOrderAcrossRecords) {
  const std::string one = IpcPacket(9, "first");
  const std::string two =
      IpcPacket(7, "");  // type 7 without payload: a plugin packet
  // This packet has 16 header bytes and 1000 of payload, so cutting it at 16 below puts exactly
  // the header in the first record.
  const std::string three = IpcPacket(12, std::string(1000, 'x'));
  const struct {
    const char* name;
    std::vector<std::string> records;
    std::vector<std::size_t> handledAfter;  // packets handled after each record
    std::vector<std::string> packets;
  } cases[] = {
      {"two in one record", {one + two}, {2}, {one, two}},
      {"split over two records",
       {one.substr(0, 7), one.substr(7)},
       {0, 1},
       {one}},
      {"ten bytes of the next header",
       {one + two.substr(0, 10), two.substr(10)},
       {1, 2},
       {one, two}},
      {"header alone, then payload",
       {three.substr(0, 16), three.substr(16)},
       {0, 1},
       {three}},
      {"three at once", {one + two + three}, {3}, {one, two, three}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver receiver;
    for (std::size_t i = 0; i < c.records.size(); ++i) {
      receiver.Receive(c.records[i]);
      EXPECT_EQ(receiver.packets.size(), c.handledAfter[i]);
    }
    EXPECT_EQ(receiver.count, 0u);
    EXPECT_EQ(receiver.badLengths, 0);
    EXPECT_EQ(receiver.packets, c.packets);
  }
}

TEST(IpcFramingTest, UnframeableLengthsDropEverythingBuffered) {
  // The length counts the 16 header bytes, so 15 is as impossible as 0. The well-formed packet
  // behind it is lost too, because a wrong length hides where the next packet begins.
  for (int64_t length : {65537LL, 70000LL, 0xFFFFFFFFLL, 0LL, 1LL, 15LL}) {
    SCOPED_TRACE(length);
    Receiver receiver;
    receiver.Receive(IpcPacket(9, "kept back", 0, length) +
                     IpcPacket(9, "lost too"));
    EXPECT_EQ(receiver.badLengths, 1);
    EXPECT_EQ(receiver.count, 0u);
    EXPECT_TRUE(receiver.packets.empty());
    // Receiving goes on with the next record.
    receiver.Receive(IpcPacket(9, "after"));
    ASSERT_EQ(receiver.packets.size(), 1u);
    EXPECT_EQ(receiver.packets[0], IpcPacket(9, "after"));
  }
}

TEST(IpcFramingTest, LongLengthIsReportedAsSoonAsItsHeaderArrives) {
  Receiver receiver;
  // Fifteen bytes already contain the length field, but nothing is reported until the sixteenth
  // completes the header.
  receiver.Receive(IpcPacket(9, "", 0, 70000).substr(0, 15));
  EXPECT_EQ(receiver.badLengths, 0);
  receiver.Receive(IpcPacket(9, "", 0, 70000).substr(15, 1));
  EXPECT_EQ(receiver.badLengths, 1);
}

TEST(IpcFramingTest, FullBufferPacketFits) {
  Receiver receiver;
  const std::string biggest =
      IpcPacket(9, std::string(kIpcBufferSize - 16, 'y'));
  receiver.Receive(biggest);
  ASSERT_EQ(receiver.packets.size(), 1u);
  EXPECT_EQ(receiver.packets[0].size(), kIpcBufferSize);
}

TEST(SplitFieldsTest, KeepsEmptyFieldsBetweenAndAfterSeparators) {
  // The literals are split after \0 because "\05" would be read as one octal escape, and sizes are
  // given because a plain C string would end at the first zero byte. Each separator adds a field,
  // so two of them give three.
  const struct {
    std::string text;
    std::vector<std::string> fields;
  } cases[] = {
      {"vigild", {"vigild"}},
      {std::string("vigild\0"
                   "5.1",
                   10),
       {"vigild", "5.1"}},
      {std::string("vigild\0"
                   "5.1\0",
                   11),
       {"vigild", "5.1", ""}},
      {std::string("a\0\0b", 4), {"a", "", "b"}},
      {std::string("\0", 1), {"", ""}},
      {"", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(SplitFields(reinterpret_cast<const uint8_t*>(c.text.data()),
                          static_cast<uint32_t>(c.text.size()), 0),
              c.fields);
  }
  EXPECT_EQ(SplitFields(nullptr, 0, 0), std::vector<std::string>{""});
}

}  // namespace
}  // namespace dvr
