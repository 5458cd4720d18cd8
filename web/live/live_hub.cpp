#include "live_hub.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/thread_annotations.h"
#include "live_muxer.h"
#include "video_payload.h"

namespace dvr::web {
namespace {

// How far the muxer thread may fall behind the cameras before frames are
// dropped instead of kept (with Options.queueBytes): the core's blocks are
// not ours to pile up.
constexpr int64_t kQueueAgeBoundNs = 2'000'000'000;

constexpr int kMuxFailureLevel = 75;

int64_t SteadyMicros() { return SteadyNowNs() / 1000; }

struct QueuedFrame {
  uint16_t number = 0;
  uint64_t generation = 0;  // the camera's, when the frame came
  VideoFrameInfo info{};
  bool keyFrame = false;
  void* data = nullptr;
  uint32_t length = 0;
  int64_t queuedNs = 0;
};

struct Shared;

// A client's end of a camera's stream. Its fields are guarded by the
// hub's mutex, shared through `hub`, which outlives the LiveHub when a
// client is still held.
class HubClient final : public LiveClient {
 public:
  HubClient(std::shared_ptr<Shared> shared, uint16_t camera, uint64_t gen)
      : hub(std::move(shared)), number(camera), generation(gen) {}

  void SetWakeup(std::function<void()> wakeup) override;
  bool Take(std::vector<Chunk>& out) override;
  void Leave() override;

  const std::shared_ptr<Shared> hub;
  const uint16_t number;
  const uint64_t generation;  // the camera's, when the client joined
  // All below: guarded by hub->mutex.
  std::function<void()> wakeup;
  std::deque<Chunk> chunks;
  std::size_t bytes = 0;
  bool waitingForKey = true;
  bool ended = false;
  bool left = false;
  int64_t fullSinceMicros = 0;  // first overflow since the last Take; 0 none
};

// What Join hands out: a client that leaves when its holder lets it go,
// even without Leave. The hub holds only the HubClient, so this never
// goes away under the hub's mutex.
class ClientHandle final : public LiveClient {
 public:
  explicit ClientHandle(std::shared_ptr<HubClient> hubClient)
      : client(std::move(hubClient)) {}
  ~ClientHandle() override { client->Leave(); }
  ClientHandle(const ClientHandle&) = delete;
  ClientHandle& operator=(const ClientHandle&) = delete;

  void SetWakeup(std::function<void()> wakeup) override {
    client->SetWakeup(std::move(wakeup));
  }
  bool Take(std::vector<Chunk>& out) override { return client->Take(out); }
  void Leave() override { client->Leave(); }

 private:
  const std::shared_ptr<HubClient> client;
};

struct Camera {
  uint32_t codec = VIDEO_CODEC_NONE;
  uint32_t session = 0;
  // Changes with the camera's session or codec; a client of an earlier
  // generation has seen its stream end.
  uint64_t generation = 0;
  // After a dropped frame the next kept one must be a key frame, so that
  // no client is fed a frame whose references are missing.
  bool needKey = false;
  std::vector<std::shared_ptr<HubClient>> clients;
};

// What the hub, its thread and its clients share, all behind one mutex
// held only for short bookkeeping, never across libavformat or Release.
struct Shared {
  Shared(LiveHub::Release releaseBlock, LiveHub::Options hubOptions)
      : release(std::move(releaseBlock)), options(std::move(hubOptions)) {}

  const LiveHub::Release release;
  const LiveHub::Options options;
  Mutex mutex;
  std::condition_variable work;  // a frame or a change waits
  std::map<uint16_t, Camera> cameras GUARDED_BY(mutex);
  std::deque<QueuedFrame> queue GUARDED_BY(mutex);
  std::size_t queuedBytes GUARDED_BY(mutex) = 0;
  bool changed GUARDED_BY(mutex) = false;  // clients to end or to drop
  bool closing GUARDED_BY(mutex) = false;
  LiveFigures figures GUARDED_BY(mutex);

  // A camera's stream the muxer could not take, once per failure; the
  // muxer starts again with the next client.
  void Log(const std::string& problem) const {
    if (options.log) options.log(kMuxFailureLevel, problem);
  }

