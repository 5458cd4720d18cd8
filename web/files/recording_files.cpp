#include "recording_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mp4_codec.h"
#include "nlohmann/json.hpp"
#include "recording_names.h"

namespace dvr::web {
namespace {

// A folder of more files than this lists its newest ones only, so that a
// request costs a bounded amount of memory and work.
constexpr std::size_t kMostFilesListed = 100000;
constexpr std::size_t kLongestCameraFolder = 64;
constexpr const char* kJson = "application/json";

Reply ErrorReply(unsigned status, const char* error) {
  return TextReply(status, nlohmann::json{{"error", error}}.dump(), kJson);
}

Reply NotFound() { return ErrorReply(404, "not found"); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class Decoded { kGood, kMalformed };

// Percent-decoding of one path segment; a '%' not followed by two
// hexadecimal digits is malformed.
Decoded PercentDecode(std::string_view encoded, std::string& decoded) {
  decoded.clear();
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      decoded += encoded[i];
      continue;
    }
    if (i + 2 >= encoded.size()) return Decoded::kMalformed;
    const int high = HexValue(encoded[i + 1]);
    const int low = HexValue(encoded[i + 2]);
    if (high < 0 || low < 0) return Decoded::kMalformed;
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return Decoded::kGood;
}

bool CameraFolderName(const std::string& name) {
  if (name.empty() || name.size() > kLongestCameraFolder || name == "." ||
      name == "..") {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
}

// The start of a recording of `camera` called `name`; nothing for any
// other name (another camera's, a '/' or a NUL in it, anything else).
std::optional<media::RecordingName> CameraRecording(const std::string& camera,
                                                    const std::string& name) {
  if (name.find('\0') != std::string::npos) return std::nullopt;
  auto parsed = media::ParseRecordingFileName(name);
  if (!parsed || parsed->camera != camera) return std::nullopt;
  return parsed;
}

bool NotThere(int error) {
  return error == ENOENT || error == ENOTDIR || error == ELOOP ||
         error == EACCES || error == EPERM || error == ENAMETOOLONG;
}

// The reply for an open that failed with `error`.
Reply OpenFailed(int error) {
  if (NotThere(error)) return NotFound();
  if (error == EMFILE || error == ENFILE) {
    return ErrorReply(503, "too many open files");
  }
  return ErrorReply(500, "cannot read the recordings");
}

OwnedFile OpenRoot(const std::string& root) {
  return OwnedFile(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// A camera folder below the root, never through a symbolic link.
OwnedFile OpenCameraFolder(int rootFd, const std::string& camera) {
  return OwnedFile(::openat(rootFd, camera.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

struct FileEntry {
  std::string name;
  media::RecordingName parsed;
  uint64_t bytes = 0;
};

bool NewerFirst(const FileEntry& a, const FileEntry& b) {
  if (a.parsed.startSecond != b.parsed.startSecond) {
    return a.parsed.startSecond > b.parsed.startSecond;
  }
  return a.parsed.number > b.parsed.number;
}

// The recordings of `camera` in the open folder `dirFd`: regular files
// only, never a link; the newest kMostFilesListed of them, newest first.
std::vector<FileEntry> CameraFiles(int dirFd, const std::string& camera) {
  std::vector<FileEntry> files;
  // readdir closes the descriptor it is given, so it gets its own.
  const int listFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return files;
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    ::close(listFd);
    return files;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    auto parsed = CameraRecording(camera, entry->d_name);
    if (!parsed) continue;
    files.push_back({entry->d_name, std::move(*parsed), 0});
    // Keeps memory bounded however many files the folder holds.
    if (files.size() >= 2 * kMostFilesListed) {
      std::nth_element(files.begin(), files.begin() + kMostFilesListed,
                       files.end(), NewerFirst);
      files.resize(kMostFilesListed);
    }
  }
  ::closedir(dir);
  std::sort(files.begin(), files.end(), NewerFirst);
  if (files.size() > kMostFilesListed) files.resize(kMostFilesListed);
  // The size without following a link; what is no regular file goes.
  std::erase_if(files, [dirFd](FileEntry& file) {
    struct stat status {};
    if (::fstatat(dirFd, file.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) !=
            0 ||
        !S_ISREG(status.st_mode)) {
      return true;
    }
    file.bytes = static_cast<uint64_t>(status.st_size);
    return false;
  });
  return files;
}

// The camera folders below the open root, by name.
std::vector<std::string> CameraFolders(int rootFd) {
  std::vector<std::string> names;
  const int listFd = ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return names;
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    ::close(listFd);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
    if (CameraFolderName(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::string UtcDay(int64_t second) {
  const auto time = static_cast<std::time_t>(second);
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
  return text;
}

std::string UtcSecond(int64_t second) {
  const auto time = static_cast<std::time_t>(second);
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string FileCodec(int dirFd, const std::string& name) {
  // O_NONBLOCK: a FIFO put in the folder under a recording's name must
  // not hold the request up.
  const OwnedFile file(::openat(
      dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return "";
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return "";
  return ReadMp4Codec(file.get());
}

// The part of a decimal number as written (leading zeros dropped), for
// comparing numbers beyond 64 bits.
std::string_view Significant(std::string_view digits) {
  const auto first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view{}
                                         : digits.substr(first);
}

bool DecimalBelow(std::string_view a, std::string_view b) {
  a = Significant(a);
  b = Significant(b);
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// A decimal number capped at the largest 64-bit value; false when `text`
// is not one.
bool Decimal(std::string_view text, uint64_t& value) {
  if (text.empty()) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) {
      value = UINT64_MAX;
    } else if (value != UINT64_MAX) {
      value = value * 10 + digit;
    }
  }
  return true;
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

bool UnitIsBytes(std::string_view unit) {
  constexpr std::string_view kBytes = "bytes";
  if (unit.size() != kBytes.size()) return false;
  for (std::size_t i = 0; i < unit.size(); ++i) {
    const char c = unit[i] >= 'A' && unit[i] <= 'Z'
                       ? static_cast<char>(unit[i] - 'A' + 'a')
                       : unit[i];
    if (c != kBytes[i]) return false;
  }
  return true;
}

enum class Item { kInvalid, kSatisfiable, kUnsatisfiable };

// One range of the list: "a-b", "a-" or "-n".
Item ParseItem(std::string_view item, uint64_t size, ByteRange& range) {
  const auto dash = item.find('-');
  if (dash == std::string_view::npos) return Item::kInvalid;
  const std::string_view firstText = item.substr(0, dash);
  const std::string_view lastText = item.substr(dash + 1);
  uint64_t last = 0;
  if (firstText.empty()) {
    uint64_t suffix = 0;
    if (!Decimal(lastText, suffix)) return Item::kInvalid;
    if (suffix == 0) return Item::kUnsatisfiable;
    // An empty file has no byte a range could name: it is sent whole.
    if (size == 0) return Item::kInvalid;
    range.first = suffix >= size ? 0 : size - suffix;
    range.last = size - 1;
    return Item::kSatisfiable;
  }
  uint64_t first = 0;
  if (!Decimal(firstText, first)) return Item::kInvalid;
  if (!lastText.empty()) {
    if (!Decimal(lastText, last)) return Item::kInvalid;
    if (DecimalBelow(lastText, firstText)) return Item::kInvalid;
  }
  if (first >= size) return Item::kUnsatisfiable;
  range.first = first;
  range.last = lastText.empty() || last >= size ? size - 1 : last;
  return Item::kSatisfiable;
}

}  // namespace

RangeAnswer ParseRange(std::string_view header, uint64_t size,
                       ByteRange& range) {
  const auto equals = header.find('=');
  if (equals == std::string_view::npos ||
      !UnitIsBytes(TrimSpace(header.substr(0, equals)))) {
    return RangeAnswer::kWhole;
  }
  std::string_view set = header.substr(equals + 1);
  // The whole list must be well formed before any of it is used; the
  // first satisfiable range is the answer.
  bool anyRange = false;
  bool found = false;
  ByteRange chosen;
  while (true) {
    const auto comma = set.find(',');
    const std::string_view element = TrimSpace(set.substr(0, comma));
    if (!element.empty()) {
      anyRange = true;
      ByteRange candidate;
      const Item item = ParseItem(element, size, candidate);
      if (item == Item::kInvalid) return RangeAnswer::kWhole;
      if (item == Item::kSatisfiable && !found) {
        chosen = candidate;
        found = true;
      }
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  if (!anyRange) return RangeAnswer::kWhole;
  if (!found) return RangeAnswer::kUnsatisfiable;
  range = chosen;
  return RangeAnswer::kPartial;
}

RecordingFiles::RecordingFiles(std::string folder) : root(std::move(folder)) {}

Reply RecordingFiles::Cameras() const {
  nlohmann::json cameras = nlohmann::json::array();
  const OwnedFile rootFd = OpenRoot(root);
  if (rootFd.valid()) {
    for (const std::string& camera : CameraFolders(rootFd.get())) {
      const OwnedFile dirFd = OpenCameraFolder(rootFd.get(), camera);
      if (!dirFd.valid()) continue;
      const std::vector<FileEntry> files = CameraFiles(dirFd.get(), camera);
      if (files.empty()) continue;
      uint64_t bytes = 0;
      for (const FileEntry& file : files) bytes += file.bytes;
      cameras.push_back(
          {{"name", camera}, {"files", files.size()}, {"bytes", bytes}});
    }
  }
  return TextReply(200, nlohmann::json{{"cameras", cameras}}.dump(), kJson);
}

Reply RecordingFiles::List(std::string_view encodedCamera) const {
  std::string camera;
  if (PercentDecode(encodedCamera, camera) == Decoded::kMalformed) {
    return ErrorReply(400, "malformed percent-encoding");
  }
  if (!CameraFolderName(camera)) return NotFound();
  const OwnedFile rootFd = OpenRoot(root);
  if (!rootFd.valid()) return OpenFailed(errno);
  const OwnedFile dirFd = OpenCameraFolder(rootFd.get(), camera);
  if (!dirFd.valid()) return OpenFailed(errno);

  // Newest first, so a day's files follow one another.
  nlohmann::json days = nlohmann::json::array();
  std::string day;
  for (const FileEntry& file : CameraFiles(dirFd.get(), camera)) {
    const std::string fileDay = UtcDay(file.parsed.startSecond);
    if (days.empty() || fileDay != day) {
      day = fileDay;
      days.push_back({{"day", day}, {"files", nlohmann::json::array()}});
    }
    days.back()["files"].push_back(
        {{"name", file.name},
         {"start", UtcSecond(file.parsed.startSecond)},
         {"bytes", file.bytes},
         {"codec", FileCodec(dirFd.get(), file.name)},
         {"url", "/recordings/" + camera + "/" + file.name}});
  }
  return TextReply(
      200, nlohmann::json{{"camera", camera}, {"days", days}}.dump(), kJson);
}

Reply RecordingFiles::Serve(std::string_view encodedPath,
                            std::string_view rangeHeader, bool download,
                            bool head) const {
  const auto slash = encodedPath.find('/');
  std::string camera;
  std::string name;
  if (PercentDecode(encodedPath.substr(0, slash), camera) ==
          Decoded::kMalformed ||
      (slash != std::string_view::npos &&
       PercentDecode(encodedPath.substr(slash + 1), name) ==
           Decoded::kMalformed)) {
    return ErrorReply(400, "malformed percent-encoding");
  }
  if (slash == std::string_view::npos || !CameraFolderName(camera) ||
      !CameraRecording(camera, name)) {
    return NotFound();
  }
  const OwnedFile rootFd = OpenRoot(root);
  if (!rootFd.valid()) return OpenFailed(errno);
  const OwnedFile dirFd = OpenCameraFolder(rootFd.get(), camera);
  if (!dirFd.valid()) return OpenFailed(errno);
  // O_NONBLOCK: a FIFO under a recording's name must not hold the
  // request up; it is refused below, and regular files ignore the flag.
  OwnedFile file(::openat(dirFd.get(), name.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return OpenFailed(errno);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return OpenFailed(errno);
  if (!S_ISREG(status.st_mode)) return NotFound();
  // A file being written is served at the size it has now.
  const auto size = static_cast<uint64_t>(status.st_size);
  const std::string sizeText = std::to_string(size);

  Reply reply;
  reply.contentType = "video/mp4";
  reply.headers.emplace_back("Accept-Ranges", "bytes");
  reply.headers.emplace_back("Cache-Control", "private, max-age=0");
  if (download) {
    reply.headers.emplace_back("Content-Disposition",
                               "attachment; filename=\"" + name + "\"");
  }
  ByteRange range;
  switch (ParseRange(rangeHeader, size, range)) {
    case RangeAnswer::kWhole:
      reply.status = 200;
      reply.offset = 0;
      reply.length = size;
      break;
    case RangeAnswer::kPartial:
      reply.status = 206;
      reply.offset = range.first;
      reply.length = range.last - range.first + 1;
      reply.headers.emplace_back(
          "Content-Range", "bytes " + std::to_string(range.first) + "-" +
                               std::to_string(range.last) + "/" + sizeText);
      break;
    case RangeAnswer::kUnsatisfiable:
      reply.status = 416;
      reply.contentType = "text/plain; charset=utf-8";
      reply.headers.emplace_back("Content-Range", "bytes */" + sizeText);
      return reply;
  }
  if (head) {
    // No body: the length the body would have goes in the header.
    reply.headers.emplace_back("Content-Length", std::to_string(reply.length));
    reply.offset = 0;
    reply.length = 0;
    return reply;
  }
  reply.file = std::move(file);
  return reply;
}

}  // namespace dvr::web
