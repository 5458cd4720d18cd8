/*
 * Joins three sources into one Prometheus text: the core's metrics, the cameras' and the web
 * server's own figures. The core's text is checked line by line with IsComment and IsSample, which
 * walk a line by moving a shared position through SkipName and SkipLabels; a line that fits
 * neither is left out. The camera text is appended as it comes, and Family then writes each server
 * figure. Nothing is kept between calls.
 */
#include "metrics_page.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace dvr::web {
namespace {

bool NameStart(char c) {
  // The cast matters: isalpha is undefined for a negative char, which a byte above 127 can be.
  return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_' ||
         c == ':';
}

bool NameChar(char c) {
  return NameStart(c) || std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// Skips a metric name at `at`; false when there is none.
bool SkipName(std::string_view line, std::size_t& at) {
  // On failure `at` has not moved; on success it stands on the first character after the name,
  // possibly the end of the line.
  if (at >= line.size() || !NameStart(line[at])) return false;
  while (at < line.size() && NameChar(line[at])) ++at;
  return true;
}

// Skips `{name="value",...}`, quotes and escapes honoured.
bool SkipLabels(std::string_view line, std::size_t& at) {
  // Labels are optional, so a line without a brace succeeds with `at` unmoved.
  if (at >= line.size() || line[at] != '{') return true;
  ++at;
  for (;;) {
    if (at < line.size() && line[at] == '}') {
      ++at;
      return true;
    }
    if (!SkipName(line, at) || at + 1 >= line.size() || line[at] != '=' ||
        line[at + 1] != '"') {
      return false;
    }
    at += 2;
    while (at < line.size() && line[at] != '"') {
      // A backslash takes the next character with it, so an escaped quote does not end the value.
      // If the backslash is last, `at` passes the end, hence the >= test after the loop.
      if (line[at] == '\\') ++at;
      ++at;
    }
    if (at >= line.size()) return false;
    ++at;
    if (at < line.size() && line[at] == ',') ++at;
  }
}

bool IsNumber(std::string_view token) {
  if (token == "NaN" || token == "+Inf" || token == "-Inf") return true;
  // strtod also takes hexadecimal and spaces, which scrapers refuse.
  if (token.empty() || token.find_first_of("xX \t") != std::string_view::npos) {
    return false;
  }
  // strtod needs a terminating zero, which a view into a longer text lacks. It must also consume
  // the whole token: "12abc" stops at the a and is refused.
  const std::string copy(token);
  char* end = nullptr;
  std::strtod(copy.c_str(), &end);
  return end == copy.c_str() + copy.size();
}

// `name{labels} value [timestamp]`.
bool IsSample(std::string_view line) {
  std::size_t at = 0;
  if (!SkipName(line, at) || !SkipLabels(line, at)) return false;
  if (at >= line.size() || line[at] != ' ') return false;
  // For `up{a="b"} 1 1700` the rest is `1 1700`: the value is `1` and the stamp `1700`. Without a
  // second space the whole rest is the value. A doubled space makes the value empty, and a
  // trailing one the stamp, so both lines are refused.
  std::string_view rest = line.substr(at + 1);
  const std::size_t space = rest.find(' ');
  if (!IsNumber(rest.substr(0, space))) return false;
  if (space == std::string_view::npos) return true;
  const std::string_view stamp = rest.substr(space + 1);
  if (stamp.empty()) return false;
  for (const char c : stamp) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0 && c != '-') {
      return false;
    }
  }
  return true;
}

// "# HELP name text", "# TYPE name kind", or any other comment.
bool IsComment(std::string_view line) {
  if (line.empty() || line[0] != '#') return false;
  const bool help = line.rfind("# HELP ", 0) == 0;
  const bool type = line.rfind("# TYPE ", 0) == 0;
  if (!help && !type) return true;
  // Both prefixes are 7 characters long, so the name starts there for either kind.
  std::size_t at = 7;
  if (!SkipName(line, at)) return false;
  if (help) return at == line.size() || line[at] == ' ';
  // A TYPE line may end right after the name; the length test keeps substr from starting beyond
  // the end, and the line is then refused.
  const std::string_view kind =
      at < line.size() ? line.substr(at + 1) : std::string_view();
  return at < line.size() && line[at] == ' ' &&
         (kind == "counter" || kind == "gauge" || kind == "histogram" ||
          kind == "summary" || kind == "untyped");
}

