/*
 * Pins how the memory limit follows from what the kernel reports, then checks that this machine's
 * kernel reports it. Installed memory up to 2 GiB is the limit itself. Above that the limit is 2
 * GiB, or 3 GiB for x86_64 in the rows with 8 GiB and more.
 */
#include "monitor/memory_limit.h"

#include <gtest/gtest.h>

namespace dvr {
namespace {

constexpr uint64_t kGiB = 1ull << 30;

TEST(MemoryLimitTest, FollowsInstalledMemoryAndMachine) {
  // If either the memory size or the machine name could not be read, the limit falls back to 2
  // GiB, even with 8 GiB installed.
  const struct {
    const char* what;
    KernelMemory kernel;
    uint64_t limit;
  } cases[] = {
      {"1 GiB", {true, 1 * kGiB, true, "x86_64"}, 1 * kGiB},
      {"odd size below 2 GiB",
       {true, 1536ull << 20, true, "i686"},
       1536ull << 20},
      {"2 GiB", {true, 2 * kGiB, true, "x86_64"}, 2 * kGiB},
      {"just above 2 GiB", {true, 2 * kGiB + 1, true, "x86_64"}, 2 * kGiB},
      {"3 GiB", {true, 3 * kGiB, true, "x86_64"}, 2 * kGiB},
      {"8 GiB, x86_64", {true, 8 * kGiB, true, "x86_64"}, 3 * kGiB},
      {"8 GiB, aarch64", {true, 8 * kGiB, true, "aarch64"}, 2 * kGiB},
      {"8 GiB, i686", {true, 8 * kGiB, true, "i686"}, 2 * kGiB},
      {"64 GiB, x86_64", {true, 64 * kGiB, true, "x86_64"}, 3 * kGiB},
      {"no memory figures", {false, 0, true, "x86_64"}, 2 * kGiB},
      {"no machine name", {true, 8 * kGiB, false, ""}, 2 * kGiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(MemoryLimitFor(c.kernel), c.limit);
  }
}

TEST(MemoryLimitTest, KernelAnswersForThisMachine) {
  const KernelMemory kernel = ReadKernelMemory();
  EXPECT_TRUE(kernel.totalRead);
  EXPECT_GT(kernel.totalBytes, 0u);
  EXPECT_TRUE(kernel.nameRead);
  EXPECT_FALSE(kernel.machine.empty());
}

}  // namespace
}  // namespace dvr
