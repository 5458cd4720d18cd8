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
  return length >= 0 ? EncodeIpcPacket(type, payload, target,
                                       static_cast<uint32_t>(length))
                     : EncodeIpcPacket(type, payload, target);
}

}  // namespace dvr::test
