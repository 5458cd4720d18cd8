/*
 * Gives in-process tests a core whose log and clock they control, builders for the events they
 * raise, and plugin table entries backed by test functions. Log lines reach LogSink, which records
 * them under linesMutex and wakes WaitForLine. Events go in through Raise, which hands them to
 * PluginEvent and returns the answer. The fakes sit in one global array shared by all tests in the
 * process, so handlers set by one test stay until ResetFakes or an overwrite.
 */
#include "support/test_core.h"

#include <cstring>
#include <utility>

namespace dvr::test {

TestCore::TestCore(const std::string& executable) : dvrcore(executable) {}

int64_t TestCore::Now() {
  // Loaded once, so that the value tested is the value returned even if a test changes the clock
  // from another thread.
  const int64_t fake = fakeNow.load();
  return fake >= 0 ? fake : dvrcore::Now();
}

void TestCore::LogSink(uint32_t providerID, int32_t level, const char* text) {
  if (text == nullptr) return;
  Line line{providerID, level, text};
  {
    std::lock_guard<std::mutex> lock(linesMutex);
    lines.push_back(line);
  }
  linesChanged.notify_all();
  // Called after the lock is released, so the hook may call Lines or LinesWith, which take the
  // same non-recursive mutex. It runs on the thread that logged.
  if (onLine) onLine(line);
}

std::vector<TestCore::Line> TestCore::Lines() {
  std::lock_guard<std::mutex> lock(linesMutex);
  return lines;
}

std::vector<TestCore::Line> TestCore::LinesWith(const std::string& part) {
  std::vector<Line> found;
  // Lines returns a copy, so the search runs without the lock and does not hold up threads that
  // log.
  for (const Line& line : Lines()) {
    if (line.text.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

bool TestCore::WaitForLine(const std::string& part,
                           std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> lock(linesMutex);
  // The condition is checked before the first wait, so a line recorded earlier counts at once. It
  // reads `lines` directly because the lock is already held; calling Lines here would deadlock.
  return linesChanged.wait_for(lock, deadline, [&] {
    for (const Line& line : lines) {
      if (line.text.find(part) != std::string::npos) return true;
    }
    return false;
  });
}

int32_t TestCore::Raise(_EventParmsIn event, int32_t result) {
  // `result` goes into the answer beforehand and comes back unchanged if nothing writes to it,
  // which is how a test tells "not answered" from a real result.
  _EventParmsOut out{sizeof(_EventParmsOut), 1, result};
  PluginEvent(&event, &out);
  return out.result;
}

std::size_t TestCore::Queued() { return Queue().Size(); }

_EventParmsIn MakeEvent(uint32_t providerID, uint32_t eventType,
                        uint32_t category, const void* data, uint32_t length,
                        uint32_t context) {
  _EventParmsIn event{};
  event.size = sizeof(_EventParmsIn);
  event.version = 1;
  event.providerID = providerID;
  event.eventType = eventType;
  event.category = category;
  // The event only points at the data, which must outlive it. The cast is there because the field
  // is not const.
  event.data = const_cast<void*>(data);
  event.length = length;
  event.context = context;
  return event;
}

_EventParmsIn MakeLogEvent(uint32_t providerID, int32_t level, const char* text,
                           uint32_t category) {
  // The length includes the terminating zero: "abc" gives 4. `text` must not be null.
  _EventParmsIn event = MakeEvent(providerID, EVT_LOG, category, text,
                                  static_cast<uint32_t>(std::strlen(text) + 1));
  event.payload.fields.logLevel = level;
  return event;
}

namespace {

FakePlugin fakes[kFakePlugins];

// An entry point receives no slot number, so the slot is compiled in: FakeWrite<3> looks at
// fakes[3]. The handler is looked up at each call, so a test may set or change it after making the
// entry. Without a handler the call returns 0.
template <int N>
int FakeWrite(void* in, void* out) {
  auto& handler = fakes[N].write;
  return handler ? handler(*static_cast<_WriteParmsIn*>(in),
                           *static_cast<_WriteParmsOut*>(out))
                 : 0;
}
template <int N>
int FakeRead(void* in, void* out) {
  auto& handler = fakes[N].read;
  return handler ? handler(*static_cast<_ReadParmsIn*>(in),
                           *static_cast<_ReadParmsOut*>(out))
                 : 0;
}
template <int N>
int FakeIoctl(void* in, void* out) {
  auto& handler = fakes[N].ioctl;
  return handler ? handler(*static_cast<_IoctlParmsIn*>(in),
                           *static_cast<_IoctlParmsOut*>(out))
                 : 0;
}

// Expands the list of numbers into one table per kind of call. The list must run from 0 without
// gaps, so that write[3] is FakeWrite<3>, and must have kFakePlugins numbers.
template <int... N>
struct Trampolines {
  static constexpr PluginEntryPoint write[] = {&FakeWrite<N>...};
  static constexpr PluginEntryPoint read[] = {&FakeRead<N>...};
  static constexpr PluginEntryPoint ioctl[] = {&FakeIoctl<N>...};
};
using AllTrampolines = Trampolines<0, 1, 2, 3, 4, 5, 6, 7>;

}  // namespace

FakePlugin& Fake(int slot) { return fakes[slot]; }

void ResetFakes() {
  // Entries made earlier stay usable: their calls find no handler and return 0 until a new one is
  // set.
  for (FakePlugin& fake : fakes) fake = FakePlugin{};
}

// `slot` indexes the tables directly and must be 0 to kFakePlugins - 1.
PLUGININFO MakeFakeEntry(int slot, const FakeEntry& entry) {
  PLUGININFO plugin;
  plugin.loadOut.size = sizeof(_LoadParmsOut);
  plugin.loadOut.version = 2;
  plugin.loadOut.systemID = entry.systemID;
  // Masks after the ninth are ignored.
  for (std::size_t i = 0; i < entry.masks.size() && i < 9; ++i) {
    plugin.loadOut.subscriptionMasks[i] = entry.masks[i];
  }
  plugin.loadOut.acceptsWrite = entry.acceptsWrite ? 1 : 0;
  plugin.loadOut.startAsyncReader = entry.startAsyncReader ? 1 : 0;
  // An entry point that is switched off keeps the value PLUGININFO starts with.
  if (entry.withWrite) plugin.writeEntry = AllTrampolines::write[slot];
  if (entry.withRead) plugin.readEntry = AllTrampolines::read[slot];
  if (entry.withIoctl) plugin.ioctlEntry = AllTrampolines::ioctl[slot];
  plugin.Filename = entry.filename;
  return plugin;
}

}  // namespace dvr::test