  // Ends the camera's clients of an earlier generation, and `all` of them
  // when set; their wakeups go into `wakeups`.
  void EndClients(Camera& camera, bool all,
                  std::vector<std::function<void()>>& wakeups) REQUIRES(mutex) {
    auto& list = camera.clients;
    for (auto it = list.begin(); it != list.end();) {
      HubClient& client = **it;
      if (all || client.generation < camera.generation) {
        client.ended = true;
        if (client.wakeup) wakeups.push_back(client.wakeup);
        --figures.clients;
        it = list.erase(it);
      } else {
        ++it;
      }
    }
  }
};

}  // namespace

void HubClient::SetWakeup(std::function<void()> call) {
  MutexLock lock(hub->mutex);
  if (!left) wakeup = std::move(call);
}

bool HubClient::Take(std::vector<Chunk>& out) {
  MutexLock lock(hub->mutex);
  const bool had = !chunks.empty();
  for (Chunk& chunk : chunks) out.push_back(std::move(chunk));
  chunks.clear();
  bytes = 0;
  fullSinceMicros = 0;
  return had || !(ended || left);
}

void HubClient::Leave() {
  MutexLock lock(hub->mutex);
  if (left) return;
  left = true;
  chunks.clear();
  bytes = 0;
  wakeup = nullptr;
  if (ended) return;
  auto found = hub->cameras.find(number);
  if (found == hub->cameras.end()) return;
  auto& list = found->second.clients;
  const auto it = std::find_if(list.begin(), list.end(), [this](const auto& c) {
    return c.get() == this;
  });
  if (it == list.end()) return;
  list.erase(it);
  --hub->figures.clients;
  // The muxer thread stops the camera's muxer and lets its frames go.
  hub->changed = true;
  hub->work.notify_one();
}

struct LiveHub::State {
  std::shared_ptr<Shared> shared;
  std::thread muxer;
  // The muxer thread's own: one muxer per camera being watched.
  struct Stream {
    uint64_t generation = 0;
    LiveMuxer muxer;
    Chunk init;  // the muxer's, shared by the clients that start
  };
  std::map<uint16_t, Stream> streams;

