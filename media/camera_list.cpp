#include "camera_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>
#include <set>

#include <tinyxml.h>

#include "base/error_text.h"
#include "base/small_file.h"

namespace dvr::media {
namespace {

bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > kLongestCameraName) return false;
  if (name == "." || name == "..") return false;
  for (const char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '.' &&
        c != '_' && c != '-') {
      return false;
    }
  }
  return true;
}

// Where an rtsp:// URL's user and password end: its last '@', or npos
// when it has none. A password may hold a '/' that its operator did not
// escape, so the first '/' cannot bound it; an '@' in a path then hides
// more than it must, never less.
std::size_t UserInfoEnd(const std::string& url, std::size_t start) {
  const std::size_t at = url.rfind('@');
  if (at == std::string::npos || at < start) return std::string::npos;
  return at;
}

bool ValidUrl(const std::string& url) {
  static constexpr const char* kScheme = "rtsp://";
  if (url.compare(0, std::strlen(kScheme), kScheme) != 0) return false;
  if (url.size() > 2048) return false;
  // Control characters and spaces would end up in a request line.
  for (const char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  }
  std::size_t host = std::strlen(kScheme);
  const std::size_t at = UserInfoEnd(url, host);
  if (at != std::string::npos) host = at + 1;
  return host < url.size() && url[host] != '/' && url[host] != ':';
}

bool HasPassword(const std::string& url) {
  const std::size_t start = url.find("://");
  if (start == std::string::npos) return false;
  const std::size_t at = UserInfoEnd(url, start + 3);
  return at != std::string::npos && url.find(':', start + 3) < at;
}

std::optional<bool> ParseSwitch(const char* text) {
  if (text == nullptr) return true;
  const std::string value(text);
  if (value == "true" || value == "yes" || value == "on" || value == "1") {
    return true;
  }
  if (value == "false" || value == "no" || value == "off" || value == "0") {
    return false;
  }
  return std::nullopt;
}

// Reads one <Camera>; a text in `problem` when it is refused.
std::optional<CameraSettings> ReadCamera(const TiXmlElement& element,
                                         uint16_t position,
                                         std::string& problem) {
  CameraSettings camera;
  const char* number = element.Attribute("number");
  if (number == nullptr) {
    camera.number = position;
  } else {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(number, &end, 10);
    if (errno != 0 || end == number || *end != '\0' || value < 1 ||
        value > 65535 || number[0] == '-' || number[0] == '+') {
      problem =
          "camera " + std::to_string(position) + ": number must be 1 to 65535";
      return std::nullopt;
    }
    camera.number = static_cast<uint16_t>(value);
  }
  const std::string label = "camera " + std::to_string(camera.number);
  const char* name = element.Attribute("name");
  camera.name = name == nullptr ? "camera" + std::to_string(camera.number)
                                : std::string(name);
  if (!ValidName(camera.name)) {
    problem = label + ": name must be 1 to 64 letters, digits, '.', '_' or '-'";
    return std::nullopt;
  }
  const char* url = element.Attribute("url");
  if (url == nullptr || !ValidUrl(url)) {
    problem = label + " (" + camera.name + "): url must be rtsp://host[/path]";
    return std::nullopt;
  }
  camera.url = url;
  const char* transport = element.Attribute("transport");
  if (transport == nullptr || std::strcmp(transport, "tcp") == 0) {
    camera.transport = Transport::kTcp;
  } else if (std::strcmp(transport, "udp") == 0) {
    camera.transport = Transport::kUdp;
  } else {
    problem = label + " (" + camera.name + "): transport must be tcp or udp";
    return std::nullopt;
  }
  const std::optional<bool> enabled = ParseSwitch(element.Attribute("enabled"));
  if (!enabled) {
    problem = label + " (" + camera.name + "): enabled must be true or false";
    return std::nullopt;
  }
  camera.enabled = *enabled;
  if (const char* period = element.Attribute("period")) {
    const auto value = ParseDuration(period);
    if (!value || value->count() < 10 || value->count() > int64_t{24} * 3600) {
      problem = label + " (" + camera.name +
                "): period must be 10s to 24h, as 300, 300s, 5m or 1h";
      return std::nullopt;
    }
    camera.period = *value;
  }
  if (const char* age = element.Attribute("maxAge")) {
    const auto value = ParseDuration(age);
    if (!value) {
      problem = label + " (" + camera.name +
                "): maxAge must be a duration such as 3600, 12h or 14d";
      return std::nullopt;
    }
    camera.maxAge = *value;
  }
  return camera;
}

}  // namespace

namespace {

struct Unit {
  char suffix;
  uint64_t factor;
};

// A whole number with at most one of `units`' suffixes, in the unit's
// factor; nothing if malformed or above `largest`.
template <std::size_t N>
std::optional<uint64_t> ParseScaled(const std::string& text,
                                    const Unit (&units)[N], uint64_t largest) {
  std::size_t used = 0;
  uint64_t value = 0;
  while (used < text.size() &&
         std::isdigit(static_cast<unsigned char>(text[used])) != 0) {
    if (value > largest / 10) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(text[used] - '0');
    ++used;
  }
  if (used == 0 || used + 1 < text.size()) return std::nullopt;
  uint64_t factor = 1;
  if (used < text.size()) {
    const Unit* unit =
        std::find_if(std::begin(units), std::end(units),
                     [&](const Unit& u) { return u.suffix == text[used]; });
    if (unit == std::end(units)) return std::nullopt;
    factor = unit->factor;
  }
  if (value > largest / factor) return std::nullopt;
  return value * factor;
}

}  // namespace

