/*
 * Picks single values out of a Cookie header and out of URL-encoded text such as a login body or a
 * query. Both lookups stop at the first piece with the wanted name; form text is percent-decoded,
 * cookie values are returned as sent.
 */
#include "request_fields.h"

namespace dvr::web {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool DecodeForm(const std::string& text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%') {
      // Both hex digits must lie inside the text: "%41" gives 'A', while a final "%4" fails the
      // whole decode.
      if (i + 2 >= text.size()) return false;
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) return false;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return true;
}

}  // namespace

std::string CookieValue(const std::string& header, const std::string& name) {
  std::size_t at = 0;
  while (at < header.size()) {
    std::size_t end = header.find(';', at);
    if (end == std::string::npos) end = header.size();
    std::size_t begin = at;
    while (begin < end && header[begin] == ' ') ++begin;
    // The search may run into the next cookie, hence the test against end: in "a; b=1" the piece
    // "a" finds the '=' of b and is skipped.
    const std::size_t equals = header.find('=', begin);
    if (equals != std::string::npos && equals < end &&
        header.compare(begin, equals - begin, name) == 0 &&
        equals - begin == name.size()) {
      return header.substr(equals + 1, end - equals - 1);
    }
    at = end + 1;
  }
  return {};
}

bool FormValue(const std::string& form, const std::string& name,
               std::string& value) {
  std::size_t at = 0;
  while (at <= form.size()) {
    std::size_t end = form.find('&', at);
    if (end == std::string::npos) end = form.size();
    const std::string pair = form.substr(at, end - at);
    const std::size_t equals = pair.find('=');
    std::string key;
    // A key that does not decode is passed over, but a missing '=' or a bad value under the right
    // key fails the call.
    if (DecodeForm(pair.substr(0, equals), key) && key == name) {
      return equals != std::string::npos &&
             DecodeForm(pair.substr(equals + 1), value);
    }
    at = end + 1;
  }
  return false;
}

}  // namespace dvr::web
