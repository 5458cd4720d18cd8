// Web.so: the web page of the server. Live view of the cameras, their
// recordings, the plugins' status and /metrics, over HTTP on an address of
// web.xml, for the users web.xml lists. Write hands the cameras' frames and
// status records to the board and the live hub without waiting; the HTTP
// server, the hub and their threads do the rest. The only calls into the
// core are log lines and the release of frames the hub kept, from the
// plugin's own threads, never under one of its locks.
#include <unistd.h>

#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <string>

#include "base/small_file.h"
#include "camera_board.h"
#include "camera_status.h"
#include "credentials.h"
#include "http_server.h"
#include "live_hub.h"
#include "metrics_page.h"
#include "plugin_abi.h"
#include "plugins/sample_plugin.h"
#include "recording_files.h"
#include "status_table.h"
#include "video_payload.h"
#include "web_routes.h"
#include "web_settings.h"

namespace {

namespace web = dvr::web;

constexpr uint32_t kSystemID = 0x00130000;
constexpr const char* kRecordings = "recordings";
constexpr const char* kCoreMetrics = "metrics.prom";
// metrics.prom is a few kilobytes; a bound keeps a damaged one from
// filling a reply.
constexpr std::size_t kLargestCoreMetrics = std::size_t{4} << 20;

PluginEventFunction event = nullptr;

int64_t WallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t SteadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Release(void* block) {
  _EventParmsIn in{};
  in.size = sizeof in;
  in.version = 1;
  in.data = block;
  in.providerID = kSystemID;
  in.eventType = EVT_RELEASE;
  _EventParmsOut out{sizeof out, 1, 0};
  event(&in, &out);
}

std::string CoreDirectory() {
  char buffer[PATH_MAX];
  if (getcwd(buffer, sizeof buffer) == nullptr) return ".";
  return buffer;
}

// The core's metrics file as it is now; empty when it cannot be read (the
// core writes it a few seconds after its start).
std::string ReadCoreMetrics(const std::string& path) {
  std::string text;
  int error = 0;
  dvr::ReadSmallFile(path, kLargestCoreMetrics, text, error);
  return text;
}

std::string PageUrl(const std::string& address, uint16_t port) {
  const std::string host =
      address.find(':') == std::string::npos ? address : "[" + address + "]";
  return "http://" + host + ":" + std::to_string(port) + "/";
}

// Everything the plugin runs between Open and Close. What it holds is safe
// from any thread; `server` is null when web.xml or the address failed.
struct WebPage {
  // First: the members below are made from it.
  const std::string directory = CoreDirectory();

  WebPage()
      : board(WallMicros),
        hub(Release, HubOptions()),
        files(directory + "/" + kRecordings) {}

  // The log line of the server's and the hub's threads.
  static void LogLine(int level, const std::string& text) {
    sample::Log(event, kSystemID, level, "%s", text.c_str());
  }

  static web::LiveHub::Options HubOptions() {
    web::LiveHub::Options options;
    options.log = LogLine;
    return options;
  }

  void Start() {
    web::WebSettings settings = web::WebSettings::Load(directory);
    if (!settings.ok) {
      LogLine(75, settings.problem + "; the web page is not served");
      return;
    }
    credentials =
        std::make_unique<web::Credentials>(settings.users, SteadyMicros);
    web::WebRoutes::Sources sources;
    sources.board = &board;
    sources.status = &status;
    sources.live = &hub;
    sources.files = &files;
    sources.metrics = [this] {
      return web::MetricsText(ReadCoreMetrics(directory + "/" + kCoreMetrics),
                              board.Metrics(), server->figures(),
                              hub.figures());
    };
    // Said before the address is tried: the password file exists either
    // way, and the operator needs to know where.
    if (!settings.firstPasswordFile.empty()) {
      sample::Log(event, kSystemID, 50,
                  "web page at %s for user %s; its first password is in %s",
                  PageUrl(settings.address, settings.port).c_str(),
                  settings.firstUser.c_str(),
                  settings.firstPasswordFile.c_str());
    }
    routes = std::make_unique<web::WebRoutes>(*credentials, std::move(sources));
    web::HttpServer::Options options;
    options.address = settings.address;
    options.port = settings.port;
    options.maxClients = settings.maxClients;
    server = std::make_unique<web::HttpServer>(
        options,
        [this](const web::WebRequest& request) {
          return routes->Answer(request);
        },
        LogLine);
    std::string problem;
    if (!server->Start(problem)) {
      LogLine(75, problem + "; the web page is not served");
      server.reset();
      return;
    }
    sample::Log(event, kSystemID, 25, "web page at %s",
                PageUrl(settings.address, server->port()).c_str());
  }

