// The page's files as compiled into the plugin: byte for byte what is in
// web/page, under the paths the routes ask for, with their types.
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "static_files.h"

namespace dvr::web {
namespace {

std::string ReadSource(const std::string& name) {
  std::ifstream in(std::string(DVR_PAGE_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(StaticFilesTest, ServesEachFileAsWrittenWithItsType) {
  const struct {
    const char* path;
    const char* source;
    const char* type;
  } cases[] = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/login", "login.html", "text/html; charset=utf-8"},
      {"/app.js", "app.js", "text/javascript; charset=utf-8"},
      {"/style.css", "style.css", "text/css; charset=utf-8"},
      {"/login.js", "login.js", "text/javascript; charset=utf-8"},
      {"/login.css", "style.css", "text/css; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const StaticFile* file = FindStaticFile(c.path);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->path, c.path);
    EXPECT_EQ(file->contentType, c.type);
    EXPECT_EQ(file->body, ReadSource(c.source));
  }
}

TEST(StaticFilesTest, KnowsNoOtherPath) {
  for (const char* path : {"", "/index.html", "/login.html", "/app.js/",
                           "/APP.JS", "/style.css?x", "//", "/api/cameras"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(FindStaticFile(path), nullptr);
  }
}

// The page runs under a policy without inline script or style: no file may
// carry either, nor hand server text to the HTML parser.
TEST(StaticFilesTest, PagesCarryNoInlineScriptOrStyle) {
  const struct {
    const char* path;
    const char* script;
  } pages[] = {{"/", "<script src=\"/app.js\""},
               {"/login", "<script src=\"/login.js\""}};
  for (const auto& page : pages) {
    SCOPED_TRACE(page.path);
    const std::string_view body = FindStaticFile(page.path)->body;
    EXPECT_EQ(body.find("<style"), std::string_view::npos);
    EXPECT_EQ(body.find(" style="), std::string_view::npos);
    const std::string text(body);
    EXPECT_FALSE(std::regex_search(text, std::regex(R"( on[a-z]+=)")))
        << "an inline handler";
    EXPECT_NE(body.find(page.script), std::string_view::npos);
    EXPECT_EQ(body.find("<script>"), std::string_view::npos);
  }
  for (const char* path : {"/app.js", "/login.js"}) {
    const std::string_view script = FindStaticFile(path)->body;
    for (const char* banned : {"innerHTML", "outerHTML", "insertAdjacentHTML",
                               "document.write", "eval(", "new Function"}) {
      EXPECT_EQ(script.find(banned), std::string_view::npos)
          << path << ": " << banned;
    }
  }
}

}  // namespace
}  // namespace dvr::web
