#pragma once

// The web plugin's HTTP/1.1 server (Boost.Beast): its own I/O context run
// by two threads of its own, one session per connection with keep-alive,
// and the limits that keep a hostile client from holding the server: 8 KiB
// of request line and headers, 4 KiB of body, 5 s for a header to arrive,
// 10 s for a write to make progress, at most maxClients connections (the
// next is answered 503 at once). What each request gets is the handler's
// answer; this class adds the headers every response carries. Start and
// Stop from one thread; figures() from any.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "reply.h"
#include "server_figures.h"
#include "web_request.h"

namespace dvr::web {

class HttpServer {
 public:
  // Runs on the server's threads; it may block only briefly.
  using Handler = std::function<Reply(const WebRequest&)>;
  using Log = std::function<void(int level, const std::string& text)>;

  struct Options {
    std::string address = "127.0.0.1";
    uint16_t port = 8480;  // 0: any free port (tests)
    unsigned maxClients = 32;
    std::chrono::milliseconds headerTimeout{5000};
    std::chrono::milliseconds writeTimeout{10000};
    std::chrono::milliseconds busyTimeout{1000};
  };

  HttpServer(Options options, Handler handler, Log log);
  ~HttpServer();  // Stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens and starts the threads; false with `problem` (the address and
  // the error) when the address cannot be bound.
  bool Start(std::string& problem);
  // Stops accepting, ends every connection and live stream, joins the
  // threads. Idempotent.
  void Stop();

  uint16_t port() const;  // the bound port, once started
  ServerFigures figures() const;

 private:
  friend class Session;  // one connection, reaching the server's state
  struct State;
  std::shared_ptr<State> state;
};

}  // namespace dvr::web
