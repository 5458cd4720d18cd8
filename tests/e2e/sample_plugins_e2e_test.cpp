// The sample plugin set that ./dev run starts: the camera's frames reach
// the recorder, which writes them to its recording files and gives every
// data block back, reports to the log and answers the supervisor.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "e2e/core_process.h"
#include "ipc/ipc_packets.h"
#include "plugins/recording_format.h"
#include "support/core_stage.h"
#include "support/ipc_packet.h"
#include "support/temp_dir.h"

namespace dvr::test {
namespace {

namespace fs = boost::filesystem;
namespace format = dvr::recording;

constexpr uint32_t kCamera = 0x00100000;
constexpr uint32_t kFrameSize = 16 * 1024;

// The recorder's answer to a supervisor packet, taken apart.
struct RecorderTotals {
  std::string text;
  unsigned long long streams = 0, frames = 0, bytes = 0, dropped = 0, files = 0;
};

RecorderTotals ParseTotals(const std::string& text) {
  RecorderTotals totals;
  totals.text = text;
  std::sscanf(text.c_str(),
              "recorder: %llu streams, %llu frames, %llu bytes, %llu dropped, "
              "%llu files",
              &totals.streams, &totals.frames, &totals.bytes, &totals.dropped,
              &totals.files);
  return totals;
}

// The sample plugins in a core directory of their own, the core's level at
// 0 from the saved settings (so that the allocation report would show),
// its console on a terminal and this test on the supervisor's end.
class SamplePluginsE2eTest : public testing::Test {
 protected:
  SamplePluginsE2eTest() {
    fs::create_directories(InCore("plugins"));
    for (const char* name : {"LogPI.so", "Camera.so", "Recorder.so"}) {
      fs::copy_file(std::string(DVR_SAMPLE_PLUGIN_DIR) + "/" + name,
                    InCore("plugins/") + name);
    }
    WriteFile(InCore("useraccounts.xml"), kAccounts);
    WriteFile(InCore("core.xml"),
              "<Qorv Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"0\"/>"
              "<Modules><Module ID=\"-2147483648\">"
              "<Plugin ID=\"-2147483648\" LogLevel=\"0\"/>"
              "</Module></Modules></Qorv>");
  }
  ~SamplePluginsE2eTest() override {
    if (supervisor >= 0) close(supervisor);
  }

  std::string InCore(const std::string& name) const {
    return stage.coreDirectory() + "/" + name;
  }

  void Start() {
    ChildProcess::Options options;
    options.argv = {stage.binary(), "3"};
    options.workingDirectory = stage.coreDirectory();
    core = StartWithSupervisorPipe(std::move(options), supervisor);
    Send(IpcPacket(IPC_IDENTITY, std::string("vigild\0"
                                             "1.0",
                                             10)));
    ASSERT_TRUE(core->WaitUntilStarted());
    // Level 0 is on: a leak would be listed at the end.
    ASSERT_TRUE(core->WaitForConsole("Core: Loaded plugin: Recorder.so"));
  }
  void Send(const std::string& packet) {
    ASSERT_EQ(send(supervisor, packet.data(), packet.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(packet.size()));
  }
  // One packet to the recorder (log index 0x11), one answer back.
  RecorderTotals AskRecorder() {
    Send(IpcPacket(100, "totals?", 0x11u << 20));
    pollfd ready{supervisor, POLLIN, 0};
    if (poll(&ready, 1, 5000) != 1) return {};
    char buffer[1024];
    const ssize_t n = recv(supervisor, buffer, sizeof buffer, 0);
    return ParseTotals(
        std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0));
  }
  // Asks until `done` holds for the answer; the last answer either way.
  RecorderTotals AskUntil(
      const std::function<bool(const RecorderTotals&)>& done,
      std::chrono::milliseconds deadline) {
    RecorderTotals totals;
    ChildProcess::WaitFor(
        [&] {
          totals = AskRecorder();
          return done(totals);
        },
        deadline);
    return totals;
  }
  // Stops the core with the stop packet and returns everything its console
  // showed, to the last byte: a mark written after the core's end comes
  // after all of it.
  std::string Stop() {
    Send(IpcPacket(IPC_STOP, ""));
    const auto ended = core->process.Wait(kStopDeadline);
    EXPECT_TRUE(ended.has_value());
    if (ended) {
      EXPECT_TRUE(ended->exited);
      EXPECT_EQ(ended->status, 0);
    }
    const std::string mark = "\n(end of the core's console)\n";
    EXPECT_EQ(write(core->terminal.slave(), mark.data(), mark.size()),
              static_cast<ssize_t>(mark.size()));
    EXPECT_TRUE(core->WaitForConsole(mark, kStopDeadline));
    return core->terminal.Output();
  }
  std::vector<std::string> Recordings() const {
    std::vector<std::string> names;
    if (!fs::is_directory(InCore("recordings"))) return names;
    for (const auto& entry : fs::directory_iterator(InCore("recordings"))) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  CoreStage stage;
  int supervisor = -1;
  std::unique_ptr<ConsoleCore> core;
};

TEST_F(SamplePluginsE2eTest, FramesAreRecordedReadBackAndAllReleased) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_TRUE(core->WaitForConsole("camera streaming 25 frames a second"));
  const RecorderTotals running = AskUntil(
      [](const RecorderTotals& t) { return t.frames >= 50; }, kStartDeadline);
  ASSERT_GE(running.frames, 50u) << running.text;
  EXPECT_EQ(running.streams, 1u) << running.text;
  EXPECT_EQ(running.files, 1u) << running.text;
  EXPECT_EQ(running.bytes, running.frames * kFrameSize) << running.text;
  EXPECT_NE(running.text.find("; stream 00100000: "), std::string::npos)
      << running.text;
  EXPECT_NE(running.text.find(", writing recordings/00100000-"),
            std::string::npos)
      << running.text;
  // The report of the first ten seconds, once it is in the log file: the
  // console shows a line before it is queued, and a stop in between would
  // keep it from the log plugin.
  const std::regex report(
      "stream 00100000: [0-9.]+ frames/s, [0-9]+ bytes, 0 dropped frames in "
      "[0-9.]+ s");
  EXPECT_TRUE(ChildProcess::WaitFor(
      [&] { return std::regex_search(ReadFile(InCore("LogPI.log")), report); },
      std::chrono::seconds(30)));