std::optional<std::chrono::seconds> ParseDuration(const std::string& text) {
  static constexpr Unit kUnits[] = {
      {'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
  // Beyond about 190 years no retention or period makes sense.
  const auto seconds = ParseScaled(text, kUnits, 100'000'000ULL * 60);
  if (!seconds) return std::nullopt;
  return std::chrono::seconds(static_cast<int64_t>(*seconds));
}

std::optional<uint64_t> ParseByteCount(const std::string& text) {
  static constexpr Unit kUnits[] = {{'K', uint64_t{1} << 10},
                                    {'M', uint64_t{1} << 20},
                                    {'G', uint64_t{1} << 30},
                                    {'T', uint64_t{1} << 40}};
  return ParseScaled(text, kUnits, std::numeric_limits<uint64_t>::max());
}

std::string RedactedUrl(const std::string& url) {
  const std::size_t start = url.find("://");
  if (start == std::string::npos) return url;
  const std::size_t at = UserInfoEnd(url, start + 3);
  if (at == std::string::npos) return url;
  const std::size_t colon = url.find(':', start + 3);
  if (colon >= at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

CameraList ParseCameraList(const std::string& text) {
  CameraList list;
  list.found = true;
  TiXmlDocument document;
  document.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
  const TiXmlElement* root = document.RootElement();
  if (document.Error() || root == nullptr ||
      std::strcmp(root->Value(), "Cameras") != 0) {
    list.problems.push_back(
        document.Error() ? std::string("malformed at line ") +
                               std::to_string(document.ErrorRow()) + ": " +
                               document.ErrorDesc()
                         : std::string("its root element is not <Cameras>"));
    return list;
  }
  if (const TiXmlElement* budget = root->FirstChildElement("Recordings")) {
    const struct {
      const char* attribute;
      uint64_t* value;
    } limits[] = {{"maxBytes", &list.budget.maxBytes},
                  {"minFreeBytes", &list.budget.minFreeBytes}};
    for (const auto& limit : limits) {
      const char* value = budget->Attribute(limit.attribute);
      if (value == nullptr) continue;
      const auto bytes = ParseByteCount(value);
      if (bytes) {
        *limit.value = *bytes;
      } else {
        list.problems.push_back(std::string("Recordings ") + limit.attribute +
                                " must be a byte count such as 500M or 2T; "
                                "no limit is set");
      }
    }
  }
  std::set<uint16_t> numbers;
  std::set<std::string> names;
  uint16_t position = 0;
  for (const TiXmlElement* element = root->FirstChildElement("Camera");
       element != nullptr; element = element->NextSiblingElement("Camera")) {
    if (position == 65535) {
      list.problems.push_back("more than 65535 cameras; the rest are left out");
      break;
    }
    ++position;
    std::string problem;
    std::optional<CameraSettings> camera =
        ReadCamera(*element, position, problem);
    if (!camera) {
      list.problems.push_back(problem + "; left out");
      continue;
    }
    if (!numbers.insert(camera->number).second) {
      list.problems.push_back("camera " + std::to_string(camera->number) +
                              " (" + camera->name +
                              "): its number is taken; left out");
      continue;
    }
    if (!names.insert(camera->name).second) {
      list.problems.push_back("camera " + std::to_string(camera->number) +
                              " (" + camera->name +
                              "): its name is taken; left out");
      numbers.erase(camera->number);
      continue;
    }
    list.cameras.push_back(std::move(*camera));
  }
  return list;
}

CameraList LoadCameraList(const std::string& path) {
  std::string text;
  int error = 0;
  if (!ReadSmallFile(path, kLargestCameraList, text, error)) {
    CameraList list;
    list.found = error != ENOENT;
    if (list.found) {
      list.problems.push_back("cannot be read: " +
                              std::string(error == EFBIG ? "larger than 1 MiB"
                                          : error == EINVAL
                                              ? "not a regular file"
                                              : ErrorText(error)));
    }
    return list;
  }
  CameraList list = ParseCameraList(text);
  struct stat status {};
  if (stat(path.c_str(), &status) == 0 && (status.st_mode & 0077) != 0) {
    for (const CameraSettings& camera : list.cameras) {
      if (HasPassword(camera.url)) {
        list.problems.push_back(
            "holds passwords and others may read it: chmod 600 " + path);
        break;
      }
    }
  }
  return list;
}

bool WriteCameraListTemplate(const std::string& path) {
  static constexpr const char kTemplate[] =
      "<?xml version=\"1.0\" ?>\n"
      "<!-- The cameras to record. One <Camera> each:\n"
      "  number     1 to 65535, unique (default: its position)\n"
      "  name       letters, digits, '.', '_', '-'; names its files\n"
      "  url        rtsp://user:password@host:port/path\n"
      "  transport  tcp (default) or udp\n"
      "  enabled    true (default) or false\n"
      "  period     length of one file: 300, 300s, 5m, 1h (default 5m)\n"
      "  maxAge     files older are deleted: 12h, 14d (default: kept)\n"
      "  <Recordings maxBytes=\"200G\" minFreeBytes=\"10G\"/> bounds the\n"
      "  recordings folder; the oldest files go first.\n"
      "  <Camera number=\"1\" name=\"front-door\"\n"
      "          url=\"rtsp://admin:secret@192.168.1.20:554/stream1\"/>\n"
      "-->\n"
      "<Cameras>\n"
      "</Cameras>\n";
  const int fd = open(
      path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::size_t length = sizeof kTemplate - 1;
  const bool written =
      write(fd, kTemplate, length) == static_cast<ssize_t>(length);
  return close(fd) == 0 && written;
}

}  // namespace dvr::media
