#pragma once

// One RTSP camera of NetCamera.so: a thread of its own connects with
// libavformat (demux only), joins the packets into access units and raises
// each as a video frame under the camera's own stream, reconnecting with a
// back-off when the camera goes away. Created, started, stopped and
// destroyed by the plugin's main-thread entry points; Status may be called
// from any thread.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "camera_list.h"
#include "decode_time_rebuilder.h"
#include "plugin_abi.h"

struct AVFormatContext;

namespace dvr::media {

class CameraWorker {
 public:
  CameraWorker(const CameraSettings& camera, PluginEventFunction coreEvent,
               uint32_t pluginID, uint32_t firstSession);
  ~CameraWorker();
  CameraWorker(const CameraWorker&) = delete;
  CameraWorker& operator=(const CameraWorker&) = delete;

  // Starts the thread; false (logged) if it could not be started.
  bool Start();
  // Asks the thread to end: every blocking libavformat call returns soon.
  void RequestStop();
  // Waits for the thread to end; RequestStop first.
  void Join();

  // "name url: up, N frames, M reconnections, last frame X s ago".
  std::string Status() const;

 private:
  static void* ThreadMain(void* self);
  static int Interrupted(void* self);
  void Run();
  // One connection until it fails or the plugin closes; the reason it
  // ended, empty when closing.
  std::string RunSession();
  // Opens the URL; the context, or null with `reason` set.
  AVFormatContext* Connect(std::string& reason);
  // Waits out `pause` unless the plugin closes first; true if it closes.
  bool WaitOrClose(std::chrono::milliseconds pause);
  void Log(int32_t level, const char* format, ...) const
      __attribute__((format(printf, 3, 4)));

  const CameraSettings settings;
  const std::string redactedUrl;
  const uint32_t providerID;  // the plugin's systemID | camera number
  const uint32_t systemID;
  const PluginEventFunction event;

  pthread_t thread{};
  bool threadStarted = false;  // main thread only

  std::atomic<bool> closing{false};  // written by RequestStop
  std::mutex closeMutex;
  std::condition_variable closeChanged;  // with closeMutex, for the back-off

  // The camera thread's own: read by Interrupted on that same thread.
  std::chrono::steady_clock::time_point deadline{};
  uint32_t nextSession;
  bool sessionDelivered = false;  // the session received a picture
  bool outage = false;            // down, and said so
  std::chrono::steady_clock::time_point outageStart{};
  std::chrono::steady_clock::time_point lastUnit{};  // last picture received
  bool everUp = false;
  DecodeTimeRebuilder rebuilder;  // keeps the learnt depth across sessions

  mutable std::mutex statusMutex;
  // What Status shows; guarded by statusMutex, written by the camera
  // thread.
  bool up = false;
  uint64_t framesRaised = 0;
  uint64_t reconnections = 0;
  std::chrono::steady_clock::time_point lastFrame{};
  bool anyFrame = false;
};

}  // namespace dvr::media
