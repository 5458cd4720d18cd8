// Plugins that misbehave on purpose, against the real binary: the core
// must neither crash, nor hand out freed memory, nor hang at the stop.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "base/error_text.h"
#include "e2e/core_process.h"
#include "ipc/ipc_packets.h"
#include "support/core_stage.h"
#include "support/ipc_packet.h"
#include "support/pseudo_terminal.h"
#include "support/temp_dir.h"
#include "support/test_plugins.h"

namespace dvr::test {
namespace {

using std::chrono::seconds;

// A console line as the core shows it on a terminal, its clock masked: in
// the colour of its level, or plain for a level outside 0 to 100.
std::string ConsoleLine(int level, const std::string& name,
                        const std::string& text) {
  static const int kColours[] = {5, 2, 3, 1, 1};
  char head[64];
  if (level >= 0 && level <= 100) {
    std::snprintf(head, sizeof head, "\033[3%dmHH:MM:SS\033[36m %-6.6s\033[0m ",
                  kColours[level / 25], name.c_str());
  } else {
    std::snprintf(head, sizeof head, "HH:MM:SS %-6.6s ", name.c_str());
  }
  return head + text;
}

// Block address to holders, as the allocation report lists them.
std::map<uint64_t, std::string> ReportedBlocks(const std::string& output) {
  static const std::regex kLine(
      "address 0x([0-9a-f]+) leaked by plugins \\[([0-9a-f,]*)\\]\n");
  std::map<uint64_t, std::string> blocks;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), kLine);
       it != std::sregex_iterator(); ++it) {
    blocks[std::stoull((*it)[1].str(), nullptr, 16)] = (*it)[2].str();
  }
  return blocks;
}

// The addresses of the blocks a kit plugin kept, from its journal.
std::set<uint64_t> KeptBlocks(const std::string& plugin) {
  std::set<uint64_t> kept;
  for (const std::string& line : CallsOf(plugin, "Kept")) {
    kept.insert(std::stoull(line.substr(5), nullptr, 16));
  }
  return kept;
}

// The calls and threads that one plugin raises events from, and whether
// the core is already stopping by then.
struct RaisingCall {
  const char* call;
  bool stopping;
};
constexpr RaisingCall kRaisingCalls[] = {
    {"load", false},  {"open", false},   {"worker", false}, {"reader", false},
    {"read", false},  {"thread", false}, {"config", false}, {"ipc", false},
    {"write", false}, {"close", true},   {"unload", true}};

struct HostilePlugin {
  const char* file;
  const char* variant;
  std::string config;
};

