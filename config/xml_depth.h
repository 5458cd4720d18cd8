#pragma once

#include <cstddef>

namespace dvr {

// The deepest element nesting the core accepts in an XML document: the
// root is level 1, and an element at this level may hold text but no
// markup.
constexpr int kMaxXmlDepth = 100;

// True when `text` holds markup inside an element nested `maxDepth` deep.
// Scans without building anything, so a hostile document is rejected
// before the recursive parser could exhaust the stack on it.
bool XmlNestingExceeds(const char* text, std::size_t length,
                       int maxDepth = kMaxXmlDepth);

}  // namespace dvr