  const std::string console = Stop();
  EXPECT_EQ(console.find("leaked by plugins"), std::string::npos) << console;
  // At Close the queue no longer runs: the last words show on the console.
  const auto closed = console.find("recorder closed: recorder: 1 streams, ");
  ASSERT_NE(closed, std::string::npos) << console;
  const RecorderTotals final = ParseTotals(console.substr(closed + 17));
  EXPECT_GE(final.frames, running.frames);
  EXPECT_EQ(final.dropped, 0u) << final.text;

  // The log file: only the texts, whatever the line around them.
  const std::string log = ReadFile(InCore("LogPI.log"));
  EXPECT_NE(log.find("camera streaming 25 frames a second"), std::string::npos);
  EXPECT_TRUE(std::regex_search(log, report)) << log;

  // One file, named after the stream and its first frame's time, holding
  // every frame the recorder counted: the camera's numbers in an unbroken
  // run from a key frame, a key frame every 25.
  const std::vector<std::string> names = Recordings();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      names[0], std::regex("00100000-[0-9]{8}T[0-9]{6}Z\\.dvrrec")))
      << names[0];
  const std::string path = InCore("recordings/" + names[0]);
  std::ifstream in(path, std::ios::binary);
  format::RecordingReader reader(in);
  ASSERT_TRUE(reader.ReadHeader()) << reader.problem();
  EXPECT_EQ(reader.header().providerID, kCamera);
  EXPECT_EQ(format::FileName(kCamera, reader.header().startTime), names[0]);
  format::FrameHeader frame;
  std::vector<uint8_t> data;
  uint32_t firstNumber = 0;
  int64_t lastTime = 0;
  unsigned long long keyFrames = 0;
  while (reader.Next(frame, &data)) {
    SCOPED_TRACE(reader.framesRead());
    ASSERT_EQ(frame.length, kFrameSize);
    const uint32_t number = static_cast<uint32_t>(data[0]) |
                            static_cast<uint32_t>(data[1]) << 8 |
                            static_cast<uint32_t>(data[2]) << 16 |
                            static_cast<uint32_t>(data[3]) << 24;
    if (reader.framesRead() == 1) {
      EXPECT_TRUE(frame.keyFrame);
      EXPECT_EQ(frame.time, reader.header().startTime);
      firstNumber = number;
    } else {
      EXPECT_EQ(number, firstNumber + reader.framesRead() - 1);
      EXPECT_EQ(frame.keyFrame, number % 25 == 0);
      EXPECT_GE(frame.time, lastTime);
    }
    if (frame.keyFrame) ++keyFrames;
    lastTime = frame.time;
  }
  EXPECT_EQ(reader.status(), format::RecordingReader::State::kEnd)
      << reader.problem();
  EXPECT_EQ(reader.framesRead(), final.frames);

