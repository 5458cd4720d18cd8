#pragma once

// One HTTP request as the web plugin's routes see it: plain data, so the
// routes are tested without a socket.

#include <string>

namespace dvr::web {

struct WebRequest {
  std::string method;  // "GET", "HEAD" or "POST"
  std::string target;  // path and query as sent
  std::string cookie;  // the headers the routes read; empty when absent
  std::string authorization;
  std::string accept;
  std::string range;
  std::string contentType;
  std::string body;
};

}  // namespace dvr::web
