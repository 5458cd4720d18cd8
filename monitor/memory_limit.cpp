/*
 * Reads the machine's RAM and name from the kernel and derives from them the heap limit, at most 3
 * GiB.
 */
#include "monitor/memory_limit.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>

namespace dvr {

namespace {

constexpr uint32_t kTwoGiB = 2u << 30;
constexpr uint32_t kThreeGiB = 3u << 30;

}  // namespace

KernelMemory ReadKernelMemory() {
  KernelMemory kernel;
  struct sysinfo memory {};
  if (sysinfo(&memory) == 0) {
    kernel.totalRead = true;
    // Both figures are narrower than the product on a 32-bit process.
    kernel.totalBytes =
        static_cast<uint64_t>(memory.totalram) * memory.mem_unit;
  }
  struct utsname names {};
  if (uname(&names) == 0) {
    kernel.nameRead = true;
    kernel.machine = names.machine;
  }
  return kernel;
}

uint32_t MemoryLimitFor(const KernelMemory& kernel) {
  // With either figure unread the limit is 2 GiB, whatever the other says.
  if (!kernel.totalRead || !kernel.nameRead) return kTwoGiB;
  const uint64_t total = kernel.totalBytes;
  // 1 GiB of RAM gives a 1 GiB limit; the comparison guarantees that the value fits 32 bits.
  if (total <= kTwoGiB) return static_cast<uint32_t>(total);
  if (total <= kThreeGiB) return kTwoGiB;
  return kernel.machine == "x86_64" ? kThreeGiB : kTwoGiB;
}

}  // namespace dvr
