// test-camera: a stand-in network camera for the tests, ./dev run and the
// benchmarks. It serves an encoded test pattern (or a pre-encoded file) on
// one RTSP mount of 127.0.0.1, shared by every client, and can play a
// hostile camera. Its one line on stdout is the stream's URL.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <glib-unix.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <memory>
#include <string>
#include <vector>

#include "camera_options.h"
#include "file_codec.h"
#include "frame_tap.h"
#include "garbage_server.h"

namespace {

using dvr::media::CameraOptions;
using dvr::media::FrameCounts;
using dvr::media::FrameTap;

constexpr const char* kUsage =
    "Usage: test-camera [--codec h264|h265] [--size WxH] [--rate FPS]\n"
    "  [--gop FRAMES] [--bframes N] [--bitrate KBITS] [--port N]\n"
    "  [--path /MOUNT] [--seconds N] [--file PATH] [--pad-key-frames BYTES]\n"
    "  [--no-key-frames] [--garbage]\n";

// What the server's callbacks need; lives as long as main's loop.
struct Camera {
  CameraOptions options;
  std::string codec;  // of the stream served
  bool raw = false;   // the file is an Annex B stream
  FrameCounts counts;
};

std::string EncoderPart(const CameraOptions& options) {
  const std::string picture =
      "videotestsrc is-live=true pattern=smpte horizontal-speed=4 ! "
      "video/x-raw,format=I420,width=" +
      std::to_string(options.width) +
      ",height=" + std::to_string(options.height) +
      ",framerate=" + std::to_string(options.rate) + "/1 ! ";
  const std::string gop = std::to_string(options.gop);
  const std::string bframes = std::to_string(options.bframes);
  const std::string bitrate = std::to_string(options.bitrate);
  // zerolatency and a fixed interval without scene cuts: key frames come
  // exactly every gop frames, each an IDR picture, in one slice per frame
  // as most cameras send them. The profile is fixed because the payloader
  // would otherwise settle on constrained baseline, which has no B-frames.
  if (options.codec == "h264") {
    return picture +
           "x264enc tune=zerolatency speed-preset=ultrafast threads=1 "
           "key-int-max=" +
           gop + " bframes=" + bframes + " bitrate=" + bitrate +
           " option-string=scenecut=0:b-adapt=0 ! video/x-h264,profile=main ! ";
  }
  // x265 wants a lookahead longer than a run of B-frames.
  return picture +
         "x265enc tune=zerolatency speed-preset=ultrafast log-level=error "
         "key-int-max=" +
         gop + " bitrate=" + bitrate + " option-string=bframes=" + bframes +
         ":b-adapt=0:rc-lookahead=" + std::to_string(options.bframes + 1) +
         ":scenecut=0:open-gop=0:min-keyint=" + gop + " ! ";
}

std::string Pipeline(const Camera& camera) {
  const std::string& codec = camera.codec;
  const std::string caps = codec == "h264" ? "video/x-h264,stream-format=avc"
                                           : "video/x-h265,stream-format=hvc1";
  std::string source;
  if (camera.options.file.empty()) {
    source = EncoderPart(camera.options);
  } else if (camera.raw) {
    // An Annex B stream has no times of its own: the parser spaces the
    // frames by the rate given.
    source = "filesrc name=source ! " +
             std::string(codec == "h264" ? "video/x-h264" : "video/x-h265") +
             ",stream-format=byte-stream,framerate=" +
             std::to_string(camera.options.rate) + "/1 ! ";
  } else {
    source = "filesrc name=source ! parsebin ! ";
  }
  // Units with length prefixes and the codec data in the caps: the SDP
  // carries the parameter sets even when no key frame is ever sent.
  return "( " + source + codec + "parse ! " + caps + ",alignment=au ! rtp" +
         codec + "pay name=pay0 pt=96 config-interval=-1 )";
}

// The media's flag that its frames reach a client, kept on the media.
constexpr const char* kPlayingKey = "test-camera-playing";
using PlayingFlag = std::shared_ptr<std::atomic<bool>>;

// Before the media plays, so that no frame sent to the client goes uncounted.
GstRTSPStatusCode OnPrePlayRequest(GstRTSPClient*, GstRTSPContext* context,
                                   gpointer) {
  if (context->media != nullptr) {
    auto* playing = static_cast<PlayingFlag*>(
        g_object_get_data(G_OBJECT(context->media), kPlayingKey));
    if (playing != nullptr) (*playing)->store(true);
  }
  return GST_RTSP_STS_OK;
}

void OnClientConnected(GstRTSPServer*, GstRTSPClient* client, gpointer) {
  g_signal_connect(client, "pre-play-request", G_CALLBACK(OnPrePlayRequest),
                   nullptr);
}

void OnMediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media,
                      gpointer data) {
  auto* camera = static_cast<Camera*>(data);
  GstElement* bin = gst_rtsp_media_get_element(media);
  if (GstElement* source = gst_bin_get_by_name(GST_BIN(bin), "source")) {
    g_object_set(source, "location", camera->options.file.c_str(), nullptr);
    gst_object_unref(source);
  }
  GstElement* payloader = gst_bin_get_by_name(GST_BIN(bin), "pay0");
  FrameTap::Settings settings;
  settings.codec = camera->codec;
  settings.padKeyFrames = camera->options.padKeyFrames;
  settings.noKeyFrames = camera->options.noKeyFrames;
  // A live pattern flows from the DESCRIBE on, to no one until the first
  // PLAY; a file's first frame enters the payloader while the media
  // prerolls and is sent at the PLAY.
  settings.playing = std::make_shared<std::atomic<bool>>(false);
  settings.sendsPrerolled = !camera->options.file.empty();
  g_object_set_data_full(
      G_OBJECT(media), kPlayingKey, new PlayingFlag(settings.playing),
      [](gpointer flag) { delete static_cast<PlayingFlag*>(flag); });
  FrameTap::Attach(payloader, settings, &camera->counts);
  gst_object_unref(payloader);
  gst_object_unref(bin);
}

