#pragma once

#include <cstdint>
#include <string>

namespace dvr {

// What the kernel says about the machine, as far as the memory limit
// needs it. A figure the kernel would not give stays unread.
struct KernelMemory {
  bool totalRead = false;
  uint64_t totalBytes = 0;  // installed RAM
  bool nameRead = false;
  std::string machine;  // uname's machine name, such as "x86_64"
};

// Installed memory from sysinfo and the machine name from uname.
KernelMemory ReadKernelMemory();

// The heap size above which video is throttled: the installed memory up
// to 2 GiB, then 2 GiB, and 3 GiB above 3 GiB of RAM on an x86_64 kernel.
// The kernel names the machine, not the process: a 32-bit core on a 64-bit
// kernel gets 3 GiB too, and its 4 GiB of address space holds that heap
// with room to spare for one second of inflow.
uint32_t MemoryLimitFor(const KernelMemory& kernel);

}  // namespace dvr
