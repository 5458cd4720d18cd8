// The event function fed random records by fuzzing plugins inside a real
// core object. Up to five plugins of random shape sit in the core's table
// (identifiers, masks, write, read and IOCTL entry points); the input says
// which events they raise, from the harness, from inside their Write and
// IOCTL calls and from inside the context reads that broadcasts start; and
// the core's own delivery loop hands the queued events to them. A plugin
// keeps what it promises: `data` holds `length` bytes (or is null),
// supervisor data comes from malloc, and a release names a block it was
// handed, or one the core must survive: already freed, never delivered,
// or held by somebody else.
//
// A model of the dispatcher runs beside the core: each answer, each line
// for the sink, the video streams, the closed contexts, and which plugin
// gets which event in which order with which bytes. Blocks a plugin keeps
// must stay intact until it releases them. At the end every block is
// released and the registry must be empty; memory must not leak.
//
// The input: a setup (channel, levels, plugins), then operations, each a
// byte choosing what happens next (see RunOperation). Every decision
// reads 0 past the end of the input, which always means "nothing more".
#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <tinyxml.h>

#include "core/core_io.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_core.h"

namespace dvr::fuzz {
namespace {

constexpr int kMaxPlugins = 5;
constexpr int kMaxOperations = 400;
constexpr std::size_t kMaxData = 2048;
constexpr int32_t kUnwritten = 0x7777;
constexpr uint32_t kVideoFrameBit = 0x01000000;
constexpr uint32_t kLogMessageCategory = 0x01000002;
constexpr uint32_t kDocumentCategory = 0x01000010;
constexpr int kFramesPerKeyFrame = 766;

// The last plugin in the table ends a delivery round: its own event, with
// an identifier no other event carries, reaches it once all else is out.
constexpr uint32_t kSentinelID = 0x00FE1234;
constexpr uint32_t kSentinelType = 0x0400;  // class bit 8, category 0

constexpr std::chrono::seconds kReadDeadline{20};

// The subscription rule, written out again for the model.
uint32_t QueueFold(uint32_t category) {
  return (category & 0x00FFFFFF) | ((category << 1) & 0xFE000000);
}
uint32_t BroadcastFold(uint32_t category) {
  return (category & 0x00FFFFFF) | ((category >> 1) & 0x7F800000);
}
bool Matches(const uint32_t masks[9], uint32_t eventType, uint32_t folded) {
  static constexpr uint32_t kClassBits[9] = {0x1,  0x2,  0x4,  0x8,  0x10,
                                             0x20, 0x40, 0x80, 0x400};
  for (int i = 0; i < 9; ++i) {
    if ((eventType & kClassBits[i]) != 0 && (folded & masks[i]) == folded) {
      return true;
    }
  }
  return false;
}

int32_t LevelIn(const LevelTable& table, uint32_t provider) {
  const uint32_t index = (provider >> 16) & 0xFFF;
  return index < 255 ? table[index].load() : -1;
}

// An event as the model expects the core to deliver it.
struct Queued {
  uint64_t serial = 0;
  _EventParmsIn record{};  // data: null here, the bytes below
  bool hasData = false;
  std::string bytes;
  std::vector<std::pair<int, bool>> recipients;  // slot, through IOCTL
  std::size_t next = 0;
};

// A block a plugin holds: during its Write or IOCTL, or kept after it.
struct Holding {
  void* block;
  uint32_t holder;
  uint64_t serial;  // of the event that brought it
  std::string bytes;
  bool inCall;
};

// A context read the model expects, and its place in the order in which
// the reads take their turns.
struct ExpectedRead {
  int slot;
  uint32_t context;
  bool hasData;
  std::string bytes;
  uint64_t turn;
  bool claimed = false;
};

// What the thread raising an event is: inside a context read or not, and
// whether its one block in flight is taken.
thread_local bool onReader = false;
thread_local bool readerBlockTaken = false;

class Harness final : public PluginHandler {
 public:
  Harness(const uint8_t* data, std::size_t size) : input(data, size) {}

  void Run() {
    SetPluginHandler(this);
    Setup();
    for (int n = 0; n < kMaxOperations && !input.Empty(); ++n) {
      RunOperation();
      WaitForReads();
    }
    Finish();
    SetPluginHandler(nullptr);
  }

