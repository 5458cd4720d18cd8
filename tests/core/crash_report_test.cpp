#include "core/crash_report.h"

#include <csignal>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace dvr {
namespace {

TEST(CrashReportTest, TheLineNamesThreadPluginAndEntryPoint) {
  const std::string camera = "Camera.so";
  const struct {
    int signal;
    ThreadRole role;
    CallSite call;
    const char* line;
  } cases[] = {
      {SIGSEGV,
       ThreadRole::kMain,
       {camera.c_str(), 0x00060000, "Write"},
       "dvrcore: fatal signal 11 (SIGSEGV) on the main thread in plugin "
       "Camera.so (systemID 0x00060000), entry point Write"},
      {SIGBUS,
       ThreadRole::kWorker,
       {camera.c_str(), 0xFFFFFFFF, "IOCTL"},
       "dvrcore: fatal signal 7 (SIGBUS) on the worker thread in plugin "
       "Camera.so (systemID 0xffffffff), entry point IOCTL"},
      {SIGFPE,
       ThreadRole::kContextRead,
       {camera.c_str(), 0, "Read"},
       "dvrcore: fatal signal 8 (SIGFPE) on the context read thread in plugin "
       "Camera.so (systemID 0x00000000), entry point Read"},
      {SIGABRT,
       ThreadRole::kIo,
       {},
       "dvrcore: fatal signal 6 (SIGABRT) on the I/O thread outside any "
       "plugin call"},
      {SIGILL,
       ThreadRole::kUnnamed,
       {},
       "dvrcore: fatal signal 4 (SIGILL) on the unnamed thread outside any "
       "plugin call"},
  };
  for (const auto& c : cases) {
    char buffer[512];
    const std::size_t length =
        FormatCrashLine(buffer, sizeof buffer, c.signal, c.role, c.call);
    EXPECT_EQ(std::string(buffer, length), c.line);
    EXPECT_EQ(std::strlen(buffer), length);
  }
}

TEST(CrashReportTest, AShortBufferCutsTheLineAndStaysTerminated) {
  const std::string longName(1000, 'x');
  char buffer[64];
  std::memset(buffer, '#', sizeof buffer);
  const std::size_t length = FormatCrashLine(
      buffer, 40, SIGSEGV, ThreadRole::kReader, {longName.c_str(), 1, "Read"});
  EXPECT_EQ(length, 39u);
  EXPECT_EQ(std::string(buffer),
            std::string(kCrashLinePrefix) + "11 (SIGSEGV) on t");
  EXPECT_EQ(buffer[40], '#') << "nothing written past the buffer";
}

}  // namespace
}  // namespace dvr
