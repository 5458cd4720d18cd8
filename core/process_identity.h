#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace dvr {

// Capability masks of the low 32 Linux capabilities.
constexpr uint32_t kStartupCapabilities =
    0x23000;  // NET_ADMIN, NET_RAW, SYS_RAWIO
constexpr uint32_t kRunningCapabilities = 0x3000;  // NET_ADMIN, NET_RAW

// The real user ID on the first "Uid:" line of a /proc status text.
std::optional<uint32_t> StatusUid(const std::string& statusText);

// The real user of process `pid`, 0 when its status cannot be read.
uint32_t UserOfProcess(pid_t pid);

// Takes on `uid`'s account: user, then group, then its supplementary
// groups. Logs the failure at level 100 and returns false; a process that
// fails half-way must end.
bool TakeOnUser(uint32_t uid);

// Effective and permitted capabilities of the calling thread become
// `mask`, inheritable and the upper 32 none. Logs a failure at level 50.
void SetCapabilities(uint32_t mask);

}  // namespace dvr
