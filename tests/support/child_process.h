#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dvr::test {

// How a child ended: an exit status or a signal.
struct ChildExit {
  bool exited = false;
  int status = -1;  // the exit status when exited
  int signal = 0;   // the terminating signal otherwise
};

// Runs a program with its standard output and error captured, for tests
// that drive the real binaries. Kills the child if it is still running
// when the object goes.
class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is the program path
    std::string workingDirectory;   // empty: the test's own
    std::vector<int> inheritedFds;  // kept open across exec
    int stdoutFd = -1;  // the child's standard output, when not captured
    // Runs in the child between fork and exec (for instance to remove
    // the working directory under the child's feet).
    std::function<void()> beforeExec;
  };

  explicit ChildProcess(const Options& options);
  explicit ChildProcess(const std::vector<std::string>& argv,
                        const std::string& workingDirectory = "")
      : ChildProcess(MakeOptions(argv, workingDirectory)) {}
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return child; }
  void Signal(int signal) const;

  // Waits for the end of the child; nullopt when the deadline passed.
  std::optional<ChildExit> Wait(std::chrono::milliseconds deadline);
  // Everything the child wrote so far (all of it once Wait returned).
  const std::string& Stdout();
  const std::string& Stderr();

  // Waits until `condition` holds or the deadline passes; true if it held.
  static bool WaitFor(const std::function<bool()>& condition,
                      std::chrono::milliseconds deadline);

 private:
  static Options MakeOptions(const std::vector<std::string>& argv,
                             const std::string& workingDirectory) {
    Options options;
    options.argv = argv;
    options.workingDirectory = workingDirectory;
    return options;
  }
  void Drain();

  pid_t child = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  std::string stdoutText;
  std::string stderrText;
  std::optional<ChildExit> exitState;
};

// The working directory of a process, from /proc.
std::string WorkingDirectoryOf(pid_t pid);

}  // namespace dvr::test
