#pragma once

#include <cstddef>

#include "pluginhost/call_marks.h"

namespace dvr {

// Every crash line starts with this; the supervisor stand-in looks for it.
inline constexpr char kCrashLinePrefix[] = "dvrcore: fatal signal ";

// The one line a fatal signal leaves, without its line feed, e.g.
//   dvrcore: fatal signal 11 (SIGSEGV) on the worker thread in plugin
//   Camera.so (systemID 0x00060000), entry point IOCTL
// all on one line. A signal that another process sent (`sender`, its
// process ID; 0 for one of the core's own) blames no plugin:
//   dvrcore: fatal signal 11 (SIGSEGV) sent by process 1234
// Control characters and backslashes in the file name are escaped, so
// that a name can neither end the line nor forge another. Async-signal-
// safe: formats into `buffer`, truncating at `size` - 1 bytes, and returns
// the length.
std::size_t FormatCrashLine(char* buffer, std::size_t size, int signal,
                            ThreadRole role, const CallSite& call,
                            int sender = 0);

// Writes `line` (given without its line feed) where an operator looks when
// the core ends or hangs: one line to standard error, and one datagram to
// the system log with facility user and the syslog `priority`. Any thread;
// async-signal-safe, so the crash report shares it with the stall report.
void WriteOperatorLine(const char* line, int priority);

// From now on SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT write the crash
// line to standard error and the system log, then end the process by the
// same signal under its default action. Main thread, once.
void InstallCrashReport();

// Names the calling thread's role and gives it a stack of its own for the
// crash report, so that a plugin that overflows its stack is still named.
// Any thread the core starts, as its first step; again is harmless.
void EnterCoreThread(ThreadRole role);

}  // namespace dvr
