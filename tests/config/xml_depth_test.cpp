// The nesting guard run before TinyXML parses a document, checked against
// TinyXML itself wherever the document is small enough to parse.
#include "config/xml_depth.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "support/xml_tree.h"

namespace dvr {
namespace {

using test::MarkupDepth;
using test::Nested;
using test::Repeat;

// TinyXML's own depth for `text`, read up to its first NUL as the core
// hands it over, with zeros after it for the parser to step onto.
int TinyXmlDepth(const std::string& text) {
  // Without a NUL, find returns npos and substr keeps the whole text.
  std::string padded = text.substr(0, text.find('\0'));
  padded.append(16, '\0');
  TiXmlDocument document;
  document.Parse(padded.c_str());
  return MarkupDepth(&document);
}

// `exceeds` is the one expected answer to whether the text nests deeper than `limit`; the guard
// and TinyXML are both held to it.
struct Case {
  const char* what;
  std::string text;
  int limit;
  bool exceeds;
};

// Every kind of markup node takes a level, plain text takes none: "<a><b>text</b></a>" has depth 2
// and stays within a limit of 2, while "<a><b><c/></b></a>" has depth 3 and exceeds it. Where
// TinyXML gives up early, only the part it reached counts, so "<a></b><c/></a>" stays at 1.
TEST(XmlDepthTest, AgreesWithTinyXml) {
  // A declaration that names no encoding makes TinyXML read UTF-8. There \xC2 opens a two-byte
  // sequence and takes the following '<' with it, so "<a>\xC2<b/></a>" has depth 1. Read byte by
  // byte, the same text has an element `b` and depth 2.
  const std::string utf8 = "<?xml version='1.0'?>";
  const Case cases[] = {
      {"text at the limit", "<a><b>text</b></a>", 2, false},
      {"element past the limit", "<a><b><c/></b></a>", 2, true},
      {"comment past the limit", "<a><b><!-- c --></b></a>", 2, true},
      {"CDATA past the limit", "<a><b><![CDATA[c]]></b></a>", 2, true},
      {"declaration past the limit", "<a><b><?xml version='1'?></b></a>", 2,
       true},
      {"DOCTYPE past the limit", "<a><b><!DOCTYPE c></b></a>", 2, true},
      {"processing instruction past the limit", "<a><b><?c?></b></a>", 2, true},
      {"'<' and a space past the limit", "<a><b>< c</b></a>", 2, true},
      {"'<' at the end past the limit", "<a><b><", 2, true},
      {"text before a '<' at the end", "<a><b>x<", 2, false},
      {"siblings do not nest", "<a><b/><b/><!--c--><b>x</b></a>", 2, false},
      {"end tag with white space", "<a></a ><b><c/></b>", 2, false},
      {"end tag with white space, one level less", "<a></a ><b><c/></b>", 1,
       true},
      {"markup in quoted attributes", "<a k=\"<b><c>\" j='>'><b/></a>", 2,
       false},
      {"markup in a comment", "<a><!-- <b><c> --></a>", 2, false},
      {"markup in CDATA", "<a><![CDATA[<b><c>]]></a>", 2, false},
      {"quoted '?>' and markup in a declaration",
       "<?xml version='<a><a>?>'?><a/>", 1, false},
      {"declaration ended at the first '>'", "<?xml x<a><a><a><a>?>", 2, true},
      {"unknown node ended at the first '>'", "<?foo <a><a><a><a>", 2, true},
      {"DOCTYPE ended at the first '>'", "<!DOCTYPE a [<!ENTITY b>]><a/>", 1,
       false},
      {"decimal reference over markup", "<a>&#<b><c>#;</a>", 1, false},
      {"hexadecimal reference over markup", "<a>&#x<b>x;</a>", 1, false},
      {"broken reference ends the parse", "<a>&#1<b>;</a>", 1, false},
      {"a lone '&' is text", "<a>& <b/></a>", 1, true},
      {"reference in a quoted attribute", "<a k='&#x<b>x;'><b/></a>", 1, true},
      {"UTF-8 lead byte over markup", utf8 + "<a>\xC2<b/></a>", 1, false},
      {"byte-order mark makes UTF-8", "\xEF\xBB\xBF<a>\xC2<b/></a>", 1, false},
      {"no declaration: byte by byte", "<a>\xC2<b/></a>", 1, true},
      {"legacy encoding: byte by byte",
       "<?XML version='1.0' encoding='ISO-8859-1'?><a>\xC2<b/></a>", 1, true},
      {"encoding name built of a reference",
       "<?xml encoding='&#85;TF-8'?><a>\xC2<b/></a>", 1, false},
      {"a lone '&' is left out of the encoding name",
       "<?xml encoding='UT&F-8'?><a>\xC2<b/></a>", 1, false},
      {"the first declaration decides",
       "<?xml encoding='latin1'?><?xml encoding='utf8'?><a>\xC2<b/></a>", 1,
       true},
      {"UTF-8 mark skipped inside a tag",
       "\xEF\xBB\xBF<a><\xEF\xBB\xBF b/></a>", 1, true},
      {"missing '=' ends the parse", "<a k><b/></a>", 1, false},
      {"duplicate attribute ends the parse", "<a k='1' k='2'><b/></a>", 1,
       false},
      {"quote in an unquoted value ends the parse", "<a k=v'><b/></a>", 1,
       false},
      {"unquoted value", "<a k=v><b/></a>", 1, true},
      {"'/' without '>' ends the parse", "<a / ><b/></a>", 1, false},
      {"wrong end tag ends the parse", "<a></b><c/></a>", 1, false},
      {"longer end tag ends the parse", "<a></ab><c/></a>", 1, false},
      {"text ends the document", "<a/>x<b><c/></b>", 1, false},
      {"NUL ends the document", std::string("<a>\0<b/></a>", 12), 1, false},
      {"no markup at all", "just text", 0, false},
      {"a top-level node past a limit of 0", "<!-- -->", 0, true},
      {"100 levels with text", Nested(100, "text"), kMaxXmlDepth, false},
      {"100 levels and a comment", Nested(100, "<!---->"), kMaxXmlDepth, true},
      {"100 levels and CDATA", Nested(100, "<![CDATA[]]>"), kMaxXmlDepth, true},
      {"101 levels", Nested(101, ""), kMaxXmlDepth, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The size is passed along because one of the texts holds a NUL, which the guard has to find
    // by itself.
    EXPECT_EQ(XmlNestingExceeds(c.text.data(), c.text.size(), c.limit),
              c.exceeds);
    // Holds the table itself to account: an expectation that TinyXML does not share fails here,
    // even if the guard agrees with it.
    EXPECT_EQ(TinyXmlDepth(c.text) > c.limit, c.exceeds);
  }
}

// The three texts that begin with a declaration, an unknown node or a DOCTYPE look like one long
// node, but TinyXML ends such a node at the first '>', which is that of the first "<a>". The
// remaining tags would then open real elements, one inside the other.
TEST(XmlDepthTest, RejectsWhatWouldExhaustTheStack) {
  // TinyXML must not run on these: it would recurse once per "<a>".
  const std::string cases[] = {
      Repeat("<a>", 1000000),
      "<?xml x" + Repeat("<a>", 200000) + "?>",
      "<?foo " + Repeat("<a>", 200000),
      "<!DOCTYPE a [" + Repeat("<a>", 200000) + "]>",
  };
  for (const std::string& text : cases) {
    // Twelve characters tell the cases apart; the full texts run to megabytes.
    SCOPED_TRACE(text.substr(0, 12));
    EXPECT_TRUE(XmlNestingExceeds(text.data(), text.size()));
    TiXmlDocument document;
    EXPECT_FALSE(ParseWithNestingLimit(document, text));
    // An empty document shows that the text was refused before any parsing, not given up halfway.
    EXPECT_EQ(document.FirstChild(), nullptr);
  }
}

TEST(XmlDepthTest, ParsesUpToTheLimit) {
  TiXmlDocument document;
  ASSERT_TRUE(ParseWithNestingLimit(document, Nested(100, "text")));
  EXPECT_EQ(MarkupDepth(&document), 100);
  const TiXmlNode* node = &document;
  // The walk starts at the document itself, so step 1 gives the outermost element and step 100 the
  // innermost.
  for (int i = 0; i < 100; ++i) node = node->FirstChildElement("a");
  ASSERT_NE(node, nullptr);
  EXPECT_STREQ(node->ToElement()->GetText(), "text");

  // Parsed but broken: TinyXML's error is reported.
  TiXmlDocument broken;
  // One hundred open tags are just within the limit, so the guard lets them pass and the missing
  // end tags are left for TinyXML to find.
  EXPECT_FALSE(ParseWithNestingLimit(broken, Repeat("<a>", 100) + "text"));
  EXPECT_TRUE(broken.Error());
}

TEST(XmlDepthTest, ParsesOnlyUpToTheFirstNul) {
  // The UTF-8 lead byte makes TinyXML step over the NUL; the document it
  // parses must still end there.
  const std::string text =
      "<?xml version='1.0'?><a>\xC2" + std::string(1, '\0') + "<b><c/></b>";
  // Counting past the NUL would find `b` and `c` inside `a`, three levels, and exceed the limit of
  // 1.
  EXPECT_FALSE(XmlNestingExceeds(text.data(), text.size(), 1));
  TiXmlDocument document;
  // The parse fails because `a` is never closed, not because of the depth. The depth of 1 below
  // shows that `b` was not reached.
  EXPECT_FALSE(ParseWithNestingLimit(document, text, 1));
  EXPECT_TRUE(document.Error());
  EXPECT_EQ(MarkupDepth(&document), 1);
}

}  // namespace
}  // namespace dvr
