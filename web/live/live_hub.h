#pragma once

// Live view: each camera's frames, retained from the core in Write, made
// into fragmented MP4 on the hub's own thread (libavformat's mp4 muxer,
// stream copy, one fragment per frame) and handed to every client of that
// camera. A client starts with the stream's init segment and its next key
// frame. Each client's queue is bounded in bytes: a client that reads too
// slowly loses what waits and skips to the next key frame; one that stays
// behind is ended. The core's Write is never held back: OnFrame takes a
// short lock and never waits for a client, the muxer or the core.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "event_records.h"
#include "server_figures.h"

namespace dvr::web {

// One piece of the stream as the client receives it: the init segment or
// one fragment (moof and mdat). Shared by every client of the camera.
using Chunk = std::shared_ptr<const std::string>;

class LiveClient {
 public:
  virtual ~LiveClient() = default;
  // Called on a hub thread whenever chunks wait or the stream ends. It
  // must not block and must not call back into the client (post instead).
  // Set it before the first Take, which finds what came earlier; a call
  // already under way may still arrive just after Leave.
  virtual void SetWakeup(std::function<void()> wakeup) = 0;
  // Moves the waiting chunks into `out`, oldest first. False once the
  // stream has ended (camera gone, a new session of it, the hub closing,
  // or the client ended for being too slow) and nothing waits.
  virtual bool Take(std::vector<Chunk>& out) = 0;
  // The client went away; its queue is dropped.
  virtual void Leave() = 0;
};

class LiveHub {
 public:
  // Gives a retained block back to the core (EVT_RELEASE under the
  // plugin's systemID). Called on hub threads, never under a hub lock.
  using Release = std::function<void(void* block)>;

  struct Options {
    std::size_t clientBufferBytes = 8u << 20;  // per client
    // How long a client may stay with a full queue before it is ended.
    int64_t slowClientMicros = 10'000'000;
    // Bytes of frames waiting for the muxer, all cameras together, beyond
    // which Write's frames are left to the core instead of kept (as they
    // are when the oldest has waited 2 s).
    std::size_t queueBytes = 64u << 20;
    // Where a camera stream's failure is written (level, line); none when
    // empty. Called on the hub's thread, never under a hub lock.
    std::function<void(int level, const std::string& line)> log;
  };

  using Figures = LiveFigures;

  LiveHub(Release release, Options options);
  ~LiveHub();  // Close()
  LiveHub(const LiveHub&) = delete;
  LiveHub& operator=(const LiveHub&) = delete;

  // From Write, on the core's delivery thread. True when the hub keeps
  // `data` (the plugin then sets retain and the hub releases it later);
  // false when no client wants the camera's frames, or the frame has no
  // playable codec. Never blocks.
  bool OnFrame(uint32_t providerID, const _EventPayload& payload, void* data,
               uint32_t length);

  // A new client of camera `number` (bits 0 to 15 of its providerID).
  // Null with `status` set (404: no frame of that camera seen yet; 415:
  // its codec is not H.264, which browsers cannot play) and `problem`
  // saying why.
  std::shared_ptr<LiveClient> Join(uint16_t number, unsigned& status,
                                   std::string& problem);

  // Ends every client, stops the hub's threads and releases every block
  // still held. Idempotent.
  void Close();

  Figures figures() const;

 private:
  struct State;
  std::unique_ptr<State> state;
};

}  // namespace dvr::web
