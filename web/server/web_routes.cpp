/*
 * Turns one parsed request into one reply. Answer splits the target, handles the login paths and
 * logout before any access check, asks Allowed about everything else and hands what passes to
 * Routed, which matches the path against the data sources. The token that Login puts in the cookie
 * is what Allowed and Logout later read back. A source that was not given lets its paths fall
 * through to the common 404.
 */
#include "web_routes.h"

#include <nlohmann/json.hpp>

#include "camera_board.h"
#include "live_hub.h"
#include "recording_files.h"
#include "static_files.h"
#include "status_table.h"

namespace dvr::web {
namespace {

constexpr const char kJson[] = "application/json";
constexpr const char kMetricsType[] =
    "text/plain; version=0.0.4; charset=utf-8";

Reply JsonError(unsigned status, const std::string& text) {
  return TextReply(status, nlohmann::json{{"error", text}}.dump(), kJson);
}

Reply StaticReply(const std::string& path) {
  const StaticFile* file = FindStaticFile(path);
  if (file == nullptr) return JsonError(404, "not found");
  return TextReply(200, std::string(file->body),
                   std::string(file->contentType));
}

// A camera number in "/live/<number>.mp4": 1 to 65535, digits only.
bool LiveNumber(const std::string& rest, uint16_t& number) {
  static constexpr const char kSuffix[] = ".mp4";
  const std::size_t suffix = sizeof kSuffix - 1;
  // At most five digits may precede the suffix, so the sum below stays under 100000 and cannot
  // overflow. "65535.mp4" passes, "70000.mp4" fails the range test, and "007.mp4" is camera 7.
  if (rest.size() <= suffix || rest.size() > suffix + 5 ||
      rest.compare(rest.size() - suffix, suffix, kSuffix) != 0) {
    return false;
  }
  unsigned long value = 0;
  for (std::size_t i = 0; i < rest.size() - suffix; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return false;
    value = value * 10 + static_cast<unsigned long>(rest[i] - '0');
  }
  if (value < 1 || value > 65535) return false;
  number = static_cast<uint16_t>(value);
  return true;
}

// Passwords are being checked for others: the client may try again soon.
Reply Busy() {
  Reply reply = JsonError(503, "busy checking passwords, try again");
  reply.headers.emplace_back("Retry-After", "1");
  return reply;
}

bool StartsWith(const std::string& text, const char* prefix) {
  // Searching backwards from position 0 tests the start of the text alone, without scanning the
  // rest.
  return text.rfind(prefix, 0) == 0;
}

}  // namespace

// The credentials and the objects behind the source pointers are not owned here and must outlive
// this object.
WebRoutes::WebRoutes(Credentials& given, Sources list)
    : credentials(given), sources(std::move(list)) {}

Reply WebRoutes::Answer(const WebRequest& request) {
  const std::size_t question = request.target.find('?');
  // "/live/3.mp4?x=1" splits into "/live/3.mp4" and "x=1". Without a '?', npos makes substr take
  // the whole target, but npos + 1 would wrap to 0 and repeat the target as the query, hence the
  // test below. The path is matched as sent, without percent-decoding.
  const std::string path = request.target.substr(0, question);
  const std::string query =
      question == std::string::npos ? "" : request.target.substr(question + 1);
  if (path == "/login") {
    if (request.method == "POST") return Login(request);
    return StaticReply("/login");
  }
  // The login page's script and style hold nothing but the form's.
  if ((path == "/login.js" || path == "/login.css") &&
      request.method != "POST") {
    return StaticReply(path);
  }
  // Logout comes before the access check, so a client whose session has already ended still gets
  // its cookie cleared.
  if (path == "/logout" && request.method == "POST") return Logout(request);
  const Credentials::Verdict verdict = Allowed(request);
  if (verdict == Credentials::Verdict::kBusy) return Busy();
  if (verdict != Credentials::Verdict::kRight) {
    // A client that accepts HTML gets a page with a link and no WWW-Authenticate header, which
    // would make a browser open its own password prompt. Others get JSON with the Basic challenge.
    if (request.accept.find("text/html") != std::string::npos) {
      return TextReply(401,
                       "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
                       "<title>Login needed</title></head><body><p>"
                       "<a href=\"/login\">Log in</a> to see this page.</p>"
                       "</body></html>\n",
                       "text/html; charset=utf-8");
    }
    Reply reply = JsonError(401, "login needed");
    reply.headers.emplace_back("WWW-Authenticate", "Basic realm=\"dvrcore\"");
    return reply;
  }
  // The POST paths were handled above. Testing the method after access means that a stranger's
  // POST gets 401, not 405.
  if (request.method == "POST") return JsonError(405, "method not allowed");
  return Routed(request, path, query);
}

Reply WebRoutes::Routed(const WebRequest& request, const std::string& path,
                        const std::string& query) {
  if (path == "/" || path == "/app.js" || path == "/style.css") {
    return StaticReply(path);
  }
  if (path == "/api/cameras" && sources.board != nullptr) {
    return TextReply(200, sources.board->Json(), kJson);
  }
  if (path == "/api/status" && sources.status != nullptr) {
    return TextReply(200, sources.status->Json(), kJson);
  }
  if (sources.files != nullptr) {
    if (path == "/api/recordings") return sources.files->Cameras();
    static constexpr const char kList[] = "/api/recordings/";
    if (StartsWith(path, kList)) {
      // sizeof counts the terminating null, so the - 1 leaves exactly the text after the prefix:
      // "/api/recordings/5" passes on "5".
      return sources.files->List(path.substr(sizeof kList - 1));
    }
    static constexpr const char kFile[] = "/recordings/";
    if (StartsWith(path, kFile)) {
      std::string download;
      // Only the decoded value "1" asks for an attachment; an absent or malformed parameter counts
      // as no.
      const bool attachment =
          FormValue(query, "download", download) && download == "1";
      Reply reply =
          sources.files->Serve(path.substr(sizeof kFile - 1), request.range,
                               attachment, request.method == "HEAD");
      // A Cache-Control header set by Serve is kept, so the reply does not carry two; errors and
      // other replies from 300 up get none here.
      bool cacheGiven = false;
      for (const auto& header : reply.headers) {
        if (header.first == "Cache-Control") cacheGiven = true;
      }
      // Recordings do not change once written; a page may keep what it read.
      if (!cacheGiven && reply.status < 300) {
        reply.headers.emplace_back("Cache-Control", "private, max-age=0");
      }
      return reply;
    }
  }
  static constexpr const char kLive[] = "/live/";
  uint16_t number = 0;
  if (StartsWith(path, kLive) && sources.live != nullptr &&
      LiveNumber(path.substr(sizeof kLive - 1), number)) {
    unsigned status = 404;
    std::string problem;
    // A null client means that the join was refused, with the reason in status and problem.
    // Otherwise the reply takes over the client in place of a body.
    std::shared_ptr<LiveClient> client =
        sources.live->Join(number, status, problem);
    if (!client) return JsonError(status, problem);
    Reply reply;
    reply.contentType = "video/mp4";
    reply.live = std::move(client);
    return reply;
  }
  if (path == "/metrics" && sources.metrics) {
    return TextReply(200, sources.metrics(), kMetricsType);
  }
  return JsonError(404, "not found");
}

Reply WebRoutes::Login(const WebRequest& request) {
  // Testing the prefix lets parameters such as "; charset=utf-8" follow the type.
  if (!StartsWith(request.contentType, "application/x-www-form-urlencoded")) {
    return JsonError(415, "the form must be application/x-www-form-urlencoded");
  }
  std::string user;
  std::string password;
  // An empty value such as "user=" passes here and is left to the credentials to judge; a missing
  // field or a broken escape gives 400.
  if (!FormValue(request.body, "user", user) ||
      !FormValue(request.body, "password", password)) {
    return JsonError(400, "user and password are needed");
  }
  std::string token;
  const Credentials::Verdict verdict = credentials.Login(user, password, token);
  if (verdict == Credentials::Verdict::kBusy) return Busy();
  if (verdict != Credentials::Verdict::kRight) {
    return JsonError(401, "wrong user or password");
  }
  Reply reply = TextReply(204, "");
  // HttpOnly hides the token from page scripts, and SameSite=Strict keeps browsers from sending it
  // with requests that other sites start. With no Max-Age or Expires, it is a session cookie in
  // the browser.
  reply.headers.emplace_back("Set-Cookie",
                             std::string(kCookieName) + "=" + token +
                                 "; Path=/; HttpOnly; SameSite=Strict");
  return reply;
}

Reply WebRoutes::Logout(const WebRequest& request) {
  const std::string token = CookieValue(request.cookie, kCookieName);
  if (!token.empty()) credentials.Logout(token);
  Reply reply = TextReply(204, "");
  // The name and Path must match those set by Login, or the browser would keep the old cookie;
  // Max-Age=0 expires it at once. The reply is the same whether or not a token was sent.
  reply.headers.emplace_back(
      "Set-Cookie", std::string(kCookieName) +
                        "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  return reply;
}

// A known session settles the matter before the Authorization header is looked at. A stale cookie
// does no harm, since the header still gets its turn, and kBusy can come only from that second
// step.
Credentials::Verdict WebRoutes::Allowed(const WebRequest& request) {
  const std::string token = CookieValue(request.cookie, kCookieName);
  if (!token.empty() && credentials.HasSession(token)) {
    return Credentials::Verdict::kRight;
  }
  if (request.authorization.empty()) return Credentials::Verdict::kWrong;
  return credentials.Basic(request.authorization);
}

}  // namespace dvr::web
