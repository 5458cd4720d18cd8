/*
 * Checks the text FormatCrashLine writes into a caller's buffer for a signal, a thread role, the
 * plugin call under way and an optional sending process. Tables of cases cover the wording, and
 * two further tests cover escaping and truncation. The returned length is the number of characters
 * before the terminating zero.
 */
#include "core/crash_report.h"

#include <csignal>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace dvr {
namespace {

TEST(CrashReportTest, TheLineNamesThreadPluginAndEntryPoint) {
  const std::string camera = "Camera.so";
  // The expected lines spell the signal numbers out, so the table holds for Linux numbering, where
  // SIGBUS is 7.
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
    // Equal lengths show that a zero stands directly after the text and that none lies inside it.
    EXPECT_EQ(std::strlen(buffer), length);
  }
}

// Work of the core for a plugin blames the plugin; a signal another
// process sent blames nobody, whatever was running.
TEST(CrashReportTest, TheLineNamesWhatTheCoreDidForWhichPlugin) {
  // CallSite takes a plain pointer, so the string must outlive the rows that point into it.
  const std::string bad = "bad.so";
  // A nonzero sender replaces the plugin part entirely, as the "Write" row with sender 1234 shows.
  // A library being mapped is reported without a systemID.
  const struct {
    CallSite call;
    int sender;
    const char* line;
  } cases[] = {
      {{bad.c_str(), 0x00c50000, nullptr, CallKind::kReleasingData},
       0,
       "dvrcore: fatal signal 6 (SIGABRT) on the I/O thread releasing data "
       "of plugin bad.so (systemID 0x00c50000)"},
      {{bad.c_str(), 0, nullptr, CallKind::kMappingLibrary},
       0,
       "dvrcore: fatal signal 6 (SIGABRT) on the I/O thread while mapping "
       "plugin bad.so"},
      {{bad.c_str(), 0x00c50000, "Write"},
       1234,
       "dvrcore: fatal signal 6 (SIGABRT) sent by process 1234"},
      {{}, 1, "dvrcore: fatal signal 6 (SIGABRT) sent by process 1"},
  };
  for (const auto& c : cases) {
    char buffer[512];
    const std::size_t length = FormatCrashLine(
        buffer, sizeof buffer, SIGABRT, ThreadRole::kIo, c.call, c.sender);
    EXPECT_EQ(std::string(buffer, length), c.line);
  }
}

TEST(CrashReportTest, ControlCharactersInANameAreEscaped) {
  // The backslash is doubled and control bytes become \n or \x01 style escapes, but the two UTF-8
  // bytes c3 a9 pass through unchanged.
  const std::string name = std::string("a\nb\rc\td\\e\x01\x7f\xc3\xa9.so");
  char buffer[512];
  const std::size_t length =
      FormatCrashLine(buffer, sizeof buffer, SIGSEGV, ThreadRole::kMain,
                      {name.c_str(), 1, "Write"});
  EXPECT_EQ(std::string(buffer, length),
            "dvrcore: fatal signal 11 (SIGSEGV) on the main thread in plugin "
            "a\\nb\\rc\\td\\\\e\\x01\\x7f\xc3\xa9.so (systemID 0x00000001), "
            "entry point Write");
}

TEST(CrashReportTest, AShortBufferCutsTheLineAndStaysTerminated) {
  const std::string longName(1000, 'x');
  char buffer[64];
  // The filler makes a write beyond the announced 40 bytes visible, since the real array is
  // longer.
  std::memset(buffer, '#', sizeof buffer);
  const std::size_t length = FormatCrashLine(
      buffer, 40, SIGSEGV, ThreadRole::kReader, {longName.c_str(), 1, "Read"});
  // One of the 40 bytes goes to the zero, leaving 39: a 22-character prefix and the 17 characters
  // of "11 (SIGSEGV) on t".
  EXPECT_EQ(length, 39u);
  EXPECT_EQ(std::string(buffer),
            std::string(kCrashLinePrefix) + "11 (SIGSEGV) on t");
  EXPECT_EQ(buffer[40], '#') << "nothing written past the buffer";
}

}  // namespace
}  // namespace dvr