  int Write(int slot, _WriteParmsIn& in, _WriteParmsOut& out) override {
    FUZZ_CHECK(!onReader);
    FUZZ_CHECK(in.size == sizeof(_WriteParmsIn) && in.version == 1);
    FUZZ_CHECK(in.reserved0 == 0 && in.asynchronous == 0);
    FUZZ_CHECK(out.size == sizeof(_WriteParmsOut) && out.version == 1);
    FUZZ_CHECK(out.reserved[0] == 0 && out.reserved[1] == 0);
    FUZZ_CHECK(out.errorCode == 0 && out.retain == 0);
    if (in.providerID == kSentinelID) {
      FUZZ_CHECK(in.eventType == kSentinelType && in.data == nullptr);
      if (slot == sentinelSlot) EndRoundOrGoAgain();
      return 0;
    }
    _EventParmsIn seen{};
    seen.length = in.length;
    seen.data = in.data;
    seen.providerID = in.providerID;
    seen.context = in.context;
    seen.eventType = in.eventType;
    seen.category = in.category;
    seen.payload = in.payload;
    const uint64_t serial = Observe(slot, false, seen);
    return Respond(slot, serial, in.data, in.length, out.errorCode, out.retain);
  }

  int Ioctl(int slot, _IoctlParmsIn& in, _IoctlParmsOut& out) override {
    FUZZ_CHECK(!onReader);
    FUZZ_CHECK(in.size == sizeof(_IoctlParmsIn) && in.version == 1);
    FUZZ_CHECK(in.code == IOCTL_UPDATE_CONFIG);
    FUZZ_CHECK(in.payload.size == sizeof(_IoctlPayload));
    FUZZ_CHECK(in.payload.version == 1);
    FUZZ_CHECK(out.size == sizeof(_IoctlParmsOut) && out.version == 1);
    FUZZ_CHECK(out.code == IOCTL_UPDATE_CONFIG);
    FUZZ_CHECK(out.errorCode == 0 && out.retain == 0);
    FUZZ_CHECK(out.nested.size == sizeof(_IoctlHeader));
    FUZZ_CHECK(out.nested.version == 1);
    _EventParmsIn seen{};
    seen.length = in.payload.length;
    seen.data = in.payload.data;
    const uint64_t serial = Observe(slot, true, seen);
    return Respond(slot, serial, in.payload.data, in.payload.length,
                   out.errorCode, out.retain);
  }

  // A context read: each takes its turn, in the order the broadcasts
  // started them, so that what they raise lands in a known order.
  int Read(int slot, _ReadParmsIn& in, _ReadParmsOut& out) override {
    FUZZ_CHECK(in.size == sizeof(_ReadParmsIn) && in.version == 1);
    FUZZ_CHECK(in.reserved0 == 0 && in.asynchronous == 1);
    FUZZ_CHECK(out.size == sizeof(_ReadParmsOut) && out.version == 1);
    uint64_t turn = 0;
    {
      std::unique_lock<std::mutex> lock(readsMutex);
      // Reads of one plugin may start in any order: each takes the first
      // expected read that it is.
      auto read = std::find_if(
          expectedReads.begin(), expectedReads.end(),
          [&](const ExpectedRead& r) {
            return !r.claimed && r.slot == slot && r.context == in.context &&
                   (in.data != nullptr) == r.hasData &&
                   in.length == r.bytes.size() &&
                   (!r.hasData ||
                    std::memcmp(in.data, r.bytes.data(), in.length) == 0);
          });
      FUZZ_CHECK(read != expectedReads.end());
      read->claimed = true;
      turn = read->turn;
      // Only while the harness waits for the reads: one raiser at a time.
      FUZZ_CHECK(readsChanged.wait_for(
          lock, kReadDeadline, [&] { return gateOpen && turnNow == turn; }));
    }
    onReader = true;
    readerBlockTaken = false;
    const uint8_t how = input.U8();
    for (int n = how & 3; n > 0; --n) {
      switch (input.U8() % 4) {
        case 0: {
          // Most often on the read's own context.
          Event event = DecodeEvent();
          if ((input.U8() & 1) == 0) event.in.context = in.context;
          Raise(event);
          break;
        }
        case 1:
          Release();
          break;
        case 2: {
          Event event = DecodeEvent();
          Raise(event);
          break;
        }
        case 3: {
          Event event = DecodeEvent(true);
          Raise(event);
          break;
        }
      }
    }
    onReader = false;
    {
      std::lock_guard<std::mutex> lock(readsMutex);
      ++turnNow;
      // Each read is over once its thread is done with the core as well;
      // the harness waits for that through the core's own count.
      std::erase_if(expectedReads,
                    [&](const ExpectedRead& r) { return r.turn == turn; });
    }
    readsChanged.notify_all();
    return (how & 4) != 0 ? -1 : 0;  // not looked at
  }

