#pragma once

// Header only: the XML tests and the fuzz targets that check the nesting
// guard against TinyXML share it.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <tinyxml.h>

namespace dvr::test {

// `piece` written `times` times.
inline std::string Repeat(const std::string& piece, int times) {
  std::string out;
  out.reserve(piece.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// `levels` nested elements around `inner`.
inline std::string Nested(int levels, const std::string& inner) {
  return Repeat("<a>", levels) + inner + Repeat("</a>", levels);
}

// Levels of markup below `root`, without recursion. TinyXML links every
// node it starts, even one it gives up on, so this is the deepest markup a
// parse reached; CDATA counts as markup, plain text does not.
inline int MarkupDepth(const TiXmlNode* root) {
  int deepest = 0;
  std::vector<std::pair<const TiXmlNode*, int>> pending = {{root, 0}};
  while (!pending.empty()) {
    const auto [node, level] = pending.back();
    pending.pop_back();
    if (level > deepest) deepest = level;
    for (const TiXmlNode* child = node->FirstChild(); child != nullptr;
         child = child->NextSibling()) {
      const TiXmlText* text = child->ToText();
      if (text == nullptr || text->CDATA()) {
        pending.emplace_back(child, level + 1);
      }
    }
  }
  return deepest;
}

}  // namespace dvr::test
