// Throw-away stand-ins of the live view and the page, built on other
// branches, so that Web.so links and runs before they are merged.
#include "live_hub.h"
#include "static_files.h"

namespace dvr::web {

struct LiveHub::State {};
LiveHub::LiveHub(Release, Options) : state(std::make_unique<State>()) {}
LiveHub::~LiveHub() = default;
bool LiveHub::OnFrame(uint32_t, const _EventPayload&, void*, uint32_t) {
  return false;
}
std::shared_ptr<LiveClient> LiveHub::Join(uint16_t, unsigned& status,
                                          std::string& problem) {
  status = 404;
  problem = "no frame of that camera yet";
  return nullptr;
}
void LiveHub::Close() {}
LiveHub::Figures LiveHub::figures() const { return {}; }

const StaticFile* FindStaticFile(std::string_view path) {
  static const StaticFile kFiles[] = {
      {"/", "text/html; charset=utf-8",
       "<!DOCTYPE html><title>dvrcore</title><p>dvrcore</p>\n"},
      {"/login", "text/html; charset=utf-8",
       "<!DOCTYPE html><title>Log in</title><form id=\"login\"></form>\n"},
      {"/app.js", "text/javascript; charset=utf-8", "\n"},
      {"/style.css", "text/css; charset=utf-8", "\n"},
  };
  for (const StaticFile& file : kFiles) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

}  // namespace dvr::web
