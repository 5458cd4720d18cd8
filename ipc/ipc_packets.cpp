/*
 * Builds a packet as one string by copying the raw header in front of the payload, which may
 * itself hold NUL bytes.
 */
#include "ipc/ipc_packets.h"

#include <cstring>

namespace dvr {

std::string EncodeIpcPacket(uint32_t type, const std::string& payload,
                            uint32_t target, uint32_t length) {
  const IpcHeader header{length, target, type, 0};
  std::string packet(sizeof header, '\0');
  std::memcpy(packet.data(), &header, sizeof header);
  return packet + payload;
}

}  // namespace dvr