  void Run();
  void Mux(QueuedFrame& frame, Stream& stream, bool& failed);
};

LiveHub::LiveHub(Release release, Options options)
    : state(std::make_unique<State>()) {
  state->shared =
      std::make_shared<Shared>(std::move(release), std::move(options));
  state->muxer = std::thread([this] { state->Run(); });
}

LiveHub::~LiveHub() { Close(); }

bool LiveHub::OnFrame(uint32_t providerID, const _EventPayload& payload,
                      void* data, uint32_t length) {
  const VideoFrameInfo info = VideoPayloadGet(&payload);
  const auto number = static_cast<uint16_t>(providerID & 0xFFFFu);
  const bool keyFrame = payload.fields.keyFrame == 1;
  const int64_t now = SteadyNowNs();
  Shared& shared = *state->shared;
  MutexLock lock(shared.mutex);
  if (shared.closing) return false;
  Camera& camera = shared.cameras[number];
  if (camera.codec != info.codec || camera.session != info.session) {
    const bool hadClients = !camera.clients.empty();
    camera.codec = info.codec;
    camera.session = info.session;
    ++camera.generation;
    if (hadClients) {
      shared.changed = true;
      shared.work.notify_one();
    }
  }
  if (info.codec != VIDEO_CODEC_H264 || camera.clients.empty() ||
      data == nullptr || length == 0) {
    return false;
  }
  if (camera.needKey && !keyFrame) return false;
  const bool tooOld = !shared.queue.empty() &&
                      now - shared.queue.front().queuedNs > kQueueAgeBoundNs;
  // Never above the bound, so the room left cannot wrap (a 32-bit size
  // would, added to a length near 4 GiB).
  const std::size_t room = shared.options.queueBytes - shared.queuedBytes;
  if (tooOld || length > room) {
    camera.needKey = true;
    return false;
  }
  camera.needKey = false;
  shared.queue.push_back(QueuedFrame{number, camera.generation, info, keyFrame,
                                     data, length, now});
  shared.queuedBytes += length;
  ++shared.figures.framesHeld;
  shared.work.notify_one();
  return true;
}

std::shared_ptr<LiveClient> LiveHub::Join(uint16_t number, unsigned& status,
                                          std::string& problem) {
  Shared& shared = *state->shared;
  MutexLock lock(shared.mutex);
  const auto found = shared.cameras.find(number);
  if (shared.closing || found == shared.cameras.end()) {
    status = 404;
    problem = "no frame of camera " + std::to_string(number) + " yet";
    return nullptr;
  }
  Camera& camera = found->second;
  if (camera.codec != VIDEO_CODEC_H264) {
    status = 415;
    problem = camera.codec == VIDEO_CODEC_H265
                  ? "camera " + std::to_string(number) +
                        " sends H.265, which browsers cannot play"
                  : "camera " + std::to_string(number) +
                        " sends no codec a browser plays";
    return nullptr;
  }
  auto client =
      std::make_shared<HubClient>(state->shared, number, camera.generation);
  camera.clients.push_back(client);
  ++shared.figures.clients;
  status = 200;
  return std::make_shared<ClientHandle>(std::move(client));
}

void LiveHub::State::Run() {
  Shared& s = *shared;
  std::vector<std::function<void()>> wakeups;
  for (;;) {
    QueuedFrame frame;
    bool haveFrame = false;
    {
      MutexLock lock(s.mutex);
      while (!s.closing && s.queue.empty() && !s.changed) lock.Wait(s.work);
      if (s.closing) break;
      if (s.changed) {
        s.changed = false;
        for (auto& [number, camera] : s.cameras) {
          s.EndClients(camera, false, wakeups);
          // Nobody watches: the muxer goes, the next client starts anew.
          const auto stream = streams.find(number);
          if (stream != streams.end() &&
              (camera.clients.empty() ||
               stream->second.generation != camera.generation)) {
            streams.erase(stream);
          }
        }
      }
      if (!s.queue.empty()) {
        frame = s.queue.front();
        s.queue.pop_front();
        s.queuedBytes -= frame.length;
        haveFrame = true;
      }
    }
    for (auto& wakeup : wakeups) wakeup();
    wakeups.clear();
    if (!haveFrame) continue;
    bool failed = false;
    Mux(frame, streams[frame.number], failed);
    {
      MutexLock lock(s.mutex);
      --s.figures.framesHeld;
      if (failed) {
        // The stream cannot go on: its clients reconnect and start afresh.
        s.EndClients(s.cameras[frame.number], true, wakeups);
        streams.erase(frame.number);
      }
    }
    // The frame's bytes are in the fragment (or never will be): the block
    // goes back to the core at once, outside every lock.
    s.release(frame.data);
    for (auto& wakeup : wakeups) wakeup();
    wakeups.clear();
  }
  streams.clear();
  // Closing: every client's stream ends, told from this thread as always.
  {
    MutexLock lock(s.mutex);
    for (auto& entry : s.cameras) s.EndClients(entry.second, true, wakeups);
  }
  for (auto& wakeup : wakeups) wakeup();
}

void LiveHub::State::Mux(QueuedFrame& frame, Stream& stream, bool& failed) {
  Shared& s = *shared;
  {
    MutexLock lock(s.mutex);
    const Camera& camera = s.cameras[frame.number];
    const bool watched = std::any_of(
        camera.clients.begin(), camera.clients.end(),
        [&](const auto& c) { return c->generation == frame.generation; });
    if (!watched) {
      // Nobody of this session watches: the next client starts anew.
      stream.muxer.Close();
      return;
    }
  }
  std::string problem;
  if (stream.muxer.isOpen() && stream.generation != frame.generation) {
    stream.muxer.Close();
  }
  if (!stream.muxer.isOpen()) {
    if (!frame.keyFrame) return;
    stream.generation = frame.generation;
    if (!stream.muxer.Open(static_cast<const uint8_t*>(frame.data),
                           frame.length, frame.info, problem)) {
      failed = true;
      s.Log("live view of camera " + std::to_string(frame.number) +
            " cannot start: " + problem);
      return;
    }
    stream.init = std::make_shared<const std::string>(stream.muxer.init());
  }
  std::string bytes;
  if (!stream.muxer.Add(static_cast<const uint8_t*>(frame.data), frame.length,
                        frame.info, frame.keyFrame, bytes, problem)) {
    failed = true;
    s.Log("live view of camera " + std::to_string(frame.number) +
          " stops: " + problem);
    return;
  }
  const auto fragment = std::make_shared<const std::string>(std::move(bytes));
  std::vector<std::function<void()>> wakeups;
  MutexLock lock(s.mutex);
  ++s.figures.framesMuxed;
  s.figures.bytesMuxed += fragment->size();
  const int64_t now = SteadyMicros();
  for (auto& client : s.cameras[frame.number].clients) {
    if (client->generation != frame.generation || client->ended) continue;
    if (client->waitingForKey) {
      if (!frame.keyFrame) continue;
      client->waitingForKey = false;
      client->chunks.push_back(stream.init);
      client->bytes += stream.init->size();
    }
    client->chunks.push_back(fragment);
    client->bytes += fragment->size();
    if (client->bytes > s.options.clientBufferBytes) {
      // Too slow: what waits is dropped and the client starts again at
      // the next key frame, unless it has been behind for too long.
      client->chunks.clear();
      client->bytes = 0;
      client->waitingForKey = true;
      ++s.figures.skips;
      if (client->fullSinceMicros == 0) {
        client->fullSinceMicros = now;
      } else if (now - client->fullSinceMicros >= s.options.slowClientMicros) {
        client->ended = true;
        ++s.figures.clientsEnded;
      }
    }
    if (client->wakeup) wakeups.push_back(client->wakeup);
  }
  auto& list = s.cameras[frame.number].clients;
  const auto removed = std::remove_if(list.begin(), list.end(),
                                      [](const auto& c) { return c->ended; });
  s.figures.clients -= static_cast<uint64_t>(list.end() - removed);
  list.erase(removed, list.end());
  lock.Unlock();
  for (auto& wakeup : wakeups) wakeup();
}

void LiveHub::Close() {
  Shared& s = *state->shared;
  std::deque<QueuedFrame> queued;
  {
    MutexLock lock(s.mutex);
    s.closing = true;
    queued.swap(s.queue);
    s.queuedBytes = 0;
    s.figures.framesHeld -= queued.size();
    s.work.notify_all();
  }
  // The core is still up: what waits goes back now, while the muxer
  // thread finishes the frame it has.
  for (const QueuedFrame& frame : queued) s.release(frame.data);
  if (state->muxer.joinable()) state->muxer.join();
}

LiveHub::Figures LiveHub::figures() const {
  MutexLock lock(state->shared->mutex);
  return state->shared->figures;
}

}  // namespace dvr::web
