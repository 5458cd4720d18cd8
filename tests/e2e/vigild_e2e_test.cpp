// vigild, the supervisor stand-in, driving the real core and kit plugins.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "base/error_text.h"
#include "e2e/core_process.h"
#include "support/child_process.h"
#include "support/core_stage.h"
#include "support/ipc_packet.h"
#include "support/pseudo_terminal.h"
#include "support/temp_dir.h"
#include "support/test_plugins.h"

namespace dvr::test {
namespace {

// vigild as an operator runs it: its standard output on a terminal, which
// the core inherits (so the core's console lines show there too), and its
// standard input on a pipe the test types commands into.
class Vigild {
 public:
  explicit Vigild(const std::vector<std::string>& argv,
                  const std::string& workingDirectory = "")
      : child(MakeOptions(argv, workingDirectory, terminal, input)) {
    close(input.fds[0]);
    input.fds[0] = -1;
  }
  ~Vigild() {
    // A failed test leaves no core behind: the core runs in a process
    // group of its own and would outlive a killed vigild by a minute.
    terminal.ReadUntil([](const std::string&) { return true; },
                       std::chrono::milliseconds(0));
    if (!child.Wait(std::chrono::milliseconds(0)) && CorePid() > 0) {
      kill(CorePid(), SIGKILL);
    }
  }
  Vigild(const Vigild&) = delete;
  Vigild& operator=(const Vigild&) = delete;

