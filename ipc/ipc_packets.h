#pragma once

#include <cstdint>
#include <string>

#include "events/event_records.h"

namespace dvr {

// Packets between the supervisor and the core: a 16-byte header in host
// byte order, then the payload. `length` counts the header too.
struct IpcHeader {
  uint32_t length;
  uint32_t target;  // plugin packets: the plugin's log index in bits 20-31
  uint32_t type;
  uint32_t opaque;  // carried to the plugin unread
};
static_assert(sizeof(IpcHeader) == 16, "the supervisor speaks this header");

constexpr uint32_t IPC_IDENTITY = 7;  // only with a payload
constexpr uint32_t IPC_STOP = 8;
// The longest packet, and the most the core sends or receives at a time.
constexpr uint32_t kIpcBufferSize = 65536;

// The log index a plugin packet is addressed to.
inline uint32_t IpcTargetIndex(uint32_t target) { return target >> 20; }
// The target that addresses a packet to the plugin with `systemID`.
inline uint32_t IpcTargetOf(uint32_t systemID) {
  return LogIndexOf(systemID) << 20;
}

// A packet as the supervisor sends it: the header, then the payload.
// `length` goes into the header as it is; a packet tells the truth with
// sizeof(IpcHeader) + payload.size().
std::string EncodeIpcPacket(uint32_t type, const std::string& payload,
                            uint32_t target, uint32_t length);
inline std::string EncodeIpcPacket(uint32_t type, const std::string& payload,
                                   uint32_t target) {
  return EncodeIpcPacket(
      type, payload, target,
      static_cast<uint32_t>(sizeof(IpcHeader) + payload.size()));
}

}  // namespace dvr
