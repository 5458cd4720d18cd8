/*
 * Listens on the loopback address and accepts connections on one thread, giving each connection a
 * further thread that sends about 1 MiB of random bytes and closes it. Both loops wait in poll
 * with a short timeout and then look at `stopping` again, which is how Stop gets them to end.
 */
#include "garbage_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <random>
#include <string>

namespace dvr::media {
namespace {

// Enough to fill any reply buffer a client keeps, little enough to end.
constexpr size_t kGarbageBytes = size_t{1024} * 1024;
constexpr int kPollMilliseconds = 100;

// The C library's text for an error number, safe from any thread.
std::string ErrorText(int number) {
  char buffer[256];
  // The GNU strerror_r may return a fixed string and leave `buffer` untouched, so the returned
  // pointer is what gets copied.
  return strerror_r(number, buffer, sizeof buffer);
}

}  // namespace

int GarbageServer::Start(int port) {
  listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 ||
      bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
          0 ||
      listen(listener, 64) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) !=
          0) {
    std::fprintf(stderr, "test-camera: cannot listen on port %d: %s\n", port,
                 ErrorText(errno).c_str());
    return -1;
  }
  acceptor = std::thread([this] { AcceptLoop(); });
  // getsockname has put the bound port into `address`, so a request for port 0 returns the port
  // the system chose.
  return ntohs(address.sin_port);
}

void GarbageServer::Stop() {
  stopping = true;
  // The acceptor is joined first because it alone adds to `answers`; after that the list is final.
  // A second call, such as the destructor's, finds nothing left to join or close.
  if (acceptor.joinable()) acceptor.join();
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> lock(answersMutex);
    ended.swap(answers);
  }
  for (std::thread& answer : ended) answer.join();
  if (listener >= 0) close(listener);
  listener = -1;
}

void GarbageServer::AcceptLoop() {
  while (!stopping) {
    pollfd ready = {listener, POLLIN, 0};
    if (poll(&ready, 1, kPollMilliseconds) <= 0) continue;
    const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    std::lock_guard<std::mutex> lock(answersMutex);
    // A finished thread stays in the list until Stop joins it. The lock keeps the list whole
    // against Stop's swap.
    answers.emplace_back([this, connection] { Answer(connection); });
  }
}

void GarbageServer::Answer(int connection) {
  std::mt19937 random(std::random_device{}());
  unsigned char chunk[16 * 1024];
  size_t sent = 0;
  while (!stopping && sent < kGarbageBytes) {
    for (unsigned char& byte : chunk) {
      byte = static_cast<unsigned char>(random());
    }
    // Never the start of a reply line, even by chance.
    if (sent == 0) chunk[0] = 0;
    pollfd ready = {connection, POLLOUT, 0};
    if (poll(&ready, 1, kPollMilliseconds) <= 0) continue;
    // A partial send counts only what went out, and the next round draws new bytes. MSG_NOSIGNAL
    // turns a closed peer into an error return, which ends the loop.
    const ssize_t n = send(connection, chunk, sizeof chunk, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  close(connection);
}

}  // namespace dvr::media
