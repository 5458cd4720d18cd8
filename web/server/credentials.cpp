/*
 * Decides whether a request comes from a known user, by session token or by password. Login and
 * Basic go through Check for the slow hash and record a success in a map under `mutex`: tokens for
 * Login, whole header values for Basic. Later requests are answered from those maps. Stale entries
 * leave when a call runs Forget, not on a timer, and `mutex` is not held during a hash.
 */
#include "credentials.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "password_hash.h"

namespace dvr::web {
namespace {

constexpr std::size_t kTokenBytes = 32;

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Gathers six bits per character and emits a byte once eight are there. "TWE=" gives 19 and 22, so
// 'M' goes out and four bits stay; 4 completes 'a' and the last two bits are dropped. Missing
// padding is accepted.
bool DecodeBase64(const std::string& text, std::string& out) {
  out.clear();
  unsigned bits = 0;
  int count = 0;
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '=') --end;
  if (text.size() - end > 2) return false;
  for (std::size_t i = 0; i < end; ++i) {
    const int value = Base64Value(text[i]);
    if (value < 0) return false;
    // Used bits are not masked off; they drift out at the top, and only the low ones are read.
    bits = (bits << 6) | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return true;
}

// Drops the entry of `entries` used longest ago.
void DropOldest(std::map<std::string, int64_t>& entries) {
  const auto oldest = std::min_element(
      entries.begin(), entries.end(),
      [](const auto& a, const auto& b) { return a.second < b.second; });
  // Erasing end() is undefined, so an empty map is left alone.
  if (oldest != entries.end()) entries.erase(oldest);
}

}  // namespace

Credentials::Credentials(std::vector<WebUser> list, Clock clock)
    : users(std::move(list)), now(std::move(clock)) {}

Credentials::Verdict Credentials::Check(const std::string& user,
                                        const std::string& password) {
  const auto found =
      std::find_if(users.begin(), users.end(),
                   [&](const WebUser& u) { return u.name == user; });
  {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::microseconds(kCheckWaitMicros);
    MutexLock lock(checkMutex);
    // A wakeup alone proves nothing, so the flag is tested again, against the same deadline.
    while (checking &&
           lock.WaitUntil(checkDone, deadline) != std::cv_status::timeout) {
    }
    // Tests the flag, not the timeout: a turn that came free just at the deadline is still taken.
    if (checking) return Verdict::kBusy;
    checking = true;
  }
  bool right = false;
  if (found == users.end()) {
    // An unknown user costs a hash too, so that the time of the answer
    // does not tell which users exist.
    VerifyPassword(password, users.empty() ? "" : users.front().hash);
  } else {
    right = VerifyPassword(password, found->hash);
  }
  {
    MutexLock lock(checkMutex);
    checking = false;
  }
  checkDone.notify_one();
  return right ? Verdict::kRight : Verdict::kWrong;
}

Credentials::Verdict Credentials::Login(const std::string& user,
                                        const std::string& password,
                                        std::string& token) {
  token.clear();
  const Verdict verdict = Check(user, password);
  if (verdict != Verdict::kRight) return verdict;
  token = RandomHex(kTokenBytes);
  if (token.empty()) return Verdict::kBusy;
  const int64_t time = now();
  MutexLock lock(mutex);
  // Expired sessions go first, so that they do not cost a live one its place.
  Forget(time);
  if (sessions.size() >= kMaxSessions) DropOldest(sessions);
  sessions[token] = time;
  return Verdict::kRight;
}

void Credentials::Logout(const std::string& token) {
  MutexLock lock(mutex);
  sessions.erase(token);
}

bool Credentials::HasSession(const std::string& token) {
  if (token.size() != kTokenBytes * 2) return false;
  const int64_t time = now();
  MutexLock lock(mutex);
  Forget(time);
  const auto found = sessions.find(token);
  if (found == sessions.end()) return false;
  // The twelve idle hours start again from this use.
  found->second = time;
  return true;
}

Credentials::Verdict Credentials::Basic(const std::string& header) {
  static constexpr const char kScheme[] = "Basic ";
  // The length cap also bounds the keys kept in `verified`.
  if (header.size() > 512 ||
      header.compare(0, sizeof kScheme - 1, kScheme) != 0) {
    return Verdict::kWrong;
  }
  {
    const int64_t time = now();
    MutexLock lock(mutex);
    Forget(time);
    // A hit does not renew the entry, so a password is hashed again after a minute even under
    // steady use.
    if (verified.count(header) != 0) return Verdict::kRight;
  }
  std::string decoded;
  if (!DecodeBase64(header.substr(sizeof kScheme - 1), decoded)) {
    return Verdict::kWrong;
  }
  // The first colon splits: "ann:a:b" is user "ann" with password "a:b".
  const auto colon = decoded.find(':');
  if (colon == std::string::npos) return Verdict::kWrong;
  const Verdict verdict =
      Check(decoded.substr(0, colon), decoded.substr(colon + 1));
  if (verdict != Verdict::kRight) return verdict;
  // Read again because Check may have waited and hashed since the first reading.
  const int64_t time = now();
  MutexLock lock(mutex);
  if (verified.size() >= kMaxBasicMemory) DropOldest(verified);
  verified.emplace(header, time);
  return Verdict::kRight;
}

void Credentials::Forget(int64_t time) {
  for (auto it = sessions.begin(); it != sessions.end();) {
    it = time - it->second >= kSessionIdleMicros ? sessions.erase(it)
                                                 : std::next(it);
  }
  for (auto it = verified.begin(); it != verified.end();) {
    it = time - it->second >= kBasicMemoryMicros ? verified.erase(it)
                                                 : std::next(it);
  }
}

}  // namespace dvr::web
