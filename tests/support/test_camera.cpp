#include "support/test_camera.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>

#include <gtest/gtest.h>

namespace dvr::test {
namespace {

// A cold start reads GStreamer's plugin registry, which is slow under the
// sanitizers.
constexpr std::chrono::seconds kStartDeadline{30};
constexpr std::chrono::seconds kStopDeadline{20};

}  // namespace

std::string TestCamera::Binary() {
  std::string binary = DVR_TEST_CAMERA_BINARY;
  if (access(binary.c_str(), X_OK) != 0) {
    ADD_FAILURE() << "no stand-in camera at " << binary
                  << ": build the debug configuration first (cmake --build "
                     "--preset debug --target test-camera)";
  }
  return binary;
}

TestCamera::TestCamera(const std::vector<std::string>& arguments) {
  std::string binary = Binary();
  // Binary has already reported the failure; returning here leaves `child` null, the URL empty and
  // the port 0.
  if (access(binary.c_str(), X_OK) != 0) return;
  std::vector<std::string> argv = {binary};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  child = std::make_unique<ChildProcess>(argv);
  // The line feed is part of the pattern so that half a line, with perhaps only some of the port's
  // digits, is not taken for the URL.
  const std::regex line(R"(^(rtsp://127\.0\.0\.1:(\d+)/\S*)\n)");
  std::smatch match;
  const bool started = ChildProcess::WaitFor(
      [&] {
        // The wait also ends when the camera exits, so one that dies at startup does not use up
        // the whole deadline.
        return std::regex_search(child->Stdout(), match, line) ||
               child->Wait(std::chrono::milliseconds(0)).has_value();
      },
      kStartDeadline);
  const std::string& out = child->Stdout();
  // `started` is also true for a camera that exited, so the URL is searched for again; this also
  // covers one printed just before the exit.
  if (!started || !std::regex_search(out, match, line)) {
    ADD_FAILURE() << "the stand-in camera gave no URL; stdout: " << out
                  << "stderr: " << child->Stderr();
    return;
  }
  streamUrl = match[1];
  streamPort = std::stoi(match[2]);
}

TestCamera::~TestCamera() = default;  // ChildProcess kills and reaps

void TestCamera::Pause() {
  if (child) child->Signal(SIGSTOP);
}

void TestCamera::Resume() {
  if (child) child->Signal(SIGCONT);
}

void TestCamera::Kill() {
  if (!child) return;
  child->Signal(SIGKILL);
  // Waiting here means that a test normally goes on only once the camera is really gone.
  child->Wait(kStopDeadline);
}

std::optional<CameraCounts> TestCamera::Stop() {
  if (!child) return std::nullopt;
  // A paused camera would never see the SIGTERM.
  child->Signal(SIGCONT);
  // Sent after SIGCONT, which does no harm to a camera that was not paused.
  child->Signal(SIGTERM);
  const std::optional<ChildExit> end = child->Wait(kStopDeadline);
  const std::string& err = child->Stderr();
  if (!end || !end->exited || end->status != 0) {
    ADD_FAILURE() << "the stand-in camera did not end cleanly; stderr: " << err;
    return std::nullopt;
  }
  const std::regex summary(
      R"(test-camera: sent (\d+) frames, (\d+) key frames)");
  std::smatch match;
  // "test-camera: sent 250 frames, 10 key frames" gives frames 250 and keyFrames 10. A clean exit
  // without this line still fails the test.
  if (!std::regex_search(err, match, summary)) {
    ADD_FAILURE() << "no summary from the stand-in camera; stderr: " << err;
    return std::nullopt;
  }
  CameraCounts counts;
  counts.frames = std::stoull(match[1]);
  counts.keyFrames = std::stoull(match[2]);
  return counts;
}

std::string TestCamera::Stderr() { return child ? child->Stderr() : ""; }

}  // namespace dvr::test
