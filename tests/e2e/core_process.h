#pragma once

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error_text.h"
#include "support/child_process.h"
#include "support/pseudo_terminal.h"

namespace dvr::test {

constexpr std::chrono::milliseconds kStartDeadline{20000};
constexpr std::chrono::milliseconds kStopDeadline{20000};

// The real core with its console on a pseudo-terminal, so that a test can
// wait for what it logs, as an operator would watch it.
class ConsoleCore {
 public:
  explicit ConsoleCore(ChildProcess::Options options)
      : process(WithTerminal(std::move(options), terminal)) {}
  ConsoleCore(const std::vector<std::string>& argv,
              const std::string& workingDirectory = "")
      : ConsoleCore(MakeOptions(argv, workingDirectory)) {}

  // Waits until the console shows `text`.
  bool WaitForConsole(const std::string& text,
                      std::chrono::milliseconds deadline = kStartDeadline) {
    return terminal.ReadUntil(
        [&](const std::string& output) {
          return output.find(text) != std::string::npos;
        },
        deadline);
  }
  // The whole start-up is done: the core is in its event loop.
  bool WaitUntilStarted() {
    return WaitForConsole("successfully started core version");
  }

  PseudoTerminal terminal;
  ChildProcess process;

 private:
  static ChildProcess::Options MakeOptions(
      const std::vector<std::string>& argv,
      const std::string& workingDirectory) {
    ChildProcess::Options options;
    options.argv = argv;
    options.workingDirectory = workingDirectory;
    return options;
  }
  static ChildProcess::Options WithTerminal(ChildProcess::Options options,
                                            const PseudoTerminal& terminal) {
    options.stdoutFd = terminal.slave();
    return options;
  }
};

// An accounts file the start-up check accepts; its content is the plugins'.
constexpr const char* kAccounts = "<Accounts><User Name=\"admin\"/></Accounts>";

// SIGTERM, then the end an operator expects: exit status 0 in time.
inline void StopCleanly(ConsoleCore& core) {
  core.process.Signal(SIGTERM);
  const auto end = core.process.Wait(kStopDeadline);
  ASSERT_TRUE(end.has_value()) << "the core did not stop";
  EXPECT_TRUE(end->exited) << "killed by " << SignalText(end->signal) << "\n"
                           << core.process.Stderr();
  EXPECT_EQ(end->status, 0) << core.process.Stderr();
}

}  // namespace dvr::test
