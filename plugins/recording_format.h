#pragma once

// The recorder's file container (".dvrrec"): one video stream's frames in
// the order they were recorded. Little-endian, fixed widths, no padding:
//
//   file header, 32 bytes
//     0  magic "DVRREC\r\n" (8 bytes)
//     8  u16 format version, 1
//    10  u16 header size, 32
//    12  u32 providerID of the stream
//    16  i64 start time: the first frame's, microseconds since 1970 UTC
//    24  u64 reserved, 0
//   then one record per frame
//     0  u32 length of the frame's data, 1 to kMaxFrameLength
//     4  u32 flags: bit 0 set for a key frame, every other bit 0
//     8  i64 time of the frame, microseconds since 1970 UTC
//    16  the frame's data
//
// The recorder writes with the encoders below and the reader tool and the
// tests read with RecordingReader, so the layout lives here only. Plain
// C++ with nothing of ours; safe from any thread (no shared state).

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace dvr::recording {

inline constexpr std::array<uint8_t, 8> kMagic = {'D', 'V', 'R',  'R',
                                                  'E', 'C', '\r', '\n'};
inline constexpr uint16_t kVersion = 1;
inline constexpr std::size_t kFileHeaderSize = 32;
inline constexpr std::size_t kFrameHeaderSize = 16;
inline constexpr uint32_t kKeyFrameFlag = 1;
// No camera sends a frame this large; a length beyond it is damage.
inline constexpr uint32_t kMaxFrameLength = 64u << 20;
inline constexpr const char* kExtension = ".dvrrec";
// The times a file name can carry with a four-digit year:
// 0000-01-01T00:00:00Z to 9999-12-31T23:59:59.999999Z, in microseconds
// since 1970 UTC. Two times in this range differ by far less than 2^63.
inline constexpr int64_t kEarliestTime = -62167219200000000;
inline constexpr int64_t kLatestTime = 253402300799999999;

inline constexpr bool IsNameableTime(int64_t micros) {
  return micros >= kEarliestTime && micros <= kLatestTime;
}

struct FileHeader {
  uint16_t version = kVersion;
  uint32_t providerID = 0;
  int64_t startTime = 0;  // microseconds since 1970 UTC
};

struct FrameHeader {
  uint32_t length = 0;
  bool keyFrame = false;
  int64_t time = 0;  // microseconds since 1970 UTC
};

namespace detail {

inline void Put(uint8_t* at, uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) {
    at[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

inline uint64_t Get(const uint8_t* at, std::size_t width) {
  uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value |= static_cast<uint64_t>(at[i]) << (8 * i);
  }
  return value;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian), valid far
// beyond 2038, where a 32-bit time_t would stop.
inline void CivilFromDays(int64_t days, int64_t& year, unsigned& month,
                          unsigned& day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear =
      dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
  day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  year = static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
  unsigned micro;
};

inline Civil ToCivil(int64_t micros) {
  int64_t seconds = micros / 1000000;
  int64_t micro = micros % 1000000;
  if (micro < 0) {
    micro += 1000000;
    --seconds;
  }
  int64_t days = seconds / 86400;
  int64_t secondOfDay = seconds % 86400;
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    --days;
  }
  Civil civil{};
  CivilFromDays(days, civil.year, civil.month, civil.day);
  civil.hour = static_cast<unsigned>(secondOfDay / 3600);
  civil.minute = static_cast<unsigned>(secondOfDay / 60 % 60);
  civil.second = static_cast<unsigned>(secondOfDay % 60);
  civil.micro = static_cast<unsigned>(micro);
  return civil;
}

}  // namespace detail

inline std::array<uint8_t, kFileHeaderSize> EncodeFileHeader(
    const FileHeader& header) {
  std::array<uint8_t, kFileHeaderSize> bytes{};
  for (std::size_t i = 0; i < kMagic.size(); ++i) bytes[i] = kMagic[i];
  detail::Put(&bytes[8], header.version, 2);
  detail::Put(&bytes[10], kFileHeaderSize, 2);
  detail::Put(&bytes[12], header.providerID, 4);
  detail::Put(&bytes[16], static_cast<uint64_t>(header.startTime), 8);
  return bytes;
}

inline std::array<uint8_t, kFrameHeaderSize> EncodeFrameHeader(
    const FrameHeader& frame) {
  std::array<uint8_t, kFrameHeaderSize> bytes{};
  detail::Put(&bytes[0], frame.length, 4);
  detail::Put(&bytes[4], frame.keyFrame ? kKeyFrameFlag : 0u, 4);
  detail::Put(&bytes[8], static_cast<uint64_t>(frame.time), 8);
  return bytes;
}

// "2026-12-21T05:47:00.040000Z" for a time in microseconds since 1970.
inline std::string FormatTime(int64_t micros) {
  const detail::Civil c = detail::ToCivil(micros);
  char text[48];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02u:%02u:%02u.%06uZ",
                static_cast<long long>(c.year), c.month, c.day, c.hour,
                c.minute, c.second, c.micro);
  return text;
}

