// The console lines of the real binary: written only to a terminal.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "e2e/core_process.h"
#include "support/core_stage.h"
#include "support/pseudo_terminal.h"

namespace dvr::test {
namespace {

// The core's lines at level 25 and 100, their time masked.
std::string Green(const std::string& text) {
  return "\x1b[32mHH:MM:SS\x1b[36m core  \x1b[0m " + text;
}
std::string Red(const std::string& text) {
  return "\x1b[31mHH:MM:SS\x1b[36m core  \x1b[0m " + text;
}

// True when every line of `wanted` is a whole line of `output`, in order;
// other lines may come between them.
bool HasLinesInOrder(const std::string& output,
                     const std::vector<std::string>& wanted) {
  const std::vector<std::string> lines = CompleteLines(MaskClockTimes(output));
  auto next = lines.begin();
  for (const std::string& line : wanted) {
    next = std::find(next, lines.end(), line);
    if (next == lines.end()) return false;
    ++next;
  }
  return true;
}

// Whether the process has a handler for `signal`: the core has set up its
// stop signals, so a stop request is no longer fatal.
bool CatchesSignal(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) == 0) {
      const unsigned long long caught =
          std::stoull(line.substr(7), nullptr, 16);
      return ((caught >> (signal - 1)) & 1u) != 0;
    }
  }
  return false;
}

TEST(ConsoleE2eTest, ShowsStartAndStopOnATerminal) {
  CoreStage stage;
  ConsoleCore core({stage.binary()}, stage.coreDirectory());
  const std::vector<std::string> started = {
      Green("Current directory: " +
            boost::filesystem::canonical(stage.coreDirectory()).string()),
      Green("successfully started core version 20.12.6.0"),
  };
  ASSERT_TRUE(core.terminal.ReadUntil(
      [&](const std::string& text) { return HasLinesInOrder(text, started); },
      kStartDeadline))
      << testing::PrintToString(core.terminal.Output());

  core.process.Signal(SIGTERM);
  const auto end = core.process.Wait(kStopDeadline);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->status, 0);
  std::vector<std::string> all = started;
  all.push_back(Green("stopping core version 20.12.6.0..."));
  EXPECT_TRUE(core.terminal.ReadUntil(
      [&](const std::string& text) { return HasLinesInOrder(text, all); },
      kStopDeadline))
      << testing::PrintToString(core.terminal.Output());
  // Every line is a console line with a well-formed time of day.
  for (const std::string& line :
       CompleteLines(MaskClockTimes(core.terminal.Output()))) {
    EXPECT_EQ(line.substr(5, 8), "HH:MM:SS") << line;
  }
  EXPECT_EQ(core.process.Stdout(), "");
}

TEST(ConsoleE2eTest, ShowsCriticalLinesInRed) {
  CoreStage stage;
  ChildProcess::Options options;
  options.argv = {stage.binary(), "99"};
  options.workingDirectory = stage.coreDirectory();
  options.beforeExec = [] { close(99); };
  ConsoleCore core(options);
  const auto end = core.process.Wait(kStopDeadline);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->status, 2);
  EXPECT_TRUE(core.terminal.ReadUntil(
      [](const std::string& text) {
        return HasLinesInOrder(text, {Red("failed to open ipc pipe")});
      },
      kStopDeadline))
      << testing::PrintToString(core.terminal.Output());
}

TEST(ConsoleE2eTest, WritesNothingToStandardOutputThatIsAPipe) {
  const struct {
    std::vector<std::string> args;
    bool stopBySignal;
    int status;
  } cases[] = {
      {{}, true, 0},       // start and stop at level 25
      {{"99"}, false, 2},  // a critical message
  };
  CoreStage stage;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ChildProcess::Options options;
    options.argv = {stage.binary()};
    options.argv.insert(options.argv.end(), c.args.begin(), c.args.end());
    options.workingDirectory = stage.coreDirectory();
    options.beforeExec = [] { close(99); };
    ChildProcess core(options);
    if (c.stopBySignal) {
      ASSERT_TRUE(ChildProcess::WaitFor(
          [&] { return CatchesSignal(core.pid(), SIGTERM); }, kStartDeadline))
          << core.Stderr();
      core.Signal(SIGTERM);
    }
    const auto end = core.Wait(kStopDeadline);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->exited);
    EXPECT_EQ(end->status, c.status);
    EXPECT_EQ(core.Stdout(), "");
  }
}

}  // namespace
}  // namespace dvr::test
