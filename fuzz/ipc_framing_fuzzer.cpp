// Feeds the receive buffer of the ipc pipe as the supervisor's socket would
// and checks what the framing hands out, and the identity split.
//
// The input is a sequence of records, each announced by two bytes, a
// little-endian n:
//   - bit 15 clear: the record is the next n input bytes (fewer at the end);
//   - bit 15 set: the record is 2 * (n & 0x7fff) copies of the next input
//     byte, so that a small input can fill the buffer and be cut at its end.
// A record of no bytes ends the input, as a receive of 0 bytes ends the
// pipe. Every record goes into the free space of the 65,536-byte buffer,
// cut to fit as the socket cuts it, and then the buffer is framed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "ipc/ipc_framing.h"
#include "ipc/ipc_packets.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(address, size) \
  ((void)(address), (void)(size))
#endif

namespace {

constexpr uint32_t kHeaderSize = sizeof(dvr::IpcHeader);

dvr::IpcHeader HeaderAt(const uint8_t* bytes) {
  dvr::IpcHeader header;
  std::memcpy(&header, bytes, sizeof header);
  return header;
}

// The fields joined with single NUL bytes give back the payload exactly,
// one field more than there are NUL bytes.
void CheckIdentitySplit(const uint8_t* payload, uint32_t length) {
  const std::vector<std::string> fields = dvr::SplitFields(payload, length, 0);
  const auto separators =
      static_cast<std::size_t>(std::count(payload, payload + length, 0));
  FUZZ_CHECK(fields.size() == separators + 1);
  std::string joined;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    FUZZ_CHECK(fields[i].find('\0') == std::string::npos);
    if (i > 0) joined += '\0';
    joined += fields[i];
  }
  FUZZ_CHECK(joined.size() == length);
  FUZZ_CHECK(std::memcmp(joined.data(), payload, length) == 0);
}

// Checks each call against `stream`, the bytes the buffer held before the
// framing: packets must be its consecutive slices, from its first byte on.
class CheckingSink final : public dvr::IpcPacketSink {
 public:
  CheckingSink(const uint8_t* receiveBuffer, const std::vector<uint8_t>& held)
      : buffer(receiveBuffer), stream(held) {}

  void OnPacket(const uint8_t* packet, uint32_t length) override {
    FUZZ_CHECK(!badLength);
    FUZZ_CHECK(packet == buffer);
    FUZZ_CHECK(length >= kHeaderSize && length <= dvr::kIpcBufferSize);
    FUZZ_CHECK(HeaderAt(packet).length == length);
    FUZZ_CHECK(length <= stream.size() - consumed);
    FUZZ_CHECK(std::memcmp(packet, stream.data() + consumed, length) == 0);
    consumed += length;
    if (HeaderAt(packet).type == dvr::IPC_IDENTITY && length > kHeaderSize) {
      CheckIdentitySplit(packet + kHeaderSize, length - kHeaderSize);
    }
  }
  void OnBadLength() override {
    FUZZ_CHECK(!badLength);
    // Only a whole header that cannot be framed drops the buffer.
    FUZZ_CHECK(stream.size() - consumed >= kHeaderSize);
    const uint32_t length = HeaderAt(stream.data() + consumed).length;
    FUZZ_CHECK(length < kHeaderSize || length > dvr::kIpcBufferSize);
    badLength = true;
  }

  std::size_t consumed = 0;
  bool badLength = false;

 private:
  const uint8_t* buffer;
  const std::vector<uint8_t>& stream;
};

// The receive buffer and, beside it, what it must hold.
uint8_t receiveBuffer[dvr::kIpcBufferSize];
std::vector<uint8_t> held;

// One receive of `record` bytes (`fill` repeated when `literal` is null),
// cut to the free space, then the framing. False at the end of the pipe.
bool Receive(uint32_t& count, const uint8_t* literal, uint8_t fill,
             std::size_t record) {
  const std::size_t taken =
      std::min<std::size_t>(record, dvr::kIpcBufferSize - count);
  if (taken == 0) return false;
  if (literal != nullptr) {
    std::memcpy(receiveBuffer + count, literal, taken);
  } else {
    std::memset(receiveBuffer + count, fill, taken);
  }
  held.insert(held.end(), receiveBuffer + count, receiveBuffer + count + taken);
  count += static_cast<uint32_t>(taken);

  // The framing may not look past what the buffer holds.
  ASAN_POISON_MEMORY_REGION(receiveBuffer + count, dvr::kIpcBufferSize - count);
  CheckingSink sink(receiveBuffer, held);
  count = dvr::FrameIpcPackets(receiveBuffer, count, dvr::kIpcBufferSize, sink);
  ASAN_UNPOISON_MEMORY_REGION(receiveBuffer, dvr::kIpcBufferSize);

  FUZZ_CHECK(count <= dvr::kIpcBufferSize);
  if (sink.badLength) {
    FUZZ_CHECK(count == 0);
    held.clear();
    return true;
  }
  held.erase(held.begin(),
             held.begin() + static_cast<std::ptrdiff_t>(sink.consumed));
  FUZZ_CHECK(count == held.size());
  FUZZ_CHECK(std::memcmp(receiveBuffer, held.data(), count) == 0);
  // Nothing whole is left behind: what stays is a header or a packet still
  // arriving, so the next receive always has room.
  if (count >= kHeaderSize) {
    const uint32_t length = HeaderAt(receiveBuffer).length;
    FUZZ_CHECK(length >= kHeaderSize && length <= dvr::kIpcBufferSize);
    FUZZ_CHECK(count < length);
  }
  FUZZ_CHECK(count < dvr::kIpcBufferSize);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  uint32_t count = 0;
  held.clear();
  std::size_t at = 0;
  while (at + 2 <= size) {
    const auto announced = static_cast<uint32_t>(data[at] | data[at + 1] << 8);
    at += 2;
    bool more = false;
    if ((announced & 0x8000u) == 0) {
      const std::size_t record = std::min<std::size_t>(announced, size - at);
      more = Receive(count, data + at, 0, record);
      at += record;
    } else {
      if (at >= size) break;
      more = Receive(count, nullptr, data[at],
                     std::size_t{2} * (announced & 0x7fffu));
      at += 1;
    }
    if (!more) break;
  }
  return 0;
}
