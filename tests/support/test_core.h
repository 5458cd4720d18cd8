#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/dvrcore.h"

namespace dvr::test {

// What a test leaves in an event's answer before raising it: no result
// the core writes, so a test sees whether the core wrote one at all.
constexpr int32_t kResultNotWritten = 0x7777;

// A core for in-process tests: its sink records lines instead of writing
// them, and its clock can be set by the test.
class TestCore : public dvrcore {
 public:
  struct Line {
    uint32_t provider;
    int32_t level;
    std::string text;
  };

  explicit TestCore(
      const std::string& executable = "/nonexistent/core/dvrcore");

  int64_t Now() override;
  void LogSink(uint32_t providerID, int32_t level, const char* text) override;

  std::vector<Line> Lines();
  // Lines whose text contains `part`.
  std::vector<Line> LinesWith(const std::string& part);
  bool WaitForLine(const std::string& part, std::chrono::milliseconds deadline);

  // Raises an event as a plugin would and returns its result; `result`
  // is what the caller leaves in the answer beforehand.
  int32_t Raise(_EventParmsIn event, int32_t result = kResultNotWritten);
  std::size_t Queued();

  // When set (>= 0), Now() answers this instead of the steady clock.
  std::atomic<int64_t> fakeNow{-1};
  // Optional hook run inside LogSink, after the line is recorded.
  std::function<void(const Line&)> onLine;

 private:
  std::mutex linesMutex;
  std::condition_variable linesChanged;
  std::vector<Line> lines;
};

// An event record as a plugin fills it.
_EventParmsIn MakeEvent(uint32_t providerID, uint32_t eventType,
                        uint32_t category = 0, const void* data = nullptr,
                        uint32_t length = 0, uint32_t context = 0);

// A log message event at `level`, its text with the terminating zero.
_EventParmsIn MakeLogEvent(uint32_t providerID, int32_t level, const char* text,
                           uint32_t category = CAT_LOG_MESSAGE);

// Plugins made of test functions, for table entries where a library adds
// nothing. Up to kFakePlugins of them; each slot forwards its entry points
// to the handlers set here.
struct FakePlugin {
  std::function<int(_WriteParmsIn&, _WriteParmsOut&)> write;
  std::function<int(_ReadParmsIn&, _ReadParmsOut&)> read;
  std::function<int(_IoctlParmsIn&, _IoctlParmsOut&)> ioctl;
};
constexpr int kFakePlugins = 8;
FakePlugin& Fake(int slot);
void ResetFakes();

struct FakeEntry {
  uint32_t systemID;
  std::vector<uint32_t> masks;  // up to nine, the rest 0
  bool acceptsWrite = false;
  bool startAsyncReader = false;
  bool withRead = true;
  bool withWrite = true;
  bool withIoctl = true;
  std::string filename = "fake.so";
};
// A table entry whose entry points call Fake(slot).
PLUGININFO MakeFakeEntry(int slot, const FakeEntry& entry);

}  // namespace dvr::test
