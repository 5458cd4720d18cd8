// Start-up and stop of the real binary.
#include <sys/stat.h>

#include <csignal>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "base/error_text.h"
#include "e2e/core_process.h"
#include "support/core_stage.h"

namespace dvr::test {
namespace {

// Starts the staged binary on a console, waits until it reports being started, and then signals it
// and waits for its end within the stop deadline. The first test checks how the core ends. The
// others check which working directory it has settled in, which has to be read before the stop
// signal, while the process still exists.
TEST(LifecycleE2eTest, EachStopSignalEndsTheCoreInOrder) {
  CoreStage stage;
  // One stage serves all three runs in turn; each core has ended before the next starts.
  for (int signal : {SIGTERM, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(SignalText(signal));
    ConsoleCore core({stage.binary()});
    ASSERT_TRUE(core.WaitUntilStarted());
    core.process.Signal(signal);
    const auto end = core.process.Wait(kStopDeadline);
    ASSERT_TRUE(end.has_value());
    // A core that died of the signal itself would fail here: the stop has to be a normal exit with
    // status 0.
    EXPECT_TRUE(end->exited) << "killed by " << end->signal;
    EXPECT_EQ(end->status, 0);
  }
}

TEST(LifecycleE2eTest, StartedElsewhereTheCoreMovesIntoItsDirectory) {
  CoreStage stage;
  const std::string elsewhere = stage.tempPath("elsewhere");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  ConsoleCore core({stage.binary()}, elsewhere);
  ASSERT_TRUE(core.WaitUntilStarted());
  // canonical() resolves symbolic links, so a temporary path that leads through one still compares
  // equal.
  EXPECT_EQ(WorkingDirectoryOf(core.process.pid()),
            boost::filesystem::canonical(stage.coreDirectory()).string());
  core.process.Signal(SIGTERM);
  ASSERT_TRUE(core.process.Wait(kStopDeadline).has_value());
}

TEST(LifecycleE2eTest, StartedFromADirectoryNamedCoreTheCoreStaysThere) {
  CoreStage stage;
  // Differs from the "elsewhere" case only in the directory's name, so the name alone keeps the
  // core here.
  const std::string named = stage.tempPath("core");
  ASSERT_EQ(mkdir(named.c_str(), 0700), 0);
  ConsoleCore core({stage.binary()}, named);
  ASSERT_TRUE(core.WaitUntilStarted());
  EXPECT_EQ(WorkingDirectoryOf(core.process.pid()),
            boost::filesystem::canonical(named).string());
  core.process.Signal(SIGTERM);
  ASSERT_TRUE(core.process.Wait(kStopDeadline).has_value());
}

TEST(LifecycleE2eTest, StartedInItsOwnDirectoryTheCoreStays) {
  CoreStage stage;
  // The relative path resolves only because the core is started in the stage's core directory.
  ConsoleCore core({"./dvrcore"}, stage.coreDirectory());
  ASSERT_TRUE(core.WaitUntilStarted());
  EXPECT_EQ(WorkingDirectoryOf(core.process.pid()),
            boost::filesystem::canonical(stage.coreDirectory()).string());
  core.process.Signal(SIGINT);
  const auto end = core.process.Wait(kStopDeadline);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->status, 0);
}

}  // namespace
}  // namespace dvr::test
