/*
 * Finds the user a process runs as from its /proc status, moves this process to an account, and
 * narrows the calling thread's capabilities. Switching to another account must come before
 * SetCapabilities: neither mask in the header keeps the right to change user or groups.
 */
#include "core/process_identity.h"

#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <linux/capability.h>
#include <sstream>

#include "base/error_text.h"
#include "log/core_log.h"

namespace dvr {

// A line with 1000 and 1001 after "Uid:" gives 1000, as the scan stops after the first number.
std::optional<uint32_t> StatusUid(const std::string& statusText) {
  std::istringstream lines(statusText);
  for (std::string line; std::getline(lines, line);) {
    unsigned int uid = 0;
    // The blank in the pattern also takes the tab after "Uid:".
    if (std::sscanf(line.c_str(), "Uid: %u", &uid) == 1) return uid;
  }
  return std::nullopt;
}

uint32_t UserOfProcess(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::ostringstream text;
  text << status.rdbuf();
  return StatusUid(text.str()).value_or(0);
}

bool TakeOnUser(uint32_t uid) {
  // getpwuid can return null without setting errno when no such account exists; a stale error
  // would then be logged.
  errno = 0;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): Init runs before any thread.
  const passwd* account = getpwuid(uid);
  if (account == nullptr) {
    CoreLog(kLevelCritical, "getpwuid failed: %s", ErrorText(errno).c_str());
    return false;
  }
  // The group follows the user: the kept capabilities still allow it.
  if (setuid(account->pw_uid) != 0 || setgid(account->pw_gid) != 0) {
    CoreLog(kLevelCritical, "setuid/gid failed: %s", ErrorText(errno).c_str());
    return false;
  }
  gid_t groups[256];
  int count = 256;
  // An account with more than 256 groups fails here; its list is not cut short.
  if (getgrouplist(account->pw_name, account->pw_gid, groups, &count) < 0) {
    CoreLog(kLevelCritical, "getgrouplist failed");
    return false;
  }
  if (setgroups(static_cast<std::size_t>(count), groups) != 0) {
    CoreLog(kLevelCritical, "setgroups failed: %s", ErrorText(errno).c_str());
    return false;
  }
  return true;
}

void SetCapabilities(uint32_t mask) {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;  // the calling thread only
  __user_cap_data_struct data[2] = {};
  data[0].effective = mask;
  data[0].permitted = mask;
  // capset cannot add to the permitted set: one bit not already held makes the whole call fail.
  if (syscall(SYS_capset, &header, data) != 0) {
    CoreLog(kLevelWarning, "capset failed: %s", ErrorText(errno).c_str());
  }
}

}  // namespace dvr
