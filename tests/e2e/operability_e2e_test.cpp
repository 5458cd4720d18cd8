// What the real binary tells an operator about the plugins it runs: which
// one crashed it, which one keeps it waiting, and its figures.
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "base/error_text.h"
#include "e2e/core_process.h"
#include "support/child_process.h"
#include "support/core_stage.h"
#include "support/temp_dir.h"
#include "support/test_plugins.h"

namespace dvr::test {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// The UTC time at the start of an operator line on standard error,
// "2024-05-01T12:34:56.789Z ", in whole seconds; -1 when there is none.
int64_t LeadingUtcSeconds(const std::string& line) {
  std::tm utc{};
  const char* rest = strptime(line.c_str(), "%Y-%m-%dT%H:%M:%S", &utc);
  if (rest == nullptr || rest != line.c_str() + 19) return -1;
  if (line.size() < 25 || line[19] != '.' || line.compare(23, 2, "Z ") != 0) {
    return -1;
  }
  return timegm(&utc);
}

int64_t WallSeconds() {
  return std::chrono::duration_cast<seconds>(
             system_clock::now().time_since_epoch())
      .count();
}

class OperabilityE2eTest : public StagedCoreTest {
 protected:
  // The whole lines of `text` that contain `part`.
  static std::vector<std::string> LinesWith(const std::string& text,
                                            const std::string& part) {
    std::vector<std::string> found;
    for (const std::string& line : CompleteLines(text)) {
      if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
  }
};

// A subscriber to class 1 and a worker that raises three such events.
constexpr const char* kSubscriber = "acceptsWrite 1\nmask1 0xFFFFFFFF\n";
constexpr const char* kRaiser =
    "systemID 0x00040000\nworker 1\nworkerMode 1\n"
    "raise 0x0002 0x10 0 3 hello\n";

TEST_F(OperabilityE2eTest, ACrashNamesThePluginEntryPointAndThread) {
  const struct {
    const char* what;
    std::string crasher;  // configuration of crasher.so
    const char* line;     // what follows "fatal signal 11 (SIGSEGV) "
  } cases[] = {
      {"Write, from the delivery loop",
       std::string("systemID 0x00060000\n") + kSubscriber + "crashIn write\n",
       "on the main thread in plugin crasher.so (systemID 0x00060000), "
       "entry point Write"},
      {"the worker's IOCTL", "systemID 0x00060000\nworker 1\ncrashIn worker\n",
       "on the worker thread in plugin crasher.so (systemID 0x00060000), "
       "entry point IOCTL"},
      {"Open", "systemID 0x00060000\ncrashIn open\n",
       "on the main thread in plugin crasher.so (systemID 0x00060000), "
       "entry point Open"},
      {"Load, before it has an identifier", "crashIn load\n",
       "on the main thread in plugin crasher.so (systemID 0x00000000), "
       "entry point Load"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CoreStage caseStage;
    const std::string plugins = caseStage.coreDirectory() + "/plugins/";
    boost::filesystem::create_directories(plugins);
    WriteFile(caseStage.coreDirectory() + "/useraccounts.xml", kAccounts);
    InstallTestPlugin("tp_full", plugins + "crasher.so", c.crasher);
    InstallTestPlugin("tp_full", plugins + "raiser.so", kRaiser);
    ConsoleCore core(Crashable({caseStage.binary()}));
    const auto end = core.process.Wait(seconds(30));
    ASSERT_TRUE(end.has_value()) << "the core did not end";
    EXPECT_FALSE(end->exited);
    EXPECT_EQ(end->signal, SIGSEGV) << "the same end as without the report";
    const std::string expected =
        std::string("dvrcore: fatal signal 11 (SIGSEGV) ") + c.line;
    EXPECT_EQ(LinesWith(core.process.Stderr(), "fatal signal"),
              std::vector<std::string>{expected})
        << core.process.Stderr();
  }
}

TEST_F(OperabilityE2eTest, ASignalFromOutsideNamesItsSender) {
  ConsoleCore core(Crashable({stage.binary()}));
  ASSERT_TRUE(core.WaitUntilStarted());
  core.process.Signal(SIGSEGV);
  const auto end = core.process.Wait(kStopDeadline);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->signal, SIGSEGV);
  const std::vector<std::string> lines =
      LinesWith(core.process.Stderr(), "fatal signal");
  ASSERT_EQ(lines.size(), 1u) << core.process.Stderr();
  // Sent from outside: nothing in the core is to blame.
  EXPECT_EQ(lines[0], "dvrcore: fatal signal 11 (SIGSEGV) sent by process " +
                          std::to_string(getpid()));
}

// A Write of 3 seconds is told once while it runs, at level 75; so is a
// Close of 3 seconds, which runs after the monitor has stopped.
TEST_F(OperabilityE2eTest, ALongWriteOrCloseIsReportedOnce) {
  Plugin("slow.so", std::string("systemID 0x00060000\n") + kSubscriber +
                        "stallIn write 3000\n");
  Plugin("closing.so", "systemID 0x00070000\nstallIn close 3000\n");
  const std::string raiser = Plugin("raiser.so", kRaiser);
  ConsoleCore core({stage.binary()});
  ASSERT_TRUE(core.WaitUntilStarted());
  const std::string writeStall =
      "Write of plugin slow.so (systemID 0x00060000) has been running for ";
  ASSERT_TRUE(core.WaitForConsole(writeStall, seconds(20)))
      << core.terminal.Output();
  // Past the stall: the later writes are quick and nothing more is said.
  ASSERT_TRUE(ChildProcess::WaitFor(
      [&] { return CallsOf(InCore("plugins/slow.so"), "Write").size() >= 3; },
      seconds(20)));
  core.process.Signal(SIGTERM);
  const std::string closeStall =
      "Close of plugin closing.so (systemID 0x00070000) has been running for ";
  ASSERT_TRUE(core.WaitForConsole(closeStall, seconds(20)));
  const auto end = core.process.Wait(kStopDeadline);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->status, 0);
  core.WaitForConsole("\n", std::chrono::milliseconds(200));
  const std::string& console = core.terminal.Output();
  for (const std::string& stall : {writeStall, closeStall}) {
    const std::vector<std::string> lines = LinesWith(console, stall);
    ASSERT_EQ(lines.size(), 1u) << console;
    // The console shows levels 75 and 100 in red.
    EXPECT_EQ(lines[0].rfind("\033[31m", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" ms on the main thread"), std::string::npos)
        << lines[0];
  }
}

// A Load that does not return is told on standard error and the console
// while it runs, and so is a stop that has to wait for it; once Load
// returns, the core stops in order.
TEST_F(OperabilityE2eTest, AHangingLoadAndTheStopWaitingForItAreReported) {
  const std::string hang = Plugin("hang.so", "loadWaitsFor .go\n");
  ConsoleCore core({stage.binary()});
  const std::string stall =
      "Load of plugin hang.so (systemID 0x00000000) has been running for ";
  const std::string waiting =
      " ms for Load of plugin hang.so (systemID 0x00000000)";
  const auto onStderr = [&](const std::string& text) {
    return ChildProcess::WaitFor(
        [&] { return core.process.Stderr().find(text) != std::string::npos; },
        seconds(20));
  };
  ASSERT_TRUE(onStderr(stall)) << core.process.Stderr();
  ASSERT_TRUE(core.WaitForConsole(stall, seconds(20)))
      << core.terminal.Output();
  core.process.Signal(SIGTERM);
  ASSERT_TRUE(onStderr(waiting)) << core.process.Stderr();
  ASSERT_TRUE(core.WaitForConsole(waiting, seconds(20)))
      << core.terminal.Output();
  EXPECT_TRUE(CallsOf(hang, "Unload").empty()) << "Load was still running";

  WriteFile(hang + ".go", "");
  const auto end = core.process.Wait(kStopDeadline);
  ASSERT_TRUE(end.has_value()) << "the core did not stop";
  EXPECT_TRUE(end->exited) << SignalText(end->signal);
  EXPECT_EQ(end->status, 0);
  EXPECT_EQ(CallsOf(hang, "Unload").size(), 1u);
  ASSERT_TRUE(core.WaitForConsole("stopping core version", seconds(5)));
  const std::string& err = core.process.Stderr();
  EXPECT_EQ(LinesWith(err, stall).size(), 1u) << err;
  // Told again every few seconds while it waits, always naming the call.
  const std::vector<std::string> stopLines =
      LinesWith(err, "the stop has waited ");
  ASSERT_FALSE(stopLines.empty()) << err;
  for (const std::string& line : stopLines) {
    EXPECT_NE(line.find(waiting), std::string::npos) << line;
  }
}

// Open runs before the monitor's first tick: the watchdog tells it alone.
TEST_F(OperabilityE2eTest, ALongOpenIsReportedOnStandardErrorOnce) {
  Plugin("opening.so", "systemID 0x00060000\nstallIn open 3000\n");
  ConsoleCore core({stage.binary()});
  const std::string stall =
      "Open of plugin opening.so (systemID 0x00060000) has been running for ";
  ASSERT_TRUE(ChildProcess::WaitFor(
      [&] { return core.process.Stderr().find(stall) != std::string::npos; },
      seconds(20)))
      << core.process.Stderr();
  ASSERT_TRUE(core.WaitUntilStarted());
  StopCleanly(core);
  EXPECT_EQ(LinesWith(core.process.Stderr(), stall).size(), 1u)
      << core.process.Stderr();
}

// A Write that keeps the main thread is told on standard error with the
// time it was seen, and "metrics.prom" shows it, growing, while it runs.
TEST_F(OperabilityE2eTest, AStalledWriteIsToldAtOnceAndShownInTheMetrics) {
  Plugin("framecount.so", std::string("systemID 0x00060000\n") + kSubscriber +
                              "writeStallMs 15000\n");
  Plugin("raiser.so", kRaiser);
  const int64_t before = WallSeconds();
  ConsoleCore core({stage.binary()});
  const std::string stall =
      "Write of plugin framecount.so (systemID 0x00060000) has been running "
      "for ";
  ASSERT_TRUE(ChildProcess::WaitFor(
      [&] { return !LinesWith(core.process.Stderr(), stall).empty(); },
      seconds(20)))
      << core.process.Stderr();
  const int64_t seen = WallSeconds();
  const std::string line = LinesWith(core.process.Stderr(), stall)[0];
  const int64_t stamped = LeadingUtcSeconds(line);
  EXPECT_GE(stamped, before) << line;
  EXPECT_LE(stamped, seen) << line;
  EXPECT_EQ(line.substr(25).rfind(stall, 0), 0u) << line;

  // Each reading that shows the call; its duration must grow.
  const std::string metrics = InCore("metrics.prom");
  const std::string sample =
      "dvrcore_main_thread_call_seconds{plugin=\"framecount.so\","
      "entry=\"Write\"} ";
  std::vector<double> readings;
  ASSERT_TRUE(ChildProcess::WaitFor(
      [&] {
        const std::string text = ReadFile(metrics);
        const std::size_t at = text.find(sample);
        if (at == std::string::npos) return false;
        const double value =
            std::strtod(text.c_str() + at + sample.size(), nullptr);
        if (readings.empty() || value != readings.back())
          readings.push_back(value);
        return readings.size() >= 2;
      },
      seconds(10)))
      << ReadFile(metrics);
  EXPECT_GT(readings[1], readings[0]);
  EXPECT_GT(readings[0], 0.0);
  EXPECT_NE(
      ReadFile(metrics).find("# TYPE dvrcore_main_thread_call_seconds gauge\n"),
      std::string::npos);
  StopCleanly(core);
}

// A stop held up by a call of the main thread keeps saying what it waits
// for, on standard error, until the call returns; then it ends as usual.
// Ctrl-C reaches vigild, which sends the stop packet: a signal to the core
// could cut the plugin's sleep short.
TEST_F(OperabilityE2eTest, AStopHeldByACallKeepsNamingIt) {
  const struct {
    const char* entry;
    const char* held;  // configuration of held.so
  } cases[] = {
      {"Write", "writeStallMs 12000\n"},
      {"IOCTL", "stallIn ioctl 12000\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    CoreStage caseStage;
    const std::string plugins = caseStage.coreDirectory() + "/plugins/";
    boost::filesystem::create_directories(plugins);
    WriteFile(caseStage.coreDirectory() + "/useraccounts.xml", kAccounts);
    InstallTestPlugin(
        "tp_full", plugins + "held.so",
        std::string("systemID 0x00060000\n") + kSubscriber + c.held);
    InstallTestPlugin("tp_full", plugins + "raiser.so", kRaiser);
    ChildProcess vigild(
        {DVR_VIGILD_BINARY, "--background", caseStage.binary()});
    const std::string call =
        std::string(c.entry) + " of plugin held.so (systemID 0x00060000)";
    ASSERT_TRUE(ChildProcess::WaitFor(
        [&] {
          return !LinesWith(vigild.Stderr(), call + " has been running")
                      .empty();
        },
        seconds(20)))
        << vigild.Stderr();
    vigild.Signal(SIGINT);
    const std::string waiting = " ms for " + call;
    const auto waitLines = [&] {
      std::vector<std::string> found;
      for (const std::string& line :
           LinesWith(vigild.Stderr(), "the stop has waited ")) {
        if (line.find(waiting) != std::string::npos) found.push_back(line);
      }
      return found;
    };
    // Told only while the call runs: two lines are two while it held.
    ASSERT_TRUE(ChildProcess::WaitFor([&] { return waitLines().size() >= 2; },
                                      seconds(20)))
        << vigild.Stderr();
    const auto end = vigild.Wait(kStopDeadline);
    ASSERT_TRUE(end.has_value()) << "the core did not stop";
    EXPECT_TRUE(end->exited) << SignalText(end->signal);
    EXPECT_EQ(end->status, 0) << vigild.Stdout() << vigild.Stderr();
    for (const std::string& line : waitLines()) {
      EXPECT_GE(LeadingUtcSeconds(line), 0) << line;
    }
  }
}

// "metrics.prom" read by the Prometheus client library's own parser.
TEST_F(OperabilityE2eTest, MetricsParseAsPrometheusTextAndNameEachPlugin) {
  Plugin("viewer.so", std::string("systemID 0x00060000\n") + kSubscriber);
  Plugin("raiser.so", kRaiser);
  ConsoleCore core({stage.binary()});
  ASSERT_TRUE(core.WaitUntilStarted());
  const std::string metrics = InCore("metrics.prom");
  // The first file comes with the monitor's first tick; the one that
  // counts the three writes at most 10 seconds later.
  ASSERT_TRUE(ChildProcess::WaitFor(
      [&] {
        return ReadFile(metrics).find(
                   "dvrcore_plugin_writes_total{plugin=\"viewer.so\",folder="
                   "\"plugins\"} 3") != std::string::npos;
      },
      seconds(30)))
      << ReadFile(metrics);
  const std::string script = stage.tempPath("parse.py");
  WriteFile(
      script,
      "import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "for family in "
      "text_string_to_metric_families(open(sys.argv[1]).read()):\n"
      "    for sample in family.samples:\n"
      "        labels = ','.join(f'{k}={v}' for k, v in "
      "sorted(sample.labels.items()))\n"
      "        print(family.type, sample.name, labels, sample.value)\n");
  ChildProcess parser({"/usr/bin/python3", script, metrics});
  const auto parsed = parser.Wait(seconds(30));
  ASSERT_TRUE(parsed.has_value());
  ASSERT_TRUE(parsed->exited && parsed->status == 0) << parser.Stderr();
  const std::string& out = parser.Stdout();
  for (const char* sample : {
           "gauge dvrcore_queue_depth  ",
           "gauge dvrcore_queue_depth_peak  ",
           "counter dvrcore_events_delivered_total  ",
           "counter dvrcore_video_frames_total result=admitted 0.0",
           "counter dvrcore_supervisor_bytes_total direction=received ",
           "counter dvrcore_plugin_writes_total "
           "folder=plugins,plugin=viewer.so 3.0",
           "counter dvrcore_plugin_writes_total "
           "folder=plugins,plugin=raiser.so 0.0",
           "counter dvrcore_plugin_write_seconds_total "
           "folder=plugins,plugin=viewer.so ",
           "gauge dvrcore_plugin_write_seconds_max "
           "folder=plugins,plugin=raiser.so 0.0",
           "gauge dvrcore_video_throttled  0.0",
           "gauge dvrcore_memory_limit_bytes  ",
           "gauge dvrcore_heap_size_bytes  ",
           "gauge dvrcore_heap_allocated_bytes  ",
           "gauge dvrcore_data_blocks_held  ",
       }) {
    EXPECT_NE(out.find(sample), std::string::npos)
        << "missing \"" << sample << "\" in:\n"
        << out;
  }
  EXPECT_FALSE(boost::filesystem::exists(metrics + ".tmp"));
  StopCleanly(core);
}

}  // namespace
}  // namespace dvr::test
