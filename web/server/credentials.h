#pragma once

// Who may use the web page: the users of web.xml, the sessions of those
// who logged in (random 32-byte tokens, forgotten after 12 hours without
// use), and the Authorization: Basic headers verified in the last minute
// (so that a scraper does not pay the slow hash on every request). Only
// one password is checked at a time: yescrypt is slow on purpose, and a
// crowd of guesses must not take every thread, so a check that cannot
// start within kCheckWaitMicros gives up as kBusy. Safe from any thread.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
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
  static constexpr int64_t kCheckWaitMicros = 1'000'000;

  enum class Verdict { kRight, kWrong, kBusy };

  Credentials(std::vector<WebUser> users, Clock clock);

  // kRight with a new session's token (64 hex characters) in `token` when
  // the password is the user's.
  Verdict Login(const std::string& user, const std::string& password,
                std::string& token);
  void Logout(const std::string& token);
  // True for the token of a live session, which it keeps alive.
  bool HasSession(const std::string& token);
  // kRight when the value of an Authorization header ("Basic ...") names
  // a user and the right password.
  Verdict Basic(const std::string& header);

 private:
  Verdict Check(const std::string& user, const std::string& password);
  void Forget(int64_t now) REQUIRES(mutex);

  const std::vector<WebUser> users;
  const Clock now;
  // One check at a time: `checking` is set across a hash, and the next
  // check waits on `checkDone`. Never held with `mutex`.
  Mutex checkMutex;
  std::condition_variable checkDone;
  bool checking GUARDED_BY(checkMutex) = false;
  Mutex mutex;
  std::map<std::string, int64_t> sessions GUARDED_BY(mutex);  // last use
  std::map<std::string, int64_t> verified GUARDED_BY(mutex);  // when
};

}  // namespace dvr::web
