// The real sink of the core: the system log for critical messages, the
// console when standard output is a terminal. Each test runs the sink in a
// forked child, since whether standard output is a terminal is decided
// once per process; the children fork before any thread exists.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error_text.h"
#include "core/dvrcore.h"
#include "support/child_process.h"
#include "support/pseudo_terminal.h"
#include "support/temp_dir.h"

namespace dvr::test {
namespace {

constexpr std::chrono::milliseconds kDeadline{10000};
constexpr uint32_t kRecorder = 0x00070000u;  // named "recorderpi"
constexpr uint32_t kCamera = 0x00080000u;    // named "cam"
constexpr uint32_t kUnnamed = 0x00090000u;   // missing from the names

// Exit statuses of the children.
constexpr int kChildDone = 0;
constexpr int kNoNamespace = 10;  // a mount namespace was refused

// Runs `body` in a forked child and returns its exit status; -1 when the
// child did not end in time or was killed.
int RunInChild(const std::function<int()>& body) {
  std::fflush(stdout);  // or the child would write our output again
  const pid_t child = fork();
  if (child == 0) {
    const int status = body();
    std::fflush(stdout);
    _exit(status);
  }
  if (child < 0) return -1;
  int status = 0;
  const bool ended = ChildProcess::WaitFor(
      [&] { return waitpid(child, &status, WNOHANG) == child; }, kDeadline);
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A core with names for the core and two plugins.
void NameProviders(dvrcore& core) {
  core.Host().SetProviderName(CORE_PROVIDER_ID, "core");
  core.Host().SetProviderName(kRecorder, "recorderpi");
  core.Host().SetProviderName(kCamera, "cam");
}

// Stands in for the system logger: a datagram socket that a child sees as
// /dev/log once it has mounted our directory over /dev.
class FakeDevLog {
 public:
  FakeDevLog() {
    WriteFile(dir / "null", "");
    socketFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = dir / "log";
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s",
                  path.c_str());
    bound = socketFd >= 0 &&
            bind(socketFd, reinterpret_cast<const sockaddr*>(&address),
                 sizeof address) == 0;
  }
  ~FakeDevLog() {
    if (socketFd >= 0) close(socketFd);
  }
  FakeDevLog(const FakeDevLog&) = delete;
  FakeDevLog& operator=(const FakeDevLog&) = delete;

  bool ready() const { return bound; }

  // In the child: from here on, /dev is our directory.
  bool Install() const {
    const std::string null = dir / "null";
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("/dev/null", null.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           mount(dir.path().c_str(), "/dev", nullptr, MS_BIND | MS_REC,
                 nullptr) == 0;
  }

  // Messages received until one contains `last`, or the deadline passed.
  std::vector<std::string> ReceiveUntil(const std::string& last) {
    std::vector<std::string> messages;
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    char buffer[2048];
    for (;;) {
      const ssize_t n = recv(socketFd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n >= 0) {
        messages.emplace_back(buffer, static_cast<std::size_t>(n));
        if (messages.back().find(last) != std::string::npos) break;
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd ready{socketFd, POLLIN, 0};
      poll(&ready, 1, static_cast<int>(left.count()));
    }
    return messages;
  }

 private:
  TempDir dir;
  int socketFd = -1;
  bool bound = false;
};

TEST(LogSinkTest, OnlyLevelHundredReachesTheSystemLog) {
  FakeDevLog devLog;
  ASSERT_TRUE(devLog.ready()) << ErrorText(errno);
  for (const bool background : {false, true}) {
    SCOPED_TRACE(background ? "in the background" : "in the foreground");
    const int status = RunInChild([&] {
      if (!devLog.Install()) return kNoNamespace;
      // Not a terminal: the system log must not depend on the console.
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      dvrcore core("/nonexistent/dvrcore");
      NameProviders(core);
      core.SetBackground(background);
      core.LogSink(CORE_PROVIDER_ID, 100, "first critical");
      for (int level : {99, 0, 25, 101, -1, 200}) {
        core.LogSink(CORE_PROVIDER_ID, level, "not critical");
      }
      core.LogSink(kCamera, 100, nullptr);
      core.LogSink(kUnnamed, 100, "last critical");
      return kChildDone;
    });
    if (status == kNoNamespace) {
      GTEST_SKIP() << "no private mount namespace for a fake /dev/log";
    }
    ASSERT_EQ(status, kChildDone);
    const std::vector<std::string> messages =
        devLog.ReceiveUntil("last critical");
    ASSERT_EQ(messages.size(), 2u) << testing::PrintToString(messages);
    // The C library's defaults: facility user (8) with priority critical.
    const std::string expected[] = {"first critical", "last critical"};
    for (std::size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(messages[i]);
      EXPECT_EQ(messages[i].rfind("<10>", 0), 0u);
      const std::string tail = ": " + expected[i];
      ASSERT_GE(messages[i].size(), tail.size());
      EXPECT_EQ(messages[i].substr(messages[i].size() - tail.size()), tail);
    }
  }
}

TEST(LogSinkTest, WritesOneLinePerMessageToATerminal) {
  PseudoTerminal terminal;
  const int status = RunInChild([&] {
    dup2(terminal.slave(), STDOUT_FILENO);
    dvrcore core("/nonexistent/dvrcore");
    NameProviders(core);
    core.LogSink(CORE_PROVIDER_ID, 25, "started");
    core.LogSink(kRecorder, 0, "long name");
    core.LogSink(kUnnamed, 50, "no name");
    core.LogSink(kCamera, 99, "short name");
    core.LogSink(CORE_PROVIDER_ID, 75, nullptr);
    core.LogSink(CORE_PROVIDER_ID, -1, "below the scale");
    core.LogSink(CORE_PROVIDER_ID, 101, "above the scale");
    core.SetBackground(true);
    core.LogSink(CORE_PROVIDER_ID, 50, "in the background");
    core.SetBackground(false);
    core.SetConsoleColour(false);
    core.LogSink(kCamera, 75, "without colour");
    core.LogSink(CORE_PROVIDER_ID, 25, "end");
    return kChildDone;
  });
  ASSERT_EQ(status, kChildDone);
  ASSERT_TRUE(terminal.ReadUntil(
      [](const std::string& text) {
        return text.find(" end\n") != std::string::npos;
      },
      kDeadline))
      << testing::PrintToString(terminal.Output());
  EXPECT_EQ(MaskClockTimes(terminal.Output()),
            "\x1b[32mHH:MM:SS\x1b[36m core  \x1b[0m started\n"
            "\x1b[35mHH:MM:SS\x1b[36m record\x1b[0m long name\n"
            "\x1b[33mHH:MM:SS\x1b[36m ?     \x1b[0m no name\n"
            "\x1b[31mHH:MM:SS\x1b[36m cam   \x1b[0m short name\n"
            "HH:MM:SS core   below the scale\n"
            "HH:MM:SS core   above the scale\n"
            "HH:MM:SS cam    without colour\n"
            "HH:MM:SS core   end\n");
}

TEST(LogSinkTest, DecidesOnceWhetherStandardOutputIsATerminal) {
  PseudoTerminal terminal;
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  const int status = RunInChild([&] {
    dup2(pipeFds[1], STDOUT_FILENO);
    dvrcore core("/nonexistent/dvrcore");
    NameProviders(core);
    core.LogSink(CORE_PROVIDER_ID, 25, "to a pipe");
    std::fflush(stdout);
    dup2(terminal.slave(), STDOUT_FILENO);
    core.LogSink(CORE_PROVIDER_ID, 25, "to a terminal");
    std::fflush(stdout);
    // The terminal keeps order: once this is read, the line would have been.
    const char kMark[] = "mark\n";
    return write(STDOUT_FILENO, kMark, sizeof kMark - 1) ==
                   static_cast<ssize_t>(sizeof kMark - 1)
               ? kChildDone
               : 1;
  });
  close(pipeFds[1]);
  ASSERT_EQ(status, kChildDone);
  char buffer[256];
  EXPECT_EQ(read(pipeFds[0], buffer, sizeof buffer), 0);  // the child is gone
  close(pipeFds[0]);
  ASSERT_TRUE(terminal.ReadUntil(
      [](const std::string& text) {
        return text.find("mark\n") != std::string::npos;
      },
      kDeadline));
  EXPECT_EQ(terminal.Output(), "mark\n");
}

}  // namespace
}  // namespace dvr::test
