// The stand-in camera as the camera tests and ./dev run use it, checked
// with FFmpeg's own RTSP client: what it serves, how it ends, and the
// hostile answers.
#include "support/test_camera.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace dvr::test {
namespace {

// One limit serves both a client program's whole run and the wait for the garbage bytes, so a
// camera that never ends a stream fails its test instead of hanging it.
constexpr std::chrono::seconds kClientDeadline{60};

// The status stays -1 unless the program exited by itself, so a check for status 0 or 2 also fails
// for a run that was cut off at the deadline.
struct ToolRun {
  bool ended = false;
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end, or kills it at the deadline.
ToolRun RunToEnd(const std::vector<std::string>& argv) {
  ChildProcess child(argv);
  ToolRun run;
  // An empty result means the deadline passed. The output is collected in either case, so a failed
  // check can still print what the program wrote.
  const std::optional<ChildExit> end = child.Wait(kClientDeadline);
  run.ended = end.has_value() && end->exited;
  run.status = run.ended ? end->status : -1;
  run.out = child.Stdout();
  run.err = child.Stderr();
  return run;
}

// Forcing the transport keeps the client from choosing one itself, so a pass over "udp" really
// speaks for UDP. With section names off, ffprobe prints one bare line for the video stream, such
// as "h264,320,240".
ToolRun Probe(const std::string& url, const std::string& transport) {
  return RunToEnd({DVR_FFPROBE, "-v", "error", "-rtsp_transport", transport,
                   "-select_streams", "v", "-show_entries",
                   "stream=codec_name,width,height", "-of", "csv=p=0", url});
}

// The sizes and flags of the first `count` video packets, one "1234,K_"
// line each.
std::vector<std::string> Packets(const std::string& url, int count) {
  // The interval "%+#12" reads from the start and stops after 12 packets, which ends the client on
  // a stream that has no end of its own. ffprobe prints the fields in its own order, size before
  // flags, and callers that parse the leading number depend on that.
  const ToolRun run = RunToEnd(
      {DVR_FFPROBE, "-v", "error", "-rtsp_transport", "tcp", "-read_intervals",
       "%+#" + std::to_string(count), "-select_streams", "v", "-show_entries",
       "packet=flags,size", "-of", "csv=p=0", url});
  // This must be an EXPECT: the fatal ASSERT macros return without a value and do not compile in a
  // function that returns a vector.
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> lines;
  std::istringstream text(run.out);
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

int Connect(int port) {
  // Close-on-exec keeps this socket from leaking into programs started while it is open.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect closes its socket here, so -1 leaves the caller nothing to release. Any other
  // result is owned by the caller, who must close it.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(TestCameraTest, ServesEachCodecAtTheAskedSizeOverBothTransports) {
  // The option and the answer use different names for one codec: the camera takes "h265" where
  // ffprobe reports "hevc".
  const struct {
    const char* codec;
    const char* size;
    const char* expected;
  } cases[] = {
      {"h264", "320x240", "h264,320,240"},
      {"h265", "352x288", "hevc,352,288"},
  };
  for (const auto& c : cases) {
    // One camera serves both probes in turn, so it must also keep serving after its first client
    // has left.
    TestCamera camera({"--codec", c.codec, "--size", c.size, "--port", "0"});
    ASSERT_FALSE(camera.url().empty());
    for (const char* transport : {"tcp", "udp"}) {
      SCOPED_TRACE(std::string(c.codec) + " over " + transport);
      const ToolRun probe = Probe(camera.url(), transport);
      EXPECT_EQ(probe.status, 0) << probe.err;
      EXPECT_EQ(probe.out, std::string(c.expected) + "\n");
    }
  }
}

TEST(TestCameraTest, EndsByItselfAfterItsSeconds) {
  // The program is run directly, not through TestCamera, so that its exit status and its exact
  // output can be checked. The URL has to be the only line on standard output, and the summary
  // goes to standard error.
  const ToolRun run = RunToEnd({TestCamera::Binary(), "--seconds", "1",
                                "--port", "0", "--path", "/other"});
  ASSERT_TRUE(run.ended) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(std::regex_match(
      run.out, std::regex(R"(rtsp://127\.0\.0\.1:\d+/other\n)")))
      << run.out;
  // No client ever connects in this run, so both counts are zero.
  EXPECT_NE(run.err.find("test-camera: sent 0 frames, 0 key frames"),
            std::string::npos)
      << run.err;
}

TEST(TestCameraTest, PortZeroGivesAPortThatAcceptsConnections) {
  TestCamera camera({"--port", "0"});
  ASSERT_GT(camera.port(), 0);
  EXPECT_EQ(camera.url(),
            "rtsp://127.0.0.1:" + std::to_string(camera.port()) + "/stream");
  const int fd = Connect(camera.port());
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
}

TEST(TestCameraTest, RefusesWhatItDoesNotKnowWithItsUsage) {
  // Each row breaks one rule: an unknown codec, a size without a height, a zero rate, a port above
  // 65535, a path without its slash, an option without its value, a padding of 2, an unknown
  // option and a stray word.
  const std::vector<std::string> cases[] = {
      {"--codec", "vp8"},        {"--size", "640"},    {"--rate", "0"},
      {"--port", "70000"},       {"--path", "stream"}, {"--seconds"},
      {"--pad-key-frames", "2"}, {"--loud"},           {"extra"},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    std::vector<std::string> argv = {TestCamera::Binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    const ToolRun run = RunToEnd(argv);
    EXPECT_EQ(run.status, 2);
    // Standard output stays empty on a refusal, so a caller that reads the URL from there cannot
    // take the usage text for one.
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("Usage: test-camera"), std::string::npos);
  }
}

TEST(TestCameraTest, GarbageAnswersWithBytesThatAreNotRtsp) {
  TestCamera camera({"--garbage", "--port", "0"});
  ASSERT_GT(camera.port(), 0);
  const int fd = Connect(camera.port());
  ASSERT_GE(fd, 0);
  const std::string request =
      "OPTIONS " + camera.url() + " RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  // With MSG_NOSIGNAL a connection the camera has already closed makes send fail here, where
  // SIGPIPE would end the whole test program.
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string answer;
  // Each try waits at most 10 ms for data and adds what arrived to the answer, since TCP may
  // deliver it in pieces of any size.
  const bool answered = ChildProcess::WaitFor(
      [&] {
        pollfd ready = {fd, POLLIN, 0};
        char buffer[512];
        if (poll(&ready, 1, 10) <= 0) return false;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) answer.append(buffer, static_cast<size_t>(n));
        // The end of the connection also stops the wait. A camera that hangs up after 100 bytes is
        // thus reported at once by the size check below, not after the full deadline.
        return answer.size() >= 256 || n == 0;
      },
      kClientDeadline);
  close(fd);
  ASSERT_TRUE(answered);
  ASSERT_GE(answer.size(), 256u);
  EXPECT_NE(answer.compare(0, 5, "RTSP/"), 0);
  EXPECT_NE(Probe(camera.url(), "tcp").status, 0);
}

// The summary counts what the client could receive: at least the frames
// it took, a key frame every gop of them, and no more than the frames of
// the second it takes to hang up.
TEST(TestCameraTest, SummaryCountsTheFramesAClientReceived) {
  constexpr int kRate = 25;
  constexpr int kGop = 5;
  constexpr int kTaken = 50;
  TestCamera camera({"--port", "0", "--rate", std::to_string(kRate), "--gop",
                     std::to_string(kGop)});
  ASSERT_FALSE(camera.url().empty());
  // The packets are copied, not decoded, and the client leaves after 50 of them. Without -nostdin
  // ffmpeg would read the test's own standard input.
  const ToolRun client = RunToEnd(
      {DVR_FFMPEG, "-nostdin", "-rtsp_transport", "udp", "-i", camera.url(),
       "-frames:v", std::to_string(kTaken), "-c", "copy", "-f", "null", "-"});
  ASSERT_EQ(client.status, 0) << client.err;
  const std::optional<CameraCounts> counts = camera.Stop();
  ASSERT_TRUE(counts.has_value());
  EXPECT_GE(counts->frames, static_cast<uint64_t>(kTaken));
  // The upper bound allows one second of frames beyond those taken: 50 + 25 = 75.
  EXPECT_LE(counts->frames, static_cast<uint64_t>(kTaken + kRate));
  // The two checks allow one group of slack either way, because the count may stop inside a group.
  // For 52 frames they accept 10 or 11 key frames: 9 gives 9 * 5 + 5 = 50, too few, and 12 gives
  // 60, above 52 + 5.
  EXPECT_GE(counts->keyFrames * kGop + kGop, counts->frames);
  EXPECT_LE(counts->keyFrames * kGop, counts->frames + kGop);
}

// A clip of the camera's own pattern, in a container or as a raw stream,
// served back: every frame of it, then the stream's end.
TEST(TestCameraTest, ServesAFileToItsEnd) {
  const struct {
    const char* codec;
    const char* name;
  } cases[] = {
      {"h264", "clip.mp4"}, {"h265", "clip.mkv"}, {"h264", "clip.h264"}};
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ffmpeg picks the output format from the extension: MP4, Matroska or a raw H.264 stream.
    const std::string clip = dir / c.name;
    {
      // This camera lives only inside the block, so it is gone before the clip it supplied is
      // served by the next one.
      TestCamera source({"--codec", c.codec, "--port", "0", "--gop", "10"});
      ASSERT_FALSE(source.url().empty());
      const ToolRun record = RunToEnd(
          {DVR_FFMPEG, "-nostdin", "-v", "error", "-rtsp_transport", "tcp",
           "-i", source.url(), "-frames:v", "30", "-c", "copy", clip});
      ASSERT_EQ(record.status, 0) << record.err;
    }
    // The expected number is counted from the finished clip and not assumed to be the 30 asked
    // for, so the later comparison rests on what the file really holds.
    const ToolRun count = RunToEnd(
        {DVR_FFPROBE, "-v", "error", "-count_packets", "-select_streams", "v",
         "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", clip});
    ASSERT_EQ(count.status, 0) << count.err;
    const uint64_t frames = std::stoull(count.out);

    TestCamera camera({"--file", clip, "--port", "0"});
    ASSERT_FALSE(camera.url().empty());
    // No frame limit is given, so this client ends only if the camera signals the end of the
    // stream. Otherwise it runs into the deadline.
    const ToolRun client =
        RunToEnd({DVR_FFMPEG, "-nostdin", "-rtsp_transport", "tcp", "-i",
                  camera.url(), "-c", "copy", "-f", "null", "-"});
    ASSERT_TRUE(client.ended) << client.err;
    const std::optional<CameraCounts> counts = camera.Stop();
    ASSERT_TRUE(counts.has_value());
    EXPECT_EQ(counts->frames, frames);
    EXPECT_GE(counts->keyFrames, 1u);
  }
}

TEST(TestCameraTest, HostileHooksShapeTheKeyFrames) {
  const struct {
    std::vector<std::string> args;
    bool keyFrames;
    int minKeySize;
  } cases[] = {
      {{"--no-key-frames"}, false, 0},
      {{"--codec", "h265", "--no-key-frames"}, false, 0},
      {{"--pad-key-frames", "1000000"}, true, 1000000},
      {{"--codec", "h265", "--pad-key-frames", "500000"}, true, 500000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = {"--port", "0", "--gop", "5"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    TestCamera camera(args);
    ASSERT_FALSE(camera.url().empty());
    int keys = 0;
    // With a key frame every 5 frames, any 12 packets in a row hold at least two, so finding none
    // means that the camera sent none.
    for (const std::string& packet : Packets(camera.url(), 12)) {
      if (packet.find(",K") == std::string::npos) continue;
      ++keys;
      // stoi stops at the comma, so "1000123,K_" is read as 1000123 and compared with the padding.
      EXPECT_GE(std::stoi(packet), c.minKeySize);
    }
    EXPECT_EQ(keys > 0, c.keyFrames);
    const std::optional<CameraCounts> counts = camera.Stop();
    ASSERT_TRUE(counts.has_value());
    // The camera's own count must agree with what the client saw, so the hook has to act on the
    // stream and the summary alike.
    EXPECT_EQ(counts->keyFrames > 0, c.keyFrames);
  }
}

}  // namespace
}  // namespace dvr::test
