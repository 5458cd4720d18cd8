#pragma once

// The web plugin's own counts, shown on /metrics beside the core's.

#include <cstdint>

namespace dvr::web {

struct ServerFigures {
  uint64_t connections = 0;         // accepted since the start
  uint64_t connectionsNow = 0;      // open now, live streams included
  uint64_t connectionsPeak = 0;     // most open at once
  uint64_t refusedBusy = 0;         // answered 503: too many clients
  uint64_t timedOut = 0;            // cut off for sending too slowly
  uint64_t requests = 0;            // requests read whole
  uint64_t badRequests = 0;         // 400 and 431: malformed or too large
  uint64_t unauthorized = 0;        // answered 401
  uint64_t notFound = 0;            // answered 404
  uint64_t liveClientsNow = 0;      // live streams being sent now
  uint64_t liveClientsDropped = 0;  // cut off for reading too slowly
  uint64_t bytesSent = 0;           // response bytes written
};

// The live view's counts (LiveHub).
struct LiveFigures {
  uint64_t clients = 0;      // joined now
  uint64_t framesMuxed = 0;  // since the start
  uint64_t bytesMuxed = 0;
  uint64_t skips = 0;         // a client's queue dropped for slowness
  uint64_t clientsEnded = 0;  // clients ended for slowness
  uint64_t framesHeld = 0;    // blocks retained from the core now
};

}  // namespace dvr::web
