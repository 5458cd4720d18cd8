// The supervisor's side of the ipc pipe against a real core object: the
// fuzz input becomes records on a real socket pair, which the core
// receives, frames and handles on its I/O service as in the field (here
// driven on the fuzzing thread). Checked against a model of the channel
// after every step: the bytes the receive buffer keeps, each plugin packet
// lent in place to the first plugin with the addressed log index, the
// identity fields, the stop, the messages about cut records and bad
// lengths, the loss of the pipe, and the data plugins hand over arriving
// unchanged and in order.
//
// The input: a setup (the core's level, up to four plugins), then steps,
// each a byte choosing what the supervisor does next (see RunStep).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/core_io.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_core.h"
#include "ipc/ipc_packets.h"

namespace dvr::fuzz {
namespace {

constexpr uint32_t kHeaderSize = sizeof(IpcHeader);
constexpr int kMaxPlugins = 4;
constexpr int kMaxSteps = 256;

// The core's level choices: its default, everything, none set, only the
// critical.
constexpr int8_t kCoreLevels[] = {25, 0, -1, 100};

bool Shown(int8_t coreLevel, int32_t level) {
  return coreLevel < 0 || coreLevel <= level;
}

struct Identity {
  std::string file;
  std::string version;
  bool background = false;
  bool received = false;
};

// The identity payload's fields, kept apart from the core's own split.
std::vector<std::string> Fields(const std::string& payload) {
  std::vector<std::string> fields(1);
  for (const char c : payload) {
    if (c == '\0') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

class Harness final : public PluginHandler {
 public:
  Harness(const uint8_t* data, std::size_t size) : input(data, size) {}

  void Run() {
    SetPluginHandler(this);
    Setup();
    for (int step = 0; step < kMaxSteps && !input.Empty(); ++step) {
      RunStep();
      Settle();
      Check();
    }
    Finish();
    SetPluginHandler(nullptr);
  }

  int Write(int, _WriteParmsIn&, _WriteParmsOut&) override {
    FUZZ_FAIL("no event is delivered in this harness");
    return 0;
  }
  int Read(int, _ReadParmsIn&, _ReadParmsOut&) override {
    FUZZ_FAIL("no read context is opened in this harness");
    return 0;
  }

  // A packet handed on: the next one the model expects, lent in place.
  int Ioctl(int slot, _IoctlParmsIn& in, _IoctlParmsOut& out) override {
    // What the core logged before handing it on.
    while (!effects.empty() && !effects.front().packet) TakeLine();
    FUZZ_CHECK(!effects.empty());
    const Effect effect = effects.front();
    effects.pop_front();
    FUZZ_CHECK(slot == effect.slot);
    const std::string& packet = effect.bytes;
    FUZZ_CHECK(in.size == sizeof(_IoctlParmsIn) && in.version == 1);
    FUZZ_CHECK(in.code == IOCTL_IPC_PACKET);
    FUZZ_CHECK(in.payload.size == sizeof(_IoctlPayload));
    FUZZ_CHECK(in.payload.version == 1);
    FUZZ_CHECK(in.payload.length == packet.size());
    FUZZ_CHECK(in.payload.data == core.Io().Supervisor().ReceiveBuffer().bytes);
    FUZZ_CHECK(std::memcmp(in.payload.data, packet.data(), packet.size()) == 0);
    FUZZ_CHECK(out.size == sizeof(_IoctlParmsOut) && out.version == 1);
    FUZZ_CHECK(out.code == IOCTL_IPC_PACKET);
    FUZZ_CHECK(out.errorCode == 0 && out.retain == 0);
    FUZZ_CHECK(out.nested.size == sizeof(_IoctlHeader));
    FUZZ_CHECK(out.nested.version == 1);

    // A plugin that answers does so through the event function.
    const uint8_t how = input.U8();
    if ((how & 4) != 0) {
      const uint32_t cut = input.U16() % (packet.size() + 1);
      HandOver(std::string(packet, 0, cut), false);
    }
    const int status = (how & 1) != 0 ? -7 : 0;
    out.errorCode = (how & 2) != 0 ? 12 : 0;
    out.retain = (how & 8) != 0 ? 1 : 0;  // not read: the packet is lent
    // Logged as soon as the call returns, before anything after it.
    if ((status != 0 || out.errorCode != 0) && Shown(coreLevel, 0)) {
      expectedLines.push_back({0, "plugin fuzz" + std::to_string(slot) +
                                      ".so ipc ioctl returned " +
                                      std::to_string(status) + " error " +
                                      std::to_string(out.errorCode)});
    }
    return status;
  }

 private:
  void Setup() {
    const uint8_t setup = input.U8();
    coreLevel = kCoreLevels[setup % 4];
    core.Levels().SetCurrent(0, coreLevel);
    const int count = (setup >> 2) % (kMaxPlugins + 1);
    for (int slot = 0; slot < count; ++slot) {
      uint32_t id = input.U32();
      // The load sequence admits each identifier once, and never the core's.
      while (id == CORE_PROVIDER_ID || Taken(id)) id += 0x00010000;
      PluginShape shape;
      shape.systemID = id;
      shape.withIoctl = (input.U8() & 1) == 0;
      shapes.push_back(shape);
      core.Host().Append(MakePlugin(slot, shape));
    }
    core.StartIpcReceive();
  }

  bool Taken(uint32_t id) const {
    for (const PluginShape& shape : shapes) {
      if (shape.systemID == id) return true;
    }
    return false;
  }

  void RunStep() {
    switch (input.U8() % 8) {
      case 0:
      case 1:
        SendPacket();
        break;
      case 2: {
        const std::vector<uint8_t> bytes = input.Bytes(input.U16());
        if (!bytes.empty()) SendRecord(std::string(bytes.begin(), bytes.end()));
        break;
      }
      case 3: {
        // Long records from few bytes: up to twice the buffer.
        const std::size_t length = std::size_t{2} * input.U16() + 1;
        SendRecord(std::string(length, static_cast<char>(input.U8())));
        break;
      }
      case 4: {
        const std::vector<uint8_t> bytes = input.Bytes(input.U16() % 2048);
        const uint8_t kind = input.U8();
        HandOver(std::string(bytes.begin(), bytes.end()), (kind & 1) != 0);
        break;
      }
      case 5:
        HangUp(false);
        break;
      case 6:
        HangUp(true);
        break;
      case 7: {
        // Longer than one send: it goes out in records of 64 KiB.
        const std::size_t length = kIpcBufferSize + input.U16();
        HandOver(std::string(length, static_cast<char>(input.U8())), false);
        break;
      }
    }
  }

  // A packet with a plausible header, sent whole or in two records.
  void SendPacket() {
    static constexpr uint32_t kTypes[] = {
        IPC_IDENTITY, IPC_STOP, IPC_IDENTITY, 1, 9, 0};
    const uint8_t typeChoice = input.U8();
    const uint32_t type =
        typeChoice < 0xF0 ? kTypes[typeChoice % 6] : input.U32();
    const uint8_t targetChoice = input.U8();
    uint32_t target = input.U32();
    if (targetChoice < 0xC0 && !shapes.empty()) {
      // The addressed plugin's index on top, anything below.
      target = IpcTargetOf(shapes[targetChoice % shapes.size()].systemID) |
               (target & 0x000FFFFF);
    }
    const std::vector<uint8_t> payload = input.Bytes(input.U16() % 4096);
    std::string packet = EncodeIpcPacket(
        type, std::string(payload.begin(), payload.end()), target);
    const uint8_t lengthChoice = input.U8();
    if (lengthChoice >= 0xE0) {
      static constexpr uint32_t kLengths[] = {0,  1,     15,    16,
                                              17, 65536, 65537, 0xFFFFFFFF};
      const uint32_t length =
          (lengthChoice & 8) != 0 ? input.U32() : kLengths[lengthChoice % 8];
      std::memcpy(packet.data(), &length, sizeof length);
    }
    const uint8_t splitChoice = input.U8();
    if (splitChoice < 0x80 || packet.size() < 2) {
      SendRecord(packet);
      return;
    }
    const std::size_t cut = 1 + input.U16() % (packet.size() - 1);
    SendRecord(packet.substr(0, cut));
    Settle();
    Check();
    SendRecord(packet.substr(cut));
  }

  // One record to the core, and what the model expects of it.
  void SendRecord(const std::string& record) {
    if (lost || !end.Send(reinterpret_cast<const uint8_t*>(record.data()),
                          record.size())) {
      return;
    }
    // The socket cuts a record to the room left in the buffer.
    const std::size_t room = kIpcBufferSize - held.size();
    const std::size_t taken = record.size() < room ? record.size() : room;
    FUZZ_CHECK(taken > 0);
    if (taken < record.size()) {
      ExpectLine(
          50, "supervisor record cut to " + std::to_string(taken) + " bytes");
    }
    held.append(record, 0, taken);
    Frame();
  }

  void Frame() {
    while (held.size() >= kHeaderSize) {
      IpcHeader header;
      std::memcpy(&header, held.data(), sizeof header);
      if (header.length > kIpcBufferSize || header.length < kHeaderSize) {
        ExpectLine(50, "bad ipc packet length");
        held.clear();
        return;
      }
      if (held.size() < header.length) return;
      Handle(header, held.substr(0, header.length));
      held.erase(0, header.length);
    }
  }

  void Handle(const IpcHeader& header, const std::string& packet) {
    if (header.type == IPC_IDENTITY && packet.size() > kHeaderSize) {
      const std::vector<std::string> fields =
          Fields(packet.substr(kHeaderSize));
      identity.file = fields[0];
      if (fields.size() >= 2) identity.version = fields[1];
      if (fields.size() >= 3)
        identity.background = fields[2] == "Background:true";
      identity.received = true;
      return;
    }
    if (header.type == IPC_STOP) {
      stopped = true;
      return;
    }
    for (std::size_t slot = 0; slot < shapes.size(); ++slot) {
      if (((shapes[slot].systemID >> 16) & 0xFFF) != header.target >> 20) {
        continue;
      }
      // Without an IOCTL entry point the packet counts as handled.
      if (shapes[slot].withIoctl) {
        effects.push_back({true, static_cast<int>(slot), packet, 0});
      }
      return;
    }
  }

  // Data for the supervisor, from malloc as the event function demands;
  // the core owns it from the call on.
  void HandOver(const std::string& bytes, bool withoutData) {
    void* buffer = nullptr;
    uint32_t length = static_cast<uint32_t>(bytes.size());
    if (!withoutData) {
      buffer = std::malloc(bytes.size());
      FUZZ_CHECK(buffer != nullptr || bytes.empty());
      if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
    }
    _EventParmsIn in{};
    in.size = sizeof in;
    in.version = 1;
    in.length = length;
    in.data = buffer;
    in.providerID = shapes.empty() ? 0x00010000 : shapes[0].systemID;
    in.eventType = EVT_SUPERVISOR;
    _EventParmsOut out{sizeof out, 1, 0x7777};
    FUZZ_CHECK(core.PluginEvent(&in, &out) == 0);
    // Nothing to write is refused rather than held up at the front of
    // the queue; a closed pipe refuses everything.
    const bool refused = lost || (buffer == nullptr && length != 0);
    FUZZ_CHECK(out.result == (refused ? EVR_REFUSED : EVR_ACCEPTED));
    for (std::size_t at = 0; !refused && at < bytes.size();
         at += kIpcBufferSize) {
      expectedSent.push_back(bytes.substr(at, kIpcBufferSize));
    }
  }

  void HangUp(bool emptyRecord) {
    if (lost) return;
    if (emptyRecord) {
      // A record of no bytes reads like the end of the pipe.
      if (!end.Send(nullptr, 0)) return;
    } else {
      end.Close();
    }
    lost = true;
    stopped = true;
    ExpectLine(100, "vigild ipc pipe disconnected");
    ExpectLine(100,
               "sleeping for one minute to allow active watchdogs to "
               "expire...");
  }

  void ExpectLine(int32_t level, const std::string& text) {
    if (Shown(coreLevel, level)) effects.push_back({false, 0, text, level});
  }

  void TakeLine() {
    expectedLines.push_back({effects.front().level, effects.front().bytes});
    effects.pop_front();
  }

  // Runs the core's handlers until it has read everything and sent what
  // it can, collecting what reaches the supervisor.
  void Settle() {
    for (int round = 0;; ++round) {
      FUZZ_CHECK(round < 10000);
      const std::size_t ran = core.RunHandlers();
      for (std::string& record : end.Drain()) sent.push_back(std::move(record));
      if (ran == 0 && !end.CoreHasUnread() &&
          (lost || sent.size() >= expectedSent.size())) {
        return;
      }
    }
  }

  void Check() {
    while (!effects.empty() && !effects.front().packet) TakeLine();
    FUZZ_CHECK(effects.empty());
    const std::vector<FuzzCore::Line> lines = core.TakeLines();
    FUZZ_CHECK(lines.size() == expectedLines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      FUZZ_CHECK(lines[i].provider == CORE_PROVIDER_ID);
      FUZZ_CHECK(lines[i].level == expectedLines[i].first);
      FUZZ_CHECK(lines[i].text == expectedLines[i].second);
    }
    expectedLines.clear();

    // The hand-overs in order, each in records of at most 64 KiB.
    FUZZ_CHECK(sent.size() <= expectedSent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      FUZZ_CHECK(sent[i] == expectedSent[i]);
    }
    if (!lost) FUZZ_CHECK(sent.size() == expectedSent.size());

    if (!lost) {
      const IpcReceiveBuffer& buffer = core.Io().Supervisor().ReceiveBuffer();
      FUZZ_CHECK(buffer.count == held.size());
      FUZZ_CHECK(std::memcmp(buffer.bytes, held.data(), held.size()) == 0);
    }
    FUZZ_CHECK((core.Io().Supervisor().Descriptor() >= 0) == !lost);
    FUZZ_CHECK(core.StopRequested() == stopped);
    FUZZ_CHECK(core.Background() == identity.background);
    const dvrcore::SupervisorIdentity noted = core.Identity();
    FUZZ_CHECK(noted.file == identity.file);
    FUZZ_CHECK(noted.version == identity.version);
    FUZZ_CHECK(core.Queue().IdentityReceived() == identity.received);
    FUZZ_CHECK(core.Queue().DelayedExit() == lost);
  }

  void Finish() {
    // A hand-over after the loss is refused and freed at once.
    if (lost) {
      HandOver("late", false);
      Settle();
      Check();
    }
  }

  InputReader input;
  FuzzCore core;
  SupervisorEnd end{core};
  std::vector<PluginShape> shapes;
  int8_t coreLevel = 25;

  // The model.
  std::string held;
  Identity identity;
  bool stopped = false;
  bool lost = false;
  // What the core must do, in order: hand a packet to a plugin, or log.
  struct Effect {
    bool packet;
    int slot;
    std::string bytes;  // the packet, or the line
    int32_t level;
  };
  std::deque<Effect> effects;
  // The lines it must have logged so far, in order.
  std::vector<std::pair<int32_t, std::string>> expectedLines;
  std::vector<std::string> expectedSent;
  std::vector<std::string> sent;
};

}  // namespace
}  // namespace dvr::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  dvr::fuzz::Harness harness(data, size);
  harness.Run();
  return 0;
}
