/*
 * Starts a program by fork and exec with its error output, and usually its standard output, sent
 * into pipes. The parent's read ends are nonblocking, and Drain moves whatever they hold into two
 * strings that grow over the object's life. Wait alternates between polling for the child's end
 * and draining, then remembers the exit state, so later calls return it at once.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <boost/filesystem/operations.hpp>

namespace dvr::test {

ChildProcess::ChildProcess(const Options& options) {
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> args = options.argv;
  std::vector<char*> argv;
  // The pointers refer into args, which must stay unchanged until execv.
  argv.reserve(args.size() + 1);
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    // dup2 clears close-on-exec on its copies, so descriptors 1 and 2 survive exec while the pipe
    // originals close.
    dup2(options.stdoutFd >= 0 ? options.stdoutFd : out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    for (int fd : options.inheritedFds) {
      fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) & ~FD_CLOEXEC);
    }
    if (!options.workingDirectory.empty() &&
        chdir(options.workingDirectory.c_str()) != 0) {
      _exit(127);
    }
    if (options.beforeExec) options.beforeExec();
    execv(argv[0], argv.data());
    _exit(127);
  }
  // While the parent held a write end, reads could never reach end of file.
  close(out[1]);
  close(err[1]);
  stdoutFd = out[0];
  stderrFd = err[0];
  fcntl(stdoutFd, F_SETFL, O_NONBLOCK);
  fcntl(stderrFd, F_SETFL, O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  // A set exitState means Wait already reaped the child, so its pid may belong to another process.
  if (!exitState && child > 0) {
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
  }
  if (stdoutFd >= 0) close(stdoutFd);
  if (stderrFd >= 0) close(stderrFd);
}

void ChildProcess::Signal(int signal) const { kill(child, signal); }

void ChildProcess::Drain() {
  char buffer[4096];
  for (auto [fd, text] :
       {std::pair{stdoutFd, &stdoutText}, std::pair{stderrFd, &stderrText}}) {
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      // Stops at end of file (0) and on an empty pipe (-1).
      if (n <= 0) break;
      text->append(buffer, static_cast<size_t>(n));
    }
  }
}

std::optional<ChildExit> ChildProcess::Wait(
    std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!exitState) {
    int status = 0;
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) {
      ChildExit result;
      result.exited = WIFEXITED(status);
      // Exit code 3 gives status 3, signal 0; SIGKILL gives status -1, signal 9.
      result.status = result.exited ? WEXITSTATUS(status) : -1;
      result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      exitState = result;
      break;
    }
    // A child blocked on a full pipe would never exit.
    Drain();
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    pollfd fds[2] = {{stdoutFd, POLLIN, 0}, {stderrFd, POLLIN, 0}};
    poll(fds, 2, 10);
  }
  // Collects output written between the last drain and the exit.
  Drain();
  return exitState;
}

const std::string& ChildProcess::Stdout() {
  Drain();
  return stdoutText;
}

const std::string& ChildProcess::Stderr() {
  Drain();
  return stderrText;
}

bool ChildProcess::WaitFor(const std::function<bool()>& condition,
                           std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string WorkingDirectoryOf(pid_t pid) {
  boost::system::error_code error;
  // With the error code, a failed lookup yields an empty string instead of throwing.
  return boost::filesystem::read_symlink(
             "/proc/" + std::to_string(pid) + "/cwd", error)
      .string();
}

}  // namespace dvr::test
