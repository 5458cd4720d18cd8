#pragma once

// One RTSP camera of NetCamera.so: a thread of its own connects with
// libavformat (demux only), joins the packets into access units and raises
// each as a video frame under the camera's own stream, reconnecting with a
// back-off when the camera goes away. Created, started, stopped and
// destroyed by the plugin's main-thread entry points; Status may be called
// from any thread. The camera's thread also raises its status records
// (camera_status.h): at its start, at each change and every
// CAMERA_STATUS_INTERVAL_MS.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "camera_list.h"
#include "camera_status.h"
#include "decode_time_rebuilder.h"
#include "plugin_abi.h"
#include "video_payload.h"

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
  // Records the new state and raises the record at once. Camera thread.
  void ChangeState(uint32_t state, const std::string& reason);
  // Raises the record when the last one is CAMERA_STATUS_INTERVAL_MS old.
  void RaiseStatusIfDue();
  // Copies the record under statusMutex and raises it outside the lock, so
  // that a reader of Status never waits on the core.
  void RaiseStatus();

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
  std::chrono::steady_clock::time_point nextStatus{};  // record due then
  DecodeTimeRebuilder rebuilder;  // keeps the learnt depth across sessions

  mutable std::mutex statusMutex;
  // What Status shows and the status record carries; guarded by
  // statusMutex, written by the camera thread.
  bool up = false;
  uint64_t framesRaised = 0;
  uint64_t bytesRaised = 0;
  uint64_t reconnections = 0;
  std::chrono::steady_clock::time_point lastFrame{};
  bool anyFrame = false;
  uint32_t state = CAMERA_STATE_STARTING;
  int64_t stateSince = 0;     // wall clock, microseconds
  int64_t lastFrameWall = 0;  // wall clock, microseconds; 0: none
  std::string lastError;      // passwords already out
  uint32_t streamCodec = VIDEO_CODEC_NONE;
  uint16_t streamWidth = 0;
  uint16_t streamHeight = 0;
};

}  // namespace dvr::media