// The plugins of the hostile table, each a copy of a kit library. Table
// order is file-name order: f_keep holds a block before g_forge drops that
// hold in its name, and z_good hears what came through them.
std::vector<HostilePlugin> HostileTable() {
  std::string raiser =
      "systemID 0x00030000\nmask1 0xFFFFFFFF\nacceptsWrite 1\nworker 1\n"
      "reader 1\nraiseIn close 0x2000 0 supervisor from close\n"
      "raiseIn unload 0x2000 0 supervisor from unload\n";
  for (const RaisingCall& c : kRaisingCalls) {
    raiser += std::string("raiseIn ") + c.call +
              " 0x40 0x2 hostile raise from " + c.call + "\nraiseIn " + c.call +
              " 0x2 0x10 from " + c.call + "\n";
  }
  return {
      // Every entry point fails: a nonzero status, a nonzero error code.
      {"a_fail.so", "tp_full",
       "systemID 0x00010000\nmask1 0xFFFFFFFF\nacceptsWrite 1\nworker 1\n"
       "workerStatus -1\nreader 1\nreadStatus -2\nopenStatus -5\n"
       "closeStatus 3\nunloadErrorCode 6\nwriteErrorCode 8\nioctlStatus 10\n"
       "ioctlErrorCode 11\n"},
      {"b_fail.so", "tp_full",
       "systemID 0x00020000\nmask1 0xFFFFFFFF\nacceptsWrite 1\n"
       "openStatus 99\ncloseErrorCode 5\nunloadStatus 7\nwriteStatus 9\n"
       "ioctlErrorCode 12\n"},
      {"c_raise.so", "tp_full", raiser},
      // Keeps every block it is given and never lets one go.
      {"d_keep.so", "tp_full",
       "systemID 0x00040000\nmask1 0xFFFFFFFF\nacceptsWrite 1\n"
       "writeRetain 1\nioctlRetain 1\n"},
      {"e_twice.so", "tp_full",
       "systemID 0x00050000\nmask4 0x40\nacceptsWrite 1\nreleaseTwice 1\n"},
      // g_forge releases what f_keep keeps in f_keep's name, the core's, its
      // own and a stranger's.
      {"f_keep.so", "tp_full",
       "systemID 0x00060000\nmask3 0x20\nacceptsWrite 1\nwriteRetain 1\n"},
      {"g_forge.so", "tp_full",
       "systemID 0x00070000\nmask3 0x20\nacceptsWrite 1\n"
       "writeRelease 0x00060000\nwriteRelease 0x80000000\n"
       "writeRelease 0x00070000\nwriteRelease 0x12345678\n"},
      {"h_slow.so", "tp_full",
       "systemID 0x00080000\nmask1 0xFFFFFFFF\nacceptsWrite 1\n"
       "writeSleepMs 100\n"},
      {"i_bits.so", "tp_full",
       "systemID 0x00090000\nworker 1\n"
       "raiseAllBits self 0 all bits set\n"
       "raise 0x1 0x01000000 1 1 key frame\n"
       "raiseAllBits self 0 all bits set\n"
       "raiseAllBits self 0 -\n"
       "raiseAllBits 0xFFFFFFFF 0xFFFFFFFF all bits set\n"
       "raiseAllBits 0 0xFFFFFFFF all bits set\n"
       "raiseAllBits self 0xFFFFFFFF all bits set\n"},
      {"j_send.so", "tp_full",
       "systemID 0x000A0000\nworker 1\n"
       "raise 0x2 0x10 0 3 kept\nraise 0x8 0x20 0 3 forged\n"
       "raise 0x10 0x40 0 3 twice\nraiseSupervisor 1048576\n"
       "raiseSupervisor 0\nraiseNull 0x2000 0\nraise 0x2000 0 0 1 after\n"
       "raiseNull 0x2000 1048576\n"},
      {"k_late.so", "tp_full",
       "systemID 0x000B0000\nworker 1\nworkerWaitsFor .go\n"
       "releaseForeign 0x00040000\nraise 0x2 0x10 0 1 late marker\n"
       "raise 0x40 0x2 0 1 late marker says hello\n"},
      // Libraries that never make it into the table.
      {"q_status.so", "tp_full",
       "systemID 0x000D0000\nloadStatus 7\n"
       "loadRaise 0x40 0x2 rejected plugin says goodbye\n"
       "loadRaise 0x2 0x10 from a rejected plugin\n"},
      {"q_error.so", "tp_full", "systemID 0x000E0000\nloadErrorCode 9\n"},
      {"q_noload.so", "tp_no_load", ""},
      {"q_nodep.so", "tp_missing_dep", ""},
      {"q_coreid.so", "tp_full", "systemID 0x80000000\n"},
      {"q_index.so", "tp_full", "systemID 0x01000000\n"},
      // Well behaved: it only listens.
      {"z_good.so", "tp_full",
       "systemID 0x000C0000\nmask1 0xFFFFFFFF\nmask3 0x20\nacceptsWrite 1\n"},
  };
}

bool WaitForCalls(const std::string& plugin, const std::string& call,
                  std::size_t count) {
  return ChildProcess::WaitFor(
      [&] { return CallsOf(plugin, call).size() >= count; }, seconds(20));
}

// One plugin of a case, a copy of the full kit library: its file under
// plugins/ and its configuration, where "{document}" stands for the path
// of the case's document.
struct CasePlugin {
  std::string file;
  std::string config;
};

