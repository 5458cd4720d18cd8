// The core's side of the ipc pipe over a real socket pair, with the I/O
// service on a thread of its own as in the running core.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/core_io.h"
#include "ipc/ipc_packets.h"
#include "support/child_process.h"
#include "support/ipc_packet.h"
#include "support/test_core.h"

namespace dvr::test {
namespace {

using namespace std::string_literals;

class SupervisorChannelTest : public testing::Test {
 protected:
  static constexpr uint32_t kPlugin = 0x00030000;

  void SetUp() override {
    ResetFakes();
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    supervisor = pair[0];
    ASSERT_TRUE(core.Init(pair[1]));
    Fake(0).ioctl = [this](_IoctlParmsIn& in, _IoctlParmsOut&) {
      std::lock_guard<std::mutex> lock(mutex);
      packets.emplace_back(static_cast<const char*>(in.payload.data),
                           in.payload.length);
      arrived.notify_all();
      return 0;
    };
    core.Host().Append(MakeFakeEntry(0, {kPlugin, {}}));
    core.StartIpcReceive();
    io = std::thread([this] { core.RunIoService(); });
  }
  void TearDown() override {
    core.Io().Stop();
    io.join();
    if (supervisor >= 0) close(supervisor);
    ResetFakes();
  }

  void Send(const std::string& record) {
    ASSERT_EQ(send(supervisor, record.data(), record.size(), 0),
              static_cast<ssize_t>(record.size()));
  }
  // Packets that reached the plugin, once there are `n` of them.
  std::vector<std::string> WaitForPackets(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    arrived.wait_for(lock, std::chrono::seconds(10),
                     [&] { return packets.size() >= n; });
    return packets;
  }
  std::string Receive() {
    pollfd ready{supervisor, POLLIN, 0};
    if (poll(&ready, 1, 10000) != 1) return "(nothing)";
    char buffer[4096];
    const ssize_t n = recv(supervisor, buffer, sizeof buffer, 0);
    return n < 0 ? "(error)" : std::string(buffer, static_cast<std::size_t>(n));
  }

  TestCore core;
  int supervisor = -1;
  std::thread io;
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> packets;
};

TEST_F(SupervisorChannelTest, IdentityFieldsFollowEachPacket) {
  const struct {
    std::string payload;
    std::string file;
    std::string version;
    bool background;
  } steps[] = {
      {"one", "one", "", false},
      {"two\0v2"s, "two", "v2", false},
      {"f\0v\0Background:true"s, "f", "v", true},
      {"g", "g", "v", true},  // fewer than three fields keep the rest
      {"h\0w\0"s, "h", "w", false},
      {"i\0x\0Background:true\0"s, "i", "x", true},
      {"j\0y\0background:true"s, "j", "y", false},
      {"k\0"s, "k", "", false},
  };
  const std::string marker = IpcPacket(IPC_IDENTITY, "", kPlugin << 4);
  std::size_t sent = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(testing::PrintToString(step.payload));
    // Packets are handled in order: once the marker (type 7 without a
    // payload, a plugin packet) has arrived, the identity before it is in.
    Send(IpcPacket(IPC_IDENTITY, step.payload, 0) + marker);
    ASSERT_EQ(WaitForPackets(++sent).size(), sent);
    const dvrcore::SupervisorIdentity identity = core.Identity();
    EXPECT_EQ(identity.file, step.file);
    EXPECT_EQ(identity.version, step.version);
    EXPECT_EQ(core.Background(), step.background);
    EXPECT_TRUE(core.Queue().IdentityReceived());
  }
  EXPECT_FALSE(core.StopRequested());
}

TEST_F(SupervisorChannelTest, PluginPacketsAreRoutedByTheTopTwelveBits) {
  // A second plugin with the same log index is never reached: the first in
  // table order takes the packet.
  Fake(1).ioctl = [](_IoctlParmsIn&, _IoctlParmsOut&) {
    ADD_FAILURE() << "the first plugin with the index takes it";
    return 0;
  };
  core.Host().Append(MakeFakeEntry(1, {kPlugin | 0x1234, {}}));
  const std::string first = IpcPacket(9, "to index 3", 0x003FFFFF);
  const std::string lost = IpcPacket(9, "to index 4", 0x00400000);
  const std::string second = IpcPacket(11, "low bits ignored", 0x00300001);
  Send(first + lost);
  Send(second);
  const std::vector<std::string> got = WaitForPackets(2);
  EXPECT_EQ(got, (std::vector<std::string>{first, second}));
}

TEST_F(SupervisorChannelTest, StopPacketRequestsTheStop) {
  Send(IpcPacket(IPC_STOP, "ignored", 0));
  ASSERT_TRUE(ChildProcess::WaitFor([&] { return core.StopRequested(); },
                                    std::chrono::seconds(10)));
  EXPECT_FALSE(core.Queue().DelayedExit());
}

TEST_F(SupervisorChannelTest, SupervisorDataArrivesUnchangedAndInOrder) {
  for (int i = 0; i < 5; ++i) {
    const std::string text =
        "record " + std::to_string(i) + std::string(1, '\0') + "end";
    void* buffer = std::malloc(text.size());
    text.copy(static_cast<char*>(buffer), text.size());
    EXPECT_EQ(core.Raise(MakeEvent(kPlugin, EVT_SUPERVISOR, 0, buffer,
                                   static_cast<uint32_t>(text.size()))),
              EVR_ACCEPTED);
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Receive(),
              "record " + std::to_string(i) + std::string(1, '\0') + "end");
  }
}