 private:
  struct Event {
    _EventParmsIn in{};
    std::string bytes;  // what data holds, when it holds anything
    bool heap = false;  // data is ours from malloc, `bytes` long
  };

  // --- Setup -------------------------------------------------------------

  void Setup() {
    const uint8_t setup = input.U8();
    static constexpr int8_t kCoreLevels[] = {25, 0, -1, 100};
    core.Levels().SetCurrent(0, kCoreLevels[setup & 3]);
    if ((setup & 4) != 0) end = std::make_unique<SupervisorEnd>(core);
    const int count = 1 + (setup >> 3) % kMaxPlugins;
    for (int slot = 0; slot < count; ++slot) {
      PluginShape shape;
      uint32_t id = input.U32();
      // The load sequence admits each identifier once, never the core's.
      while (id == CORE_PROVIDER_ID || id == kSentinelID || Taken(id)) {
        id += 0x00010000;
      }
      shape.systemID = id;
      const uint8_t flags = input.U8();
      shape.acceptsWrite = (flags & 1) == 0;
      shape.startAsyncReader = (flags & 2) != 0;
      shape.withWrite = (flags & 4) == 0;
      shape.withRead = (flags & 8) == 0;
      shape.withIoctl = (flags & 16) == 0;
      switch (flags >> 5) {
        case 0:
        case 1:
        case 2:
          std::fill(std::begin(shape.masks), std::end(shape.masks), ~0u);
          break;
        case 3:
          break;  // all 0: only category 0 gets through
        case 4: {
          const uint32_t mask = input.U32();
          std::fill(std::begin(shape.masks), std::end(shape.masks), mask);
          break;
        }
        default:
          for (uint32_t& mask : shape.masks) mask = input.U32();
          break;
      }
      // The plugin's own level, as its Load would set it.
      const int8_t level = static_cast<int8_t>(input.U8() % 102 - 1);
      const uint32_t index = (id >> 16) & 0xFFF;
      if (index < 255 && level != 0) {
        core.Levels().SetDefault(index, level);
        if (core.Levels().CurrentAt(index) == -1)
          core.Levels().SetCurrent(index, level);
      }
      shapes.push_back(shape);
    }
    PluginShape sentinel;
    sentinel.systemID = kSentinelID;
    sentinel.acceptsWrite = true;
    sentinel.withRead = false;
    sentinel.withIoctl = false;
    sentinelSlot = static_cast<int>(shapes.size());
    shapes.push_back(sentinel);
    for (int slot = 0; slot < static_cast<int>(shapes.size()); ++slot) {
      core.Host().Append(MakePlugin(slot, Shape(slot)));
    }
  }

  bool Taken(uint32_t id) const {
    return std::any_of(shapes.begin(), shapes.end(),
                       [id](const PluginShape& s) { return s.systemID == id; });
  }

  static int8_t LevelFrom(uint8_t choice) {
    if (choice <= 101) return static_cast<int8_t>(choice - 1);
    return static_cast<int8_t>(choice);  // as a saved default may leave it
  }

  int PluginCount() const { return sentinelSlot; }
  const PluginShape& Shape(int slot) const {
    return shapes[static_cast<std::size_t>(slot)];
  }
  // A plugin of the fuzz input's, never the sentinel.
  uint32_t SomePluginID() { return Shape(input.U8() % PluginCount()).systemID; }

  // --- Operations --------------------------------------------------------

  void RunOperation() {
    switch (input.U8() % 12) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4: {
        Event event = DecodeEvent();
        Raise(event);
        break;
      }
      case 5: {
        Event event = DecodeEvent(true);
        Raise(event);
        break;
      }
      case 6:
        Deliver();
        break;
      case 7:
        Release();
        break;
      case 8:
        core.Monitor().OverrideVideoThrottled((input.U8() & 1) != 0);
        break;
      case 9:
        AdvanceClock();
        break;
      case 10: {
        const uint32_t provider = ChooseProvider();
        const uint32_t index = (provider >> 16) & 0xFFF;
        const int8_t level = LevelFrom(input.U8());
        if (index < 255) core.Levels().SetCurrent(index, level);
        break;
      }
      case 11:
        if (input.U8() >= 0xF0 && !stopped) {
          core.RequestStop();
          stopped = true;
        }
        break;
    }
  }

  void AdvanceClock() {
    const uint8_t choice = input.U8();
    // Small steps time the writes; a minute prints the statistics.
    const int64_t step = choice < 0xC0 ? int64_t{choice} * 1'000'000
                                       : int64_t{61} * 1'000'000'000;
    core.now += step;
  }

