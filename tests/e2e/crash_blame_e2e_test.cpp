// Whom the crash line blames when the crash is not inside an entry point:
// the plugin whose data the core was freeing, the library being mapped,
// or nobody, when another process sent the signal.
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error_text.h"
#include "e2e/core_process.h"
#include "ipc/ipc_packets.h"
#include "support/child_process.h"
#include "support/ipc_packet.h"
#include "support/test_plugins.h"

namespace dvr::test {
namespace {

using std::chrono::seconds;

class CrashBlameE2eTest : public StagedCoreTest {
 protected:
  ~CrashBlameE2eTest() override {
    if (supervisor >= 0) close(supervisor);
  }
  // The crash lines on the core's standard error once it has ended by
  // `signal`.
  static std::vector<std::string> CrashLinesAfterEnd(ConsoleCore& core,
                                                     int signal) {
    const auto end = core.process.Wait(seconds(30));
    if (!end.has_value()) {
      ADD_FAILURE() << "the core did not end";
      return {};
    }
    EXPECT_FALSE(end->exited) << core.process.Stderr();
    EXPECT_EQ(end->signal, signal) << SignalText(end->signal) << "\n"
                                   << core.process.Stderr();
    std::vector<std::string> lines;
    for (const std::string& line : CompleteLines(core.process.Stderr())) {
      if (line.find("fatal signal") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }
  // The core with the other end of a socket pair as its ipc pipe, told
  // who its supervisor is so that it opens the plugins at once.
  std::unique_ptr<ConsoleCore> StartWithPipe() {
    ChildProcess::Options options;
    options.argv = Crashable({stage.binary(), "3"});
    auto core = StartWithSupervisorPipe(std::move(options), supervisor);
    const std::string identity = IpcPacket(IPC_IDENTITY,
                                           std::string("vigild\0"
                                                       "9.9",
                                                       10),
                                           0);
    EXPECT_EQ(send(supervisor, identity.data(), identity.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(identity.size()));
    return core;
  }

  int supervisor = -1;
};

// Supervisor data is freed by the I/O thread once sent; a buffer the
// allocator never gave out ends the core there, and the line names the
// plugin that handed it over.
TEST_F(CrashBlameE2eTest, AFreedHandOverIsBlamedOnThePluginThatGaveIt) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer reports the bad free itself, before any "
                  "signal";
#endif
  InstallTestPlugin("tp_static_hand_over", InCore("plugins/bad.so"));
  const std::unique_ptr<ConsoleCore> core = StartWithPipe();
  EXPECT_EQ(CrashLinesAfterEnd(*core, SIGABRT),
            std::vector<std::string>{
                "dvrcore: fatal signal 6 (SIGABRT) on the I/O thread releasing "
                "data of plugin bad.so (systemID 0x00c50000)"})
      << core->process.Stderr();
}

// A library's constructors run while the core maps it.
TEST_F(CrashBlameE2eTest, AConstructorCrashNamesTheLibraryBeingMapped) {
  InstallTestPlugin("tp_constructor_crash", InCore("plugins/x.so"));
  ConsoleCore core(Crashable({stage.binary()}));
  EXPECT_EQ(CrashLinesAfterEnd(core, SIGSEGV),
            std::vector<std::string>{"dvrcore: fatal signal 11 (SIGSEGV) on "
                                     "the main thread while mapping plugin "
                                     "x.so"})
      << core.process.Stderr();
}

// kill -SEGV from outside while a Write runs: the Write did not cause it.
TEST_F(CrashBlameE2eTest, ASignalFromAnotherProcessNamesItsSender) {
  Plugin("slow.so",
         "systemID 0x00060000\nacceptsWrite 1\nmask1 0xFFFFFFFF\n"
         "stallIn write 20000\n");
  Plugin("raiser.so",
         "systemID 0x00040000\nworker 1\nworkerMode 1\n"
         "raise 0x0002 0x10 0 1 hello\n");
  ConsoleCore core(Crashable({stage.binary()}));
  // Told while the Write still runs.
  ASSERT_TRUE(core.WaitForConsole(
      "Write of plugin slow.so (systemID 0x00060000) has been running for ",
      seconds(20)))
      << core.terminal.Output();
  core.process.Signal(SIGSEGV);
  EXPECT_EQ(CrashLinesAfterEnd(core, SIGSEGV),
            std::vector<std::string>{
                "dvrcore: fatal signal 11 (SIGSEGV) sent by process " +
                std::to_string(getpid())})
      << core.process.Stderr();
}

}  // namespace
}  // namespace dvr::test
