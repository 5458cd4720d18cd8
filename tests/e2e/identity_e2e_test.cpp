// The real binary under parents of different users: whose identity it takes
// on, and which capabilities each of its threads ends up with.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "e2e/core_process.h"
#include "support/core_stage.h"
#include "support/pseudo_terminal.h"
#include "support/temp_dir.h"
#include "support/test_plugins.h"
#include "support/user_parent.h"

namespace dvr::test {
namespace {

// Low capability masks, written out here rather than taken from the core.
constexpr uint64_t kNetAdminRawIo = 0x23000;  // NET_ADMIN, NET_RAW, SYS_RAWIO
constexpr uint64_t kNetAdminRaw = 0x3000;     // NET_ADMIN, NET_RAW

// Parents and children of other users, and a root parent, need root.
constexpr const char* kNeedsRoot = "runs processes as other users";

struct Capabilities {
  uint64_t effective = 0;
  uint64_t permitted = 0;
};

// The rest of the line of a /proc status file that starts with `key`.
std::optional<std::string> StatusField(const std::string& statusPath,
                                       const std::string& key) {
  std::ifstream status(statusPath);
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  }
  return std::nullopt;
}

// The blank-separated words of a status field; none when it is missing.
std::vector<std::string> Words(const std::optional<std::string>& field) {
  std::vector<std::string> words;
  std::istringstream text(field.value_or(""));
  for (std::string word; text >> word;) words.push_back(word);
  return words;
}

std::optional<Capabilities> CapabilitiesIn(const std::string& statusPath) {
  const auto effective = StatusField(statusPath, "CapEff:");
  const auto permitted = StatusField(statusPath, "CapPrm:");
  if (!effective || !permitted) return std::nullopt;
  return Capabilities{std::stoull(*effective, nullptr, 16),
                      std::stoull(*permitted, nullptr, 16)};
}

// Capabilities belong to threads: each thread's own, by thread ID.
std::map<pid_t, Capabilities> CapabilitiesOfThreads(pid_t pid) {
  std::map<pid_t, Capabilities> threads;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  boost::system::error_code error;
  for (boost::filesystem::directory_iterator it(tasks, error), end;
       !error && it != end; it.increment(error)) {
    // A thread that ends between the listing and the read is left out.
    const auto capabilities = CapabilitiesIn(it->path().string() + "/status");
    if (capabilities) {
      threads[static_cast<pid_t>(std::stol(it->path().filename().string()))] =
          *capabilities;
    }
  }
  return threads;
}

// The thread ID the test plugin journals as "<role> tid=<tid>".
std::optional<pid_t> JournalTid(const std::string& library,
                                const std::string& role) {
  const std::string prefix = role + " tid=";
  for (const std::string& line : JournalOf(library)) {
    if (line.rfind(prefix, 0) == 0) {
      return static_cast<pid_t>(std::stol(line.substr(prefix.size())));
    }
  }
  return std::nullopt;
}

// Console lines of the core at level 50 and 100, their time masked.
std::string Yellow(const std::string& text) {
  return "\x1b[33mHH:MM:SS\x1b[36m core  \x1b[0m " + text;
}
std::string Red(const std::string& text) {
  return "\x1b[31mHH:MM:SS\x1b[36m core  \x1b[0m " + text;
}

bool HasLine(const std::string& output, const std::string& wanted) {
  const std::vector<std::string> lines = CompleteLines(MaskClockTimes(output));
  return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

class IdentityE2eTest : public testing::Test {
 protected:
  IdentityE2eTest() {
    boost::filesystem::create_directories(stage.coreDirectory() + "/plugins");
  }

  // A plugin whose worker and reader calls run until it is closed, so both
  // threads exist for as long as the core runs.
  std::string InstallThreadPlugin() {
    return InstallTestPlugin("tp_full",
                             stage.coreDirectory() + "/plugins/threads.so",
                             "systemID 0x00010000\n"
                             "worker 1\nworkerMode 1\n"
                             "reader 1\nreaderMode 1\n");
  }

  ChildProcess::Options CoreOptions(const std::vector<std::string>& args = {}) {
    ChildProcess::Options options;
    options.argv = {stage.binary()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.workingDirectory = stage.coreDirectory();
    return options;
  }

  struct PluginThreads {
    pid_t worker = -1;
    pid_t reader = -1;
  };
  // The reader may journal its thread only after the core said it started.
  static PluginThreads WaitForPluginThreads(const std::string& library) {
    PluginThreads threads;
    ChildProcess::WaitFor(
        [&] {
          threads.worker = JournalTid(library, "Worker").value_or(-1);
          threads.reader = JournalTid(library, "Reader").value_or(-1);
          return threads.worker > 0 && threads.reader > 0;
        },
        kStartDeadline);
    return threads;
  }

  // Stops the core at `pid` with SIGTERM; `process` reports its end, being
  // the core itself or the intermediate parent that passes its status on.
  static void ExpectStopsCleanly(ChildProcess& process, pid_t pid) {
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    const auto end = process.Wait(kStopDeadline);
    ASSERT_TRUE(end.has_value()) << "the core did not stop";
    EXPECT_TRUE(end->exited) << "signal " << end->signal;
    EXPECT_EQ(end->status, 0) << process.Stderr();
  }

  // Runs a core given a descriptor it cannot take as its ipc pipe.
  static void ExpectFailsToOpenIpcPipe(ChildProcess::Options options) {
    ConsoleCore core(std::move(options));
    const auto end = core.process.Wait(kStopDeadline);
    ASSERT_TRUE(end.has_value()) << "the core started regardless";
    EXPECT_TRUE(end->exited);
    EXPECT_EQ(end->status, 2);
    EXPECT_EQ(core.process.Stderr(), "failed to initialize core\n");
    EXPECT_TRUE(core.WaitForConsole("failed to open ipc pipe", kStopDeadline))
        << testing::PrintToString(core.terminal.Output());
  }

  CoreStage stage;
};

TEST_F(IdentityE2eTest, RootUnderRootKeepsEveryCapabilityOnEveryThread) {
  if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  const std::string library = InstallThreadPlugin();
  ConsoleCore core(CoreOptions());
  ASSERT_TRUE(core.WaitUntilStarted())
      << testing::PrintToString(core.terminal.Output())
      << core.process.Stderr();
  // Threads from before and after the point where a non-root core narrows.
  const PluginThreads plugin = WaitForPluginThreads(library);
  ASSERT_GT(plugin.reader, 0) << testing::PrintToString(JournalOf(library));

  const auto own = CapabilitiesIn("/proc/thread-self/status");
  ASSERT_TRUE(own.has_value());
  const auto threads = CapabilitiesOfThreads(core.process.pid());
  ASSERT_TRUE(threads.count(core.process.pid()));
  ASSERT_TRUE(threads.count(plugin.worker));
  ASSERT_TRUE(threads.count(plugin.reader));
  for (const auto& [tid, capabilities] : threads) {
    SCOPED_TRACE("thread " + std::to_string(tid));
    EXPECT_EQ(capabilities.effective, own->effective);
    EXPECT_EQ(capabilities.permitted, own->permitted);
  }
  EXPECT_EQ(core.terminal.Output().find("capset failed"), std::string::npos);
  ExpectStopsCleanly(core.process, core.process.pid());
}

TEST_F(IdentityE2eTest, SameUserWithoutCapabilitiesLogsTheFailedCapsetAndRuns) {
  if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  const TestUser nobody;
  HandOverCoreDirectory(stage.coreDirectory(), nobody);
  UserParent parent;
  ConsoleCore core(parent.Launch(CoreOptions(), nobody));
  const pid_t pid = parent.ProgramPid(kStartDeadline);
  ASSERT_GT(pid, 0) << core.process.Stderr();

  ASSERT_TRUE(core.WaitUntilStarted())
      << testing::PrintToString(core.terminal.Output())
      << core.process.Stderr();
  // Once for the start-up set, once more for the narrower one after the
  // plugins are open; neither stops the start.
  const std::vector<std::string> lines =
      CompleteLines(MaskClockTimes(core.terminal.Output()));
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       Yellow("capset failed: Operation not permitted")),
            2)
      << testing::PrintToString(core.terminal.Output());
  EXPECT_EQ(
      Words(StatusField("/proc/" + std::to_string(pid) + "/status", "Uid:")),
      std::vector<std::string>(4, "65534"));
  ExpectStopsCleanly(core.process, pid);
}

TEST_F(IdentityE2eTest, NarrowsOnlyTheMainThreadAndTheThreadsItStartsLater) {
  if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  TestUser sameUser;  // parent and core, the three capabilities ambient
  sameUser.ambientCapabilities = kNetAdminRawIo;
  TestUser rootCore;  // a root core takes on its parent's account
  rootCore.rootProgram = true;
  const struct {
    const char* what;
    TestUser parentUser;
  } cases[] = {
      {"same user, capabilities handed on", sameUser},
      {"root core under a parent of another user", rootCore},
  };
  const std::string library = InstallThreadPlugin();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    boost::filesystem::remove(library + ".journal");
    HandOverCoreDirectory(stage.coreDirectory(), c.parentUser);
    UserParent parent;
    ConsoleCore core(parent.Launch(CoreOptions(), c.parentUser));
    const pid_t pid = parent.ProgramPid(kStartDeadline);
    ASSERT_GT(pid, 0) << core.process.Stderr();
    ASSERT_TRUE(core.WaitUntilStarted())
        << testing::PrintToString(core.terminal.Output())
        << core.process.Stderr();
    const PluginThreads plugin = WaitForPluginThreads(library);
    ASSERT_GT(plugin.worker, 0) << testing::PrintToString(JournalOf(library));
    ASSERT_GT(plugin.reader, 0) << testing::PrintToString(JournalOf(library));
    EXPECT_EQ(core.terminal.Output().find("capset failed"), std::string::npos)
        << testing::PrintToString(core.terminal.Output());

    const std::string status = "/proc/" + std::to_string(pid) + "/status";
    const std::vector<std::string> nobody(4, "65534");
    EXPECT_EQ(Words(StatusField(status, "Uid:")), nobody);
    EXPECT_EQ(Words(StatusField(status, "Gid:")), nobody);
    EXPECT_EQ(Words(StatusField(status, "Groups:")),
              std::vector<std::string>{"65534"});

    const auto threads = CapabilitiesOfThreads(pid);
    const struct {
      const char* thread;
      pid_t tid;
      uint64_t capabilities;
    } known[] = {
        {"main, narrowed once the plugins are open", pid, kNetAdminRaw},
        {"reader, started after that", plugin.reader, kNetAdminRaw},
        {"worker, started while the plugins load", plugin.worker,
         kNetAdminRawIo},
    };
    for (const auto& k : known) {
      SCOPED_TRACE(k.thread);
      const auto found = threads.find(k.tid);
      ASSERT_NE(found, threads.end());
      EXPECT_EQ(found->second.effective, k.capabilities);
      EXPECT_EQ(found->second.permitted, k.capabilities);
    }
    // What is left, the I/O thread among it, was started before the
    // narrowing too. Told apart by ID only: a sanitizer may add threads.
    int others = 0;
    for (const auto& [tid, capabilities] : threads) {
      if (tid == pid || tid == plugin.reader || tid == plugin.worker) continue;
      SCOPED_TRACE("thread " + std::to_string(tid));
      ++others;
      EXPECT_EQ(capabilities.effective, kNetAdminRawIo);
      EXPECT_EQ(capabilities.permitted, kNetAdminRawIo);
    }
    EXPECT_GE(others, 1) << "no I/O thread";
    ExpectStopsCleanly(core.process, pid);
  }
}

