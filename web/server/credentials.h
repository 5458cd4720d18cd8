#pragma once

// Who may use the web page: the users of web.xml, the sessions of those
// who logged in (random 32-byte tokens, forgotten after 12 hours without
// use), and the Authorization: Basic headers verified in the last minute
// (so that a scraper does not pay the slow hash on every request). Only
// one password is checked at a time: yescrypt is slow on purpose, and a
// crowd of guesses must not take every thread. Safe from any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "thread_annotations.h"
#include "web_settings.h"

namespace dvr::web {

class Credentials {
 public:
  // Microseconds on a monotonic clock; injectable for tests.
  using Clock = std::function<int64_t()>;
  static constexpr int64_t kSessionIdleMicros = int64_t{12} * 3600 * 1000000;
  static constexpr int64_t kBasicMemoryMicros = 60 * 1000000;
  // Beyond these, the entry used longest ago is forgotten first.
  static constexpr std::size_t kMaxSessions = 1024;
  static constexpr std::size_t kMaxBasicMemory = 64;

  Credentials(std::vector<WebUser> users, Clock clock);

  // A new session's token (64 hex characters) when the password is the
  // user's; empty otherwise.
  std::string Login(const std::string& user, const std::string& password);
  void Logout(const std::string& token);
  // True for the token of a live session, which it keeps alive.
  bool HasSession(const std::string& token);
  // True when the value of an Authorization header ("Basic ...") names a
  // user and the right password.
  bool AcceptsBasic(const std::string& header);

 private:
  bool Check(const std::string& user, const std::string& password);
  void Forget(int64_t now) REQUIRES(mutex);

  const std::vector<WebUser> users;
  const Clock now;
  // Held across a hash: one check at a time. Taken before `mutex`.
  std::mutex checkMutex;
  std::mutex mutex;
  std::map<std::string, int64_t> sessions GUARDED_BY(mutex);  // last use
  std::map<std::string, int64_t> verified GUARDED_BY(mutex);  // when
};

}  // namespace dvr::web