// Until when a case waits: a plugin's journal holding that many calls.
struct CaseWait {
  std::string file;
  std::string call;
  std::size_t count;
};

// What a plugin's journal must say of one call: exactly these lines, or,
// with `each` set, lines that all hold that text.
struct CaseJournal {
  std::string file;
  std::string call;
  std::vector<std::string> lines;
  std::string each;
};

// One core with a few plugins that misbehave in one way. The driver starts
// it, waits, reads the journals (after the stop where `afterStop` says so,
// having sent SIGPIPE first where `sigpipe` says so) and stops it cleanly.
struct HostileCase {
  std::string name;
  std::vector<CasePlugin> plugins;
  std::vector<CaseWait> waits;
  std::vector<CaseJournal> journals;
  std::string document;  // written to deep.xml first when not empty
  bool sigpipe = false;
  bool afterStop = false;
};

HostileCase Case(std::string name, std::vector<CasePlugin> plugins,
                 std::vector<CaseWait> waits,
                 std::vector<CaseJournal> journals) {
  HostileCase c;
  c.name = std::move(name);
  c.plugins = std::move(plugins);
  c.waits = std::move(waits);
  c.journals = std::move(journals);
  return c;
}

// A plugin releases, from inside its Write, the block it was given: under
// the core's identifier, under a later recipient's, under its own, or
// under that of an earlier recipient that kept it. The recipient after it
// must still get the frame's bytes, and nothing may be freed twice.
HostileCase ReleaseInsideWrite(const std::string& name,
                               const std::string& keeper,
                               const std::string& releaser) {
  const std::string subscriber = "mask1 0xFFFFFFFF\nacceptsWrite 1\n";
  return Case(name,
              {{"a.so", "systemID 0x00050000\n" + subscriber + keeper},
               {"b.so", "systemID 0x00060000\n" + subscriber + releaser},
               {"c.so", "systemID 0x00070000\n" + subscriber},
               {"d.so",
                "systemID 0x00030000\nworker 1\n"
                "raise 0x0002 0x10 0 3 frame bytes"}},
              {{"c.so", "Write", 3}},
              {{"c.so", "Write", {}, " text=frame bytes"}});
}

// Configuration documents whose markup nests far too deep behind a
// declaration the parser ends early: the core ignores them and runs on.
// The worker notes the answer once the event function has returned.
HostileCase DeeplyNested(const std::string& name, const std::string& document) {
  HostileCase c =
      Case(name,
           {{"a.so",
             "systemID 0x00030000\nworker 1\n"
             "raiseFile 0x0100 0x10 {document}"},
            {"b.so", "systemID 0x00040000\n"}},
           {{"b.so", "IOCTL code=2", 1}, {"a.so", "Raised", 1}},
           {{"a.so", "Raised", {"Raised eventType=0x100 result=0"}, ""}});
  c.document = document;
  return c;
}

