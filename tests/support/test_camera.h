#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace dvr::test {

// What the stand-in camera says it sent, from its summary line.
struct CameraCounts {
  uint64_t frames = 0;
  uint64_t keyFrames = 0;
};

// The stand-in RTSP camera (tools/test_camera) as a child process of the
// test. The constructor waits for the stream's URL; a camera that cannot
// be started (not built, or no URL in time) fails the test there, and
// url() is then empty. The destructor kills and reaps the camera.
class TestCamera {
 public:
  explicit TestCamera(const std::vector<std::string>& arguments = {});
  ~TestCamera();
  TestCamera(const TestCamera&) = delete;
  TestCamera& operator=(const TestCamera&) = delete;

  // The tool's path; when it is missing, the test fails here, saying how
  // to build it, and the path comes back all the same.
  static std::string Binary();

  const std::string& url() const { return streamUrl; }
  int port() const { return streamPort; }

  void Pause();   // SIGSTOP: a camera that stops answering
  void Resume();  // SIGCONT
  void Kill();    // SIGKILL: a camera that vanishes
  // Ends the camera with SIGTERM and returns its summary; a camera that
  // does not end cleanly with one fails the test, and nullopt comes back.
  std::optional<CameraCounts> Stop();
  // Everything the camera wrote on stderr so far.
  std::string Stderr();

 private:
  std::unique_ptr<ChildProcess> child;
  std::string streamUrl;
  int streamPort = 0;
};

}  // namespace dvr::test
