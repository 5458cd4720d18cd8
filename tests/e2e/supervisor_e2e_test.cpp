// The ipc pipe of the real binary: a real socket pair, with this test on
// the supervisor's end.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "e2e/core_process.h"
#include "ipc/ipc_packets.h"
#include "support/core_stage.h"
#include "support/ipc_packet.h"
#include "support/test_plugins.h"

namespace dvr::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

const std::string kIdentity = IpcPacket(IPC_IDENTITY,
                                        std::string("vigild\0"
                                                    "9.9",
                                                    10),
                                        0);

class SupervisorE2eTest : public testing::Test {
 protected:
  SupervisorE2eTest() {
    boost::filesystem::create_directories(stage.coreDirectory() + "/plugins");
  }
  ~SupervisorE2eTest() override {
    if (supervisor >= 0) close(supervisor);
  }

  std::string Plugin(const std::string& name, const std::string& config) {
    return InstallTestPlugin(
        "tp_full", stage.coreDirectory() + "/plugins/" + name, config);
  }
  // The core with the other end of a socket pair as descriptor 3.
  std::unique_ptr<ConsoleCore> StartWithPipe() {
    ChildProcess::Options options;
    options.argv = {stage.binary(), "3"};
    return StartWithSupervisorPipe(std::move(options), supervisor);
  }
  void Send(const std::string& record) {
    ASSERT_EQ(send(supervisor, record.data(), record.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(record.size()));
  }
  std::string Receive() {
    pollfd ready{supervisor, POLLIN, 0};
    if (poll(&ready, 1, 20000) != 1) return "(nothing)";
    char buffer[4096];
    const ssize_t n = recv(supervisor, buffer, sizeof buffer, 0);
    return n < 0 ? "(error)" : std::string(buffer, static_cast<std::size_t>(n));
  }
  static void ExpectCleanExit(ConsoleCore& core) {
    const auto end = core.process.Wait(seconds(30));
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->exited);
    EXPECT_EQ(end->status, 0);
  }

  CoreStage stage;
  int supervisor = -1;
};

// What the plugin's IOCTL saw of each packet: "type:payload".
std::vector<std::string> PacketsSeen(const std::string& plugin) {
  std::vector<std::string> seen;
  for (const std::string& call : CallsOf(plugin, "IOCTL")) {
    const std::size_t type = call.find(" type=");
    const std::size_t payload = call.find(" payload=");
    if (call.find("code=4 ") == std::string::npos) continue;
    seen.push_back(call.substr(type + 6, call.find(' ', type + 1) - type - 6) +
                   ":" + call.substr(payload + 9));
  }
  return seen;
}

TEST_F(SupervisorE2eTest, PacketsReachTheirPluginWholeAndInOrder) {
  const std::string cameras = Plugin("a.so", "systemID 0x00031234");
  const std::string other = Plugin("b.so", "systemID 0x00040000");
  auto core = StartWithPipe();
  Send(kIdentity);
  ASSERT_TRUE(core->WaitUntilStarted());

  const uint32_t toCameras = 0x003FFFFF;  // index 3, whatever the low bits
  const std::string split = IpcPacket(9, "split", toCameras);
  const std::string straddling = IpcPacket(10, "straddling", toCameras);
  Send(IpcPacket(IPC_IDENTITY, "", toCameras));  // type 7 without payload
  Send(IpcPacket(11, "one", toCameras) + IpcPacket(12, "two", toCameras));
  Send(split.substr(0, 5));
  Send(split.substr(5));
  Send(IpcPacket(13, "before", toCameras) + straddling.substr(0, 10));
  Send(straddling.substr(10));
  Send(IpcPacket(14, "", 0x00400000) + IpcPacket(15, "nobody", 0x00500000));
  ASSERT_TRUE(ChildProcess::WaitFor(
      [&] {
        return PacketsSeen(cameras).size() == 6 && !PacketsSeen(other).empty();
      },
      seconds(20)));
  EXPECT_EQ(PacketsSeen(cameras),
            (std::vector<std::string>{"7:", "11:one", "12:two", "9:split",
                                      "13:before", "10:straddling"}));
  EXPECT_EQ(PacketsSeen(other), std::vector<std::string>{"14:"});

  // An over-long length is reported once its header is in, and receiving
  // goes on.
  Send(IpcPacket(9, "", toCameras, 70000));
  EXPECT_TRUE(core->WaitForConsole("bad ipc packet length"));
  Send(IpcPacket(16, "after", toCameras));
  ASSERT_TRUE(ChildProcess::WaitFor(
      [&] { return PacketsSeen(cameras).back() == "16:after"; }, seconds(20)));

  Send(IpcPacket(IPC_STOP, "", 0));
  ExpectCleanExit(*core);
}

