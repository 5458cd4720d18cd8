#pragma once

// What the web plugin's routes answer: a whole text, a stretch of a file,
// or a live stream. The HTTP session turns it into a response.

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dvr::web {

class LiveClient;

// A descriptor that closes itself; moved, never copied.
class OwnedFile {
 public:
  OwnedFile() = default;
  explicit OwnedFile(int descriptor) : fd(descriptor) {}
  ~OwnedFile() {
    if (fd >= 0) ::close(fd);
  }
  OwnedFile(OwnedFile&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  OwnedFile& operator=(OwnedFile&& other) noexcept {
    if (this != &other) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  OwnedFile(const OwnedFile&) = delete;
  OwnedFile& operator=(const OwnedFile&) = delete;

  int get() const { return fd; }
  bool valid() const { return fd >= 0; }

 private:
  int fd = -1;
};

struct Reply {
  unsigned status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  // Headers beyond Content-Type and Content-Length (Content-Range,
  // Accept-Ranges, Content-Disposition, Cache-Control, Set-Cookie...).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when neither a file nor a live stream is set

  // A file: `length` bytes from `offset` of `file` are sent as the body.
  OwnedFile file;
  uint64_t offset = 0;
  uint64_t length = 0;

  // A live stream: sent chunk by chunk until it ends or the client goes.
  std::shared_ptr<LiveClient> live;
};

// A whole text answer.
inline Reply TextReply(unsigned status, std::string body,
                       std::string contentType = "text/plain; charset=utf-8") {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.contentType = std::move(contentType);
  return reply;
}

}  // namespace dvr::web