  uint32_t ChooseProvider() {
    const uint8_t choice = input.U8();
    uint32_t provider = 0;
    switch (choice % 8) {
      case 0:
        provider = 0;
        break;
      case 1:
        provider = CORE_PROVIDER_ID;
        break;
      case 5:
        provider = input.U32();
        break;
      case 6:
        provider = 0x0FFF0000 | input.U16();  // no level slot
        break;
      default:
        provider = SomePluginID();
        break;
    }
    return provider == kSentinelID ? provider + 1 : provider;
  }

  // An event as a plugin fills it; `broadcast`: one without a provider
  // that opens a context (or closes one).
  Event DecodeEvent(bool broadcast = false) {
    static constexpr uint32_t kTypes[] = {EVT_CLASS_0,
                                          EVT_LOG,
                                          EVT_CONFIG,
                                          EVT_RELEASE,
                                          EVT_CLOSE_CONTEXT,
                                          EVT_SUPERVISOR,
                                          EVT_CLASS_2,
                                          EVT_CLASS_8,
                                          0x0201,
                                          0x2001,
                                          0x1001,
                                          0x0041,
                                          0x0101,
                                          0,
                                          0x07FF,
                                          EVT_CLASS_0};
    static constexpr uint32_t kCategories[] = {
        0,          CAT_VIDEO_FRAME,     CAT_LOG_MESSAGE,   CAT_LEVEL_QUERY,
        3,          kLogMessageCategory, kDocumentCategory, 0x80000000,
        0xFFFFFFFF, 0x00000005,          0x7F000000,        CAT_VIDEO_FRAME};
    Event event;
    _EventParmsIn& in = event.in;
    in.size = sizeof in;
    in.version = 1;
    const uint8_t type = input.U8();
    in.eventType = type < 0xF0 ? kTypes[type % 16] : input.U32();
    const uint8_t category = input.U8();
    in.category = category < 0xF0 ? kCategories[category % 12] : input.U32();
    in.providerID = ChooseProvider();
    if (broadcast) {
      in.providerID = 0;
      if (in.eventType == EVT_RELEASE || in.eventType == EVT_SUPERVISOR) {
        in.eventType |= EVT_CLASS_1;
      }
    }
    const uint8_t context = input.U8();
    in.context = context < 0xA0   ? 0
                 : context < 0xF8 ? 1 + (context & 3)
                                  : input.U32();
    const uint8_t pattern = input.U8();
    for (std::size_t i = 0; i < sizeof in.payload.bytes; ++i) {
      in.payload.bytes[i] = static_cast<uint8_t>(pattern + 31 * i);
    }
    const uint8_t key = input.U8();
    in.payload.fields.keyFrame = key < 0xC0 ? key % 3 : input.U8();
    const uint8_t level = input.U8();
    static constexpr int32_t kOddLevels[] = {101, -2, INT_MIN, INT_MAX, 255};
    in.payload.fields.logLevel = level <= 101 ? level - 1
                                 : level < 0xF0
                                     ? kOddLevels[level % 5]
                                     : static_cast<int32_t>(input.U32());
    if (in.eventType == EVT_RELEASE) {
      ChooseRelease(event);
      return event;
    }
    const uint8_t data = input.U8();
    switch (data % 4) {
      case 0:
        break;  // none
      case 1:
        in.length = 1u + input.U16();  // a length without data
        break;
      default: {
        const std::vector<uint8_t> bytes = input.Bytes(input.U16() % kMaxData);
        event.bytes.assign(bytes.begin(), bytes.end());
        // A message may end with its zero byte, or lack it.
        if (data % 4 == 3) event.bytes += '\0';
        event.heap = true;
        in.length = static_cast<uint32_t>(event.bytes.size());
        // Exactly `length` bytes: the core may read no more. Zero bytes
        // still give an address of their own.
        in.data = std::malloc(event.bytes.size());
        FUZZ_CHECK(in.data != nullptr);
        if (!event.bytes.empty()) {
          std::memcpy(in.data, event.bytes.data(), event.bytes.size());
        }
        break;
      }
    }
    return event;
  }

  // --- Releases ----------------------------------------------------------

  void Release() {
    Event event;
    event.in.size = sizeof event.in;
    event.in.version = 1;
    event.in.eventType = EVT_RELEASE;
    ChooseRelease(event);
    Raise(event);
  }

