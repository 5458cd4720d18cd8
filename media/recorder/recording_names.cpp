#include "recording_names.h"

#include <cctype>
#include <cstdio>
#include <ctime>

#include "camera_list.h"

namespace dvr::media {
namespace {

constexpr std::size_t kCompactLength = 16;  // 20261221T164000Z

bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

bool NameCharacters(const std::string& text) {
  if (text.empty() || text.size() > kLongestCameraName + 16) return false;
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '.' &&
        c != '_' && c != '-') {
      return false;
    }
  }
  return text != "." && text != "..";
}

// Seconds since 1970 of "YYYYMMDDTHHMMSSZ", or nothing.
std::optional<int64_t> ParseCompact(const std::string& text) {
  if (text.size() != kCompactLength || text[8] != 'T' || text[15] != 'Z' ||
      !AllDigits(text.substr(0, 8)) || !AllDigits(text.substr(9, 6))) {
    return std::nullopt;
  }
  std::tm parts{};
  parts.tm_year = std::stoi(text.substr(0, 4)) - 1900;
  parts.tm_mon = std::stoi(text.substr(4, 2)) - 1;
  parts.tm_mday = std::stoi(text.substr(6, 2));
  parts.tm_hour = std::stoi(text.substr(9, 2));
  parts.tm_min = std::stoi(text.substr(11, 2));
  parts.tm_sec = std::stoi(text.substr(13, 2));
  if (parts.tm_mon > 11 || parts.tm_mday < 1 || parts.tm_mday > 31 ||
      parts.tm_hour > 23 || parts.tm_min > 59 || parts.tm_sec > 60) {
    return std::nullopt;
  }
  return static_cast<int64_t>(timegm(&parts));
}

}  // namespace

std::string UtcText(int64_t micros, bool compact) {
  int64_t seconds = micros / 1000000;
  int64_t fraction = micros % 1000000;
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  const auto time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[64];
  if (compact) {
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
  }
  char date[40];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &parts);
  std::snprintf(text, sizeof text, "%s.%06lldZ", date,
                static_cast<long long>(fraction));
  return text;
}

std::optional<int64_t> ParseUtcText(const std::string& text) {
  // 2026-12-21T16:40:00[.123456]Z
  if (text.size() < 20 || text.back() != 'Z' || text[4] != '-' ||
      text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const std::string compact = text.substr(0, 4) + text.substr(5, 2) +
                              text.substr(8, 2) + "T" + text.substr(11, 2) +
                              text.substr(14, 2) + text.substr(17, 2) + "Z";
  const auto seconds = ParseCompact(compact);
  if (!seconds) return std::nullopt;
  int64_t micros = 0;
  const std::string rest = text.substr(19, text.size() - 20);
  if (!rest.empty()) {
    const std::string digits = rest.substr(1);
    if (rest[0] != '.' || !AllDigits(digits) || digits.size() > 6) {
      return std::nullopt;
    }
    micros = std::stoll(digits + std::string(6 - digits.size(), '0'));
  }
  return *seconds * 1000000 + micros;
}

std::string RecordingFileName(const std::string& camera, int64_t startMicros,
                              int number) {
  std::string name = camera + "_" + UtcText(startMicros, true);
  if (number > 1) name += "_" + std::to_string(number);
  return name + kMp4Extension;
}

std::optional<RecordingName> ParseRecordingFileName(const std::string& name) {
  const std::string extension = kMp4Extension;
  if (name.size() <= extension.size() ||
      name.compare(name.size() - extension.size(), extension.size(),
                   extension) != 0) {
    return std::nullopt;
  }
  std::string stem = name.substr(0, name.size() - extension.size());
  RecordingName parsed;
  // A trailing "_<n>" is a number only when a time stands before it; a
  // camera may itself be called "door_2".
  const auto lastPart = stem.rfind('_');
  if (lastPart != std::string::npos && lastPart >= kCompactLength + 1) {
    const std::string tail = stem.substr(lastPart + 1);
    if (AllDigits(tail) && tail.size() <= 3 &&
        ParseCompact(stem.substr(lastPart - kCompactLength, kCompactLength))) {
      parsed.number = std::stoi(tail);
      if (parsed.number < 2) return std::nullopt;
      stem.resize(lastPart);
    }
  }
  if (stem.size() < kCompactLength + 2 ||
      stem[stem.size() - kCompactLength - 1] != '_') {
    return std::nullopt;
  }
  const auto start = ParseCompact(stem.substr(stem.size() - kCompactLength));
  parsed.camera = stem.substr(0, stem.size() - kCompactLength - 1);
  if (!start || !NameCharacters(parsed.camera)) return std::nullopt;
  parsed.startSecond = *start;
  return parsed;
}

std::string StreamCameraName(uint32_t providerID, const CameraList& cameras) {
  const auto number = static_cast<uint16_t>(providerID & 0xFFFFu);
  for (const CameraSettings& camera : cameras.cameras) {
    if (camera.number == number && NameCharacters(camera.name)) {
      return camera.name;
    }
  }
  char text[32];
  std::snprintf(text, sizeof text, "stream-%08x", providerID);
  return text;
}

}  // namespace dvr::media
