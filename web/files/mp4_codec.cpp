#include "mp4_codec.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace dvr::web {
namespace {

constexpr std::size_t kSearchedBytes = std::size_t{64} * 1024;
// Enough for the ftyp and an empty moov of one track in one read.
constexpr std::size_t kFirstRead = 4096;
constexpr int kDeepestBox = 8;

uint32_t Read32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
         (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint64_t Read64(const unsigned char* p) {
  return (uint64_t{Read32(p)} << 32) | Read32(p + 4);
}

// One box inside [begin, end) of a buffer.
struct Box {
  std::string_view type;
  const unsigned char* body = nullptr;
  const unsigned char* end = nullptr;
  bool whole = true;  // false: cut at the end of the bytes read
};

// The box at `at`, or false when the bytes left cannot hold one. A box
// that claims more than is left (the buffer is the file's first bytes)
// is cut to what is there.
bool NextBox(const unsigned char* at, const unsigned char* end, Box& box) {
  const auto left = static_cast<uint64_t>(end - at);
  if (left < 8) return false;
  uint64_t size = Read32(at);
  uint64_t header = 8;
  if (size == 1) {
    if (left < 16) return false;
    size = Read64(at + 8);
    header = 16;
  } else if (size == 0) {
    size = left;  // to the end of the file
  }
  if (size < header) return false;
  box.type = std::string_view(reinterpret_cast<const char*>(at + 4), 4);
  box.body = at + header;
  box.end = at + static_cast<std::size_t>(size < left ? size : left);
  box.whole = size <= left;
  return true;
}

// The fourcc of the first sample entry under `box` (moov, trak, mdia,
// minf, stbl, stsd), or "".
std::string_view SampleEntry(const unsigned char* at, const unsigned char* end,
                             int depth) {
  if (depth > kDeepestBox) return {};
  Box box;
  while (NextBox(at, end, box)) {
    if (box.type == "stsd") {
      // Version and flags, the entry count, then the first entry's size
      // and type.
      if (box.end - box.body >= 16) {
        return std::string_view(reinterpret_cast<const char*>(box.body + 12),
                                4);
      }
    } else if (box.type == "trak" || box.type == "mdia" || box.type == "minf" ||
               box.type == "stbl") {
      const std::string_view entry = SampleEntry(box.body, box.end, depth + 1);
      if (entry == "avc1" || entry == "hvc1" || entry == "hev1") return entry;
    }
    at = box.end;
  }
  return {};
}

// Reads up to `size` bytes from the start of the file; false on an error.
bool ReadStart(int fd, std::size_t size, std::vector<unsigned char>& bytes) {
  bytes.resize(size);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done,
                              static_cast<off_t>(done));
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return true;
}

}  // namespace

std::string ReadMp4Codec(int fd) {
  std::vector<unsigned char> bytes;
  // Most files show their moov whole in the first read; a longer one, or
  // one behind other boxes, is looked for again in the searched bytes.
  for (const std::size_t want : {kFirstRead, kSearchedBytes}) {
    if (!ReadStart(fd, want, bytes)) return "";
    const bool fileEnded = bytes.size() < want;
    const unsigned char* at = bytes.data();
    const unsigned char* end = bytes.data() + bytes.size();
    Box box;
    bool readMore = !fileEnded;
    while (NextBox(at, end, box)) {
      if (box.type == "moov") {
        if (!box.whole && !fileEnded && want < kSearchedBytes) break;
        const std::string_view entry = SampleEntry(box.body, box.end, 0);
        if (entry == "avc1") return "h264";
        if (entry == "hvc1" || entry == "hev1") return "h265";
        return "";
      }
      if (!box.whole) {
        readMore = readMore && want < kSearchedBytes;
        break;
      }
      at = box.end;
    }
    if (!readMore) return "";
  }
  return "";
}

}  // namespace dvr::web