  // A block the plugin was handed, or one the core must survive: a stale
  // address, somebody else's hold, or an address it never delivered.
  void ChooseRelease(Event& event) {
    _EventParmsIn& in = event.in;
    const uint8_t choice = input.U8();
    in.length = input.U8();
    if (choice % 8 < 4 && !holdings.empty()) {
      const Holding& holding = holdings[input.U8() % holdings.size()];
      in.data = holding.block;
      in.providerID = holding.holder;
      return;
    }
    switch (choice % 8) {
      case 4:
        in.data = holdings.empty()
                      ? nullptr
                      : holdings[input.U8() % holdings.size()].block;
        in.providerID = ChooseProvider();
        break;
      case 5:
        in.data = stale.empty() ? nullptr : stale[input.U8() % stale.size()];
        in.providerID = SomePluginID();
        break;
      case 6:
        in.data = &neverDelivered[input.U8() % sizeof neverDelivered];
        in.providerID = SomePluginID();
        break;
      default: {
        // A made-up address: the core may only look it up, never touch it.
        in.data = nullptr;
        if ((input.U8() & 1) == 0) {
          const uintptr_t address = uintptr_t{input.U32()} << 4;
          // NOLINTNEXTLINE(performance-no-int-to-ptr): forged on purpose.
          in.data = reinterpret_cast<void*>(address);
        }
        in.providerID = ChooseProvider();
        break;
      }
    }
  }

  // The model's side of a release: the hold it names ends, if it is one.
  void ModelRelease(void* block, uint32_t holder) {
    if (holder == CORE_PROVIDER_ID) return;  // the core's hold is its own
    const auto it =
        std::find_if(holdings.begin(), holdings.end(), [&](const Holding& h) {
          return h.block == block && h.holder == holder;
        });
    if (it == holdings.end()) return;
    // Kept intact all the time it was held.
    FUZZ_CHECK(std::memcmp(it->block, it->bytes.data(), it->bytes.size()) == 0);
    RememberStale(it->block);
    holdings.erase(it);
  }

  void RememberStale(void* block) {
    if (stale.size() >= 16) stale.erase(stale.begin());
    stale.push_back(block);
  }

  // --- Raising -------------------------------------------------------------

  // One event through the event function, with the answer, the sink line
  // and the state the model expects of it.
  void Raise(Event& event) {
    _EventParmsIn& in = event.in;
    // The one block a reader may have in flight: a second would wait for
    // the first, which only a delivery can free.
    if (onReader && readerBlockTaken && in.context != 0 && in.providerID != 0 &&
        in.eventType != EVT_RELEASE && in.eventType != EVT_SUPERVISOR &&
        in.data != nullptr && in.length != 0) {
      std::free(in.data);
      in.data = nullptr;
      event.heap = false;
    }
    TakeCoreLines();

    bool queued = false;
    bool show = false;
    int32_t expected = kUnwritten;
    const bool hasData = in.data != nullptr && in.length != 0;
    const void* raisedData = in.data;
    if (in.eventType == EVT_RELEASE) {
      ModelRelease(in.data, in.providerID);
    } else if (in.eventType == EVT_SUPERVISOR) {
      expected = Accepting() && (in.data != nullptr || in.length == 0)
                     ? EVR_ACCEPTED
                     : EVR_REFUSED;
      if (expected == EVR_ACCEPTED && hasData) {
        expectedSent.push_back(event.bytes);
      }
      // The buffer is the core's from here on.
      event.heap = false;
    } else if (in.providerID != 0) {
      expected = ExpectProvider(in, show, queued);
    } else if (in.eventType == EVT_CLOSE_CONTEXT) {
      closedContexts.insert(in.context);
      expected = EVR_ACCEPTED;
    } else {
      closedContexts.erase(in.context);
      ExpectReads(in, event.bytes, hasData);
      expected = EVR_ACCEPTED;
    }

    if (queued) {
      Queued entry;
      entry.serial = ++serials;
      entry.record = in;
      entry.record.data = nullptr;
      entry.hasData = hasData;
      if (hasData) {
        entry.bytes = event.bytes;
      } else {
        entry.record.length = 0;
      }
      entry.recipients = Recipients(entry.record);
      // Appended only once the core answers: raisers run one at a time.
      pendingEntry = std::move(entry);
    }

    _EventParmsOut out{sizeof(_EventParmsOut), 1, kUnwritten};
    FUZZ_CHECK(core.PluginEvent(&in, &out) == 0);
    FUZZ_CHECK(out.size == sizeof out && out.version == 1);
    FUZZ_CHECK(out.result == expected);
    if (queued) queue.push_back(std::move(pendingEntry));
    if (queued && onReader && in.context != 0 && hasData) {
      readerBlockTaken = true;
    }

    // The sink shows the text up to its zero byte, never past `length`.
    const std::vector<FuzzCore::Line> lines = core.TakeLines();
    if (show && in.data != nullptr) {
      FUZZ_CHECK(lines.size() == 1);
      FUZZ_CHECK(lines[0].provider == in.providerID);
      FUZZ_CHECK(lines[0].level == in.payload.fields.logLevel);
      const std::string text(event.bytes.c_str());
      FUZZ_CHECK(lines[0].text == text);
    } else {
      FUZZ_CHECK(lines.empty());
    }

    if (event.heap) std::free(const_cast<void*>(raisedData));
    // A broadcast raised here is read before anything else happens here;
    // a reader's broadcasts are read in their turn.
    if (!onReader) WaitForReads();
  }

