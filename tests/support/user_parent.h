#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace dvr::test {

// An account a test, running as root, runs processes as, and the low 32
// capabilities it hands on to the programs it starts (as ambient ones).
struct TestUser {
  uid_t uid = 65534;  // "nobody"
  gid_t gid = 65534;
  uint32_t ambientCapabilities = 0;
  // For UserParent only: the intermediate changes its real user and group
  // alone and stays root otherwise, so that the program it starts can run
  // as root under a parent of another user. Ambient capabilities are then
  // left alone.
  bool rootProgram = false;
};

// Turns the calling process, a child between fork and exec, into `user`:
// groups, group, then user ID. With ambient capabilities the process keeps
// them permitted, effective, inheritable and ambient, so that they survive
// the exec of an ordinary binary. A failed step ends the process with
// status 126 and a line on its standard error.
void BecomeUser(const TestUser& user);

// Gives the core directory tree to `user` and lets everybody through its
// parent (a temporary directory, private when created), so that a core of
// that user can run from it and its plugins can write beside themselves.
void HandOverCoreDirectory(const std::string& coreDirectory,
                           const TestUser& user);

// Starts a program the way a supervisor of another user would: a ChildProcess
// built from Launch's options is an intermediate parent that becomes the
// user, starts the program as its own child and ends with that child's exit
// status (128 + signal when it was killed). The ChildProcess's Wait thus
// reports the program's end, its captured error output and standard output
// are the program's, and the program's parent is of the given user. The
// program is killed when the intermediate dies first. One launch per object.
class UserParent {
 public:
  UserParent();
  ~UserParent();
  UserParent(const UserParent&) = delete;
  UserParent& operator=(const UserParent&) = delete;

  // `program` as for a ChildProcess; the result replaces its beforeExec.
  ChildProcess::Options Launch(ChildProcess::Options program,
                               const TestUser& user);
  // The program's process ID once the intermediate has started it; -1 when
  // it did not within the deadline.
  pid_t ProgramPid(std::chrono::milliseconds deadline);

 private:
  void RunIntermediate(const TestUser& user);

  int pidPipe[2] = {-1, -1};  // the intermediate writes the program's pid
  std::vector<std::string> args;
  std::vector<char*> argv;  // into `args`, built before the fork
  pid_t programPid = -1;
};

}  // namespace dvr::test