TEST_F(SupervisorE2eTest, SupervisorDataArrivesUnchangedAndInOrder) {
  Plugin("a.so", "systemID 0x00030000\nworker 1\nraise 0x2000 0 0 5 data");
  auto core = StartWithPipe();
  Send(kIdentity);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Receive(), "data " + std::to_string(i));
  Send(IpcPacket(IPC_STOP, "", 0));
  ExpectCleanExit(*core);
}

// A record longer than the receive buffer loses its tail: the core says
// so, handles the whole packet it got, and goes on framing.
TEST_F(SupervisorE2eTest, AnOverlongRecordIsReportedAndFramingGoesOn) {
  const std::string cameras = Plugin("a.so", "systemID 0x00030000");
  auto core = StartWithPipe();
  Send(kIdentity);
  ASSERT_TRUE(core->WaitUntilStarted());
  const uint32_t toCameras = 0x00300000;
  const std::string whole =
      IpcPacket(9, std::string(65536 - 16, 'x'), toCameras);
  Send(whole + std::string(4464, 'y'));
  EXPECT_TRUE(core->WaitForConsole("supervisor record cut to 65536 bytes"));
  Send(IpcPacket(16, "after", toCameras));
  ASSERT_TRUE(ChildProcess::WaitFor(
      [&] { return PacketsSeen(cameras).size() == 2; }, seconds(20)));
  EXPECT_EQ(PacketsSeen(cameras)[0].substr(0, 5), "9:xxx");
  EXPECT_EQ(PacketsSeen(cameras)[1], "16:after");
  Send(IpcPacket(IPC_STOP, "", 0));
  ExpectCleanExit(*core);
}

// Null data with a length is refused at once; the hand-overs behind it
// are still written.
TEST_F(SupervisorE2eTest, ABadHandOverDoesNotHoldBackTheOthers) {
  const std::string plugin =
      Plugin("a.so",
             "systemID 0x00030000\nworker 1\nraiseNull 0x2000 100\n"
             "raise 0x2000 0 0 2 data");
  auto core = StartWithPipe();
  Send(kIdentity);
  EXPECT_EQ(Receive(), "data 0");
  EXPECT_EQ(Receive(), "data 1");
  // The worker notes a raise once the event function has returned, which
  // may be after the I/O thread has already sent its data.
  ASSERT_TRUE(ChildProcess::WaitFor(
      [&] { return CallsOf(plugin, "Raised").size() >= 3; }, seconds(20)));
  EXPECT_EQ(CallsOf(plugin, "Raised"),
            (std::vector<std::string>{"Raised eventType=0x2000 result=1",
                                      "Raised eventType=0x2000 result=0",
                                      "Raised eventType=0x2000 result=0"}));
  Send(IpcPacket(IPC_STOP, "", 0));
  ExpectCleanExit(*core);
}

// Data handed over while the plugins close is the core's to free if the
// stopped I/O service never sends it; after that, hand-overs are refused.
// (The leak checker of the sanitizer build ends the run if one is lost.)
TEST_F(SupervisorE2eTest, HandOversDuringTheShutdownAreNeverLost) {
  const std::string plugin = Plugin(
      "a.so",
      "systemID 0x00030000\nworker 1\nworkerMode 1\n"
      "closeRaise 0x2000 from close\nafterCloseRaise 0x2000 after close\n"
      "unloadRaise 0x2000 from unload");
  auto core = StartWithPipe();
  Send(kIdentity);
  ASSERT_TRUE(core->WaitUntilStarted());
  Send(IpcPacket(IPC_STOP, "", 0));
  ExpectCleanExit(*core);
  const std::vector<std::string> raised = CallsOf(plugin, "Raised");
  ASSERT_EQ(raised.size(), 3u);
  EXPECT_EQ(raised[0], "Raised eventType=0x2000 result=0");  // from Close
  EXPECT_EQ(raised[2], "Raised eventType=0x2000 result=1");  // from Unload
}

