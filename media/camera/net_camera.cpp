// NetCamera.so: records the RTSP cameras listed in "cameras.xml" in the
// core's working directory. Each enabled camera has a thread of its own
// (CameraWorker) from Open to Close and raises its pictures as video
// frames under its own stream, systemID | camera number. A supervisor
// packet asks for one status line over all cameras.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "camera_list.h"
#include "camera_status.h"
#include "camera_worker.h"
#include "libav_log.h"
#include "plugin_abi.h"
#include "plugins/sample_plugin.h"

namespace {

using dvr::media::CameraSettings;
using dvr::media::CameraWorker;

constexpr uint32_t kSystemID = 0x00120000;

PluginEventFunction event = nullptr;

// Open and Unload (main thread) change the lists; the supervisor's packets
// (I/O thread) read them. Guarded by camerasMutex.
std::mutex camerasMutex;
std::vector<std::unique_ptr<CameraWorker>> workers;
std::vector<CameraSettings> disabled;

std::vector<CameraWorker*> Workers() {
  std::lock_guard<std::mutex> lock(camerasMutex);
  std::vector<CameraWorker*> list;
  list.reserve(workers.size());
  for (const auto& worker : workers) list.push_back(worker.get());
  return list;
}

std::string StatusLine() {
  std::lock_guard<std::mutex> lock(camerasMutex);
  std::string line =
      "net-camera: " + std::to_string(workers.size() + disabled.size()) +
      " cameras";
  for (const auto& worker : workers) line += "; " + worker->Status();
  for (const CameraSettings& camera : disabled) {
    line += "; " + camera.name + " " + dvr::media::RedactedUrl(camera.url) +
            ": disabled";
  }
  return line;
}

// A disabled camera has no thread: its one record is raised at Open.
void RaiseDisabled(const CameraSettings& camera) {
  CameraStatusRecord record{};
  record.size = sizeof record;
  record.number = camera.number;
  record.state = CAMERA_STATE_DISABLED;
  record.since = std::chrono::duration_cast<std::chrono::microseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  std::snprintf(record.name, sizeof record.name, "%s", camera.name.c_str());
  std::snprintf(record.url, sizeof record.url, "%s",
                dvr::media::RedactedUrl(camera.url).c_str());
  _EventParmsIn in{};
  in.size = sizeof in;
  in.version = 1;
  in.length = sizeof record;
  in.data = &record;
  in.providerID = kSystemID | camera.number;
  in.eventType = EVT_CLASS_1;
  in.category = CAMERA_STATUS_CATEGORY;
  _EventParmsOut out{sizeof out, 1, 0};
  event(&in, &out);
}

void StartCameras() {
  const dvr::media::CameraList list =
      dvr::media::LoadCameraList(dvr::media::kCameraListFile);
  for (const std::string& problem : list.problems) {
    sample::Log(event, kSystemID, 75, "%s: %s", dvr::media::kCameraListFile,
                problem.c_str());
  }
  if (!list.found) {
    dvr::media::WriteCameraListTemplate(dvr::media::kCameraListFile);
    sample::Log(
        event, kSystemID, 50,
        "no camera is listed: %s was missing, a template is in its place",
        dvr::media::kCameraListFile);
    return;
  }
  if (list.cameras.empty()) {
    sample::Log(event, kSystemID, 50, "no camera is listed in %s",
                dvr::media::kCameraListFile);
    return;
  }
  // Sessions of a new run differ from the last run's.
  const auto firstSession = static_cast<uint32_t>(std::time(nullptr)) << 8;
  std::vector<CameraWorker*> started;
  {
    std::lock_guard<std::mutex> lock(camerasMutex);
    for (const CameraSettings& camera : list.cameras) {
      if (!camera.enabled) {
        disabled.push_back(camera);
        continue;
      }
      workers.push_back(std::make_unique<CameraWorker>(camera, event, kSystemID,
                                                       firstSession));
      started.push_back(workers.back().get());
    }
  }
  // Threads start outside the lock: a status request must not wait on it.
  for (const CameraSettings& camera : list.cameras) {
    if (!camera.enabled) RaiseDisabled(camera);
  }
  unsigned running = 0;
  for (CameraWorker* worker : started) running += worker->Start() ? 1 : 0;
  sample::Log(event, kSystemID, 25, "recording %u of %zu cameras", running,
              list.cameras.size());
}

}  // namespace

extern "C" {

int Load(void* inRecord, void* outRecord) {
  event = static_cast<_LoadParmsIn*>(inRecord)->pluginEvent;
  auto* out = static_cast<_LoadParmsOut*>(outRecord);
  out->systemID = kSystemID;
  out->logLevel = 25;
  dvr::media::InstallLibavLog();
  avformat_network_init();
  return 0;
}

int Open(void*, void*) {
  StartCameras();
  return 0;
}

// A packet from the supervisor asks for the status line.
int IOCTL(void* inRecord, void*) {
  const auto* in = static_cast<const _IoctlParmsIn*>(inRecord);
  if (in->code != IOCTL_IPC_PACKET || event == nullptr) return 0;
  sample::SendToSupervisor(event, kSystemID, StatusLine());
  return 0;
}

// Every camera is told first and joined after, so that they all wind down
// at once rather than one after another.
int Close(void*, void*) {
  const std::vector<CameraWorker*> list = Workers();
  for (CameraWorker* worker : list) worker->RequestStop();
  for (CameraWorker* worker : list) worker->Join();
  sample::Log(event, kSystemID, 25, "all %zu cameras stopped", list.size());
  return 0;
}

int Unload(void*, void*) {
  {
    std::lock_guard<std::mutex> lock(camerasMutex);
    workers.clear();
    disabled.clear();
  }
  avformat_network_deinit();
  dvr::media::RemoveLibavLog();
  event = nullptr;
  return 0;
}

}  // extern "C"