  void Stop() {
    // The server first: its sessions leave the hub before the hub ends.
    if (server) server->Stop();
    hub.Close();
  }

  web::CameraBoard board;
  web::StatusTable status;
  web::LiveHub hub;
  web::RecordingFiles files;
  std::unique_ptr<web::Credentials> credentials;
  std::unique_ptr<web::WebRoutes> routes;
  std::unique_ptr<web::HttpServer> server;
};

// Made in Load, started in Open, stopped in Close, destroyed in Unload;
// Write and IOCTL see it between Load and Unload only.
std::unique_ptr<WebPage> page;

}  // namespace

extern "C" {

int Load(void* inRecord, void* outRecord) {
  event = static_cast<_LoadParmsIn*>(inRecord)->pluginEvent;
  auto* out = static_cast<_LoadParmsOut*>(outRecord);
  out->systemID = kSystemID;
  // Video frames (class bit 0; the queue moves bit 24 to 25) and the
  // cameras' status records.
  out->subscriptionMasks[0] = CAT_QUEUED_VIDEO_FRAME | CAT_UNFOLDED_BITS;
  out->subscriptionMasks[1] = CAMERA_STATUS_CATEGORY;
  out->acceptsWrite = 1;
  out->logLevel = 25;
  page = std::make_unique<WebPage>();
  return 0;
}

int Open(void*, void*) {
  if (page) page->Start();
  return 0;
}

int Write(void* inRecord, void* outRecord) {
  const auto* in = static_cast<const _WriteParmsIn*>(inRecord);
  auto* out = static_cast<_WriteParmsOut*>(outRecord);
  if (!page || in->data == nullptr || in->length == 0) return 0;
  if ((in->eventType & EVT_CLASS_0) != 0 &&
      (in->category & CAT_VIDEO_FRAME) != 0) {
    const VideoFrameInfo info = VideoPayloadGet(&in->payload);
    page->board.OnFrame(in->providerID, info, in->length,
                        in->payload.fields.keyFrame == 1);
    if (page->hub.OnFrame(in->providerID, in->payload, in->data, in->length)) {
      out->retain = 1;
    }
    return 0;
  }
  if ((in->eventType & EVT_CLASS_1) != 0 &&
      (in->category & CAMERA_STATUS_CATEGORY) != 0) {
    CameraStatusRecord record;
    if (CameraStatusGet(in->data, in->length, &record)) {
      page->board.OnStatus(in->providerID, record);
    }
  }
  return 0;
}

// The core's plugin status report, copied into the status table.
int IOCTL(void* inRecord, void*) {
  const auto* in = static_cast<const _IoctlParmsIn*>(inRecord);
  if (in->code != IOCTL_UPDATE_CONFIG || !page || in->payload.data == nullptr) {
    return 0;
  }
  page->status.Update(static_cast<const char*>(in->payload.data),
                      in->payload.length);
  return 0;
}

int Close(void*, void*) {
  if (page) page->Stop();
  return 0;
}

int Unload(void*, void*) {
  page.reset();
  event = nullptr;
  return 0;
}

}  // extern "C"
