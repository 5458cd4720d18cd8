#include "ipc/ipc_framing.h"

#include <cstring>

#include "ipc/ipc_packets.h"

namespace dvr {

uint32_t FrameIpcPackets(uint8_t* buffer, uint32_t count, uint32_t capacity,
                         IpcPacketSink& sink) {
  while (count >= sizeof(IpcHeader)) {
    IpcHeader header;
    std::memcpy(&header, buffer, sizeof header);
    // A length below the header's own size could never be consumed: it
    // would loop on the same bytes or cut into the header.
    if (header.length > capacity || header.length < sizeof(IpcHeader)) {
      sink.OnBadLength();
      return 0;
    }
    if (count < header.length) break;
    sink.OnPacket(buffer, header.length);
    count -= header.length;
    std::memmove(buffer, buffer + header.length, count);
  }
  return count;
}

std::vector<std::string> SplitFields(const uint8_t* data, uint32_t length,
                                     uint8_t separator) {
  std::vector<std::string> fields;
  const char* text = reinterpret_cast<const char*>(data);
  uint32_t start = 0;
  for (uint32_t i = 0; i < length; ++i) {
    if (data[i] == separator) {
      fields.emplace_back(text + start, i - start);
      start = i + 1;
    }
  }
  if (start == length) {
    fields.emplace_back();
  } else {
    fields.emplace_back(text + start, length - start);
  }
  return fields;
}

}  // namespace dvr
