#include "static_files.h"

#include <iterator>

#include "page_files.inc"

namespace dvr::web {
namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";

const StaticFile kFiles[] = {
    {"/", kHtml, page_files::kIndexHtml},
    {"/login", kHtml, page_files::kLoginHtml},
    {"/app.js", "text/javascript; charset=utf-8", page_files::kAppJs},
    {"/style.css", "text/css; charset=utf-8", page_files::kStyleCss},
    // What the login page needs, served without a session: its own script,
    // and the one style sheet under a login path.
    {"/login.js", "text/javascript; charset=utf-8", page_files::kLoginJs},
    {"/login.css", "text/css; charset=utf-8", page_files::kStyleCss},
};

}  // namespace

const StaticFile* FindStaticFile(std::string_view path) {
  for (const StaticFile& file : kFiles) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

}  // namespace dvr::web