// Writes a family with a single sample and no labels. `help` goes out unescaped, so it must not
// hold a line break or a backslash.
void Family(std::string& text, const char* name, const char* type,
            const char* help, uint64_t value) {
  text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name +
          " " + type + "\n" + name + " " + std::to_string(value) + "\n";
}

}  // namespace

std::string MetricsText(const std::string& coreMetrics,
                        const std::string& cameraMetrics,
                        const ServerFigures& server, const LiveFigures& live) {
  std::string text;
  // The core rewrites its file in place of the old one; a read that
  // races it may end in the middle of a line, which is dropped.
  const std::string_view core(coreMetrics);
  std::size_t start = 0;
  while (start < core.size()) {
    const std::size_t end = core.find('\n', start);
    if (end == std::string_view::npos) break;
    const std::string_view line = core.substr(start, end - start);
    // Lines are judged one at a time, so a damaged line costs only itself. Empty lines fit neither
    // form and are dropped.
    if (IsComment(line) || IsSample(line)) {
      text += line;
      text += '\n';
    }
    start = end + 1;
  }
  text += cameraMetrics;
  // The first Family call starts with "# HELP", which has to begin on a new line.
  if (!text.empty() && text.back() != '\n') text += '\n';

  // The server counts its live streams and so does the hub; whichever is
  // further along is the one that saw them.
  const uint64_t liveClients = std::max(live.clients, server.liveClientsNow);
  const uint64_t liveDropped =
      std::max(live.clientsEnded, server.liveClientsDropped);
  // Names ending in _total are counters, the others gauges; a new figure should keep to that.
  Family(text, "dvr_web_connections_total", "counter", "Connections accepted",
         server.connections);
  Family(text, "dvr_web_connections", "gauge",
         "Connections open, live streams included", server.connectionsNow);
  Family(text, "dvr_web_connections_peak", "gauge",
         "Most connections open at once", server.connectionsPeak);
  Family(text, "dvr_web_refused_busy_total", "counter",
         "Connections refused with 503: too many clients", server.refusedBusy);
  Family(text, "dvr_web_timed_out_total", "counter",
         "Connections closed for sending or reading too slowly",
         server.timedOut);
  Family(text, "dvr_web_requests_total", "counter", "Requests read whole",
         server.requests);
  Family(text, "dvr_web_bad_requests_total", "counter",
         "Requests answered 400 or 431", server.badRequests);
  Family(text, "dvr_web_unauthorized_total", "counter", "Requests answered 401",
         server.unauthorized);
  Family(text, "dvr_web_not_found_total", "counter", "Requests answered 404",
         server.notFound);
  Family(text, "dvr_web_live_clients", "gauge", "Live streams being sent",
         liveClients);
  Family(text, "dvr_web_live_clients_dropped_total", "counter",
         "Live streams ended for reading too slowly", liveDropped);
  Family(text, "dvr_web_sent_bytes_total", "counter", "Response bytes written",
         server.bytesSent);
  Family(text, "dvr_web_live_frames_total", "counter",
         "Frames made into live fragments", live.framesMuxed);
  Family(text, "dvr_web_live_bytes_total", "counter",
         "Bytes of live fragments made", live.bytesMuxed);
  Family(text, "dvr_web_live_skips_total", "counter",
         "Live fragments a slow client's queue dropped", live.skips);
  Family(text, "dvr_web_live_frames_held", "gauge",
         "Frames held from the core for the live view", live.framesHeld);
  return text;
}

}  // namespace dvr::web
