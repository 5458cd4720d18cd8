// Feeds the same bytes to the nesting guard and to TinyXML and checks that
// they agree on how deep the parser goes.
//
// TinyXML links every node it starts parsing, even one it then gives up on,
// so the parsed tree shows the deepest markup the parse reached: its depth
// counts the levels of non-text nodes (CDATA counts, plain text does not).
// With that depth D, the guard must reject the input at a limit of D - 1 and
// accept it at D; checking at the input's own depth puts every input on the
// boundary. The core's limit and ParseWithNestingLimit are checked as well.
//
// Inputs are bounded so that TinyXML's recursion is always safe to run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <tinyxml.h>

#include "config/xml_depth.h"
#include "fuzz/fuzz_check.h"
#include "tests/support/xml_tree.h"

namespace {

// At least three bytes per level: a few thousand levels of recursion.
constexpr std::size_t kMaxInput = 8192;

// More zero bytes after the text than the parser can step past the
// terminator, so that the reference parse stays in the buffer.
constexpr std::size_t kPadding = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);

  // The parser reads up to the first NUL byte.
  std::string padded = text.substr(0, text.find('\0'));
  padded.append(kPadding, '\0');
  TiXmlDocument reference;
  reference.Parse(padded.c_str());
  const int depth = dvr::test::MarkupDepth(&reference);

  FUZZ_CHECK(!dvr::XmlNestingExceeds(text.data(), text.size(), depth));
  if (depth > 0) {
    FUZZ_CHECK(dvr::XmlNestingExceeds(text.data(), text.size(), depth - 1));
  }

  const bool exceeds = dvr::XmlNestingExceeds(text.data(), text.size());
  FUZZ_CHECK(exceeds == (depth > dvr::kMaxXmlDepth));
  TiXmlDocument guarded;
  const bool parsed = dvr::ParseWithNestingLimit(guarded, text);
  if (exceeds) {
    FUZZ_CHECK(!parsed);
    FUZZ_CHECK(guarded.FirstChild() == nullptr && !guarded.Error());
  } else {
    FUZZ_CHECK(parsed == !reference.Error());
    FUZZ_CHECK(guarded.ErrorId() == reference.ErrorId());
    FUZZ_CHECK(dvr::test::MarkupDepth(&guarded) == depth);
  }
  return 0;
}
