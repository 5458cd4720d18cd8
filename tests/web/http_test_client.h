#pragma once

// A plain-socket HTTP client for the web tests: it sends exactly the bytes
// a test gives, so that a test can also be a hostile client.

#include <chrono>
#include <map>
#include <string>

namespace dvr::test {

struct HttpAnswer {
  bool complete = false;  // a status line, headers and the whole body
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string Header(const std::string& lowerName) const {
    const auto found = headers.find(lowerName);
    return found == headers.end() ? std::string() : found->second;
  }
};

class HttpTestClient {
 public:
  // Connects to 127.0.0.1:`port`; connected() tells whether it worked.
  // A `receiveBuffer` above 0 sets SO_RCVBUF first, for a client that
  // takes in as little as the kernel allows.
  explicit HttpTestClient(int port, int receiveBuffer = 0);
  ~HttpTestClient();
  HttpTestClient(const HttpTestClient&) = delete;
  HttpTestClient& operator=(const HttpTestClient&) = delete;

  bool connected() const { return fd >= 0; }
  // The server ended the connection (seen by a read).
  bool closedByPeer() const { return ended; }
  // False when the peer no longer takes bytes.
  bool Send(const std::string& bytes);
  // One response (Content-Length bodies; none for HEAD, 204 and 304).
  HttpAnswer Receive(std::chrono::milliseconds deadline, bool head = false);
  // True when the server closes the connection (or resets it) before the
  // deadline; what it sent meanwhile goes to `received`.
  bool WaitForClose(std::chrono::milliseconds deadline,
                    std::string* received = nullptr);
  // Reads for at most `deadline` and throws the bytes away (those already
  // received too); how many there were. For streams read without end.
  std::size_t Discard(std::chrono::milliseconds deadline);

 private:
  // Reads what is there within the deadline; false at the end or error.
  bool ReadSome(std::chrono::steady_clock::time_point until);
  int fd = -1;
  std::string input;
  bool ended = false;
};

// A GET (or `method`) request of `target` with extra header lines.
std::string Request(const std::string& target, const std::string& headers = "",
                    const std::string& method = "GET");
// Sends one request on a new connection and returns its answer.
HttpAnswer Fetch(int port, const std::string& request,
                 std::chrono::milliseconds deadline = std::chrono::seconds(10));
// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreePort();

}  // namespace dvr::test
