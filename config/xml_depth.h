#pragma once

#include <cstddef>
#include <string>

class TiXmlDocument;

namespace dvr {

// The deepest element nesting the core accepts in an XML document: the
// root is level 1, and an element at this level may hold text but no
// markup.
constexpr int kMaxXmlDepth = 100;

// True when TinyXML, parsing `text` as a NUL-terminated string with the
// default encoding, would start a markup node (element, comment, CDATA,
// declaration or unknown) deeper than `maxDepth`, top-level nodes being at
// level 1. The scan follows TinyXML's tokenizer without recursion and stops
// where TinyXML's parse stops, so a hostile document is rejected before the
// recursive parser could exhaust the stack on it, and any other document is
// left to TinyXML to accept or to report its own error. The first NUL byte,
// or `length`, ends the text.
bool XmlNestingExceeds(const char* text, std::size_t length,
                       int maxDepth = kMaxXmlDepth);

// The encoding a TinyXML parse starts in: detected from a byte-order mark
// or the first top-level declaration unless the caller names one.
enum class XmlParseEncoding { kDetect, kUtf8, kLegacy };

// XmlNestingExceeds for a parse started in `encoding`. A named encoding is
// kept for the whole text, as TinyXML then ignores the byte-order mark and
// the declarations; kDetect is the scan above.
bool XmlNestingExceeds(const char* text, std::size_t length, int maxDepth,
                       XmlParseEncoding encoding);

// Parses `text` (up to its first NUL byte) into `document` unless
// XmlNestingExceeds rejects it; a rejected text leaves `document` untouched.
// True when the text was parsed and TinyXML reported no error. Every XML
// load of the core goes through here.
bool ParseWithNestingLimit(TiXmlDocument& document, const std::string& text,
                           int maxDepth = kMaxXmlDepth);

}  // namespace dvr