// The name of a recording of `providerID` that starts at `startTime`:
// "00100000-20261221T054700Z.dvrrec". Names of one stream sort by time.
// A start outside IsNameableTime gives a year of more or fewer than four
// digits: the recorder never starts a file there.
inline std::string FileName(uint32_t providerID, int64_t startTime) {
  const detail::Civil c = detail::ToCivil(startTime);
  char text[64];
  std::snprintf(text, sizeof text, "%08x-%04lld%02u%02uT%02u%02u%02uZ%s",
                providerID, static_cast<long long>(c.year), c.month, c.day,
                c.hour, c.minute, c.second, kExtension);
  return text;
}

// Reads one recording from a stream, header first, then frame by frame.
// It stops at the first thing it cannot read, and says what and where:
// the clean end of the file, a file cut short, or damage.
class RecordingReader {
 public:
  enum class State { kReading, kEnd, kCut, kDamaged };

  explicit RecordingReader(std::istream& input) : in(input) {}

  // False when the header is cut short or damaged; see problem(). Next()
  // reads it first when nobody did.
  bool ReadHeader() {
    headerDone = true;
    recordStart = offset;
    MeasureStream();
    std::array<uint8_t, kFileHeaderSize> bytes{};
    const std::size_t got = ReadBytes(bytes.data(), bytes.size());
    if (got < bytes.size()) {
      bool magic = true;
      for (std::size_t i = 0; i < got && i < kMagic.size(); ++i) {
        magic = magic && bytes[i] == kMagic[i];
      }
      if (!magic) return Damaged("not a recording (no \"DVRREC\" magic)");
      return Cut("cut short in the file header: " + std::to_string(got) +
                 " of " + std::to_string(kFileHeaderSize) + " bytes");
    }
    for (std::size_t i = 0; i < kMagic.size(); ++i) {
      if (bytes[i] != kMagic[i]) {
        return Damaged("not a recording (no \"DVRREC\" magic)");
      }
    }
    fileHeader.version = static_cast<uint16_t>(detail::Get(&bytes[8], 2));
    const auto headerSize = detail::Get(&bytes[10], 2);
    fileHeader.providerID = static_cast<uint32_t>(detail::Get(&bytes[12], 4));
    fileHeader.startTime = static_cast<int64_t>(detail::Get(&bytes[16], 8));
    if (fileHeader.version != kVersion) {
      return Damaged("damaged file header: format version " +
                     std::to_string(fileHeader.version) + ", not " +
                     std::to_string(kVersion));
    }
    if (headerSize != kFileHeaderSize) {
      return Damaged("damaged file header: header size " +
                     std::to_string(headerSize) + ", not " +
                     std::to_string(kFileHeaderSize));
    }
    state = State::kReading;
    return true;
  }