  // The provider path: level filter, stop, video admission, context.
  int32_t ExpectProvider(const _EventParmsIn& in, bool& show, bool& queued) {
    if ((in.eventType & EVT_LOG) != 0) {
      const int32_t level = LevelIn(core.Levels().Current(), in.providerID);
      const int32_t messageLevel = in.payload.fields.logLevel;
      if ((in.category & CAT_LOG_MESSAGE) != 0) {
        if (level < 0) {
          show = true;
          if (messageLevel == 0) return kUnwritten;
        } else if (level > messageLevel) {
          return kUnwritten;
        } else {
          show = true;
        }
      } else if ((in.category & CAT_LEVEL_QUERY) != 0) {
        return level;
      }
    }
    if (stopped) return EVR_REFUSED;
    if ((in.eventType & EVT_CLASS_0) != 0 &&
        (in.category & kVideoFrameBit) != 0) {
      const bool keyFrame = in.payload.fields.keyFrame == 1;
      auto stream = streams.find(in.providerID);
      if (stream != streams.end()) {
        if (keyFrame) {
          stream->second = 0;
        } else if (stream->second >= kFramesPerKeyFrame) {
          streams.erase(stream);
          return EVR_KEY_FRAME_OVERDUE;
        } else {
          ++stream->second;
        }
      } else if (!keyFrame) {
        return EVR_NOT_ADMITTED;
      } else {
        stream = streams.emplace(in.providerID, 0).first;
      }
      if (core.VideoThrottled()) {
        streams.erase(stream);
        return EVR_THROTTLED;
      }
    }
    if (in.context != 0 &&
        (closedContexts.count(in.context) != 0 || !onReader)) {
      return EVR_REFUSED;
    }
    queued = true;
    return EVR_ACCEPTED;
  }

  bool Accepting() { return core.Io().Supervisor().Accepting(); }

  std::vector<std::pair<int, bool>> Recipients(const _EventParmsIn& record) {
    std::vector<std::pair<int, bool>> recipients;
    const uint32_t folded = QueueFold(record.category);
    for (int slot = 0; slot < static_cast<int>(shapes.size()); ++slot) {
      const PluginShape& shape = Shape(slot);
      if ((record.eventType & EVT_CONFIG) != 0 &&
          shape.systemID != record.providerID) {
        if (shape.withIoctl) recipients.emplace_back(slot, true);
      } else if (shape.acceptsWrite &&
                 Matches(shape.masks, record.eventType, folded)) {
        if (shape.withWrite) recipients.emplace_back(slot, false);
      }
    }
    return recipients;
  }

  void ExpectReads(const _EventParmsIn& in, const std::string& bytes,
                   bool hasData) {
    const uint32_t folded = BroadcastFold(in.category);
    std::lock_guard<std::mutex> lock(readsMutex);
    for (int slot = 0; slot < PluginCount(); ++slot) {
      const PluginShape& shape = Shape(slot);
      if (!shape.startAsyncReader || !shape.withRead ||
          !Matches(shape.masks, in.eventType, folded)) {
        continue;
      }
      expectedReads.push_back(
          {slot, in.context, hasData, hasData ? bytes : "", turnsGiven++});
    }
  }

  // Every read started so far has run, and its thread is done with the
  // core.
  void WaitForReads() {
    {
      std::unique_lock<std::mutex> lock(readsMutex);
      gateOpen = true;
      readsChanged.notify_all();
      const bool done = readsChanged.wait_for(
          lock, kReadDeadline, [&] { return turnNow == turnsGiven; });
      gateOpen = false;
      FUZZ_CHECK(done);
      FUZZ_CHECK(expectedReads.empty());
    }
    const auto deadline = std::chrono::steady_clock::now() + kReadDeadline;
    while (core.Reads().Outstanding() != 0) {
      FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
      std::this_thread::yield();
    }
  }