gboolean OnEnd(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

// The RTSP server on 127.0.0.1; false when it could not listen.
bool ServeRtsp(Camera* camera, GMainLoop* loop, GstRTSPServer** made) {
  GstRTSPServer* server = gst_rtsp_server_new();
  *made = server;
  gst_rtsp_server_set_address(server, "127.0.0.1");
  const std::string port = std::to_string(camera->options.port);
  gst_rtsp_server_set_service(server, port.c_str());
  GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
  const std::string pipeline = Pipeline(*camera);
  gst_rtsp_media_factory_set_launch(factory, pipeline.c_str());
  // One pipeline for all clients: 64 clients cost one encoder.
  gst_rtsp_media_factory_set_shared(factory, TRUE);
  g_signal_connect(factory, "media-configure", G_CALLBACK(OnMediaConfigure),
                   camera);
  g_signal_connect(server, "client-connected", G_CALLBACK(OnClientConnected),
                   nullptr);
  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
  gst_rtsp_mount_points_add_factory(mounts, camera->options.path.c_str(),
                                    factory);
  g_object_unref(mounts);
  if (gst_rtsp_server_attach(server, g_main_loop_get_context(loop)) == 0) {
    std::fprintf(stderr, "test-camera: cannot listen on port %d\n",
                 camera->options.port);
    return false;
  }
  std::printf("rtsp://127.0.0.1:%d%s\n", gst_rtsp_server_get_bound_port(server),
              camera->options.path.c_str());
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Camera camera;
  std::string error;
  if (!dvr::media::ParseCameraOptions(
          std::vector<std::string>(argv + 1, argv + argc), &camera.options,
          &error)) {
    std::fprintf(stderr, "test-camera: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  camera.codec = camera.options.codec;
  if (!camera.options.file.empty() && !camera.options.garbage) {
    dvr::media::FileCodec found;
    if (!dvr::media::FindFileCodec(camera.options.file, &found)) return 1;
    camera.codec = found.codec;
    camera.raw = found.raw;
  }
  // A client that goes away mid-write must not end the camera.
  signal(SIGPIPE, SIG_IGN);
  gst_init(nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGINT, OnEnd, loop);
  g_unix_signal_add(SIGTERM, OnEnd, loop);
  if (camera.options.seconds > 0) {
    g_timeout_add_seconds(static_cast<guint>(camera.options.seconds), OnEnd,
                          loop);
  }

  int status = 0;
  GstRTSPServer* server = nullptr;
  dvr::media::GarbageServer garbage;
  if (camera.options.garbage) {
    const int port = garbage.Start(camera.options.port);
    if (port < 0) {
      status = 1;
    } else {
      std::printf("rtsp://127.0.0.1:%d%s\n", port, camera.options.path.c_str());
      std::fflush(stdout);
    }
  } else if (!ServeRtsp(&camera, loop, &server)) {
    status = 1;
  }
  if (status == 0) g_main_loop_run(loop);
  garbage.Stop();
  if (status == 0) {
    std::fprintf(
        stderr, "test-camera: sent %llu frames, %llu key frames\n",
        static_cast<unsigned long long>(camera.counts.frames.load()),
        static_cast<unsigned long long>(camera.counts.keyFrames.load()));
  }
  // Tearing the server down while clients stream races GStreamer's own
  // UDP sources against the sockets it frees, and its pipelines' threads
  // meet freed libraries in exit(): the process ends here, at once.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
