// MetricsText: the core's metrics.prom as far as its lines are whole, then
// the cameras' and the web plugin's families, read back by the Prometheus
// client library's own parser.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "camera_board.h"
#include "metrics_page.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace dvr::web {
namespace {

using dvr::test::ChildProcess;

constexpr const char* kCoreMetrics =
    "# HELP dvrcore_queue_depth Events queued now\n"
    "# TYPE dvrcore_queue_depth gauge\n"
    "dvrcore_queue_depth 3\n"
    "# HELP dvrcore_plugin_writes_total Write calls\n"
    "# TYPE dvrcore_plugin_writes_total counter\n"
    "dvrcore_plugin_writes_total{plugin=\"a \\\"b\\\".so\",folder=\"plugins\"} "
    "7\n";

// Every sample as "type name labels value", one a line, as the parser
// read them; a failure when it refuses the text.
class MetricsTextTest : public testing::Test {
 protected:
  std::string Parsed(const std::string& text) {
    const std::string metrics = dir.path() + "/metrics.txt";
    const std::string script = dir.path() + "/parse.py";
    dvr::test::WriteFile(metrics, text);
    dvr::test::WriteFile(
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
    const auto exit = parser.Wait(std::chrono::seconds(30));
    EXPECT_TRUE(exit.has_value());
    EXPECT_TRUE(exit && exit->exited && exit->status == 0)
        << parser.Stderr() << "\nin:\n"
        << text;
    return parser.Stdout();
  }

  dvr::test::TempDir dir;
};

TEST_F(MetricsTextTest, CoreCamerasAndWebFiguresParseAsOneExposition) {
  int64_t clock = 1'766'335'200'000'000;
  CameraBoard board([&] { return clock; });
  CameraStatusRecord record{};
  record.size = sizeof record;
  record.number = 1;
  record.state = CAMERA_STATE_UP;
  record.since = clock;
  record.frames = 10;
  std::snprintf(record.name, sizeof record.name, "front-door");
  board.OnStatus(0x00120001, record);
  ServerFigures server;
  server.connections = 5;
  server.connectionsNow = 2;
  server.notFound = 1;
  server.bytesSent = 12345;
  LiveFigures live;
  live.clients = 1;
  live.framesMuxed = 40;
  live.framesHeld = 3;

  const std::string text =
      MetricsText(kCoreMetrics, board.Metrics(), server, live);
  const std::string out = Parsed(text);
  for (const char* sample : {
           "gauge dvrcore_queue_depth  3.0\n",
           ("counter dvrcore_plugin_writes_total folder=plugins,plugin=a "
            "\"b\".so 7.0\n"),
           "gauge dvr_camera_up camera=front-door,number=1 1.0\n",
           "counter dvr_camera_frames_total camera=front-door,number=1 10.0\n",
           ("gauge dvr_camera_state_since_seconds camera=front-door,number=1 "
            "1766335200.0\n"),
           "counter dvr_web_connections_total  5.0\n",
           "gauge dvr_web_connections  2.0\n",
           "gauge dvr_web_connections_peak  0.0\n",
           "counter dvr_web_refused_busy_total  0.0\n",
           "counter dvr_web_timed_out_total  0.0\n",
           "counter dvr_web_requests_total  0.0\n",
           "counter dvr_web_bad_requests_total  0.0\n",
           "counter dvr_web_unauthorized_total  0.0\n",
           "counter dvr_web_not_found_total  1.0\n",
           "gauge dvr_web_live_clients  1.0\n",
           "counter dvr_web_live_clients_dropped_total  0.0\n",
           "counter dvr_web_sent_bytes_total  12345.0\n",
           "counter dvr_web_live_frames_total  40.0\n",
           "counter dvr_web_live_bytes_total  0.0\n",
           "counter dvr_web_live_skips_total  0.0\n",
           "gauge dvr_web_live_frames_held  3.0\n",
       }) {
    EXPECT_NE(out.find(sample), std::string::npos)
        << "missing \"" << sample << "\" in:\n"
        << out;
  }
  // Each family's HELP and TYPE once.
  std::map<std::string, int> types;
  std::size_t at = 0;
  while ((at = text.find("# TYPE ", at)) != std::string::npos) {
    at += 7;
    ++types[text.substr(at, text.find(' ', at) - at)];
  }
  EXPECT_EQ(types.size(), 2U + 7U + 16U);
  for (const auto& [name, count] : types) EXPECT_EQ(count, 1) << name;
}

TEST_F(MetricsTextTest, OnlyWholeWellFormedLinesOfTheCoreFilePass) {
  const std::string whole = kCoreMetrics;
  const struct {
    const char* what;
    std::string core;
    const char* kept;  // the core's part of the text
  } cases[] = {
      {"empty: not written yet", "", ""},
      {"cut in a sample", whole + "dvrcore_heap_size_bytes 12", kCoreMetrics},
      {"cut in a label", whole + "dvrcore_x{plugin=\"ab", kCoreMetrics},
      {"cut in a comment", whole + "# HELP dvrcore_y Some", kCoreMetrics},
      {"garbage lines among whole ones",
       "dvrcore_a 1\nnot a sample\n\n{x=\"1\"} 2\ndvrcore_b{x=\"1} 3\n"
       "dvrcore_c 0x10\n# TYPE dvrcore_d sideways\n# a comment\n"
       "dvrcore_e 1e3 1766335200000\ndvrcore_f +Inf\n",
       "dvrcore_a 1\n# a comment\ndvrcore_e 1e3 1766335200000\n"
       "dvrcore_f +Inf\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = MetricsText(c.core, "", {}, {});
    EXPECT_EQ(text.substr(0, text.find("# HELP dvr_web_")), c.kept);
    Parsed(text);
  }
}

}  // namespace
}  // namespace dvr::web