TEST_F(SupervisorChannelTest, LossOfThePipeStopsWithADelay) {
  close(supervisor);
  supervisor = -1;
  ASSERT_TRUE(ChildProcess::WaitFor([&] { return core.StopRequested(); },
                                    std::chrono::seconds(10)));
  EXPECT_TRUE(core.Queue().DelayedExit());
  EXPECT_TRUE(core.WaitForLine("vigild ipc pipe disconnected",
                               std::chrono::seconds(5)));
  const auto lines = core.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].text, "vigild ipc pipe disconnected");
  EXPECT_EQ(lines.back().text,
            "sleeping for one minute to allow active watchdogs to expire...");
  EXPECT_EQ(lines.back().level, 100);
  // Data handed over from now on is refused and released (the sanitizer
  // build would report it leaked otherwise).
  void* buffer = std::malloc(8);
  EXPECT_EQ(core.Raise(MakeEvent(kPlugin, EVT_SUPERVISOR, 0, buffer, 8)),
            EVR_REFUSED);
}

// The channel without a core: what it frees goes through the operation it
// was built with, marked as the data of the plugin that handed it over.
TEST(SupervisorChannelAloneTest, UnsentHandOversAreFreedAsTheirPluginsData) {
  std::vector<std::pair<void*, uint32_t>> freed;
  CoreIo io(SupervisorChannel::CoreOperations{
                [](const std::vector<std::string>&) {}, [] {}, [] {},
                [](const uint8_t*, uint32_t) {},
                [&](void* data, uint32_t provider) {
                  freed.emplace_back(data, provider);
                  std::free(data);
                }},
            [] {});
  SupervisorChannel& channel = io.Supervisor();
  void* early = std::malloc(4);
  EXPECT_EQ(channel.SendToSupervisor(early, 4, 0x00050000), EVR_REFUSED)
      << "nothing adopted yet";
  ASSERT_EQ(freed.size(), 1u);
  EXPECT_EQ(freed[0], std::make_pair(early, 0x00050000u));

  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(null, 0);
  EXPECT_FALSE(channel.Adopt(null)) << "the reactor cannot watch it";
  EXPECT_FALSE(channel.Accepting());
  close(null);

  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  ASSERT_TRUE(channel.Adopt(pair[1]));
  EXPECT_TRUE(channel.Accepting());
  void* first = std::malloc(4);
  void* second = std::malloc(0);
  EXPECT_EQ(channel.SendToSupervisor(first, 4, 0x00060000), EVR_ACCEPTED);
  EXPECT_EQ(channel.SendToSupervisor(second, 0, 0x00070000), EVR_ACCEPTED);
  channel.StopIpcHandOvers();
  EXPECT_FALSE(channel.Accepting());
  // The service never ran: both are still handed over, in order.
  channel.ReleaseUnsentIpcData();
  EXPECT_EQ(
      freed,
      (std::vector<std::pair<void*, uint32_t>>{
          {early, 0x00050000u}, {first, 0x00060000u}, {second, 0x00070000u}}));
  EXPECT_EQ(channel.Counts().bytesSent, 0u);
  close(pair[0]);
}

}  // namespace
}  // namespace dvr::test
