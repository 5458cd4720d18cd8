#pragma once

// What each path of the web page answers, and who may ask: the login
// page and POST /login are open, everything else needs a session cookie
// or an Authorization: Basic header of a web.xml user. Called on the
// server's threads; what it reads from is safe from any thread.

#include <functional>
#include <string>

#include "credentials.h"
#include "reply.h"
#include "request_fields.h"
#include "web_request.h"

namespace dvr::web {

class CameraBoard;
class LiveHub;
class RecordingFiles;
class StatusTable;

class WebRoutes {
 public:
  static constexpr const char* kCookieName = "dvr_session";

  struct Sources {
    CameraBoard* board = nullptr;
    StatusTable* status = nullptr;
    LiveHub* live = nullptr;
    RecordingFiles* files = nullptr;
    std::function<std::string()> metrics;  // the whole /metrics text
  };

  WebRoutes(Credentials& credentials, Sources sources);

  Reply Answer(const WebRequest& request);

 private:
  Reply Login(const WebRequest& request);
  Reply Logout(const WebRequest& request);
  Credentials::Verdict Allowed(const WebRequest& request);
  Reply Routed(const WebRequest& request, const std::string& path,
               const std::string& query);

  Credentials& credentials;
  Sources sources;
};

}  // namespace dvr::web