std::vector<HostileCase> HostileCases() {
  std::string nested;
  for (int i = 0; i < 200000; ++i) nested += "<a>";
  std::vector<HostileCase> cases = {
      ReleaseInsideWrite("ReleaseInWriteOfTheCoresHold", "",
                         "writeRelease 0x80000000"),
      ReleaseInsideWrite("ReleaseInWriteOfALaterRecipientsHold", "",
                         "writeRelease 0x00070000"),
      ReleaseInsideWrite("ReleaseInWriteOfItsOwnHold", "",
                         "writeRelease 0x00060000"),
      ReleaseInsideWrite("ReleaseInWriteOfABlockKeptByAnother", "writeRetain 1",
                         "writeRelease 0x00050000"),
      DeeplyNested("DeepConfigurationBehindADeclarationIsIgnored",
                   "<?xml x" + nested + "?>"),
      DeeplyNested("DeepConfigurationBehindAProcessingInstructionIsIgnored",
                   "<?foo " + nested),
  };
  // A reader raises two data events inside a context read; a subscriber
  // keeps every block, so the second waits for a release that never comes.
  // The stop wakes it with a refusal, and the shutdown completes.
  HostileCase hoarded = Case(
      "StopWakesAContextReadWaitingOnAHoardedBlock",
      {{"r1.so",
        "systemID 0x00040000\nreader 1\nreaderMode 1\nmask1 0xFFFFFFFF\n"
        "readRaise 0x0002 0x10 2 hoarded"},
       {"r2.so",
        "systemID 0x00050000\nmask1 0xFFFFFFFF\nacceptsWrite 1\n"
        "writeRetain 1"},
       {"r3.so", "systemID 0x00060000\nworker 1\nbroadcast 0x0002 0x10 7 go"}},
      {{"r2.so", "Write", 1}, {"r1.so", "Raised", 1}},
      {{"r1.so",
        "Raised",
        {"Raised eventType=0x2 result=0", "Raised eventType=0x2 result=1"},
        ""}});
  hoarded.afterStop = true;
  cases.push_back(std::move(hoarded));
  // A write to a pipe nobody reads is an error in the plugin, and a SIGPIPE
  // sent by hand leaves the core running.
  HostileCase pipes =
      Case("BrokenPipesDoNotEndTheCore",
           {{"a.so", "systemID 0x00030000\nworker 1\nbrokenPipe 1"}},
           {{"a.so", "Pipe", 1}},
           {{"a.so", "Pipe", {"Pipe write=-1 errno=32"}, ""}});
  pipes.sigpipe = true;
  cases.push_back(std::move(pipes));
  return cases;
}

// A failing case names itself rather than dumping its document.
void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

class HostileCaseE2eTest : public testing::TestWithParam<HostileCase> {
 protected:
  void ExpectJournals(const std::map<std::string, std::string>& path) {
    for (const CaseJournal& journal : GetParam().journals) {
      const std::vector<std::string> calls =
          CallsOf(path.at(journal.file), journal.call);
      if (journal.each.empty()) {
        EXPECT_EQ(calls, journal.lines) << journal.file;
        continue;
      }
      for (const std::string& call : calls) {
        EXPECT_NE(call.find(journal.each), std::string::npos) << call;
      }
    }
  }
  CoreStage stage;
};

TEST_P(HostileCaseE2eTest, CoreRunsOnAndStopsCleanly) {
  const HostileCase& c = GetParam();
  const std::string plugins = stage.coreDirectory() + "/plugins/";
  boost::filesystem::create_directories(plugins);
  const std::string document = stage.tempPath("deep.xml");
  if (!c.document.empty()) WriteFile(document, c.document);
  std::map<std::string, std::string> path;
  for (const CasePlugin& plugin : c.plugins) {
    std::string config = plugin.config;
    const std::size_t mark = config.find("{document}");
    if (mark != std::string::npos) config.replace(mark, 10, document);
    path[plugin.file] =
        InstallTestPlugin("tp_full", plugins + plugin.file, config);
  }
  ConsoleCore core({stage.binary()});
  ASSERT_TRUE(core.WaitUntilStarted());
  for (const CaseWait& wait : c.waits) {
    ASSERT_TRUE(WaitForCalls(path.at(wait.file), wait.call, wait.count))
        << wait.file << " " << wait.call;
  }
  if (!c.afterStop) ExpectJournals(path);
  if (c.sigpipe) core.process.Signal(SIGPIPE);
  StopCleanly(core);
  if (c.afterStop) ExpectJournals(path);
}

INSTANTIATE_TEST_SUITE_P(HostilePlugin, HostileCaseE2eTest,
                         testing::ValuesIn(HostileCases()),
                         [](const testing::TestParamInfo<HostileCase>& row) {
                           return row.param.name;
                         });

class HostilePluginE2eTest : public testing::Test {
 protected:
  HostilePluginE2eTest() {
    boost::filesystem::create_directories(stage.coreDirectory() + "/plugins");
  }
  CoreStage stage;
};