  // Lines the core logged of its own accord since the last event.
  void TakeCoreLines() {
    for (const FuzzCore::Line& line : core.TakeLines()) {
      FUZZ_CHECK(line.provider == CORE_PROVIDER_ID);
    }
  }

  // --- Delivery ------------------------------------------------------------

  // Matches one call of a plugin to the event the model has next for it,
  // or to an event of the core's own. Returns the event's serial.
  uint64_t Observe(int slot, bool throughIoctl, const _EventParmsIn& seen) {
    while (!queue.empty() &&
           queue.front().next == queue.front().recipients.size()) {
      queue.pop_front();
    }
    if (!queue.empty()) {
      Queued& front = queue.front();
      if (Same(front, slot, throughIoctl, seen)) {
        ++front.next;
        return front.serial;
      }
      // Between the recipients of one event nothing else is delivered.
      FUZZ_CHECK(front.next == 0);
    }
    // The core's own: a log line or its status report.
    Queued own;
    own.serial = ++serials;
    own.record = seen;
    own.record.data = nullptr;
    own.hasData = seen.data != nullptr;
    FUZZ_CHECK(own.hasData && seen.length != 0);
    own.bytes.assign(static_cast<const char*>(seen.data), seen.length);
    if (throughIoctl) {
      FUZZ_CHECK(IsStatusReport(own.bytes));
      own.record.providerID = CORE_PROVIDER_ID;
      own.record.eventType = EVT_CONFIG;
      own.record.category = kDocumentCategory;
    } else {
      FUZZ_CHECK(seen.providerID == CORE_PROVIDER_ID && seen.context == 0);
      if (seen.eventType == EVT_LOG) {
        FUZZ_CHECK(seen.category == kLogMessageCategory);
        FUZZ_CHECK(own.bytes.back() == '\0');
      } else {
        FUZZ_CHECK(seen.eventType == EVT_CONFIG);
        FUZZ_CHECK(seen.category == kDocumentCategory);
        FUZZ_CHECK(IsStatusReport(own.bytes));
      }
    }
    own.recipients = Recipients(own.record);
    FUZZ_CHECK(!own.recipients.empty());
    FUZZ_CHECK(own.recipients[0] == std::make_pair(slot, throughIoctl));
    own.next = 1;
    queue.push_front(std::move(own));
    return queue.front().serial;
  }

  static bool Same(const Queued& entry, int slot, bool throughIoctl,
                   const _EventParmsIn& seen) {
    if (entry.recipients[entry.next] != std::make_pair(slot, throughIoctl)) {
      return false;
    }
    if ((seen.data != nullptr) != entry.hasData) return false;
    if (seen.length != entry.record.length) return false;
    if (entry.hasData &&
        std::memcmp(seen.data, entry.bytes.data(), seen.length) != 0) {
      return false;
    }
    if (throughIoctl) return true;
    return seen.providerID == entry.record.providerID &&
           seen.context == entry.record.context &&
           seen.eventType == entry.record.eventType &&
           seen.category == entry.record.category &&
           std::memcmp(&seen.payload, &entry.record.payload,
                       sizeof seen.payload) == 0;
  }

  // The core's status report as it raises it: its settings document with
  // the product.
  static bool IsStatusReport(const std::string& text) {
    TiXmlDocument document;
    document.Parse(text.c_str());
    const TiXmlElement* root = document.RootElement();
    int delta = -1;
    return !document.Error() && root != nullptr &&
           std::strcmp(root->Value(), "Qorv") == 0 &&
           root->QueryIntAttribute("Delta", &delta) == TIXML_SUCCESS &&
           delta == 0 && root->FirstChildElement("Product") != nullptr;
  }

  // What a plugin does with a delivery: acts on the input, then keeps the
  // block or gives it back.
  int Respond(int slot, uint64_t serial, void* data, uint32_t length,
              int32_t& errorCode, uint32_t& retain) {
    const uint32_t holder = Shape(slot).systemID;
    const bool passive = slot == sentinelSlot || draining;
    if (data != nullptr) {
      // A block still held from an earlier event was never freed, so the
      // core cannot have handed out its address again.
      for (const Holding& holding : holdings) {
        FUZZ_CHECK(holding.block != data || holding.serial == serial);
      }
      holdings.push_back({data, holder, serial,
                          std::string(static_cast<char*>(data), length), true});
    }
    const uint8_t how = passive ? 0 : input.U8();
    for (int n = (how >> 3) & 3; n > 0; --n) {
      switch (input.U8() % 4) {
        case 0: {
          Event event = DecodeEvent();
          Raise(event);
          break;
        }
        case 1:
          Release();
          break;
        case 2:
          AdvanceClock();
          break;
        case 3: {
          Event event = DecodeEvent(true);
          Raise(event);
          break;
        }
      }
    }
    errorCode = (how & 2) != 0 ? 9 : 0;
    retain = (how & 4) != 0 ? 1 : 0;
    if (data != nullptr) {
      const auto it =
          std::find_if(holdings.begin(), holdings.end(), [&](const Holding& h) {
            return h.block == data && h.holder == holder && h.inCall;
          });
      if (it != holdings.end()) {
        if (retain != 0) {
          it->inCall = false;
        } else {
          RememberStale(data);
          holdings.erase(it);
        }
      }
    }
    return (how & 1) != 0 ? -3 : 0;
  }

