#include "config/xml_depth.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <tinyxml.h>

namespace dvr {
namespace {

// Zero bytes after the copy TinyXML parses. Stepping over a multi-byte
// sequence cut by the terminator, it reads up to three bytes past it.
constexpr std::size_t kParserPadding = 8;

// The leading bytes of an encoding name that matter: a NUL ends the name
// and at most "UTF-8" is compared.
constexpr std::size_t kEncodingPrefix = 8;

// TinyXML's encodings: unknown until a byte-order mark or the first
// top-level declaration decides.
enum class Encoding { kUnknown, kUtf8, kLegacy };

// TinyXML classifies bytes through <cctype>, and the core keeps the "C"
// locale; a byte of 127 or above counts as a letter.
bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsLetter(unsigned char c) {
  return c >= 127 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsNameStart(unsigned char c) { return IsLetter(c) || c == '_'; }
bool IsNameChar(unsigned char c) {
  return IsLetter(c) || IsDigit(c) || c == '_' || c == '-' || c == '.' ||
         c == ':';
}
unsigned char Lower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 'a' - 'A') : c;
}
int HexValue(unsigned char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes TinyXML steps over for a character in UTF-8 mode, from the
// lead byte alone: it does not check the continuation bytes.
std::size_t Utf8Length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

void Keep(std::string* decoded, char c) {
  if (decoded != nullptr && decoded->size() < kEncodingPrefix) {
    decoded->push_back(c);
  }
}

struct NamedEntity {
  const char* text;
  char value;
};
constexpr NamedEntity kNamedEntities[] = {
    {"&amp;", '&'},  {"&lt;", '<'},    {"&gt;", '>'},
    {"&quot;", '"'}, {"&apos;", '\''},
};

// Walks a text the way TinyXML 2.6.2's parser does. Each Read* member
// mirrors one step of it and returns false where the parser gives up, which
// ends the whole parse; a position at or past the end reads as NUL.
class NestingScan {
 public:
  NestingScan(const char* text, std::size_t length, int maxDepth,
              Encoding startEncoding = Encoding::kUnknown)
      : bytes(reinterpret_cast<const unsigned char*>(text)),
        end(FirstNul(text, length)),
        limit(static_cast<std::size_t>(std::max(maxDepth, 0))),
        start(startEncoding) {
    open.reserve(std::min<std::size_t>(limit, 128));
  }

  bool Exceeds() {
    encoding = At(0) == 0xEF && At(1) == 0xBB && At(2) == 0xBF
                   ? Encoding::kUtf8
                   : Encoding::kUnknown;
    // A named encoding holds from the first byte; the mark is then only
    // white space, or in the legacy encoding the text that ends the parse.
    if (start != Encoding::kUnknown) encoding = start;
    std::size_t p = SkipWhiteSpace(0);
    while (At(p) != 0) {
      if (open.empty()) {
        // Anything but markup ends the document.
        if (At(p) != '<') return false;
      } else if (At(p) != '<') {
        if (!ReadText(p, "<", true, nullptr)) return false;
        --p;  // back on the '<' that ended the text
        continue;
      } else if (StartsWith(p, "</", false)) {
        if (!ReadEndTag(p)) return false;
        open.pop_back();
        p = SkipWhiteSpace(p);
        continue;
      }
      // TinyXML builds and links a node here, whatever follows.
      if (open.size() >= limit) return true;
      if (!ReadMarkup(p)) return false;
      p = SkipWhiteSpace(p);
    }
    return false;
  }

 private:
  struct OpenElement {
    std::size_t name;
    std::size_t nameLength;
  };

  static std::size_t FirstNul(const char* text, std::size_t length) {
    if (length == 0) return 0;
    const void* nul = std::memchr(text, 0, length);
    return nul == nullptr
               ? length
               : static_cast<std::size_t>(static_cast<const char*>(nul) - text);
  }

  unsigned char At(std::size_t i) const { return i < end ? bytes[i] : 0; }

  std::size_t SkipWhiteSpace(std::size_t p) const {
    while (At(p) != 0) {
      // In UTF-8 the byte-order mark and the two non-characters after it
      // are skipped like white space.
      if (encoding == Encoding::kUtf8 && At(p) == 0xEF &&
          ((At(p + 1) == 0xBB && At(p + 2) == 0xBF) ||
           (At(p + 1) == 0xBF && (At(p + 2) == 0xBE || At(p + 2) == 0xBF)))) {
        p += 3;
      } else if (IsSpace(At(p))) {
        ++p;
      } else {
        break;
      }
    }
    return p;
  }

  // TinyXML's prefix test: false at the end of the text.
  bool StartsWith(std::size_t p, const char* tag, bool ignoreCase) const {
    if (At(p) == 0) return false;
    for (; *tag != 0; ++p, ++tag) {
      const unsigned char c = At(p);
      const auto t = static_cast<unsigned char>(*tag);
      if (c == 0 || (ignoreCase ? Lower(c) != Lower(t) : c != t)) return false;
    }
    return true;
  }

  bool ReadName(std::size_t& p) const {
    if (!IsNameStart(At(p))) return false;
    while (IsNameChar(At(p))) ++p;
    return true;
  }

  // "&#x...;" and "&#...;" run to the next ';' anywhere after them, digits
  // checked back from it, so they may swallow markup.
  bool ReadEntity(std::size_t& p, std::string* decoded) const {
    if (At(p + 1) == '#' && At(p + 2) != 0) {
      const bool hex = At(p + 2) == 'x';
      if (hex && At(p + 3) == 0) return false;
      const std::size_t from = hex ? p + 3 : p + 2;
      const void* found = std::memchr(bytes + from, ';', end - from);
      if (found == nullptr) return false;
      const auto semicolon = static_cast<std::size_t>(
          static_cast<const unsigned char*>(found) - bytes);
      // The parser keeps only the low byte outside UTF-8, so unsigned
      // wrap-around gives the same character.
      uint32_t value = 0;
      uint32_t weight = 1;
      const unsigned char stop = hex ? 'x' : '#';
      for (std::size_t k = semicolon - 1; At(k) != stop; --k) {
        const int digit = hex              ? HexValue(At(k))
                          : IsDigit(At(k)) ? At(k) - '0'
                                           : -1;
        if (digit < 0) return false;
        value += weight * static_cast<uint32_t>(digit);
        weight *= hex ? 16u : 10u;
      }
      Keep(decoded, static_cast<char>(value & 0xFFu));
      p = semicolon + 1;
      return true;
    }
    for (const NamedEntity& entity : kNamedEntities) {
      if (StartsWith(p, entity.text, false)) {
        Keep(decoded, entity.value);
        p += std::strlen(entity.text);
        return true;
      }
    }
    // An unknown '&' is stepped over, and TinyXML leaves it out of the
    // value it reads.
    ++p;
    return true;
  }

  // One character of text or of an attribute value. `decoded` is only
  // asked for while the encoding is unknown, where a character is a byte.
  bool ReadCharacter(std::size_t& p, std::string* decoded) const {
    const unsigned char c = At(p);
    if (encoding == Encoding::kUtf8 && Utf8Length(c) > 1) {
      // May step past the end of the text, which then reads as NUL.
      p += Utf8Length(c);
      return true;
    }
    if (c == '&') return ReadEntity(p, decoded);
    Keep(decoded, static_cast<char>(c));
    ++p;
    return true;
  }

  // Text up to `endTag` and past it; the parser fails when nothing
  // follows the end tag.
  bool ReadText(std::size_t& p, const char* endTag, bool trim,
                std::string* decoded) const {
    if (trim) p = SkipWhiteSpace(p);
    while (At(p) != 0 && !StartsWith(p, endTag, false)) {
      if (!ReadCharacter(p, decoded)) return false;
    }
    if (At(p) == 0) return false;
    p += std::strlen(endTag);
    return At(p) != 0;
  }

  // name = value, quoted or not; `decoded` receives the value's start.
  bool ReadAttribute(std::size_t& p, std::string_view* name,
                     std::string* decoded) const {
    p = SkipWhiteSpace(p);
    const std::size_t nameStart = p;
    if (!ReadName(p) || At(p) == 0) return false;
    if (name != nullptr) {
      *name = std::string_view(reinterpret_cast<const char*>(bytes) + nameStart,
                               p - nameStart);
    }
    p = SkipWhiteSpace(p);
    if (At(p) != '=') return false;
    p = SkipWhiteSpace(p + 1);
    const unsigned char quote = At(p);
    if (quote == 0) return false;
    if (quote == '"' || quote == '\'') {
      const char endTag[] = {static_cast<char>(quote), 0};
      ++p;
      return ReadText(p, endTag, false, decoded);
    }
    while (At(p) != 0 && !IsSpace(At(p)) && At(p) != '/' && At(p) != '>') {
      if (At(p) == '"' || At(p) == '\'') return false;
      Keep(decoded, static_cast<char>(At(p)));
      ++p;
    }
    return true;
  }

  // "<?xml": version, encoding and standalone are read as attributes,
  // anything else is skipped a word at a time; the first '>' outside an
  // attribute value ends it.
  bool ReadDeclaration(std::size_t& p, std::string* encodingName) const {
    p += 5;
    while (At(p) != 0) {
      if (At(p) == '>') {
        ++p;
        return true;
      }
      p = SkipWhiteSpace(p);
      if (At(p) == 0) return false;
      if (StartsWith(p, "encoding", true)) {
        std::string value;
        if (!ReadAttribute(p, nullptr,
                           encodingName != nullptr ? &value : nullptr)) {
          return false;
        }
        if (encodingName != nullptr) *encodingName = value;
      } else if (StartsWith(p, "version", true) ||
                 StartsWith(p, "standalone", true)) {
        if (!ReadAttribute(p, nullptr, nullptr)) return false;
      } else {
        while (At(p) != 0 && At(p) != '>' && !IsSpace(At(p))) ++p;
      }
    }
    return false;
  }

  // The start tag with its attributes; opens the element unless it is
  // empty ("/>").
  bool ReadStartTag(std::size_t& p) {
    p = SkipWhiteSpace(p + 1);
    const std::size_t name = p;
    if (!ReadName(p) || At(p) == 0) return false;
    const std::size_t nameLength = p - name;
    attributes.clear();
    while (true) {
      p = SkipWhiteSpace(p);
      if (At(p) == 0) return false;
      if (At(p) == '/') {
        if (At(p + 1) != '>') return false;
        p += 2;
        return true;
      }
      if (At(p) == '>') {
        ++p;
        open.push_back({name, nameLength});
        return true;
      }
      std::string_view attribute;
      if (!ReadAttribute(p, &attribute, nullptr) || At(p) == 0) return false;
      if (!attributes.insert(attribute).second) return false;
    }
  }

  // "</" and the open element's name as a prefix, white space, '>'.
  bool ReadEndTag(std::size_t& p) const {
    const OpenElement& element = open.back();
    p += 2;
    for (std::size_t i = 0; i < element.nameLength; ++i, ++p) {
      if (At(p) != bytes[element.name + i]) return false;
    }
    p = SkipWhiteSpace(p);
    if (At(p) != '>') return false;
    ++p;
    return true;
  }

  // The node starting at the '<' at `p`, sorted by TinyXML's prefixes.
  bool ReadMarkup(std::size_t& p) {
    if (StartsWith(p, "<?xml", true)) {
      const bool decides = open.empty() && encoding == Encoding::kUnknown;
      std::string encodingName;
      if (!ReadDeclaration(p, decides ? &encodingName : nullptr)) return false;
      if (decides) Decide(encodingName);
      return true;
    }
    if (StartsWith(p, "<!--", false)) return ReadPast(p, 4, "-->", false);
    if (StartsWith(p, "<![CDATA[", false)) return ReadPast(p, 9, "]]>", true);
    if (StartsWith(p, "<!", false) || !IsNameStart(At(p + 1))) {
      return ReadPast(p, 1, ">", false);
    }
    return ReadStartTag(p);
  }

  // Comments, CDATA and unknown nodes: byte by byte from `skip` bytes in
  // to the first `terminator`. Only CDATA fails when nothing follows it;
  // the others stop at the end, which ends the parse too.
  bool ReadPast(std::size_t& p, std::size_t skip, const char* terminator,
                bool needsMore) const {
    p += skip;
    while (At(p) != 0 && !StartsWith(p, terminator, false)) ++p;
    if (At(p) == 0) return false;
    p += std::strlen(terminator);
    return !needsMore || At(p) != 0;
  }

  // The first top-level declaration names the encoding of what follows.
  void Decide(const std::string& name) {
    const std::string cut = name.substr(0, name.find('\0'));
    const auto startsWith = [&cut](const char* prefix) {
      const std::size_t n = std::strlen(prefix);
      if (cut.size() < n) return false;
      for (std::size_t i = 0; i < n; ++i) {
        if (Lower(static_cast<unsigned char>(cut[i])) !=
            static_cast<unsigned char>(prefix[i])) {
          return false;
        }
      }
      return true;
    };
    encoding = cut.empty() || startsWith("utf-8") || startsWith("utf8")
                   ? Encoding::kUtf8
                   : Encoding::kLegacy;
  }

  const unsigned char* const bytes;
  const std::size_t end;
  const std::size_t limit;
  const Encoding start;
  Encoding encoding = Encoding::kUnknown;
  std::vector<OpenElement> open;
  std::unordered_set<std::string_view> attributes;
};

}  // namespace

bool XmlNestingExceeds(const char* text, std::size_t length, int maxDepth) {
  return NestingScan(text, length, maxDepth).Exceeds();
}

bool XmlNestingExceeds(const char* text, std::size_t length, int maxDepth,
                       XmlParseEncoding encoding) {
  const Encoding start = encoding == XmlParseEncoding::kUtf8 ? Encoding::kUtf8
                         : encoding == XmlParseEncoding::kLegacy
                             ? Encoding::kLegacy
                             : Encoding::kUnknown;
  return NestingScan(text, length, maxDepth, start).Exceeds();
}

bool ParseWithNestingLimit(TiXmlDocument& document, const std::string& text,
                           int maxDepth) {
  const std::size_t length = text.find('\0');
  std::string copy = text.substr(0, length);
  if (XmlNestingExceeds(copy.data(), copy.size(), maxDepth)) return false;
  copy.append(kParserPadding, '\0');
  document.Parse(copy.c_str());
  return !document.Error();
}

}  // namespace dvr
