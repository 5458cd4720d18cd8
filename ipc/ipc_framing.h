#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dvr {

// Receives what the framing finds in the buffer.
class IpcPacketSink {
 public:
  virtual ~IpcPacketSink() = default;
  // A whole packet, header included, lent for the call: it starts at the
  // first byte of the receive buffer.
  virtual void OnPacket(const uint8_t* packet, uint32_t length) = 0;
  // A header whose length cannot be framed; everything buffered is gone.
  virtual void OnBadLength() = 0;
};

// Handles every whole packet at the start of `buffer` (which holds `count`
// bytes of a byte stream of packets), strictly in order, and moves what is
// left to the front. A header announcing more than `capacity` bytes, or
// fewer than its own 16, drops everything buffered. Returns the new count.
// Allocates nothing.
uint32_t FrameIpcPackets(uint8_t* buffer, uint32_t count, uint32_t capacity,
                         IpcPacketSink& sink);

// The runs between `separator` bytes: n separators give n + 1 fields, empty
// ones included, so an empty range gives one empty field.
std::vector<std::string> SplitFields(const uint8_t* data, uint32_t length,
                                     uint8_t separator);

}  // namespace dvr
