#pragma once

#include <cstdint>
#include <string>

#include "ipc/ipc_packets.h"

namespace dvr::test {

// A packet as the supervisor sends it: the header, then the payload.
// `length` replaces the header's length field when given, for packets
// that lie about their size.
inline std::string IpcPacket(uint32_t type, const std::string& payload,
                             uint32_t target = 0, int64_t length = -1) {
  const IpcHeader header{
      length >= 0 ? static_cast<uint32_t>(length)
                  : static_cast<uint32_t>(sizeof(IpcHeader) + payload.size()),
      target, type, 0};
  return std::string(reinterpret_cast<const char*>(&header), sizeof header) +
         payload;
}

}  // namespace dvr::test
