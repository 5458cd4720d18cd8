#pragma once

#include <chrono>

#include "support/child_process.h"

namespace dvr::test {

constexpr std::chrono::milliseconds kStartDeadline{20000};
constexpr std::chrono::milliseconds kStopDeadline{20000};

// The core is past its stop-signal set-up once its I/O thread exists.
inline bool WaitUntilRunning(const ChildProcess& core) {
  return ChildProcess::WaitFor([&] { return ThreadCount(core.pid()) >= 2; },
                               kStartDeadline);
}

}  // namespace dvr::test
