#include "core/process_identity.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace dvr::test {
namespace {

TEST(ProcessIdentityTest, StatusUidTakesTheRealUserOfTheFirstUidLine) {
  // The fields of the kernel's status file are separated by tabs; the real
  // user comes before the effective, saved and file-system ones.
  const std::string realistic =
      "Name:\tvigild\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t812\n"
      "Ngid:\t0\nPid:\t812\nPPid:\t1\nTracerPid:\t0\n"
      "Uid:\t1000\t0\t1002\t1003\nGid:\t100\t100\t100\t100\n"
      "FDSize:\t64\nGroups:\t100 27 \n";
  const struct {
    const char* what;
    std::string text;
    std::optional<uint32_t> uid;
  } cases[] = {
      {"a whole status file", realistic, 1000},
      {"the first line, root", "Uid:\t0\t0\t0\t0\n", 0},
      {"a blank instead of a tab", "Uid: 65534 65534 65534 65534\n", 65534},
      {"the largest account number", "Uid:\t4294967294\t0\t0\t0\n",
       4294967294u},
      {"no line feed at the end", "Name:\tx\nUid:\t77\t77\t77\t77", 77},
      {"two Uid lines", "Uid:\t5\t5\t5\t5\nUid:\t6\t6\t6\t6\n", 5},
      {"a name that reads like a Uid line", "Name:\tUid: 7\nUid:\t8\t8\t8\t8\n",
       8},
      {"a Uid line without a number passed over", "Uid:\tx\nUid:\t9\n", 9},
      {"no Uid line", "Name:\tx\nGid:\t100\t100\t100\t100\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"garbage", "\x01\xff\nUid\t12\nuid:\t13\n Uid:\t14\n", std::nullopt},
      {"a Uid line without a number", "Uid:\t\nUid:\tabc\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(StatusUid(c.text), c.uid);
  }
}

TEST(ProcessIdentityTest, UserOfProcessIsTheTestsOwnUserForItsOwnPid) {
  EXPECT_EQ(UserOfProcess(getpid()), getuid());
}

TEST(ProcessIdentityTest, UserOfProcessIsZeroForAProcessThatDoesNotExist) {
  // Process IDs never reach pid_max, so this one cannot exist.
  std::ifstream pidMax("/proc/sys/kernel/pid_max");
  long highest = 0;
  ASSERT_TRUE(pidMax >> highest);
  EXPECT_EQ(UserOfProcess(static_cast<pid_t>(highest)), 0u);
}

TEST(ProcessIdentityTest, UserOfProcessIsTheRealUserOfAnotherProcess) {
  // As root the test's own user is 0, the same as the answer for a missing
  // file; a child with a real user apart from its effective one tells them
  // apart and shows which of the numbers counts.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change a child's user";
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    close(release[1]);
    const char changed = setresuid(65534, 0, 0) == 0 ? 'y' : 'n';
    ssize_t ignored = write(ready[1], &changed, 1);
    char end = 0;
    ignored = read(release[0], &end, 1);  // returns once the test is done
    static_cast<void>(ignored);
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  char changed = 0;
  EXPECT_EQ(read(ready[0], &changed, 1), 1);
  EXPECT_EQ(changed, 'y');
  EXPECT_EQ(UserOfProcess(child), 65534u);
  close(release[1]);
  close(ready[0]);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
}

}  // namespace
}  // namespace dvr::test
