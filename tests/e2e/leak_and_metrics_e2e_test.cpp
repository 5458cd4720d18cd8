// What the operator and a metrics scraper see of the real binary at its
// end: the data blocks a plugin never released, and "metrics.prom" as
// the Prometheus client library reads it.
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "e2e/core_process.h"
#include "support/child_process.h"
#include "support/core_stage.h"
#include "support/temp_dir.h"
#include "support/test_plugins.h"

namespace dvr::test {
namespace {

using std::chrono::seconds;

class LeakAndMetricsE2eTest : public StagedCoreTest {
 protected:
  // Every sample of `path` as "TYPE NAME LABELS VALUE", labels sorted;
  // the script fails on text the parser rejects and on a series that
  // comes twice, which a scraper rejects as well.
  std::string ParsedMetrics(const std::string& path) {
    const std::string script = stage.tempPath("parse.py");
    WriteFile(
        script,
        "import sys\n"
        "from prometheus_client.parser import text_string_to_metric_families\n"
        "seen = set()\n"
        "for family in text_string_to_metric_families("
        "open(sys.argv[1], encoding='utf-8').read()):\n"
        "    for sample in family.samples:\n"
        "        labels = ','.join(f'{k}={v}' for k, v in "
        "sorted(sample.labels.items()))\n"
        "        if (sample.name, labels) in seen:\n"
        "            sys.exit(f'duplicate series {sample.name} {labels}')\n"
        "        seen.add((sample.name, labels))\n"
        "        print(family.type, sample.name, labels, sample.value)\n");
    ChildProcess parser({"/usr/bin/python3", script, path});
    const auto parsed = parser.Wait(seconds(30));
    EXPECT_TRUE(parsed.has_value());
    EXPECT_TRUE(parsed.has_value() && parsed->exited && parsed->status == 0)
        << parser.Stderr() << "\n"
        << ReadFile(path);
    return parser.Stdout();
  }
};

// Three class-1 events, each "hello" with its terminating zero: 6 bytes.
constexpr const char* kRaiser =
    "systemID 0x00040000\nworker 1\nworkerMode 1\n"
    "raise 0x0002 0x10 0 3 hello\n";

TEST_F(LeakAndMetricsE2eTest, BlocksNeverReleasedAreSummedUpAfterTheUnload) {
  const std::string recorder =
      Plugin("recorder.so",
             "systemID 0x00060000\nacceptsWrite 1\nmask1 0xFFFFFFFF\n"
             "writeRetain 1\n");
  Plugin("raiser.so", kRaiser);
  ConsoleCore core({stage.binary()});
  ASSERT_TRUE(core.WaitUntilStarted());
  ASSERT_TRUE(ChildProcess::WaitFor(
      [&] { return CallsOf(recorder, "Kept").size() == 3; }, seconds(20)))
      << ReadFile(recorder + ".journal");
  StopCleanly(core);

  // At the default level: the per-block report is a debug message.
  const std::string summary =
      "data blocks never released: 3 blocks, 18 bytes, held by recorder.so "
      "(3)";
  EXPECT_TRUE(core.WaitForConsole(summary, seconds(5)))
      << core.terminal.Output();
  EXPECT_EQ(core.terminal.Output().find("leaked by plugins"),
            std::string::npos);
  EXPECT_NE(core.process.Stderr().find(summary + "\n"), std::string::npos)
      << core.process.Stderr();

  // The last file is written after the unload, with the blocks still held.
  const std::string out = ParsedMetrics(InCore("metrics.prom"));
  EXPECT_NE(out.find("gauge dvrcore_data_blocks_held  3.0\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("gauge dvrcore_data_block_bytes_held  18.0\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("counter dvrcore_plugin_writes_total "
                     "folder=plugins,plugin=recorder.so 3.0\n"),
            std::string::npos)
      << out;
}

TEST_F(LeakAndMetricsE2eTest, NothingLeftMeansNoSummary) {
  Plugin("viewer.so",
         "systemID 0x00060000\nacceptsWrite 1\nmask1 0xFFFFFFFF\n");
  const std::string raiser = Plugin("raiser.so", kRaiser);
  ConsoleCore core({stage.binary()});
  ASSERT_TRUE(core.WaitUntilStarted());
  StopCleanly(core);
  ASSERT_TRUE(core.WaitForConsole("stopping core version", seconds(5)));
  EXPECT_EQ(core.process.Stderr().find("never released"), std::string::npos)
      << core.process.Stderr();
  const std::string out = ParsedMetrics(InCore("metrics.prom"));
  EXPECT_NE(out.find("gauge dvrcore_data_blocks_held  0.0\n"),
            std::string::npos)
      << out;
}

// A file name that is not UTF-8, and one name in both plugin folders.
TEST_F(LeakAndMetricsE2eTest, MetricsStayValidForAnyPluginFileName) {
  boost::filesystem::create_directories(InCore("protected-plugins"));
  Plugin("cam\xff\xfe.so", "systemID 0x00050000\n");
  Plugin("twin.so", "systemID 0x00060000\n");
  InstallTestPlugin("tp_full", InCore("protected-plugins/twin.so"),
                    "systemID 0x00070000\n");
  ConsoleCore core({stage.binary()});
  ASSERT_TRUE(core.WaitUntilStarted());
  const std::string metrics = InCore("metrics.prom");
  // The first file comes with the monitor's first tick.
  ASSERT_TRUE(ChildProcess::WaitFor(
      [&] { return boost::filesystem::exists(metrics); }, seconds(20)));
  const std::string running = ParsedMetrics(metrics);
  StopCleanly(core);
  for (const std::string& out : {running, ParsedMetrics(metrics)}) {
    for (const char* sample : {
             "counter dvrcore_plugin_writes_total folder=plugins,"
             "plugin=cam\\xff\\xfe.so 0.0\n",
             "counter dvrcore_plugin_writes_total folder=plugins,"
             "plugin=twin.so 0.0\n",
             "counter dvrcore_plugin_writes_total folder=protected-plugins,"
             "plugin=twin.so 0.0\n",
             "counter dvrcore_plugin_write_seconds_total "
             "folder=protected-plugins,plugin=twin.so 0.0\n",
             "gauge dvrcore_plugin_write_seconds_max folder=plugins,"
             "plugin=twin.so 0.0\n",
         }) {
      EXPECT_NE(out.find(sample), std::string::npos)
          << "missing \"" << sample << "\" in:\n"
          << out;
    }
  }
}

}  // namespace
}  // namespace dvr::test
