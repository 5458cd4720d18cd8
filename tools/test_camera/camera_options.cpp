/*
 * Walks the argument list once, left to right, and writes each accepted value straight into
 * `options`. Two flags stand alone; every other option takes the argument after it as its value.
 * Numbers pass through one strict parser that checks the whole text and then its range. The first
 * bad argument ends the walk with a message in `error`, and fields set before it keep their new
 * values.
 */
#include "camera_options.h"

#include <charconv>
#include <cstring>

namespace dvr::media {
namespace {

// A whole decimal number within [low, high]; anything else is refused.
bool ParseNumber(const std::string& text, long long low, long long high,
                 long long* value) {
  const char* end = text.data() + text.size();
  // from_chars takes no leading space or plus sign and stops at the first character that is no
  // digit: "25fps" yields 25 with `rest` at the "f", so the test against `end` refuses it.
  const auto [rest, failure] = std::from_chars(text.data(), end, *value);
  return failure == std::errc() && rest == end && !text.empty() &&
         *value >= low && *value <= high;
}

bool ParseInt(const std::string& text, int low, int high, int* value) {
  long long number = 0;
  if (!ParseNumber(text, low, high, &number)) return false;
  *value = static_cast<int>(number);
  return true;
}

// "WxH" with even sides: the encoders take 4:2:0 pictures only.
bool ParseSize(const std::string& text, int* width, int* height) {
  // The first "x" splits the text, so "640x360x2" leaves "360x2" as the height, which ParseInt
  // refuses for its tail.
  const size_t x = text.find('x');
  if (x == std::string::npos) return false;
  return ParseInt(text.substr(0, x), 16, 4096, width) &&
         ParseInt(text.substr(x + 1), 16, 4096, height) && *width % 2 == 0 &&
         *height % 2 == 0;
}

}  // namespace

bool ParseCameraOptions(const std::vector<std::string>& args,
                        CameraOptions* options, std::string* error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    if (name == "--no-key-frames") {
      options->noKeyFrames = true;
      continue;
    }
    if (name == "--garbage") {
      options->garbage = true;
      continue;
    }
    // The name has not been looked up yet, so a known option without its value and an unknown last
    // argument share this message.
    if (i + 1 == args.size()) {
      *error = "missing or unknown option " + name;
      return false;
    }
    // The next argument is the value whatever it looks like: "--file --garbage" names a file
    // called "--garbage" and sets no flag.
    const std::string& value = args[++i];
    long long padding = 0;
    bool good = true;
    if (name == "--codec") {
      good = value == "h264" || value == "h265";
      options->codec = value;
    } else if (name == "--size") {
      good = ParseSize(value, &options->width, &options->height);
    } else if (name == "--rate") {
      good = ParseInt(value, 1, 120, &options->rate);
    } else if (name == "--gop") {
      good = ParseInt(value, 1, 100000, &options->gop);
    } else if (name == "--bframes") {
      good = ParseInt(value, 0, 16, &options->bframes);
    } else if (name == "--bitrate") {
      good = ParseInt(value, 1, 100000, &options->bitrate);
    } else if (name == "--port") {
      good = ParseInt(value, 0, 65535, &options->port);
    } else if (name == "--path") {
      good = value.size() > 1 && value[0] == '/' &&
             value.find_first_of(" \t\r\n?#") == std::string::npos;
      options->path = value;
    } else if (name == "--seconds") {
      good = ParseInt(value, 1, 7 * 24 * 3600, &options->seconds);
    } else if (name == "--file") {
      good = !value.empty();
      options->file = value;
    } else if (name == "--pad-key-frames") {
      // A filler unit needs its header and its trailing byte at least.
      good = ParseNumber(value, 4, kMaxKeyFramePadding, &padding);
      options->padKeyFrames = static_cast<uint32_t>(padding);
    } else {
      *error = "unknown option " + name;
      return false;
    }
    if (!good) {
      *error = "bad value for ";
      *error += name;
      *error += ": ";
      *error += value;
      return false;
    }
  }
  // --gop accepts nothing below 1, so 0 means it was not given. Waiting until the walk is over
  // lets --rate come anywhere: "--rate 50" alone gives a gop of 50, one key frame a second.
  if (options->gop == 0) options->gop = options->rate;
  return true;
}

}  // namespace dvr::media
