#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/test_core.h"

namespace dvr::test {
namespace {

// One byte from `fd` within the deadline, or 0.
char ReadByte(int fd, int deadlineMs) {
  pollfd ready{fd, POLLIN, 0};
  char byte = 0;
  if (poll(&ready, 1, deadlineMs) == 1 && read(fd, &byte, 1) == 1) return byte;
  return 0;
}

// Whether the process has no signal waiting for delivery.
bool NothingPending(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  bool pending = false;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
      const std::string mask = line.substr(line.find_first_not_of(" \t", 7));
      pending = pending || mask.find_first_not_of('0') != std::string::npos;
    }
  }
  return !pending;
}

// The core runs in a child of its own, since signals and the working
// directory belong to the whole process. Its sink reports the start and
// holds the shutdown at "stopping core version" until told to go on.
TEST(StopSignalTest, SignalsDuringTheShutdownDoNotCutItShort) {
  TempDir dir;
  int ready[2];
  int proceed[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(proceed), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(10);
    TestCore core(dir / "dvrcore");
    core.onLine = [&](const TestCore::Line& line) {
      if (line.text.rfind("successfully started", 0) == 0) {
        if (write(ready[1], "R", 1) != 1) _exit(11);
      } else if (line.text.rfind("stopping core version", 0) == 0) {
        if (write(ready[1], "S", 1) != 1) _exit(11);
        char go = 0;
        ssize_t n;
        while ((n = read(proceed[0], &go, 1)) < 0 && errno == EINTR) {
        }
        if (n != 1) _exit(12);
      }
    };
    if (!core.Init(-1)) _exit(13);
    core.Start();
    _exit(0);
  }
  ASSERT_EQ(ReadByte(ready[0], 20000), 'R');
  kill(child, SIGTERM);
  ASSERT_EQ(ReadByte(ready[0], 20000), 'S');
  for (int signal : {SIGINT, SIGTERM, SIGQUIT}) kill(child, signal);
  EXPECT_TRUE(ChildProcess::WaitFor([&] { return NothingPending(child); },
                                    std::chrono::milliseconds(5000)));
  ASSERT_EQ(write(proceed[1], "G", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace dvr::test
