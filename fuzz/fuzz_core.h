#pragma once

// A real core object for in-process fuzzing, its plugins made of harness
// functions, the supervisor's end of the ipc pipe, and a reader of fuzz
// input. Everything here lives for one input: a new core per input keeps
// memory from growing across iterations and every run independent.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/dvrcore.h"

namespace dvr::fuzz {

// Reads fuzz input front to back; past the end every value is 0, so any
// input decodes to something.
class InputReader {
 public:
  InputReader(const uint8_t* bytes, std::size_t size)
      : data(bytes), left(size) {}
  bool Empty() const { return left == 0; }
  std::size_t Left() const { return left; }
  uint8_t U8();
  uint16_t U16();
  uint32_t U32();
  // Up to `n` bytes, fewer at the end of the input.
  std::vector<uint8_t> Bytes(std::size_t n);

 private:
  const uint8_t* data;
  std::size_t left;
};

// The core as the harness drives it: its clock is the harness's, and its
// sink checks and records each line instead of writing it anywhere.
class FuzzCore : public dvrcore {
 public:
  struct Line {
    uint32_t provider;
    int32_t level;
    std::string text;
  };

  FuzzCore();
  int64_t Now() override { return now.load(); }
  void LogSink(uint32_t providerID, int32_t level, const char* text) override;

  // Lines since the last call; any thread.
  std::vector<Line> TakeLines();
  std::size_t Queued();
  // Runs every ready handler of the I/O service on the calling thread, which
  // must be the one that built the core; the count run.
  std::size_t RunHandlers();

  std::atomic<int64_t> now{1'000'000'000};

 private:
  std::mutex linesMutex;
  std::vector<Line> lines;
};

// What the fuzz plugins do when the core calls them. The slot is the
// plugin's place in the table.
class PluginHandler {
 public:
  virtual ~PluginHandler() = default;
  virtual int Write(int slot, _WriteParmsIn& in, _WriteParmsOut& out) = 0;
  virtual int Read(int slot, _ReadParmsIn& in, _ReadParmsOut& out) = 0;
  virtual int Ioctl(int slot, _IoctlParmsIn& in, _IoctlParmsOut& out) = 0;
};

constexpr int kPluginSlots = 8;

// The handler every slot's entry points call; null outside an input.
void SetPluginHandler(PluginHandler* handler);

struct PluginShape {
  uint32_t systemID = 0;
  uint32_t masks[9] = {};
  bool acceptsWrite = false;
  bool startAsyncReader = false;
  bool withWrite = true;
  bool withRead = true;
  bool withIoctl = true;
};
// A table entry whose entry points call the handler with `slot`.
PLUGININFO MakePlugin(int slot, const PluginShape& shape);

// The supervisor's end of a sequenced-packet socket pair whose other end
// the core adopts, as the entry point hands it the inherited descriptor.
class SupervisorEnd {
 public:
  explicit SupervisorEnd(dvrcore& core);
  ~SupervisorEnd();
  SupervisorEnd(const SupervisorEnd&) = delete;
  SupervisorEnd& operator=(const SupervisorEnd&) = delete;

  // One record; false when the socket refused it.
  bool Send(const uint8_t* bytes, std::size_t length);
  // Hangs up: the core reads the end of the pipe.
  void Close();
  // Every record the core has sent so far, without waiting.
  std::vector<std::string> Drain();
  // Whether the core's end still holds bytes it has not received.
  bool CoreHasUnread() const;

 private:
  dvrcore& core;
  int fd = -1;
};

// A private directory for the files the core writes in its working
// directory; the calling thread's process works in it while this lives.
class WorkIn {
 public:
  WorkIn();
  ~WorkIn();
  WorkIn(const WorkIn&) = delete;
  WorkIn& operator=(const WorkIn&) = delete;

 private:
  int previous = -1;
};

}  // namespace dvr::fuzz
