/*
 * Checks the metrics text made from a snapshot and the way a file is replaced with new text. The
 * text tests fill a MetricsSnapshot by hand, split the result into lines and look for whole
 * samples, so values, labels and escaping must match to the byte. The file tests write real files
 * in a temporary directory, where new text goes to a ".tmp" neighbour that is renamed over the
 * target. After success or failure that neighbour must be gone.
 */
#include "monitor/metrics_text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace dvr {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines) {
    // Whole lines are compared because a search within the text would accept "dvrcore_queue_depth
    // 3" where the sample reads 30.
    if (l == line) return true;
  }
  return false;
}

TEST(MetricsTextTest, EveryFigureWithItsFamilyAndPluginLabels) {
  MetricsSnapshot s;
  s.queueDepth = 3;
  s.queuePeak = 4096;
  s.eventsDelivered = 12345678901ULL;
  s.framesAdmitted = 10;
  s.framesRefused = 2;
  s.framesThrottled = 1;
  s.blocksHeld = 5;
  s.bytesHeld = 500000;
  s.supervisorBytesSent = 77;
  s.supervisorBytesReceived = 88;
  s.videoThrottled = true;
  s.memoryLimitBytes = 3221225472ULL;
  s.heapSizeBytes = 1 << 20;
  s.heapAllocatedBytes = 1 << 19;
  // Times go in as nanoseconds and come out as seconds with nine decimals: 1'500'000'000 becomes
  // 1.500000000. The second name holds a quote, a backslash and a newline, the three characters a
  // label value must escape.
  s.plugins = {{"C.so", 7, 1'500'000'000, 250'000'000, "plugins"},
               {"q\"\\\n", 0, 0, 0, "protected-plugins"}};
  s.mainThreadCall = {true, "C.so", "Write", 12'300'000'000};
  const std::vector<std::string> lines = Lines(MetricsText(s));
  for (const char* line : {
           "# TYPE dvrcore_queue_depth gauge",
           "dvrcore_queue_depth 3",
           "dvrcore_queue_depth_peak 4096",
           "# TYPE dvrcore_events_delivered_total counter",
           "dvrcore_events_delivered_total 12345678901",
           "dvrcore_video_frames_total{result=\"admitted\"} 10",
           "dvrcore_video_frames_total{result=\"refused\"} 2",
           "dvrcore_video_frames_total{result=\"throttled\"} 1",
           "dvrcore_data_blocks_held 5",
           "dvrcore_data_block_bytes_held 500000",
           "dvrcore_supervisor_bytes_total{direction=\"sent\"} 77",
           "dvrcore_supervisor_bytes_total{direction=\"received\"} 88",
           "dvrcore_video_throttled 1",
           "dvrcore_memory_limit_bytes 3221225472",
           "dvrcore_heap_size_bytes 1048576",
           "dvrcore_heap_allocated_bytes 524288",
           "# TYPE dvrcore_main_thread_call_seconds gauge",
           // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one line
           "dvrcore_main_thread_call_seconds{plugin=\"C.so\",entry=\"Write\"} "
           "12.300000000",
       }) {
    EXPECT_TRUE(Has(lines, line)) << "missing: " << line;
  }
  const std::string c = "{plugin=\"C.so\",folder=\"plugins\"}";
  // In the output the name reads q\"\\\n, with the newline as a backslash and an n, so the sample
  // stays on one line.
  const std::string q =
      "{plugin=\"q\\\"\\\\\\n\",folder=\"protected-plugins\"}";
  for (const std::string& line : {
           "dvrcore_plugin_writes_total" + c + " 7",
           "dvrcore_plugin_write_seconds_total" + c + " 1.500000000",
           "dvrcore_plugin_write_seconds_max" + c + " 0.250000000",
           "dvrcore_plugin_writes_total" + q + " 0",
       }) {
    EXPECT_TRUE(Has(lines, line)) << "missing: " << line;
  }
  // Each family's HELP and TYPE come once, before its samples.
  std::vector<std::string> typed;
  for (const std::string& line : lines) {
    if (line.rfind("# HELP ", 0) == 0) continue;
    if (line.rfind("# TYPE ", 0) == 0) {
      // The name starts after the 7 characters of "# TYPE " and runs to the next space, so "# TYPE
      // dvrcore_queue_depth gauge" gives dvrcore_queue_depth.
      const std::string name = line.substr(7, line.find(' ', 7) - 7);
      for (const std::string& seen : typed) EXPECT_NE(seen, name);
      typed.push_back(name);
      continue;
    }
    // A sample ahead of the first TYPE line would have no family, and back() on an empty vector is
    // undefined, so the test stops here.
    ASSERT_FALSE(typed.empty()) << line;
    // A sample must begin with the family announced last. Only the start is compared, since labels
    // or a value follow the name.
    EXPECT_EQ(line.rfind(typed.back(), 0), 0u) << line;
  }
}

// A label value is UTF-8 whatever the file name's bytes: valid sequences
// stay, every other byte becomes the text \xNN (its backslash escaped).
TEST(MetricsTextTest, FileNameBytesThatAreNotUtf8AreWrittenAsHex) {
  // A rejected sequence is written out byte by byte, not as one unit. The overlong row is a
  // two-byte form of "/", the surrogate row encodes U+D800, and the row above the range encodes
  // U+110000.
  const struct {
    const char* what;
    std::string filename;
    std::string label;  // as written between the quotes
  } cases[] = {
      {"plain", "cam.so", "cam.so"},
      {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xa5",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xa5"},
      {"stray bytes", "cam\xff\xfe.so", R"(cam\\xff\\xfe.so)"},
      {"a sequence cut short", "a\xe2\x82.so", R"(a\\xe2\\x82.so)"},
      {"overlong", "\xc0\xaf", R"(\\xc0\\xaf)"},
      {"a surrogate", "\xed\xa0\x80", R"(\\xed\\xa0\\x80)"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"(\\xf4\\x90\\x80\\x80)"},
      {"a lead byte last", "cam\xc3", R"(cam\\xc3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MetricsSnapshot s;
    s.plugins = {{c.filename, 1, 0, 0, "plugins"}};
    const std::string line = "dvrcore_plugin_writes_total{plugin=\"" + c.label +
                             "\",folder=\"plugins\"} 1";
    EXPECT_TRUE(Has(Lines(MetricsText(s)), line)) << line;
  }
}

// Between calls the family is there, without a sample.
TEST(MetricsTextTest, NoCallInFlightLeavesItsFamilyWithoutASample) {
  const std::string text = MetricsText(MetricsSnapshot{});
  EXPECT_NE(text.find("# TYPE dvrcore_main_thread_call_seconds gauge\n"),
            std::string::npos);
  // The leading newline tells a sample from the HELP and TYPE lines, where the name stands after
  // other text.
  EXPECT_EQ(text.find("\ndvrcore_main_thread_call_seconds"), std::string::npos)
      << text;
}

TEST(MetricsTextTest, AReplacementThatFailsLeavesWhatWasThere) {
  test::TempDir dir;
  const std::string path = dir / "metrics.prom";
  ASSERT_TRUE(ReplaceFile(path, "first\n"));
  ASSERT_TRUE(ReplaceFile(path, "second\n"));
  EXPECT_EQ(test::ReadFile(path), "second\n");
  EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0) << "no temporary left";
  // A directory in the file's place cannot be renamed over, even by root.
  const std::string taken = dir / "taken";
  ASSERT_EQ(mkdir(taken.c_str(), 0700), 0);
  test::WriteFile(taken + "/inside", "kept\n");
  int error = 0;
  EXPECT_FALSE(ReplaceFile(taken, "third\n", &error));
  // EISDIR is what rename reports for a file moved onto a directory, so the cause of the failure
  // reaches the caller through the optional error argument.
  EXPECT_EQ(error, EISDIR);
  EXPECT_EQ(test::ReadFile(taken + "/inside"), "kept\n");
  EXPECT_NE(access((taken + ".tmp").c_str(), F_OK), 0) << "no temporary left";
}

// Whatever sits at the temporary's name is replaced: a link's target is
// not written, a FIFO is not waited on.
TEST(MetricsTextTest, WhatSitsAtTheTemporaryIsReplacedNotUsed) {
  test::TempDir dir;
  const std::string path = dir / "metrics.prom";
  const std::string victim = dir / "victim";
  test::WriteFile(victim, "kept\n");
  // Both functions return 0 on success, as symlink and mkfifo do. The second row runs with the
  // first row's file already at the target, so it replaces an existing file as well.
  const struct {
    const char* what;
    std::function<int(const std::string&)> plant;
  } cases[] = {
      {"a link",
       [&](const std::string& at) {
         return symlink(victim.c_str(), at.c_str());
       }},
      {"a FIFO",
       [](const std::string& at) { return mkfifo(at.c_str(), 0600); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.plant(path + ".tmp"), 0);
    ASSERT_TRUE(ReplaceFile(path, c.what));
    EXPECT_EQ(test::ReadFile(path), c.what);
    EXPECT_EQ(test::ReadFile(victim), "kept\n");
    struct stat status {};
    // lstat does not follow links, so a planted link that had been renamed into place would show
    // up as a link and fail the next check.
    ASSERT_EQ(lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_NE(lstat((path + ".tmp").c_str(), &status), 0);
  }
}

}  // namespace
}  // namespace dvr
