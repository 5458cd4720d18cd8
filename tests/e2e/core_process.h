#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "base/error_text.h"
#include "support/child_process.h"
#include "support/core_stage.h"
#include "support/pseudo_terminal.h"
#include "support/temp_dir.h"
#include "support/test_plugins.h"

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

// The command that starts `argv` so that the core's own crash report runs:
// under AddressSanitizer the sanitizer's handlers leave the fatal signals
// to it.
inline std::vector<std::string> Crashable(std::vector<std::string> argv) {
#if defined(__SANITIZE_ADDRESS__)
  const char* given = std::getenv("ASAN_OPTIONS");
  std::string options = given != nullptr ? given : "";
  options +=
      ":handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0"
      ":handle_abort=0";
  argv.insert(argv.begin(), {"/usr/bin/env", "ASAN_OPTIONS=" + options});
#endif
  return argv;
}

// An accounts file the start-up check accepts; its content is the plugins'.
constexpr const char* kAccounts = "<Accounts><User Name=\"admin\"/></Accounts>";

// A test with a core directory of its own: the accounts file in place and
// kit plugins installed into its "plugins" folder.
class StagedCoreTest : public testing::Test {
 protected:
  StagedCoreTest() {
    boost::filesystem::create_directories(InCore("plugins"));
    WriteFile(InCore("useraccounts.xml"), kAccounts);
  }
  std::string InCore(const std::string& name) const {
    return stage.coreDirectory() + "/" + name;
  }
  std::string Plugin(const std::string& name, const std::string& config) {
    return InstallTestPlugin("tp_full", InCore("plugins/" + name), config);
  }
  CoreStage stage;
};

// SIGTERM, then the end an operator expects: exit status 0 in time.
inline void StopCleanly(ConsoleCore& core) {
  core.process.Signal(SIGTERM);
  const auto end = core.process.Wait(kStopDeadline);
  ASSERT_TRUE(end.has_value()) << "the core did not stop";
  EXPECT_TRUE(end->exited) << "killed by " << SignalText(end->signal) << "\n"
                           << core.process.Stderr();
  EXPECT_EQ(end->status, 0) << core.process.Stderr();
}

// Starts `options` (its argv naming descriptor 3) with the other end of a
// sequenced-packet socket pair as descriptor 3, the core's ipc pipe; the
// supervisor's end goes to `supervisor`, for the caller to close.
inline std::unique_ptr<ConsoleCore> StartWithSupervisorPipe(
    ChildProcess::Options options, int& supervisor) {
  int pair[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  supervisor = pair[0];
  const int end = pair[1];
  options.beforeExec = [end] { dup2(end, 3); };
  auto core = std::make_unique<ConsoleCore>(std::move(options));
  close(pair[1]);
  return core;
}

// How many times `what` stands in `text`.
inline std::size_t Occurrences(const std::string& text,
                               const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos;
       at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace dvr::test
