#include "tools/supervisor/record_text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ipc/ipc_packets.h"

namespace dvr {
namespace {

// Enough of a long reply to recognise it, on one line of a terminal.
constexpr std::size_t kTextShown = 256;
constexpr std::size_t kHexShown = 64;

struct CodePoint {
  uint32_t value;
  std::size_t size;  // in bytes; 0: not well-formed UTF-8
};

// The code point at `at`. Overlong forms, surrogates and values past
// U+10FFFF are malformed too, as a strict decoder has them.
CodePoint DecodeAt(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) {
    return static_cast<uint8_t>(text[at + i]);
  };
  const uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  const std::size_t size = (lead & 0xE0) == 0xC0   ? 2
                           : (lead & 0xF0) == 0xE0 ? 3
                           : (lead & 0xF8) == 0xF0 ? 4
                                                   : 0;
  if (size == 0 || text.size() - at < size) return {0, 0};
  constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  uint32_t value = lead & (0x7Fu >> size);
  for (std::size_t i = 1; i < size; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0, 0};
    value = value << 6 | (byte(i) & 0x3Fu);
  }
  if (value < kLeast[size] || value > 0x10FFFF ||
      (value >= 0xD800 && value <= 0xDFFF)) {
    return {0, 0};
  }
  return {value, size};
}

// Control characters other than the white space of ordinary text: C0, DEL
// and C1. A terminal acts on them, so text that holds one is shown in hex.
bool IsControl(uint32_t c) {
  return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') ||
         (c >= 0x7F && c <= 0x9F);
}

// Printable, but able to break the line or reorder what a terminal shows.
bool IsLayoutChange(uint32_t c) {
  return c == 0x200E || c == 0x200F || c == 0x2028 || c == 0x2029 ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// How a character that ends the quotes or the line is written inside them.
const char* EscapeOf(uint32_t c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    default:
      return nullptr;
  }
}

// The bytes without the one NUL that a C author may have sent along.
std::string_view WithoutTerminator(std::string_view bytes) {
  return !bytes.empty() && bytes.back() == '\0'
             ? bytes.substr(0, bytes.size() - 1)
             : bytes;
}

bool IsText(std::string_view bytes) {
  const std::string_view text = WithoutTerminator(bytes);
  if (text.empty()) return false;
  for (std::size_t at = 0; at < text.size();) {
    const CodePoint c = DecodeAt(text, at);
    if (c.size == 0 || IsControl(c.value)) return false;
    at += c.size;
  }
  return true;
}

// Text that IsText accepted, quoted, on one line.
std::string QuoteText(std::string_view bytes) {
  const std::string_view text = WithoutTerminator(bytes);
  std::string quoted = "\"";
  std::size_t at = 0;
  while (at < text.size() && at < kTextShown) {
    const CodePoint c = DecodeAt(text, at);
    if (at + c.size > kTextShown) break;
    if (const char* escape = EscapeOf(c.value)) {
      quoted += escape;
    } else if (IsLayoutChange(c.value)) {
      char escaped[16];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c.value);
      quoted += escaped;
    } else {
      quoted.append(text.substr(at, c.size));
    }
    at += c.size;
  }
  if (at < text.size()) return quoted + "\"...";
  return quoted + (text.size() < bytes.size() ? "\\0\"" : "\"");
}

std::string HexBytes(std::string_view bytes) {
  std::string hex = "hex";
  for (std::size_t i = 0; i < bytes.size() && i < kHexShown; ++i) {
    char pair[4];
    std::snprintf(pair, sizeof pair, " %02x", static_cast<uint8_t>(bytes[i]));
    hex += pair;
  }
  return bytes.size() > kHexShown ? hex + " ..." : hex;
}

std::string DescribeBytes(std::string_view bytes) {
  return IsText(bytes) ? QuoteText(bytes) : HexBytes(bytes);
}

bool HoldsHeader(std::string_view record, IpcHeader& header) {
  if (record.size() < sizeof header) return false;
  std::memcpy(&header, record.data(), sizeof header);
  return header.length == record.size();
}

}  // namespace

RecordKind ClassifyRecord(std::string_view record) {
  IpcHeader header;
  if (record.empty()) return RecordKind::kEmpty;
  if (HoldsHeader(record, header)) return RecordKind::kPacket;
  return IsText(record) ? RecordKind::kText : RecordKind::kBinary;
}

std::string DescribeRecord(std::string_view record) {
  std::string line = "record " + std::to_string(record.size()) + " bytes";
  if (record.empty()) return line;
  IpcHeader header;
  if (!HoldsHeader(record, header)) return line + ": " + DescribeBytes(record);
  char fields[96];
  std::snprintf(fields, sizeof fields,
                ": length=%u target=0x%08x type=%u opaque=%u", header.length,
                header.target, header.type, header.opaque);
  line += fields;
  const std::string_view payload = record.substr(sizeof header);
  return payload.empty() ? line : line + " " + DescribeBytes(payload);
}

}  // namespace dvr