  // The next frame, with its data into `data` unless that is null. False
  // at the end of the file, a cut or damage; state() says which.
  bool Next(FrameHeader& frame, std::vector<uint8_t>* data) {
    if (!headerDone && !ReadHeader()) return false;
    if (state != State::kReading) return false;
    recordStart = offset;
    std::array<uint8_t, kFrameHeaderSize> bytes{};
    const std::size_t got = ReadBytes(bytes.data(), bytes.size());
    if (got == 0) {
      state = State::kEnd;
      return false;
    }
    if (got < bytes.size()) {
      return Cut("cut short in the header of frame " + std::to_string(frames) +
                 ": " + std::to_string(got) + " of " +
                 std::to_string(kFrameHeaderSize) + " bytes");
    }
    frame.length = static_cast<uint32_t>(detail::Get(&bytes[0], 4));
    const auto flags = static_cast<uint32_t>(detail::Get(&bytes[4], 4));
    frame.keyFrame = (flags & kKeyFrameFlag) != 0;
    frame.time = static_cast<int64_t>(detail::Get(&bytes[8], 8));
    const std::string where =
        "damaged header of frame " + std::to_string(frames) + ": ";
    if ((flags & ~kKeyFrameFlag) != 0) {
      char text[32];
      std::snprintf(text, sizeof text, "flags 0x%08x", flags);
      return Damaged(where + text);
    }
    if (frame.length == 0 || frame.length > kMaxFrameLength) {
      return Damaged(where + "length " + std::to_string(frame.length));
    }
    std::size_t read = 0;
    if (data != nullptr) {
      data->resize(frame.length);
      read = ReadBytes(data->data(), frame.length);
    } else {
      read = SkipBytes(frame.length);
    }
    if (read < frame.length) {
      return Cut("cut short in the data of frame " + std::to_string(frames) +
                 ": " + std::to_string(read) + " of " +
                 std::to_string(frame.length) + " bytes");
    }
    ++frames;
    return true;
  }

  const FileHeader& header() const { return fileHeader; }
  State status() const { return state; }
  // What was wrong, for kCut and kDamaged; empty otherwise.
  const std::string& problem() const { return why; }
  // Where reading stopped: the byte offset of the header or frame that
  // could not be read, or the size of a whole file at its end.
  uint64_t stoppedAt() const {
    return state == State::kReading || state == State::kEnd ? offset
                                                            : recordStart;
  }
  // Whole frames read so far.
  uint64_t framesRead() const { return frames; }

 private:
  std::size_t ReadBytes(uint8_t* into, std::size_t count) {
    in.read(reinterpret_cast<char*>(into), static_cast<std::streamsize>(count));
    const auto got = static_cast<std::size_t>(in.gcount());
    offset += got;
    return got;
  }
  // Skips data without reading it where the stream can seek: a summary of
  // a large recording then costs a few reads per frame.
  std::size_t SkipBytes(uint32_t count) {
    std::size_t skipped = count;
    if (size) {
      if (*size - offset < count) {
        skipped = static_cast<std::size_t>(*size - offset);
      }
      in.seekg(static_cast<std::streamoff>(skipped), std::ios::cur);
    } else {
      in.ignore(static_cast<std::streamsize>(count));
      skipped = static_cast<std::size_t>(in.gcount());
    }
    offset += skipped;
    return skipped;
  }
  // The bytes the stream holds from here on, when it can tell.
  void MeasureStream() {
    const std::streampos here = in.tellg();
    if (here != std::streampos(-1) && in.seekg(0, std::ios::end)) {
      const std::streampos end = in.tellg();
      if (end != std::streampos(-1) && end >= here) {
        size = offset + static_cast<uint64_t>(end - here);
      }
    }
    in.clear();
    if (here != std::streampos(-1)) in.seekg(here);
  }
  bool Cut(const std::string& text) {
    state = State::kCut;
    why = text;
    return false;
  }
  bool Damaged(const std::string& text) {
    state = State::kDamaged;
    why = text;
    return false;
  }

  std::istream& in;
  FileHeader fileHeader;
  State state = State::kReading;
  bool headerDone = false;
  std::string why;
  uint64_t offset = 0;           // bytes taken from the stream
  uint64_t recordStart = 0;      // where the header or frame being read began
  std::optional<uint64_t> size;  // offset of the stream's end, if seekable
  uint64_t frames = 0;
};

}  // namespace dvr::recording