  // The reader tool agrees.
  ChildProcess list({DVR_RECORDING_LIST_BINARY, "--summary", path});
  const auto listed = list.Wait(kStopDeadline);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->status, 0) << list.Stderr();
  EXPECT_NE(list.Stdout().find(
                path + ": stream 00100000, " + std::to_string(final.frames) +
                " frames, " + std::to_string(keyFrames) + " key frames, " +
                std::to_string(final.frames * kFrameSize) + " bytes, "),
            std::string::npos)
      << list.Stdout();
}

// As root no permission stops a write; a file where the folder should be
// does. The recorder says so once, drops the frames and keeps nothing.
TEST_F(SamplePluginsE2eTest, AnUnwritableFolderIsReportedOnceAndNothingIsKept) {
  WriteFile(InCore("recordings"), "not a folder");
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string failure = "recorder cannot create recordings/00100000-";
  ASSERT_TRUE(core->WaitForConsole(failure));
  // Past the first retry, ten seconds on, which fails without a word.
  const RecorderTotals totals =
      AskUntil([](const RecorderTotals& t) { return t.dropped >= 300; },
               std::chrono::seconds(30));
  ASSERT_GE(totals.dropped, 300u) << totals.text;
  EXPECT_EQ(totals.frames, 0u) << totals.text;
  EXPECT_EQ(totals.files, 0u) << totals.text;

  const std::string console = Stop();
  EXPECT_EQ(Occurrences(console, failure), 1u) << console;
  EXPECT_NE(console.find(": Not a directory; frames of stream 00100000 are "
                         "dropped until it can write again"),
            std::string::npos)
      << console;
  EXPECT_EQ(console.find("leaked by plugins"), std::string::npos) << console;
  EXPECT_EQ(ReadFile(InCore("recordings")), "not a folder");
}

// The folder removed under the recorder's feet: the frames in the
// vanished file are counted as lost and said so, and the next key frame
// starts a new file in a new folder.
TEST_F(SamplePluginsE2eTest, ARemovedFolderIsNoticedAndRecordingGoesOn) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const RecorderTotals before = AskUntil(
      [](const RecorderTotals& t) { return t.frames >= 25; }, kStartDeadline);
  ASSERT_GE(before.frames, 25u) << before.text;
  fs::remove_all(InCore("recordings"));
  ASSERT_TRUE(core->WaitForConsole("recorder lost ", std::chrono::seconds(30)))
      << core->terminal.Output();
  ASSERT_TRUE(core->WaitForConsole(" frames lost in a removed file"));
  const RecorderTotals after = AskUntil(
      [](const RecorderTotals& t) {
        return t.files >= 2 && t.text.find(", writing ") != std::string::npos;
      },
      std::chrono::seconds(20));
  ASSERT_GE(after.files, 2u) << after.text;

  const std::string console = Stop();
  EXPECT_EQ(Occurrences(console, "recorder lost "), 1u) << console;
  const auto closed = console.find("recorder closed: recorder: 1 streams, ");
  ASSERT_NE(closed, std::string::npos) << console;
  const std::string closing = console.substr(closed + 17);
  const RecorderTotals final = ParseTotals(closing);
  unsigned long long lostFrames = 0;
  const auto lostAt = closing.find(" files, ");
  ASSERT_NE(lostAt, std::string::npos) << closing;
  std::sscanf(closing.c_str() + lostAt, " files, %llu lost", &lostFrames);
  EXPECT_GE(lostFrames, before.frames) << closing;
  EXPECT_EQ(console.find("leaked by plugins"), std::string::npos) << console;

  // What the totals call recorded is on the disk.
  const std::vector<std::string> names = Recordings();
  ASSERT_EQ(names.size(), 1u);
  std::ifstream in(InCore("recordings/" + names[0]), std::ios::binary);
  format::RecordingReader reader(in);
  format::FrameHeader frame;
  ASSERT_TRUE(reader.Next(frame, nullptr)) << reader.problem();
  EXPECT_TRUE(frame.keyFrame);
  while (reader.Next(frame, nullptr)) {
  }
  EXPECT_EQ(reader.status(), format::RecordingReader::State::kEnd);
  EXPECT_EQ(reader.framesRead(), final.frames) << final.text;
}

}  // namespace
}  // namespace dvr::test
