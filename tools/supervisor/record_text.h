#pragma once

#include <string>
#include <string_view>

namespace dvr {

// What a record from the core holds. Plugins hand the supervisor any bytes
// they like, so a packet header is believed only when its length field
// counts exactly the bytes of the record.
enum class RecordKind { kEmpty, kPacket, kText, kBinary };

RecordKind ClassifyRecord(std::string_view record);

// The one line vigild prints for a record, without the "vigild: " prefix:
// "record N bytes", then the header fields of a packet, text in quotes
// with its control characters escaped, or "hex" and the first bytes. The
// payload of a packet follows its fields the same way.
std::string DescribeRecord(std::string_view record);

}  // namespace dvr