TEST_F(IdentityE2eTest, NonRootCoreUnderRootParentFailsToInitialise) {
  if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  const TestUser nobody;
  HandOverCoreDirectory(stage.coreDirectory(), nobody);
  ChildProcess::Options options = CoreOptions();
  options.beforeExec = [nobody] { BecomeUser(nobody); };
  ConsoleCore core(options);
  const auto end = core.process.Wait(kStopDeadline);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->status, 2);
  EXPECT_EQ(core.process.Stderr(), "failed to initialize core\n");
  EXPECT_TRUE(core.terminal.ReadUntil(
      [](const std::string& text) {
        return HasLine(text, Red("setuid/gid failed: Operation not permitted"));
      },
      kStopDeadline))
      << testing::PrintToString(core.terminal.Output());
}

TEST_F(IdentityE2eTest, DescriptorThatIsNotOpenFailsToInitialise) {
  ChildProcess::Options options = CoreOptions({"99"});
  options.beforeExec = [] { close(99); };
  ExpectFailsToOpenIpcPipe(std::move(options));
}

// Disabled: Asio's epoll reactor takes a descriptor that epoll refuses (a
// plain file, /dev/null) as always ready, so Init accepts it and the core
// only learns at its first receive, as a lost pipe with the minute's delay
// at the stop. Enable once Init refuses what the reactor cannot watch.
TEST_F(IdentityE2eTest, DescriptorOfAPlainFileFailsToInitialise) {
  WriteFile(stage.tempPath("plain"), "");
  const int plain = open(stage.tempPath("plain").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(plain, 0);
  ChildProcess::Options options = CoreOptions({std::to_string(plain)});
  options.inheritedFds = {plain};
  ExpectFailsToOpenIpcPipe(std::move(options));
  close(plain);
}

}  // namespace
}  // namespace dvr::test
