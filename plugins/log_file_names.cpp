/*
 * Extracts plugin names from an XML status report with a small forward-only scanner. NextTag
 * delivers one element tag at a time with its attribute values already decoded, and
 * ReadProviderNames follows the tags to tell the core's rows from those of other modules. Rows are
 * collected first and turned into names only after the scan, because a module that rules a row out
 * may come later in the document.
 */
#include "log_file_names.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "event_records.h"

namespace logpi {

// "/opt/x/LogPI.so" becomes "logpi" and "a.b.so" becomes "a.b". A dot in first place is kept, so
// ".so" stays ".so".
std::string NameFromFilename(const std::string& filename) {
  const std::size_t slash = filename.rfind('/');
  std::string name =
      slash == std::string::npos ? filename : filename.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  for (char& c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // Plain ASCII arithmetic, independent of the locale; bytes above 0x7f pass unchanged.
    if (byte >= 'A' && byte <= 'Z') c = static_cast<char>(byte - 'A' + 'a');
    if (byte <= ' ' || byte == 0x7f) c = '_';
  }
  return name;
}

namespace {

// One markup tag of the document, as far as the names need it.
struct Tag {
  std::string name;
  std::map<std::string, std::string> attributes;
  bool closing = false;      // "</Module>"
  bool selfClosing = false;  // "<Module ... />"
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The entities the XML printer writes into attribute values.
std::string Decode(const std::string& value) {
  static const std::pair<const char*, char> kNamed[] = {{"&amp;", '&'},
                                                        {"&lt;", '<'},
                                                        {"&gt;", '>'},
                                                        {"&quot;", '"'},
                                                        {"&apos;", '\''}};
  std::string out;
  // One pass whose output is not read again, so "&amp;lt;" becomes "&lt;" and not "<". Anything
  // not recognised is copied as it stands.
  for (std::size_t i = 0; i < value.size(); ++i) {
    bool decoded = false;
    if (value[i] == '&') {
      for (const auto& [entity, c] : kNamed) {
        if (value.compare(i, std::strlen(entity), entity) == 0) {
          out += c;
          // Stops on the entity's last character; the loop's increment steps past it.
          i += std::strlen(entity) - 1;
          decoded = true;
          break;
        }
      }
      const std::size_t semicolon = value.find(';', i);
      if (!decoded && value.compare(i, 2, "&#") == 0 &&
          semicolon != std::string::npos && semicolon - i <= 8) {
        // For "&#x41;" the semicolon is at offset 5, so the digits are the 5 - 3 = 2 characters
        // "41", read as hexadecimal: "A".
        const bool hex = i + 2 < value.size() && value[i + 2] == 'x';
        const std::string digits =
            value.substr(i + (hex ? 3 : 2), semicolon - i - (hex ? 3 : 2));
        char* end = nullptr;
        const unsigned long code =
            std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
        // A reference must fit one nonzero byte: "&#300;" and "&#0;" stay as literal text.
        if (!digits.empty() && *end == '\0' && code > 0 && code < 256) {
          out += static_cast<char>(code);
          i = semicolon;
          decoded = true;
        }
      }
    }
    if (!decoded) out += value[i];
  }
  return out;
}

// Reads the next element tag at or after `p`, skipping text, comments,
// declarations and CDATA. False at the end of the text or at markup that
// is not well formed.
bool NextTag(const char*& p, const char* end, Tag& tag) {
  // Leaves `p` just behind the marker, or returns false when the text ends first.
  const auto skipPast = [&](const char* marker) {
    const std::size_t n = std::strlen(marker);
    for (; p + n <= end; ++p) {
      if (std::memcmp(p, marker, n) == 0) {
        p += n;
        return true;
      }
    }
    return false;
  };
  for (;;) {
    // With no "<" left, `p` becomes null, so the caller must not scan on after a false result.
    p = static_cast<const char*>(
        std::memchr(p, '<', static_cast<std::size_t>(end - p)));
    if (p == nullptr) return false;
    const std::size_t left = static_cast<std::size_t>(end - p);
    // Comments and CDATA are tested before the general "<!" case, because they may contain a ">"
    // that does not end them.
    if (left >= 4 && std::memcmp(p, "<!--", 4) == 0) {
      if (!skipPast("-->")) return false;
    } else if (left >= 9 && std::memcmp(p, "<![CDATA[", 9) == 0) {
      if (!skipPast("]]>")) return false;
    } else if (left >= 2 && p[1] == '?') {
      if (!skipPast("?>")) return false;
    } else if (left >= 2 && p[1] == '!') {
      if (!skipPast(">")) return false;
    } else {
      break;
    }
  }
  // The caller reuses one Tag, so attributes of the previous element must go first.
  tag = Tag{};
  ++p;
  if (p < end && *p == '/') {
    tag.closing = true;
    ++p;
  }
  while (p < end && !IsBlank(*p) && *p != '/' && *p != '>') tag.name += *p++;
  if (tag.name.empty()) return false;
  for (;;) {
    while (p < end && IsBlank(*p)) ++p;
    if (p >= end) return false;
    if (*p == '>') {
      ++p;
      return true;
    }
    if (*p == '/') {
      if (p + 1 >= end || p[1] != '>') return false;
      tag.selfClosing = true;
      p += 2;
      return true;
    }
    std::string name;
    while (p < end && !IsBlank(*p) && *p != '=' && *p != '>' && *p != '/') {
      name += *p++;
    }
    while (p < end && IsBlank(*p)) ++p;
    // An attribute without a value counts as malformed and ends the scan.
    if (name.empty() || p >= end || *p != '=') return false;
    ++p;
    while (p < end && IsBlank(*p)) ++p;
    if (p >= end || (*p != '"' && *p != '\'')) return false;
    const char quote = *p++;
    // The value runs to the matching quote, so ">" and "/" inside it do not end the tag.
    const char* close = static_cast<const char*>(
        std::memchr(p, quote, static_cast<std::size_t>(end - p)));
    if (close == nullptr) return false;
    // A repeated attribute keeps its last value.
    tag.attributes[name] = Decode(std::string(p, close));
    p = close + 1;
  }
}

// A signed decimal 32-bit attribute, the way the report prints identifiers.
bool ReadInt(const Tag& tag, const char* attribute, int32_t& value) {
  const auto found = tag.attributes.find(attribute);
  if (found == tag.attributes.end()) return false;
  // strtoll sets errno on overflow but does not clear it on success, so an old error would reject
  // a good number.
  errno = 0;
  char* end = nullptr;
  const long long number = std::strtoll(found->second.c_str(), &end, 10);
  if (end == found->second.c_str() || errno != 0 || number < INT32_MIN ||
      number > INT32_MAX) {
    return false;
  }
  value = static_cast<int32_t>(number);
  return true;
}

}  // namespace

bool ReadProviderNames(const char* text, std::size_t length,
                       std::map<uint32_t, std::string>& names) {
  if (text == nullptr) return false;
  const char* p = text;
  const char* const end = text + length;
  Tag tag;
  int32_t delta = -1;
  // The first element must already be the expected root. `names` is not touched before this test
  // has passed.
  if (!NextTag(p, end, tag) || tag.closing || tag.name != "Qorv" ||
      !ReadInt(tag, "Delta", delta) || delta != 0) {
    return false;
  }
  // Identifiers are compared in the signed form the report prints; 0xFFFF0000, for example,
  // appears there as -65536.
  constexpr auto kCore = static_cast<int32_t>(CORE_PROVIDER_ID);
  bool inCoreModule = false;
  std::set<int32_t> failed;  // failure modules share their rows' numbers
  std::vector<std::pair<int32_t, std::string>> rows;
  // Malformed markup after the root only ends the loop: rows read up to that point still count and
  // the result is true.
  while (NextTag(p, end, tag)) {
    int32_t id = 0;
    if (tag.name == "Module") {
      if (tag.closing) {
        inCoreModule = false;
      } else if (ReadInt(tag, "ID", id)) {
        // Takes the number of each module other than the core's; rows with the same number are
        // dropped below.
        if (id != kCore) failed.insert(id);
        // A self-closing module has no closing tag to reset the flag, so it must not set it.
        inCoreModule = id == kCore && !tag.selfClosing;
      }
    } else if (tag.name == "Plugin" && !tag.closing && inCoreModule &&
               ReadInt(tag, "ID", id) && id != kCore) {
      const auto filename = tag.attributes.find("Filename");
      if (filename != tag.attributes.end()) {
        rows.emplace_back(id, filename->second);
      }
    }
  }
  for (const auto& [id, filename] : rows) {
    const std::string name = NameFromFilename(filename);
    if (failed.count(id) == 0 && !name.empty()) {
      // The cast restores the unsigned identifier, -65536 to 0xFFFF0000. An existing entry is
      // replaced, and of two rows with one number the later wins.
      names[static_cast<uint32_t>(id)] = name;
    }
  }
  return true;
}

}  // namespace logpi
