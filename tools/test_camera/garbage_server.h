#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace dvr::media {

// A camera that answers every TCP connection on 127.0.0.1 with random
// bytes and then closes it. Start and Stop are called from one thread;
// each connection is served by a thread of its own.
class GarbageServer {
 public:
  GarbageServer() = default;
  ~GarbageServer() { Stop(); }
  GarbageServer(const GarbageServer&) = delete;
  GarbageServer& operator=(const GarbageServer&) = delete;

  // Listens on `port` (0: any free port); the bound port, or -1 with the
  // reason on stderr.
  int Start(int port);
  void Stop();

 private:
  void AcceptLoop();
  void Answer(int connection);

  int listener = -1;
  std::atomic<bool> stopping{false};  // written by Stop
  std::thread acceptor;
  std::mutex answersMutex;
  std::vector<std::thread> answers;  // guarded by answersMutex
};

}  // namespace dvr::media
