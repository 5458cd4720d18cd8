#include "support/user_parent.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <linux/capability.h>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

namespace dvr::test {
namespace {

// Only async-signal-safe calls from here on: the caller is a forked child.
[[noreturn]] void Fail(const char* step) {
  const char prefix[] = "test user change failed: ";
  ssize_t ignored = write(STDERR_FILENO, prefix, sizeof prefix - 1);
  ignored = write(STDERR_FILENO, step, std::strlen(step));
  ignored = write(STDERR_FILENO, "\n", 1);
  static_cast<void>(ignored);
  _exit(126);
}

}  // namespace

void BecomeUser(const TestUser& user) {
  const uint32_t keep = user.ambientCapabilities;
  // Without this the change of user empties the permitted set, and the
  // capabilities could not be raised again below.
  if (keep != 0 && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) {
    Fail("PR_SET_KEEPCAPS");
  }
  if (setgroups(1, &user.gid) != 0) Fail("setgroups");
  if (setgid(user.gid) != 0) Fail("setgid");
  if (setuid(user.uid) != 0) Fail("setuid");
  if (keep == 0) return;
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  __user_cap_data_struct data[2] = {};
  data[0].effective = keep;
  data[0].permitted = keep;
  data[0].inheritable = keep;  // an ambient capability must be inheritable
  if (syscall(SYS_capset, &header, data) != 0) Fail("capset");
  for (unsigned long cap = 0; cap < 32; ++cap) {
    if (((keep >> cap) & 1u) != 0 &&
        prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0) {
      Fail("PR_CAP_AMBIENT_RAISE");
    }
  }
}

void HandOverCoreDirectory(const std::string& coreDirectory,
                           const TestUser& user) {
  namespace fs = boost::filesystem;
  const fs::path core(coreDirectory);
  fs::permissions(core.parent_path(),
                  fs::perms::owner_all | fs::perms::group_read |
                      fs::perms::group_exe | fs::perms::others_read |
                      fs::perms::others_exe);
  auto give = [&](const fs::path& path) {
    if (lchown(path.c_str(), user.uid, user.gid) != 0) {
      throw std::runtime_error("cannot hand over " + path.string());
    }
  };
  give(core);
  for (fs::recursive_directory_iterator it(core), end; it != end; ++it) {
    give(it->path());
  }
}

UserParent::UserParent() {
  // Close-on-exec: the program itself must not inherit either end.
  if (pipe2(pidPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

UserParent::~UserParent() {
  for (int fd : pidPipe) {
    if (fd >= 0) close(fd);
  }
}

ChildProcess::Options UserParent::Launch(ChildProcess::Options program,
                                         const TestUser& user) {
  args = program.argv;
  argv.clear();
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  program.beforeExec = [this, user] { RunIntermediate(user); };
  return program;
}

void UserParent::RunIntermediate(const TestUser& user) {
  if (!user.rootProgram) {
    BecomeUser(user);
  } else if (setgroups(1, &user.gid) != 0 || setresgid(user.gid, 0, 0) != 0 ||
             setresuid(user.uid, 0, 0) != 0) {
    // The effective and saved IDs stay 0, and with them every capability.
    Fail("setresuid");
  }
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) Fail("fork");
  if (child == 0) {
    if (user.rootProgram &&
        (setgroups(0, nullptr) != 0 || setresgid(0, 0, 0) != 0 ||
         setresuid(0, 0, 0) != 0)) {
      Fail("back to root");
    }
    // A test that fails early kills the intermediate; take the program
    // with it rather than leave it running.
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (getppid() != parent) _exit(127);
    execv(argv[0], argv.data());
    Fail("execv");
  }
  ssize_t ignored = write(pidPipe[1], &child, sizeof child);
  static_cast<void>(ignored);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) _exit(125);
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

pid_t UserParent::ProgramPid(std::chrono::milliseconds deadline) {
  if (programPid > 0) return programPid;
  // The intermediate exists by now: without our copy of the writing end,
  // its death before the report shows as the end of the pipe.
  if (pidPipe[1] >= 0) {
    close(pidPipe[1]);
    pidPipe[1] = -1;
  }
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    pollfd ready{pidPipe[0], POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return -1;
    pid_t pid = -1;
    const ssize_t got = read(pidPipe[0], &pid, sizeof pid);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof pid)) return -1;
    programPid = pid;
    return pid;
  }
}

}  // namespace dvr::test