  // The sentinel's delivery: the round is over when nothing else is
  // queued; otherwise it goes to the back again.
  void EndRoundOrGoAgain() {
    if (core.Queued() == 0) {
      core.Queue().RequestStop();
      return;
    }
    RaiseSentinel();
  }

  void RaiseSentinel() {
    _EventParmsIn in{};
    in.size = sizeof in;
    in.version = 1;
    in.providerID = kSentinelID;
    in.eventType = kSentinelType;
    _EventParmsOut out{sizeof out, 1, kUnwritten};
    core.PluginEvent(&in, &out);
    FUZZ_CHECK(out.result == EVR_ACCEPTED);
  }

  // Runs the core's delivery loop and its I/O handlers until nothing is
  // left to do. The loop returns only at a stop, so a round ends with a
  // stop that the sentinel asks for and that is then taken back.
  void Deliver() {
    for (int round = 0;; ++round) {
      FUZZ_CHECK(round < 10000);
      WaitForReads();
      if (core.Queued() != 0) {
        if (stopped) {
          core.RunEventQueue();
        } else {
          RaiseSentinel();
          core.RunEventQueue();
          core.Queue().WithdrawStop();
        }
      }
      WaitForReads();
      TakeCoreLines();
      const std::size_t ran = core.RunHandlers();
      DrainSupervisor();
      if (ran == 0 && core.Queued() == 0) return;
    }
  }

  void DrainSupervisor() {
    if (!end) return;
    for (std::string& record : end->Drain()) {
      FUZZ_CHECK(received.size() < expectedSent.size());
      FUZZ_CHECK(record == expectedSent[received.size()]);
      received.push_back(std::move(record));
    }
  }

  void Finish() {
    draining = true;
    Deliver();
    while (!holdings.empty()) {
      for (const Holding& holding : std::vector<Holding>(holdings)) {
        FUZZ_CHECK(!holding.inCall);
        Event event;
        event.in.size = sizeof event.in;
        event.in.version = 1;
        event.in.eventType = EVT_RELEASE;
        event.in.data = holding.block;
        event.in.providerID = holding.holder;
        Raise(event);
      }
      Deliver();
    }
    // Everything queued reached everybody it should.
    for (const Queued& entry : queue) {
      FUZZ_CHECK(entry.next == entry.recipients.size());
    }
    FUZZ_CHECK(core.Queued() == 0);
    const DataBlockRegistry::Totals totals = core.Blocks().Counts();
    FUZZ_CHECK(totals.blockCount == 0 && totals.totalBytes == 0);
    if (end) {
      for (int round = 0; received.size() < expectedSent.size(); ++round) {
        FUZZ_CHECK(round < 10000);
        core.RunHandlers();
        DrainSupervisor();
      }
    }
    TakeCoreLines();
  }

  InputReader input;
  WorkIn workIn;
  FuzzCore core;
  std::unique_ptr<SupervisorEnd> end;
  std::vector<PluginShape> shapes;
  int sentinelSlot = 0;
  bool draining = false;
  bool stopped = false;

  // The model.
  std::deque<Queued> queue;
  Queued pendingEntry;
  uint64_t serials = 0;
  std::vector<Holding> holdings;
  std::vector<void*> stale;
  uint8_t neverDelivered[64] = {};
  std::set<uint32_t> closedContexts;
  std::map<uint32_t, int> streams;
  std::vector<std::string> expectedSent;
  std::vector<std::string> received;

  std::mutex readsMutex;
  std::condition_variable readsChanged;
  std::vector<ExpectedRead> expectedReads;
  uint64_t turnsGiven = 0;
  uint64_t turnNow = 0;
  bool gateOpen = false;  // the harness waits: a read may take its turn
};

}  // namespace
}  // namespace dvr::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  dvr::fuzz::Harness harness(data, size);
  harness.Run();
  return 0;
}