// A whole table of hostile plugins in one core, with a supervisor on the
// pipe, the core's level at 0 and its console on a terminal. Plugins fail
// in every entry point, raise events from every entry point and thread,
// release blocks twice, release what was never theirs or under another
// holder, hand the supervisor 1 MiB, nothing and a null buffer, raise
// events with every bit set and take 100 ms over each Write. The core runs
// on and still delivers, logs each failure as an operator expects, stops
// with status 0, and lists exactly the blocks a plugin kept for good; the
// asan build adds that nothing is freed twice and nothing else leaks.
TEST_F(HostilePluginE2eTest, CoreOutlivesATableOfHostilePlugins) {
  const std::string directory = stage.coreDirectory() + "/";
  WriteFile(directory + "useraccounts.xml", kAccounts);
  WriteFile(directory + "core.xml",
            "<Qorv Delta=\"0\"><Modules><Module ID=\"-2147483648\">"
            "<Plugin ID=\"-2147483648\" LogLevel=\"0\"/>"
            "</Module></Modules></Qorv>");
  std::map<std::string, std::string> path;
  for (const HostilePlugin& plugin : HostileTable()) {
    path[plugin.file] = InstallTestPlugin(
        plugin.variant, directory + "plugins/" + plugin.file, plugin.config);
  }

  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  const int supervisor = pair[0];
  const std::shared_ptr<void> closeSupervisor(
      nullptr, [supervisor](void*) { close(supervisor); });
  ChildProcess::Options options;
  options.argv = {stage.binary(), "3"};
  options.workingDirectory = stage.coreDirectory();
  const int end = pair[1];
  options.beforeExec = [end] { dup2(end, 3); };
  ConsoleCore core(options);
  close(pair[1]);
  // Read the terminal while waiting: a full one would hold the core up.
  const auto until = [&](const std::function<bool()>& condition) {
    return ChildProcess::WaitFor(
        [&] {
          core.terminal.ReadAvailable();
          return condition();
        },
        seconds(30));
  };
  const auto toCore = [&](const std::string& packet) {
    ASSERT_EQ(send(supervisor, packet.data(), packet.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(packet.size()));
  };
  toCore(IpcPacket(IPC_IDENTITY, std::string("vigild") + '\0' + "9.9", 0));
  ASSERT_TRUE(core.WaitUntilStarted());
  for (const uint32_t target : {0x00100000u, 0x00200000u, 0x00300000u}) {
    toCore(IpcPacket(9, "poke", target));
  }

  // The supervisor gets the megabyte whole, then the marker; nothing of
  // the empty and the null hand-overs between them.
  std::string expected;
  for (uint32_t i = 0; i < 1048576; ++i) {
    expected += static_cast<char>(i % 251);
  }
  expected += "after 0";
  std::string received;
  std::vector<char> buffer(1 << 17);
  ASSERT_TRUE(until([&] {
    pollfd ready{supervisor, POLLIN, 0};
    if (poll(&ready, 1, 10) == 1) {
      const ssize_t n = recv(supervisor, buffer.data(), buffer.size(), 0);
      if (n > 0) received.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return received.size() >= expected.size();
  })) << received.size()
      << " bytes came";
  EXPECT_TRUE(received == expected) << "the supervisor's bytes differ";

  const std::string& raising = path["c_raise.so"];
  const std::string& bits = path["i_bits.so"];
  const std::string& sender = path["j_send.so"];
  const std::string& twice = path["e_twice.so"];
  const std::string& good = path["z_good.so"];
  ASSERT_TRUE(until([&] {
    return CallsOf(raising, "RaisedIn").size() >= 18 &&
           CallsOf(bits, "Raised").size() == 7 &&
           CallsOf(sender, "Raised").size() == 14 &&
           CallsOf(twice, "Kept").size() == 3 &&
           CallsOf(path["g_forge.so"], "Write").size() == 3;
  })) << testing::PrintToString(JournalOf(raising));
  EXPECT_EQ(CallsOf(bits, "Raised"),
            (std::vector<std::string>{"Raised eventType=0xffffffff result=3",
                                      "Raised eventType=0x1 result=0",
                                      "Raised eventType=0xffffffff result=0",
                                      "Raised eventType=0xffffffff result=0",
                                      "Raised eventType=0xffffffff result=3",
                                      "Raised eventType=0xffffffff result=0",
                                      "Raised eventType=0xffffffff result=1"}))
      << "not admitted, key frame, admitted twice, a stranger not admitted, "
         "a broadcast, a context outside a read";
  std::vector<std::string> handedOver;
  for (const char* type : {"0x2", "0x8", "0x10"}) {
    handedOver.insert(handedOver.end(), 3,
                      std::string("Raised eventType=") + type + " result=0");
  }
  handedOver.insert(handedOver.end(), 4, "Raised eventType=0x2000 result=0");
  std::vector<std::string> sent = CallsOf(sender, "Raised");
  sent.pop_back();  // a null buffer with a length: the core's own choice
  EXPECT_EQ(sent, handedOver);

  // Still running after all that: a late plugin's event reaches the
  // well-behaved one, and its message the console.
  ASSERT_FALSE(core.process.Wait(std::chrono::milliseconds(0)).has_value());
  WriteFile(path["k_late.so"] + ".go", "");
  ASSERT_TRUE(until([&] {
    for (const std::string& write : CallsOf(good, "Write")) {
      if (write.find(" text=late marker") != std::string::npos) return true;
    }
    return false;
  }));
  EXPECT_TRUE(core.WaitForConsole("late marker says hello"));
  EXPECT_EQ(CallsOf(path["k_late.so"], "Raised"),
            (std::vector<std::string>{"Raised eventType=0x2 result=0",
                                      "Raised eventType=0x40 result=0"}));
  core.terminal.ReadAvailable();
  StopCleanly(core);
  if (HasFatalFailure()) return;
  EXPECT_EQ(core.process.Stderr().find("Sanitizer"), std::string::npos)
      << core.process.Stderr();

  const std::string output = core.terminal.ReadAvailable();
  const std::vector<std::string> lines = CompleteLines(MaskClockTimes(output));
  const auto shown = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  // Each failure as an operator reads it, at its level; nothing for a
  // failed Open, worker or Read.
  const std::set<std::string> failures = {
      ConsoleLine(100, "core", "plugin q_status.so load returned 7 error 0"),
      ConsoleLine(100, "core", "plugin q_error.so load returned 0 error 9"),
      ConsoleLine(0, "core", "plugin a_fail.so write returned 0 error 8"),
      ConsoleLine(0, "core",
                  "plugin a_fail.so update config returned 10 error 11"),
      ConsoleLine(0, "core", "plugin a_fail.so ipc ioctl returned 10 error 11"),
      ConsoleLine(0, "core", "plugin a_fail.so close returned 3 error 0"),
      ConsoleLine(0, "core", "plugin a_fail.so unload returned 0 error 6"),
      ConsoleLine(0, "core", "plugin b_fail.so write returned 9 error 0"),
      ConsoleLine(0, "core",
                  "plugin b_fail.so update config returned 0 error 12"),
      ConsoleLine(0, "core", "plugin b_fail.so ipc ioctl returned 0 error 12"),
      ConsoleLine(0, "core", "plugin b_fail.so close returned 0 error 5"),
      ConsoleLine(0, "core", "plugin b_fail.so unload returned 7 error 0"),
  };
  std::set<std::string> returned;
  for (const std::string& line : lines) {
    if (line.find(" returned ") != std::string::npos) returned.insert(line);
  }
  EXPECT_EQ(returned, failures);
  for (const std::string& line : {
           ConsoleLine(100, "core",
                       "Core: Failed to load plugin: q_noload.so "
                       "(missing symbol)"),
           ConsoleLine(50, "core",
                       "plugin q_coreid.so ID 0x80000000 already "
                       "loaded"),
           ConsoleLine(100, "core",
                       "plugin q_index.so ID 0x01000000 exceeds the log level "
                       "array size, set LogLevelArraySize to 0xfff"),
           ConsoleLine(50, "?", "rejected plugin says goodbye"),
           ConsoleLine(50, "?", "hostile raise from load"),
           ConsoleLine(-1, "i_bits", "all bits set"),
           ConsoleLine(-1, "?", "all bits set"),
       }) {
    EXPECT_TRUE(shown(line)) << line;
  }
  const std::string unmapped =
      ConsoleLine(100, "core", "Core: Failed to load plugin 'q_nodep.so': ");
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& line) {
    return line.rfind(unmapped, 0) == 0 &&
           line.find("libdvr_vanishing") != std::string::npos;
  })) << output;
  const std::regex slow(
      "\033\\[35mHH:MM:SS\033\\[36m core  \033\\[0m core write took [0-9]+ms, "
      "providerID [0-9a-f]+, eventType: [0-9]+, PI.systemID: 80000, "
      "PI.Filename: h_slow.so");
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& line) {
    return std::regex_match(line, slow);
  })) << "a Write of 100 ms is reported";

  // From every entry point and thread the message is shown; the event is
  // accepted while the core runs and refused once it stops.
  std::vector<std::string> expectedRaises = {
      "RaisedIn close eventType=0x2000 result=0"};
  for (const RaisingCall& c : kRaisingCalls) {
    if (std::string(c.call) != "load") {
      EXPECT_TRUE(shown(ConsoleLine(
          50, "c_raise", std::string("hostile raise from ") + c.call)))
          << c.call;
    }
    const std::string result = c.stopping ? " result=1" : " result=0";
    expectedRaises.push_back(std::string("RaisedIn ") + c.call +
                             " eventType=0x40" + result);
    expectedRaises.push_back(std::string("RaisedIn ") + c.call +
                             " eventType=0x2" + result);
  }
  std::vector<std::string> raised = CallsOf(raising, "RaisedIn");
  // Whether a hand-over is still taken once the supervisor channel is
  // shut is the core's own choice; it must not leak either way.
  raised.erase(std::remove(raised.begin(), raised.end(),
                           "RaisedIn unload eventType=0x2000 result=1"),
               raised.end());
  raised.erase(std::remove(raised.begin(), raised.end(),
                           "RaisedIn unload eventType=0x2000 result=0"),
               raised.end());
  std::sort(raised.begin(), raised.end());
  std::sort(expectedRaises.begin(), expectedRaises.end());
  EXPECT_EQ(raised, expectedRaises);

  // The recipient after the forger got the bytes, and the event of a
  // library unmapped long before; every block released twice was kept
  // first.
  std::vector<std::string> forged;
  bool fromRejected = false;
  for (const std::string& write : CallsOf(good, "Write")) {
    if (write.find(" eventType=0x8 ") != std::string::npos) {
      forged.push_back(write.substr(write.find(" text=") + 6));
    }
    fromRejected =
        fromRejected ||
        (write.find("providerID=0x000d0000") != std::string::npos &&
         write.find(" text=from a rejected plugin") != std::string::npos);
  }
  EXPECT_EQ(forged, (std::vector<std::string>(3, "forged")));
  EXPECT_TRUE(fromRejected);
  EXPECT_EQ(CallsOf(twice, "Released").size(), 3u);
  EXPECT_EQ(CallsOf(path["k_late.so"], "Released"),
            std::vector<std::string>{"Released foreign"});

  // The report lists exactly what the keeper kept, held by it alone.
  std::map<uint64_t, std::string> keptForGood;
  for (const uint64_t block : KeptBlocks(path["d_keep.so"])) {
    keptForGood[block] = "40000";
  }
  EXPECT_FALSE(keptForGood.empty());
  EXPECT_EQ(ReportedBlocks(output), keptForGood) << output;

  const std::string status = ReadFile(directory + "plugins.xml");
  EXPECT_TRUE(std::regex_search(
      status, std::regex("Filename=\"a_fail.so\"[^>]* OpenCode=\"-5\"")))
      << status;
  EXPECT_TRUE(std::regex_search(
      status, std::regex("Filename=\"b_fail.so\"[^>]* OpenCode=\"99\"")))
      << status;
}

}  // namespace
}  // namespace dvr::test