  ChildProcess& process() { return child; }
  // Waits until the terminal shows `text`.
  bool WaitFor(const std::string& text,
               std::chrono::milliseconds deadline = kStartDeadline) {
    return terminal.ReadUntil(
        [&](const std::string& output) {
          return output.find(text) != std::string::npos;
        },
        deadline);
  }
  // A line on vigild's standard input.
  void Type(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(write(input.fds[1], text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
  }
  // Waits until vigild has read everything typed at it, watching its
  // terminal meanwhile so that its output never holds it up.
  bool WaitUntilInputRead() {
    return ChildProcess::WaitFor(
        [&] {
          terminal.ReadAvailable();
          int unread = -1;
          return ioctl(input.fds[1], FIONREAD, &unread) == 0 && unread == 0;
        },
        kStartDeadline);
  }
  // Waits for vigild's end and then for `lastLine`, its final report: the
  // terminal hands on what was written a little after it was written.
  ChildExit Finish(const std::string& lastLine) {
    const std::optional<ChildExit> end = child.Wait(kStopDeadline);
    if (!end) {
      ADD_FAILURE() << "vigild did not end";
      return {};
    }
    EXPECT_TRUE(WaitFor(lastLine + "\n", kStopDeadline))
        << "no \"" << lastLine << "\" in:\n"
        << Output();
    return *end;
  }
  const std::string& Output() const { return terminal.Output(); }
  // The lines that begin with `prefix` ("vigild: record").
  std::vector<std::string> LinesStartingWith(const std::string& prefix) const {
    std::vector<std::string> lines;
    for (const std::string& line : CompleteLines(Output())) {
      if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    }
    return lines;
  }
  // From "vigild: started core PATH (pid N)"; -1 before that line.
  pid_t CorePid() const {
    const std::string::size_type at = Output().find(" (pid ");
    return at == std::string::npos ? -1 : std::atoi(Output().c_str() + at + 6);
  }

 private:
  struct Pipe {
    Pipe() {
      if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    }
    ~Pipe() {
      for (int fd : fds) {
        if (fd >= 0) close(fd);
      }
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    int fds[2] = {-1, -1};
  };
  static ChildProcess::Options MakeOptions(const std::vector<std::string>& argv,
                                           const std::string& workingDirectory,
                                           const PseudoTerminal& terminal,
                                           const Pipe& input) {
    ChildProcess::Options options;
    options.argv = argv;
    options.workingDirectory = workingDirectory;
    options.stdoutFd = terminal.slave();
    options.beforeExec = [fd = input.fds[0]] { dup2(fd, STDIN_FILENO); };
    return options;
  }

  // Declared before the child, which is started with both.
  PseudoTerminal terminal;
  Pipe input;
  ChildProcess child;
};

// A copy of vigild at `path`, which decides where it looks for the core.
void CopyVigild(const std::string& path) {
  boost::filesystem::copy_file(
      DVR_VIGILD_BINARY, path,
      boost::filesystem::copy_options::overwrite_existing);
  boost::filesystem::permissions(path, boost::filesystem::perms::owner_all);
}

// A shell script that vigild starts in place of the core; it gets the
// descriptor of the ipc pipe as $1.
std::string WriteFakeCore(const std::string& path, const std::string& body) {
  boost::filesystem::create_directories(
      boost::filesystem::path(path).parent_path());
  WriteFile(path, "#!/bin/sh\n" + body + "\n");
  chmod(path.c_str(), 0700);
  return path;
}

class VigildE2eTest : public testing::Test {
 protected:
  VigildE2eTest() {
    boost::filesystem::create_directories(stage.coreDirectory() + "/plugins");
    CopyVigild(vigildBinary());
  }
  // vigild beside the core, so that it starts that core by default.
  std::string vigildBinary() const { return stage.coreDirectory() + "/vigild"; }
  std::string Plugin(const std::string& name, const std::string& config) {
    return InstallTestPlugin(
        "tp_full", stage.coreDirectory() + "/plugins/" + name, config);
  }
  std::string FakeCore(const std::string& name, const std::string& body) {
    return WriteFakeCore(stage.tempPath(name), body);
  }

  CoreStage stage;
};

// The plugin packets a kit plugin received, as its journal shows them.
std::vector<std::string> IpcPacketsOf(const std::string& plugin) {
  std::vector<std::string> packets;
  for (const std::string& line : CallsOf(plugin, "IOCTL")) {
    if (line.rfind("IOCTL code=4 ", 0) == 0) packets.push_back(line);
  }
  return packets;
}

// The state letter of /proc/PID/stat ('T' stopped, 'Z' zombie, ...).
char ProcessState(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const std::string::size_type name = stat.rfind(')');
  return name == std::string::npos || name + 2 >= stat.size() ? '?'
                                                              : stat[name + 2];
}

TEST(VigildCommandLineE2eTest, HelpPrintsUsageAndABadCommandLineSaysWhy) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;  // empty: nothing on standard output
    std::string err;  // empty: nothing on standard error
  } cases[] = {
      {{"--help"}, 0, "Usage: " DVR_VIGILD_BINARY " [options] [CORE]\n", ""},
      {{"-h", "--bogus"}, 0, "Usage: ", ""},
      {{"--bogus"}, 2, "", "vigild: unknown option --bogus\n"},
      {{"--packet", "1", "2"}, 2, "", "vigild: --packet needs ID TYPE TEXT\n"},
      {{"-p", "x", "1", "t"}, 2, "", "vigild: bad packet ID or TYPE: x 1\n"},
      {{"-n"}, 2, "", "vigild: -n needs a value\n"},
      {{"a", "b"}, 2, "", "vigild: only one CORE may be given\n"},
      {{"--help"}, 0, "      --allow-control ", ""},
      // The stop and the identity are the supervisor's own packets: the
      // one stops the whole core, the other replaces who supervises it.
      {{"--packet", "0x30000", "8", "x"},
       2,
       "",
       "vigild: packet type 8 is the stop packet, which stops the whole "
       "core, not a plugin packet (give --allow-control to send it)\n"},
      {{"-p", "0x30000", "7", "me"},
       2,
       "",
       "vigild: packet type 7 is the identity packet, which replaces the "
       "supervisor's identity, not a plugin packet (give --allow-control to "
       "send it)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> argv = {DVR_VIGILD_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess vigild(argv);
    const std::optional<ChildExit> end = vigild.Wait(kStopDeadline);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->exited);
    EXPECT_EQ(end->status, c.status);
    for (const auto& [text, wanted] : {std::pair{vigild.Stdout(), c.out},
                                       std::pair{vigild.Stderr(), c.err}}) {
      if (wanted.empty()) {
        EXPECT_EQ(text, "");
      } else {
        EXPECT_NE(text.find(wanted), std::string::npos) << text;
      }
    }
  }
}

TEST_F(VigildE2eTest, RelaysBothWaysAndStopsTheCoreInOrder) {
  const std::string plugin = Plugin(
      "a.so", "systemID 0x00030000\nworker 1\nraise 0x2000 0 0 3 hello\n");
  const std::string neighbour = Plugin("b.so", "systemID 0x00040000\n");
  // Only bits 16 to 27 of the ID choose the plugin.
  Vigild vigild({vigildBinary(), "--packet", "0xF0031234", "9", "hi"});
  ASSERT_TRUE(
      vigild.WaitFor("vigild: started core " + stage.binary() + " (pid "));
  ASSERT_TRUE(vigild.WaitFor("successfully started core version"));
  ASSERT_TRUE(vigild.WaitFor("vigild: record 7 bytes: \"hello 2\"\n"));
  vigild.Type("packet 0x30000 5 from stdin");
  ASSERT_TRUE(ChildProcess::WaitFor(
      [&] { return IpcPacketsOf(plugin).size() == 2; }, kStartDeadline));

  EXPECT_EQ(IpcPacketsOf(plugin),
            (std::vector<std::string>{
                "IOCTL code=4 length=18 target=0x300000 type=9 opaque=0 "
                "payload=hi",
                "IOCTL code=4 length=26 target=0x300000 type=5 opaque=0 "
                "payload=from stdin"}));
  EXPECT_EQ(IpcPacketsOf(neighbour), std::vector<std::string>{});
  EXPECT_EQ(vigild.LinesStartingWith("vigild: record"),
            (std::vector<std::string>{"vigild: record 7 bytes: \"hello 0\"",
                                      "vigild: record 7 bytes: \"hello 1\"",
                                      "vigild: record 7 bytes: \"hello 2\""}));

  vigild.process().Signal(SIGTERM);
  const ChildExit end = vigild.Finish("vigild: core exited with status 0");
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.status, 0);
  const std::string& output = vigild.Output();
  const auto stopping = output.find("vigild: stopping the core");
  const auto coreStopping = output.find("stopping core version");
  ASSERT_NE(stopping, std::string::npos) << output;
  ASSERT_NE(coreStopping, std::string::npos) << output;
  EXPECT_LT(stopping, coreStopping);
  EXPECT_LT(coreStopping, output.find("vigild: core exited with status 0"));
  const std::vector<std::string> journal = JournalOf(plugin);
  ASSERT_GE(journal.size(), 2u);
  EXPECT_EQ(journal[journal.size() - 2].rfind("Close ", 0), 0u);
  EXPECT_EQ(journal.back().rfind("Unload ", 0), 0u);
}

// A packet given on the command line waits until the core has started:
// until then its plugins are loaded but not yet open.
TEST_F(VigildE2eTest, CommandLinePacketsWaitUntilThePluginsAreOpen) {
  // The first plugin's Open keeps the open sequence going for a while.
  Plugin("a.so", "systemID 0x00030000\nstallIn open 1000\n");
  const std::string plugin = Plugin("b.so", "systemID 0x00040000\n");
  Vigild vigild({vigildBinary(), "--packet", "0x00040000", "9", "hi"});
  ASSERT_TRUE(ChildProcess::WaitFor(
      [&] { return IpcPacketsOf(plugin).size() == 1; }, kStartDeadline))
      << vigild.Output();
  const std::vector<std::string> journal = JournalOf(plugin);
  const auto calls = [&](const std::string& prefix) {
    return std::find_if(journal.begin(), journal.end(), [&](const auto& line) {
      return line.rfind(prefix, 0) == 0;
    });
  };
  ASSERT_NE(calls("Open "), journal.end());
  EXPECT_LT(calls("Open "), calls("IOCTL code=4 "))
      << testing::PrintToString(journal);
  EXPECT_TRUE(vigild.WaitFor(
      "vigild: sent packet type 9 to plugin 0x00040000 (2 payload bytes)\n"));
  vigild.Type("stop");
  const ChildExit end = vigild.Finish("vigild: core exited with status 0");
  EXPECT_EQ(end.status, 0);
}

TEST_F(VigildE2eTest, TheStopAndIdentityTypesTypedInAreRefused) {
  const std::string plugin = Plugin("a.so", "systemID 0x00030000\n");
  Vigild vigild({vigildBinary()});
  ASSERT_TRUE(vigild.WaitFor("successfully started core version"));
  vigild.Type("packet 0x30000 8 bye");
  vigild.Type("packet 0x30000 7 someone else");
  // Without a payload type 7 is no identity: the plugin gets it.
  vigild.Type("packet 0x30000 7");
  vigild.Type("packet 0x30000 5 still here");
  ASSERT_TRUE(ChildProcess::WaitFor(
      [&] { return IpcPacketsOf(plugin).size() == 2; }, kStartDeadline))
      << vigild.Output();
  EXPECT_EQ(IpcPacketsOf(plugin),
            (std::vector<std::string>{
                "IOCTL code=4 length=16 target=0x300000 type=7 opaque=0 "
                "payload=",
                "IOCTL code=4 length=26 target=0x300000 type=5 opaque=0 "
                "payload=still here"}));
  for (const char* refusal :
       {"vigild: refused packet type 8: it is the stop packet, which stops "
        "the whole core (type stop to stop it, or start vigild with "
        "--allow-control)\n",
        "vigild: refused packet type 7: it is the identity packet, which "
        "replaces the supervisor's identity (start vigild with "
        "--allow-control to send it)\n"}) {
    EXPECT_TRUE(vigild.WaitFor(refusal)) << vigild.Output();
  }
  vigild.Type("stop");
  const ChildExit end = vigild.Finish("vigild: core exited with status 0");
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(vigild.Output().find("vigild: stopping the core"),
            std::string::npos);
}

TEST_F(VigildE2eTest, AllowControlSendsTheStopTypeAsGiven) {
  Plugin("a.so", "systemID 0x00030000\n");
  Vigild vigild({vigildBinary(), "--allow-control", "--packet", "0x00030000",
                 "8", "bye"});
  // The core stops of itself: no signal, no stop command.
  const ChildExit end = vigild.Finish("vigild: core exited with status 0");
  EXPECT_EQ(end.status, 0);
  EXPECT_NE(vigild.Output().find("vigild: sent packet type 8 to plugin "
                                 "0x00030000 (3 payload bytes)\n"),
            std::string::npos)
      << vigild.Output();
  EXPECT_NE(vigild.Output().find("stopping core version"), std::string::npos)
      << vigild.Output();
}

// A core that never reads its pipe: vigild keeps serving its signals while
// what it was told to send waits, and Ctrl-C twice still ends the core.
TEST_F(VigildE2eTest, ACoreThatReadsNothingStillEndsAtTheSecondCtrlC) {
  const std::string core = FakeCore("deaf", "trap '' TERM\nexec sleep 600");
  Vigild vigild({DVR_VIGILD_BINARY, core});
  ASSERT_TRUE(vigild.WaitFor("vigild: started core "));
  // Far more packets than the socket holds, in fewer bytes than the pipe
  // to vigild's standard input holds.
  std::string lines;
  for (int i = 0; i < 1000; ++i) {
    lines += "packet 0x30000 5 fill " + std::to_string(i) + "\n";
  }
  lines.pop_back();
  vigild.Type(lines);
  ASSERT_TRUE(vigild.WaitUntilInputRead()) << vigild.Output();

  vigild.process().Signal(SIGINT);
  ASSERT_TRUE(vigild.WaitFor(
      "vigild: stopping the core (send the signal again to kill it)\n"))
      << vigild.Output();
  EXPECT_TRUE(vigild.WaitFor(
      "vigild: the core is not reading the ipc pipe: sent it SIGTERM in "
      "place of the stop packet\n"))
      << vigild.Output();
  vigild.process().Signal(SIGINT);
  ASSERT_TRUE(vigild.WaitFor("vigild: killing the core\n")) << vigild.Output();
  const ChildExit end =
      vigild.Finish(std::string("vigild: core was killed by signal 9 (") +
                    SignalText(SIGKILL) + ")");
  EXPECT_EQ(end.status, 128 + SIGKILL);
}

TEST_F(VigildE2eTest,
       InTheBackgroundTheCoreFallsSilentOnceItKnowsItsSupervisor) {
  const std::string plugin = Plugin(
      "a.so", "systemID 0x00030000\nworker 1\nraise 0x2000 0 0 1 hello\n");
  Vigild vigild({vigildBinary(), "--background"});
  ASSERT_TRUE(vigild.WaitFor("vigild: record 7 bytes: \"hello 0\"\n"));
  vigild.Type("stop");
  const ChildExit end = vigild.Finish("vigild: core exited with status 0");
  EXPECT_EQ(end.status, 0);

  // The core goes all the way through start-up and shutdown...
  EXPECT_EQ(CallsOf(plugin, "Open").size(), 1u);
  EXPECT_EQ(CallsOf(plugin, "Unload").size(), 1u);
  // ...speaking on the console only until the identity packet is handled,
  // which is not before the plugins are loaded.
  const std::string& output = vigild.Output();
  EXPECT_NE(output.find("Current directory: "), std::string::npos) << output;
  EXPECT_EQ(output.find("successfully started core version"), std::string::npos)
      << output;
  EXPECT_EQ(output.find("stopping core version"), std::string::npos) << output;
  EXPECT_NE(output.find("vigild: sent the stop packet\n"), std::string::npos)
      << output;
}

TEST_F(VigildE2eTest, ReportsHowTheCoreEnded) {
  const struct {
    std::string script;
    std::string report;
    int status;
  } cases[] = {
      {"kill -USR1 $$",
       "vigild: core was killed by signal 10 (SIGUSR1: it found a "
       "configuration problem)",
       138},
      {"kill -KILL $$",
       std::string("vigild: core was killed by signal 9 (") +
           SignalText(SIGKILL) + ")",
       137},
      {"exit 3", "vigild: core exited with status 3", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Vigild vigild({DVR_VIGILD_BINARY, FakeCore("fake", c.script)});
    const ChildExit end = vigild.Finish(c.report);
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, c.status);
  }
}

// The core's crash line names the plugin; vigild passes the core's
// standard error on and repeats the line in its end report.
TEST_F(VigildE2eTest, TheEndReportRepeatsTheCoresCrashLine) {
  Plugin("crasher.so",
         "systemID 0x00060000\nacceptsWrite 1\nmask1 0xFFFFFFFF\n"
         "crashIn write\n");
  Plugin("raiser.so",
         "systemID 0x00040000\nworker 1\nworkerMode 1\n"
         "raise 0x0002 0x10 0 1 hello\n");
  Vigild vigild(Crashable({vigildBinary()}));
  const std::string line =
      "dvrcore: fatal signal 11 (SIGSEGV) on the main thread in plugin "
      "crasher.so (systemID 0x00060000), entry point Write";
  // The crash line comes last, after how the core ended.
  const ChildExit end = vigild.Finish("vigild: " + line);
  EXPECT_NE(vigild.Output().find(std::string("vigild: core was killed by "
                                             "signal 11 (") +
                                 SignalText(SIGSEGV) + ")\nvigild: " + line),
            std::string::npos)
      << vigild.Output();
  EXPECT_EQ(end.status, 128 + SIGSEGV);
  EXPECT_EQ(vigild.LinesStartingWith("vigild: dvrcore: fatal signal"),
            std::vector<std::string>{"vigild: " + line})
      << vigild.Output();
  EXPECT_NE(vigild.process().Stderr().find(line + "\n"), std::string::npos)
      << vigild.process().Stderr();
}

// A file name that carries a line feed and a forged crash line after it
// stays on the one line that names the plugin which crashed.
TEST_F(VigildE2eTest, AFileNameCannotForgeTheCrashLine) {
  const std::string forged =
      "dvrcore: fatal signal 11 (SIGSEGV) on the main thread in plugin "
      "Recorder.so (systemID 0x00110000), entry point Write";
  Plugin("crasher\n" + forged + "\n.so",
         "systemID 0x00060000\nacceptsWrite 1\nmask1 0xFFFFFFFF\n"
         "crashIn write\n");
  Plugin("raiser.so",
         "systemID 0x00040000\nworker 1\nworkerMode 1\n"
         "raise 0x0002 0x10 0 1 hello\n");
  Vigild vigild(Crashable({vigildBinary()}));
  const std::string line =
      "dvrcore: fatal signal 11 (SIGSEGV) on the main thread in plugin "
      "crasher\\n" +
      forged + "\\n.so (systemID 0x00060000), entry point Write";
  vigild.Finish("vigild: " + line);
  EXPECT_EQ(vigild.LinesStartingWith("vigild: dvrcore: fatal signal"),
            std::vector<std::string>{"vigild: " + line})
      << vigild.Output();
}

// The core writes one crash line; what its standard error carries after
// that cannot take its place in the end report.
TEST_F(VigildE2eTest, TheEndReportKeepsTheFirstCrashLine) {
  const std::string first =
      "dvrcore: fatal signal 11 (SIGSEGV) on the main thread in plugin "
      "x.so (systemID 0x00060000), entry point Write";
  const std::string later =
      "dvrcore: fatal signal 11 (SIGSEGV) on the main thread in plugin "
      "Recorder.so (systemID 0x00110000), entry point Write";
  Vigild vigild({DVR_VIGILD_BINARY,
                 FakeCore("fake", "echo '" + first + "' >&2\necho '" + later +
                                      "' >&2\nkill -SEGV $$")});
  vigild.Finish("vigild: " + first);
  EXPECT_EQ(vigild.LinesStartingWith("vigild: dvrcore: fatal signal"),
            std::vector<std::string>{"vigild: " + first})
      << vigild.Output();
}

TEST_F(VigildE2eTest, ACoreThatCannotBeStartedIsNamedWithTheReason) {
  const std::string locked = stage.tempPath("locked");
  WriteFakeCore(locked, "exit 0");
  chmod(locked.c_str(), 0600);
  const std::string garbage = stage.tempPath("garbage");
  WriteFile(garbage, "neither a script nor a program\n");
  chmod(garbage.c_str(), 0700);
  const struct {
    std::string core;
    std::string message;
  } cases[] = {
      {stage.tempPath("nothing"), "vigild: cannot start " +
                                      stage.tempPath("nothing") + ": " +
                                      ErrorText(ENOENT) + "\n"},
      {stage.tempPath("gone/dvrcore"), "vigild: cannot enter " +
                                           stage.tempPath("gone/") + ": " +
                                           ErrorText(ENOENT) + "\n"},
      {locked,
       "vigild: cannot start " + locked + ": " + ErrorText(EACCES) + "\n"},
      {garbage,
       "vigild: cannot start " + garbage + ": " + ErrorText(ENOEXEC) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.core);
    ChildProcess vigild({DVR_VIGILD_BINARY, c.core});
    const std::optional<ChildExit> end = vigild.Wait(kStopDeadline);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->exited);
    EXPECT_EQ(end->status, 127);
    EXPECT_EQ(vigild.Stderr(), c.message);
    // Nothing on standard output: no "started", and no report of a core
    // that never ran.
    EXPECT_EQ(vigild.Stdout(), "");
  }
}

// Laid out as `./dev run` stages it: vigild, and the core in core/ below.
TEST(VigildLayoutE2eTest, WithoutACorePathItFindsCoreDvrcoreBelowItself) {
  const CoreStage run("core");
  const std::string vigild = run.tempPath("vigild");
  CopyVigild(vigild);
  boost::filesystem::create_directories(run.coreDirectory() + "/plugins");
  WriteFile(run.coreDirectory() + "/useraccounts.xml", kAccounts);

  Vigild supervisor({vigild});
  ASSERT_TRUE(
      supervisor.WaitFor("vigild: started core " + run.binary() + " (pid "))
      << supervisor.process().Stderr();
  ASSERT_TRUE(supervisor.WaitFor("successfully started core version"));
  EXPECT_EQ(WorkingDirectoryOf(supervisor.CorePid()),
            boost::filesystem::canonical(run.coreDirectory()).string());
  supervisor.Type("stop");
  const ChildExit end = supervisor.Finish("vigild: core exited with status 0");
  EXPECT_EQ(end.status, 0);
}

TEST(VigildLayoutE2eTest, ACoreBesideItselfComesFirstAndNoCoreIsSaid) {
  const TempDir dir;
  // vigild names the paths from its own resolved location.
  const std::string home =
      boost::filesystem::canonical(dir.path()).string() + "/run";
  const struct {
    const char* what;
    bool beside;
    bool below;
    std::string core;  // empty: none is started
    int status;
    std::string err;
  } cases[] = {
      {"both", true, true, home + "/dvrcore", 3, ""},
      {"below only", false, true, home + "/core/dvrcore", 4, ""},
      {"none", false, false, "", 127,
       "vigild: no core found (tried " + home + "/dvrcore and " + home +
           "/core/dvrcore); give its path as CORE\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    boost::filesystem::remove_all(home);
    boost::filesystem::create_directories(home);
    CopyVigild(home + "/vigild");
    if (c.beside) WriteFakeCore(home + "/dvrcore", "exit 3");
    if (c.below) WriteFakeCore(home + "/core/dvrcore", "exit 4");
    ChildProcess vigild({home + "/vigild"});
    const std::optional<ChildExit> end = vigild.Wait(kStopDeadline);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->exited);
    EXPECT_EQ(end->status, c.status);
    EXPECT_EQ(vigild.Stderr(), c.err);
    if (c.core.empty()) {
      EXPECT_EQ(vigild.Stdout(), "");
    } else {
      EXPECT_EQ(
          vigild.Stdout().rfind("vigild: started core " + c.core + " (pid ", 0),
          0u)
          << vigild.Stdout();
    }
  }
}

TEST_F(VigildE2eTest, ARelativeCorePathIsTakenFromTheCallersDirectory) {
  FakeCore("bin/fake", "exit 3");
  Vigild vigild({DVR_VIGILD_BINARY, "bin/fake"}, stage.tempPath(""));
  const ChildExit end = vigild.Finish("vigild: core exited with status 3");
  EXPECT_EQ(end.status, 3) << vigild.process().Stderr();
}

TEST_F(VigildE2eTest, QuietPrintsOnlyTheFinalReport) {
  Vigild vigild({DVR_VIGILD_BINARY, "--quiet", FakeCore("fake", "exit 3")});
  const ChildExit end = vigild.Finish("vigild: core exited with status 3");
  EXPECT_EQ(end.status, 3);
  EXPECT_EQ(CompleteLines(vigild.Output()),
            std::vector<std::string>{"vigild: core exited with status 3"});
}

TEST_F(VigildE2eTest, ARecordSentJustBeforeTheEndIsStillReported) {
  // The fake core holds vigild still, sends one record and exits without
  // reading the identity packet, as a core that dies early does: vigild
  // wakes to find the record, the reset its unread packet leaves, and the
  // core's end all waiting at once.
  const std::string pidFile = stage.tempPath("fake.pid");
  const std::string core =
      FakeCore("fake", "echo $$ > " + pidFile +
                           "\nkill -STOP $PPID\nprintf late >&\"$1\"\nexit 0");
  Vigild vigild({DVR_VIGILD_BINARY, core});
  pid_t fake = 0;
  ASSERT_TRUE(ChildProcess::WaitFor(
      [&] {
        const std::string text = ReadFile(pidFile);
        fake =
            text.empty() || text.back() != '\n' ? 0 : std::atoi(text.c_str());
        return fake > 0 && ProcessState(fake) == 'Z' &&
               ProcessState(vigild.process().pid()) == 'T';
      },
      kStartDeadline));
  vigild.process().Signal(SIGCONT);
  const ChildExit end = vigild.Finish("vigild: core exited with status 0");
  EXPECT_EQ(end.status, 0);
  const std::string& output = vigild.Output();
  const auto record = output.find("vigild: record 4 bytes: \"late\"\n");
  EXPECT_NE(record, std::string::npos) << output;
  EXPECT_LT(record, output.find("vigild: core exited with status 0")) << output;
}

TEST_F(VigildE2eTest, APluginsRecordsShowAsTextAsAPacketOrInHex) {
  // Text long enough to be mistaken for a header, a real packet with its
  // payload, and bytes that are neither.
  const std::string packet = stage.tempPath("packet.bin");
  WriteFile(packet, IpcPacket(5, "status ok", IpcTargetOf(0x00030000)));
  const std::string binary = stage.tempPath("binary.bin");
  WriteFile(binary, std::string("\x00\x01\xfe\xff", 4));
  Plugin("a.so", std::string("systemID 0x00030000\nworker 1\n") +
                     "raise 0x2000 0 0 1 recorder reply, frames 12\n" +
                     "raiseFile 0x2000 0 " + packet + "\n" +
                     "raiseFile 0x2000 0 " + binary + "\n");
  Vigild vigild({vigildBinary()});
  ASSERT_TRUE(vigild.WaitFor("vigild: record 4 bytes: hex 00 01 fe ff\n"))
      << vigild.Output();
  EXPECT_EQ(vigild.LinesStartingWith("vigild: record"),
            (std::vector<std::string>{
                "vigild: record 27 bytes: \"recorder reply, frames 12 0\"",
                "vigild: record 25 bytes: length=25 target=0x00300000 type=5 "
                "opaque=0 \"status ok\"",
                "vigild: record 4 bytes: hex 00 01 fe ff"}));
  vigild.Type("stop");
  const ChildExit end = vigild.Finish("vigild: core exited with status 0");
  EXPECT_EQ(end.status, 0);
}

}  // namespace
}  // namespace dvr::test
