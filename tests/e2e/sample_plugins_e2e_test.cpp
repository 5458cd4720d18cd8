// The sample plugin set that ./dev run starts: the log plugin records the
// core's log, the camera's frames reach the recorder, and the recorder
// answers the supervisor.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "e2e/core_process.h"
#include "ipc/ipc_packets.h"
#include "support/core_stage.h"
#include "support/ipc_packet.h"
#include "support/temp_dir.h"

namespace dvr::test {
namespace {

TEST(SamplePluginsE2eTest, LogCameraAndRecorderWorkTogether) {
  CoreStage stage;
  namespace fs = boost::filesystem;
  const std::string plugins = stage.coreDirectory() + "/plugins";
  fs::create_directories(plugins);
  for (const char* name : {"LogPI.so", "Camera.so", "Recorder.so"}) {
    fs::copy_file(std::string(DVR_SAMPLE_PLUGIN_DIR) + "/" + name,
                  plugins + "/" + name);
  }
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  ChildProcess::Options options;
  options.argv = {stage.binary(), "3"};
  const int end = pair[1];
  options.beforeExec = [end] { dup2(end, 3); };
  ConsoleCore core(options);
  close(pair[1]);
  const auto sendPacket = [&](uint32_t target, uint32_t type,
                              const std::string& payload) {
    const std::string packet = IpcPacket(type, payload, target);
    ASSERT_EQ(::send(pair[0], packet.data(), packet.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(packet.size()));
  };
  sendPacket(0, IPC_IDENTITY,
             std::string("vigild\0"
                         "1.0",
                         10));
  ASSERT_TRUE(core.WaitUntilStarted());
  EXPECT_TRUE(core.WaitForConsole("camera streaming 25 frames a second"));

  // Ask the recorder (index 0x11) until it has seen frames.
  std::string answer;
  ASSERT_TRUE(ChildProcess::WaitFor(
      [&] {
        sendPacket(0x11u << 20, 100, "");
        pollfd ready{pair[0], POLLIN, 0};
        if (poll(&ready, 1, 5000) != 1) return false;
        char buffer[256];
        const ssize_t n = recv(pair[0], buffer, sizeof buffer, 0);
        answer.assign(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        return answer.rfind("recorder: ", 0) == 0 &&
               answer.find("recorder: 0 ") != 0;
      },
      kStartDeadline))
      << answer;
  EXPECT_NE(answer.find(" frames, "), std::string::npos);

  sendPacket(0, IPC_STOP, "");
  const auto ended = core.process.Wait(kStopDeadline);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->status, 0);
  close(pair[0]);
  const std::string log = ReadFile(stage.coreDirectory() + "/LogPI.log");
  EXPECT_NE(
      log.find(" 80000000  25 successfully started core version 20.12.6.0\n"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find(" 00100000  25 camera streaming 25 frames a second\n"),
            std::string::npos);
}

}  // namespace
}  // namespace dvr::test
