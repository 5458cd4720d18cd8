/*
 * Implements a blocking HTTP/1.1 client over a loopback TCP socket, with helpers to build a
 * request, fetch one answer and find a free port. Received bytes collect in one buffer, input,
 * which ReadSome fills and the public readers consume. Receive takes one response off its front
 * and leaves the rest for the next call, so a connection can carry several. A deadline covers a
 * whole reading call, not each read.
 */
#include "http_test_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <netinet/in.h>

namespace dvr::test {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// The cast to unsigned char matters: tolower is undefined for negative values other than EOF.
std::string Lower(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

}  // namespace

HttpTestClient::HttpTestClient(int port, int receiveBuffer) {
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (receiveBuffer > 0) {
    // Must come before connect, because the TCP window is negotiated in the handshake.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  const sockaddr_in address = Loopback(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address),
              sizeof address) != 0) {
    close(fd);
    fd = -1;
  }
}

HttpTestClient::~HttpTestClient() {
  if (fd >= 0) close(fd);
}

bool HttpTestClient::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return; SIGPIPE would end the test program. No deadline applies: a peer that
    // stops reading can block this.
    const ssize_t n =
        send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool HttpTestClient::ReadSome(std::chrono::steady_clock::time_point until) {
  if (ended) return false;
  for (;;) {
    // Worked out anew on each pass, so interrupted calls do not extend the deadline. Less than a
    // millisecond left rounds down to 0 and counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd wanted{fd, POLLIN, 0};
    const int ready = poll(&wanted, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[65536];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // 0 is an orderly close and a negative value an error such as a reset; both end the stream for
    // good. A timeout above leaves ended unset.
    if (n <= 0) {
      ended = true;
      return false;
    }
    input.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
}

HttpAnswer HttpTestClient::Receive(std::chrono::milliseconds deadline,
                                   bool head) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  HttpAnswer answer;
  std::size_t end = 0;
  while ((end = input.find("\r\n\r\n")) == std::string::npos) {
    if (!ReadSome(until)) return answer;
  }
  const std::string header = input.substr(0, end);
  input.erase(0, end + 4);
  std::size_t line = header.find("\r\n");
  const std::string statusLine = header.substr(0, line);
  if (statusLine.rfind("HTTP/1.1 ", 0) != 0) return answer;
  // "HTTP/1.1 " is 9 characters long, and atoi stops at the space after the code.
  answer.status = std::atoi(statusLine.c_str() + 9);
  // line stands at the CRLF before the next field. In "HTTP/1.1 200 OK\r\nA: b" it is 15, so the
  // field starts at 17 and, with no further CRLF, runs to the end.
  while (line != std::string::npos) {
    const std::size_t next = header.find("\r\n", line + 2);
    const std::string field =
        header.substr(line + 2, next == std::string::npos ? std::string::npos
                                                          : next - line - 2);
    const std::size_t colon = field.find(':');
    if (colon != std::string::npos) {
      std::size_t value = colon + 1;
      while (value < field.size() && field[value] == ' ') ++value;
      // A repeated header keeps its last value.
      answer.headers[Lower(field.substr(0, colon))] = field.substr(value);
    }
    line = next;
  }
  std::size_t length = 0;
  if (!head && answer.status != 204 && answer.status != 304) {
    // Without a Content-Length this is 0, and any body bytes stay in input.
    length = static_cast<std::size_t>(
        std::strtoull(answer.Header("content-length").c_str(), nullptr, 10));
  }
  while (input.size() < length) {
    if (!ReadSome(until)) return answer;
  }
  answer.body = input.substr(0, length);
  input.erase(0, length);
  answer.complete = true;
  return answer;
}

bool HttpTestClient::WaitForClose(std::chrono::milliseconds deadline,
                                  std::string* received) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (ReadSome(until)) {
  }
  if (received != nullptr) *received = input;
  return ended;
}

std::size_t HttpTestClient::Discard(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::size_t bytes = input.size();
  input.clear();
  while (ReadSome(until)) {
    // Cleared after each read, so that size() counts just the new bytes.
    bytes += input.size();
    input.clear();
  }
  return bytes;
}

std::string Request(const std::string& target, const std::string& headers,
                    const std::string& method) {
  // Each extra header line must bring its own CRLF; the last one here is the blank line that ends
  // the headers.
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
         "\r\n";
}

HttpAnswer Fetch(int port, const std::string& request,
                 std::chrono::milliseconds deadline) {
  HttpTestClient client(port);
  if (!client.connected() || !client.Send(request)) return {};
  return client.Receive(deadline, request.rfind("HEAD ", 0) == 0);
}

// Binds port 0 so that the kernel picks a port, then asks which it was; 0 means failure. The
// socket is closed before the return to let the caller's server bind the port, which nothing
// reserves meanwhile.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
          0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace dvr::test