TEST_F(SupervisorE2eTest, WithoutAChannelSupervisorDataIsRefused) {
  const std::string plugin =
      Plugin("a.so", "systemID 0x00030000\nworker 1\nraise 0x2000 0 0 1 data");
  ConsoleCore core({stage.binary()});
  ASSERT_TRUE(core.WaitUntilStarted());
  ASSERT_TRUE(ChildProcess::WaitFor(
      [&] { return !CallsOf(plugin, "Raised").empty(); }, seconds(20)));
  EXPECT_EQ(CallsOf(plugin, "Raised"),
            std::vector<std::string>{"Raised eventType=0x2000 result=1"});
  core.process.Signal(SIGTERM);
  ExpectCleanExit(core);
}

TEST_F(SupervisorE2eTest, BackgroundIdentitySilencesTheConsole) {
  const std::string logger =
      Plugin("log.so", "systemID 0x00030000\nmask6 0x02000002\nacceptsWrite 1");
  auto core = StartWithPipe();
  Send(IpcPacket(IPC_IDENTITY,
                 std::string("vigild\0"
                             "9.9\0"
                             "Background:true",
                             26),
                 0));
  // The start-up waits for the identity, so the start message already
  // finds the console off; the log plugin still gets it.
  ASSERT_TRUE(ChildProcess::WaitFor(
      [&] {
        for (const std::string& write : CallsOf(logger, "Write")) {
          if (write.find("successfully started") != std::string::npos)
            return true;
        }
        return false;
      },
      seconds(20)));
  EXPECT_TRUE(core->WaitForConsole("Current directory"));
  Send(IpcPacket(IPC_STOP, "", 0));
  ExpectCleanExit(*core);
  // All the core wrote is in by now.
  const std::string console = core->terminal.ReadAvailable();
  EXPECT_EQ(console.find("successfully started"), std::string::npos);
  EXPECT_EQ(console.find("stopping core version"), std::string::npos);
}

// Slow: the core gives the supervisor ten seconds to say who it is.
TEST_F(SupervisorE2eTest, StartUpGoesOnWithoutAnIdentity) {
  const auto begin = Clock::now();
  auto core = StartWithPipe();
  ASSERT_TRUE(
      core->WaitForConsole("successfully started core version", seconds(40)));
  EXPECT_GE(Clock::now() - begin, seconds(9));
  Send(IpcPacket(IPC_STOP, "", 0));
  ExpectCleanExit(*core);
}

// Slow: after losing its supervisor the core keeps its plugins open for a
// minute, so that watchdogs the supervisor armed run out first.
TEST_F(SupervisorE2eTest, LossOfThePipeClosesThePluginsAMinuteLater) {
  const std::string plugin =
      Plugin("a.so", "systemID 0x00030000\ncloseRaise 0x2000 too late");
  auto core = StartWithPipe();
  Send(kIdentity);
  ASSERT_TRUE(core->WaitUntilStarted());
  close(supervisor);
  supervisor = -1;
  ASSERT_TRUE(core->WaitForConsole("vigild ipc pipe disconnected"));
  EXPECT_TRUE(core->WaitForConsole(
      "sleeping for one minute to allow active watchdogs to expire..."));
  ASSERT_TRUE(core->WaitForConsole("stopping core version"));
  const auto stopping = Clock::now();
  ASSERT_TRUE(ChildProcess::WaitFor(
      [&] { return !CallsOf(plugin, "Close").empty(); }, seconds(90)));
  EXPECT_GE(Clock::now() - stopping, seconds(59));
  ExpectCleanExit(*core);
  EXPECT_EQ(CallsOf(plugin, "Raised"),
            std::vector<std::string>{"Raised eventType=0x2000 result=1"});
}

}  // namespace
}  // namespace dvr::test
