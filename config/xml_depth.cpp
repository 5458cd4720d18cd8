#include "config/xml_depth.h"

#include <cstring>

namespace dvr {
namespace {

// Position just past `terminator` at or after `from`, or `end`.
const char* Skip(const char* from, const char* end, const char* terminator) {
  const std::size_t n = std::strlen(terminator);
  for (const char* p = from; p + n <= end; ++p) {
    if (std::memcmp(p, terminator, n) == 0) return p + n;
  }
  return end;
}

bool StartsWith(const char* p, const char* end, const char* prefix) {
  const std::size_t n = std::strlen(prefix);
  return static_cast<std::size_t>(end - p) >= n &&
         std::memcmp(p, prefix, n) == 0;
}

}  // namespace

bool XmlNestingExceeds(const char* text, std::size_t length, int maxDepth) {
  const char* p = text;
  const char* const end = text + length;
  int depth = 0;
  while (p < end) {
    if (*p != '<') {
      ++p;
      continue;
    }
    if (StartsWith(p, end, "</")) {
      p = Skip(p, end, ">");
      if (depth > 0) --depth;
      continue;
    }
    // Any other markup is a child of the innermost open element.
    if (depth >= maxDepth) return true;
    if (StartsWith(p, end, "<!--")) {
      p = Skip(p + 4, end, "-->");
    } else if (StartsWith(p, end, "<![CDATA[")) {
      p = Skip(p + 9, end, "]]>");
    } else if (StartsWith(p, end, "<?")) {
      p = Skip(p + 2, end, "?>");
    } else if (StartsWith(p, end, "<!")) {
      p = Skip(p + 2, end, ">");
    } else {
      // An element's start tag; quoted attribute values may hold '>'.
      char quote = 0;
      const char* q = p + 1;
      for (; q < end; ++q) {
        if (quote != 0) {
          if (*q == quote) quote = 0;
        } else if (*q == '"' || *q == '\'') {
          quote = *q;
        } else if (*q == '>') {
          break;
        }
      }
      const bool empty = q < end && q[-1] == '/';
      if (!empty) ++depth;
      p = q < end ? q + 1 : end;
    }
  }
  return false;
}

}  // namespace dvr
