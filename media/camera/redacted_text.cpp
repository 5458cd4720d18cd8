#include "redacted_text.h"

namespace dvr::media {

std::string RedactedText(const std::string& text) {
  std::string out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t scheme = text.find("://", from);
    if (scheme == std::string::npos) break;
    const std::size_t authority = scheme + 3;
    // The user part ends at the last '@' before the next blank: a password
    // may itself hold '@', ':' or even '/'. Too much hidden is harmless.
    const std::size_t end = text.find_first_of(" \t\r\n\"'", authority);
    const std::size_t limit = end == std::string::npos ? text.size() : end;
    const std::size_t at = text.rfind('@', limit == 0 ? 0 : limit - 1);
    const std::size_t colon = text.find(':', authority);
    out.append(text, from, authority - from);
    if (at != std::string::npos && at >= authority && at < limit &&
        colon != std::string::npos && colon < at) {
      out.append(text, authority, colon + 1 - authority);
      out += "***";
      from = at;
    } else {
      from = authority;
    }
  }
  out.append(text, from, std::string::npos);
  return out;
}

}  // namespace dvr::media
