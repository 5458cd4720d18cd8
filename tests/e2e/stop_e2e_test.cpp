// A stop asked of the real binary while plugins keep it busy: it is served
// in time, and what the plugins changed before it is kept.
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <tinyxml.h>

#include "base/error_text.h"
#include "e2e/core_process.h"
#include "ipc/ipc_packets.h"
#include "support/child_process.h"
#include "support/core_stage.h"
#include "support/ipc_packet.h"
#include "support/test_plugins.h"

namespace dvr::test {
namespace {

using std::chrono::seconds;

class StopE2eTest : public StagedCoreTest {
 protected:
  ~StopE2eTest() override {
    if (supervisor >= 0) close(supervisor);
  }
  // The core with the other end of a socket pair as descriptor 3.
  std::unique_ptr<ConsoleCore> StartWithPipe() {
    ChildProcess::Options options;
    options.argv = {stage.binary(), "3"};
    return StartWithSupervisorPipe(std::move(options), supervisor);
  }
  void Send(const std::string& packet) {
    ASSERT_EQ(send(supervisor, packet.data(), packet.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(packet.size()));
  }
  int supervisor = -1;
};

// The "LogLevel" of the row with `id` in "core.xml"; -100 when not found.
int SavedLevel(const std::string& file, int32_t id) {
  TiXmlDocument document;
  if (!document.LoadFile(file.c_str())) return -100;
  const TiXmlElement* module = TiXmlHandle(&document)
                                   .FirstChildElement("Qorv")
                                   .FirstChildElement("Modules")
                                   .FirstChildElement("Module")
                                   .ToElement();
  if (module == nullptr) return -100;
  for (const TiXmlElement* row = module->FirstChildElement("Plugin");
       row != nullptr; row = row->NextSiblingElement("Plugin")) {
    int rowId = 0;
    int level = 0;
    if (row->QueryIntAttribute("ID", &rowId) == TIXML_SUCCESS && rowId == id &&
        row->QueryIntAttribute("LogLevel", &level) == TIXML_SUCCESS) {
      return level;
    }
  }
  return -100;
}

// Each change of level is a durable save; a plugin changing its level a
// thousand times a second must not hold the supervisor's stop behind them,
// and the last level it set is the one saved.
TEST_F(StopE2eTest, AStopPacketIsServedAfterAFloodOfLevelChanges) {
  const std::string flooder =
      Plugin("flooder.so",
             "systemID 0x00050000\nlogLevel 50\nworker 1\nworkerMode 1\n"
             "levelFlood 3000 1000\n");
  auto core = StartWithPipe();
  Send(IpcPacket(IPC_IDENTITY,
                 std::string("vigild\0"
                             "9.9",
                             10),
                 0));
  std::string flood;
  ASSERT_TRUE(ChildProcess::WaitFor(
      [&] {
        const auto lines = CallsOf(flooder, "LevelFlood");
        if (!lines.empty()) flood = lines.front();
        return !flood.empty();
      },
      seconds(30)))
      << core->process.Stderr();
  const std::size_t last = flood.find(" last=");
  ASSERT_NE(last, std::string::npos) << flood;
  const int lastLevel = std::stoi(flood.substr(last + 6));
  ASSERT_NE(lastLevel, -1) << flood;

  Send(IpcPacket(IPC_STOP, "", 0));
  const auto end = core->process.Wait(kStopDeadline);
  ASSERT_TRUE(end.has_value()) << "the stop was not served; " << flood;
  EXPECT_TRUE(end->exited) << SignalText(end->signal);
  EXPECT_EQ(end->status, 0) << core->process.Stderr();
  EXPECT_EQ(SavedLevel(InCore("core.xml"), 0x00050000), lastLevel) << flood;
  EXPECT_EQ(SavedLevel(InCore("plugins.xml"), 0x00050000), lastLevel);
}

}  // namespace
}  // namespace dvr::test
