#pragma once

// The page, its script and its style, built into the plugin so that
// nothing is fetched from elsewhere at run time.

#include <string_view>

namespace dvr::web {

struct StaticFile {
  std::string_view path;         // "/", "/app.js", "/style.css", "/login"
  std::string_view contentType;  // with charset
  std::string_view body;
};

// The file served at `path`, or null.
const StaticFile* FindStaticFile(std::string_view path);

}  // namespace dvr::web
