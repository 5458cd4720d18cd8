// Start-up and stop of the real binary.
#include <sys/stat.h>

#include <csignal>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "e2e/core_process.h"
#include "support/core_stage.h"

namespace dvr::test {
namespace {

TEST(LifecycleE2eTest, EachStopSignalEndsTheCoreInOrder) {
  CoreStage stage;
  for (int signal : {SIGTERM, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signal));
    ChildProcess core({stage.binary()});
    ASSERT_TRUE(WaitUntilRunning(core));
    core.Signal(signal);
    const auto end = core.Wait(kStopDeadline);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->exited) << "killed by " << end->signal;
    EXPECT_EQ(end->status, 0);
  }
}

TEST(LifecycleE2eTest, StartedElsewhereTheCoreMovesIntoItsDirectory) {
  CoreStage stage;
  const std::string elsewhere = stage.tempPath("elsewhere");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  ChildProcess core({stage.binary()}, elsewhere);
  ASSERT_TRUE(WaitUntilRunning(core));
  EXPECT_EQ(WorkingDirectoryOf(core.pid()),
            boost::filesystem::canonical(stage.coreDirectory()).string());
  core.Signal(SIGTERM);
  ASSERT_TRUE(core.Wait(kStopDeadline).has_value());
}

TEST(LifecycleE2eTest, StartedFromADirectoryNamedCoreTheCoreStaysThere) {
  CoreStage stage;
  const std::string named = stage.tempPath("core");
  ASSERT_EQ(mkdir(named.c_str(), 0700), 0);
  ChildProcess core({stage.binary()}, named);
  ASSERT_TRUE(WaitUntilRunning(core));
  EXPECT_EQ(WorkingDirectoryOf(core.pid()),
            boost::filesystem::canonical(named).string());
  core.Signal(SIGTERM);
  ASSERT_TRUE(core.Wait(kStopDeadline).has_value());
}

TEST(LifecycleE2eTest, StartedInItsOwnDirectoryTheCoreStays) {
  CoreStage stage;
  ChildProcess core({"./dvrcore"}, stage.coreDirectory());
  ASSERT_TRUE(WaitUntilRunning(core));
  EXPECT_EQ(WorkingDirectoryOf(core.pid()),
            boost::filesystem::canonical(stage.coreDirectory()).string());
  core.Signal(SIGINT);
  const auto end = core.Wait(kStopDeadline);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->status, 0);
}

}  // namespace
}  // namespace dvr::test
