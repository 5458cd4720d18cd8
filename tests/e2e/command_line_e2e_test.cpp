// The command line and the exit statuses, against the real binary.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include "e2e/core_process.h"
#include "support/core_stage.h"

namespace dvr::test {
namespace {

std::string HelpFor(const std::string& program) {
  return "core version 20.12.6.0\nUsage: " + program + " <pipe>\n";
}

TEST(CommandLineE2eTest, HelpOptionsPrintVersionAndUsageAndExitZero) {
  CoreStage stage;
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {"-help"}, {"-hx"}, {"-q", "-h"}, {"--help", "-h"}, {"-", "-h"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    std::vector<std::string> argv = {stage.binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess core(argv);
    const auto end = core.Wait(kStopDeadline);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->exited);
    EXPECT_EQ(end->status, 0);
    EXPECT_EQ(core.Stderr(), HelpFor(stage.binary()));
    EXPECT_EQ(core.Stdout(), "");
  }
}

TEST(CommandLineE2eTest, HelpUsesTheProgramNameAsInvoked) {
  CoreStage stage;
  ChildProcess core({stage.binary(), "-h"});
  ASSERT_TRUE(core.Wait(kStopDeadline).has_value());
  EXPECT_EQ(core.Stderr(), HelpFor(stage.binary()));

  ChildProcess relative({"./dvrcore", "-h"}, stage.coreDirectory());
  ASSERT_TRUE(relative.Wait(kStopDeadline).has_value());
  EXPECT_EQ(relative.Stderr(), HelpFor("./dvrcore"));
}

// The descriptor argument is converted like strtol: only the descriptor it
// names, made a real socket in the child, lets Init succeed.
TEST(CommandLineE2eTest, DescriptorArgumentSelectsTheInheritedSocket) {
  const struct {
    std::vector<std::string> args;
    int socketAt;  // where the child finds its end of a socket pair
    int status;
  } cases[] = {
      {{}, -1, 0},          // no descriptor: no supervisor channel
      {{"--help"}, -1, 0},  // skipped option, then no descriptor
      {{"-q", "12"}, 12, 0}, {{"  12"}, 12, 0}, {{"12xyz"}, 12, 0},
      {{"abc"}, 0, 0},       {{"13"}, 12, 2},   {{"7", "-h"}, -1, 2},
  };
  CoreStage stage;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    std::vector<std::string> argv = {stage.binary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess::Options options;
    options.argv = argv;
    const int childEnd = pair[1];
    const int target = c.socketAt;
    options.beforeExec = [childEnd, target] {
      // Nothing but the chosen descriptor may look open to the core.
      for (int fd : {0, 7, 12, 13}) {
        if (fd != target) close(fd);
      }
      if (target >= 0) dup2(childEnd, target);
    };
    ConsoleCore core(options);
    close(pair[1]);
    if (c.status == 0) {
      ASSERT_TRUE(core.WaitUntilStarted()) << core.process.Stderr();
      core.process.Signal(SIGTERM);
    }
    const auto end = core.process.Wait(kStopDeadline);
    close(pair[0]);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->exited);
    EXPECT_EQ(end->status, c.status);
    EXPECT_EQ(core.process.Stderr(),
              c.status == 2 ? "failed to initialize core\n" : "");
    if (c.status == 2) {
      EXPECT_TRUE(core.WaitForConsole("failed to open ipc pipe"));
    }
  }
}

TEST(CommandLineE2eTest, UnresolvableExecutablePathExitsWithStatusOne) {
  CoreStage stage;
  const std::string gone = stage.tempPath("gone");
  ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
  ChildProcess::Options options;
  options.argv = {stage.binary()};
  options.workingDirectory = gone;
  // Without a working directory the path of the executable has no base.
  options.beforeExec = [gone] { rmdir(gone.c_str()); };
  ChildProcess core(options);
  const auto end = core.Wait(kStopDeadline);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->status, 1);
  EXPECT_EQ(core.Stderr(), "failed to find canonical path\n");
}

}  // namespace
}  // namespace dvr::test
