#pragma once

#include <cstdint>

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
constexpr uint32_t kIpcBufferSize = 65536;

// The log index a plugin packet is addressed to.
inline uint32_t IpcTargetIndex(uint32_t target) { return target >> 20; }

}  // namespace dvr
