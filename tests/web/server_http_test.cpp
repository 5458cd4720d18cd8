// The HTTP server on a real socket with handlers of the test's own: files
// sent in pieces, live streams chunk by chunk, and the ends of both.
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http_server.h"
#include "live_hub.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "web/http_test_client.h"

namespace dvr::web {
namespace {

using std::chrono::seconds;
using test::ChildProcess;
using test::HttpAnswer;
using test::HttpTestClient;
using test::Request;

// A live stream the test feeds by hand.
class HandFedClient : public LiveClient {
 public:
  void SetWakeup(std::function<void()> wakeup) override {
    std::lock_guard<std::mutex> lock(mutex);
    wake = std::move(wakeup);
  }
  bool Take(std::vector<Chunk>& out) override {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& chunk : waiting) out.push_back(std::move(chunk));
    waiting.clear();
    return !ended;
  }
  void Leave() override {
    std::lock_guard<std::mutex> lock(mutex);
    left = true;
  }

  // As a hub thread would: queue, then wake without holding the lock.
  void Push(std::string bytes, bool end = false) {
    std::function<void()> wakeup;
    {
      std::lock_guard<std::mutex> lock(mutex);
      waiting.push_back(std::make_shared<const std::string>(std::move(bytes)));
      ended = end;
      wakeup = wake;
    }
    if (wakeup) wakeup();
  }
  bool HasWakeup() {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<bool>(wake);
  }
  bool Left() {
    std::lock_guard<std::mutex> lock(mutex);
    return left;
  }

 private:
  std::mutex mutex;
  std::function<void()> wake;
  std::vector<Chunk> waiting;
  bool ended = false;
  bool left = false;
};

class HttpServerTest : public testing::Test {
 protected:
  void Start(HttpServer::Handler handler,
             std::chrono::milliseconds writeTimeout = seconds(10)) {
    HttpServer::Options options;
    options.port = 0;
    options.writeTimeout = writeTimeout;
    server = std::make_unique<HttpServer>(options, std::move(handler),
                                          [](int, const std::string&) {});
    std::string problem;
    ASSERT_TRUE(server->Start(problem)) << problem;
    port = server->port();
  }

  // A file of `size` bytes, each the low byte of its offset times 7.
  std::string MakeFile(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
      bytes[i] = static_cast<char>((i * 7) & 0xff);
    }
    test::WriteFile(dir / "file", bytes);
    return bytes;
  }

  Reply FileReply(uint64_t offset, uint64_t length) {
    Reply reply;
    reply.status = 206;
    reply.contentType = "video/mp4";
    reply.headers.emplace_back("Content-Range", "bytes");
    reply.file = OwnedFile(open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
    reply.offset = offset;
    reply.length = length;
    return reply;
  }

  test::TempDir dir;
  std::unique_ptr<HttpServer> server;
  int port = 0;
};

// The chunked body of a live answer, decoded until its last chunk.
bool ReadChunks(HttpTestClient& client, std::vector<std::string>& chunks) {
  // The server ends the connection after the last chunk.
  std::string raw;
  if (!client.WaitForClose(seconds(10), &raw)) return false;
  const std::size_t start = raw.find("\r\n\r\n");
  if (start == std::string::npos) return false;
  std::size_t at = start + 4;
  for (;;) {
    const std::size_t line = raw.find("\r\n", at);
    if (line == std::string::npos) return false;
    const std::size_t size =
        std::strtoul(raw.substr(at, line - at).c_str(), nullptr, 16);
    if (size == 0) return true;
    chunks.push_back(raw.substr(line + 2, size));
    at = line + 2 + size + 2;
  }
}

TEST_F(HttpServerTest, SendsAStretchOfAFile) {
  const std::string bytes = MakeFile(300000);
  Start([this](const WebRequest&) { return FileReply(3, 200000); });
  HttpTestClient client(port);
  ASSERT_TRUE(client.Send(Request("/file")));
  const HttpAnswer answer = client.Receive(seconds(10));
  ASSERT_TRUE(answer.complete);
  EXPECT_EQ(answer.status, 206);
  EXPECT_EQ(answer.Header("content-range"), "bytes");
  EXPECT_EQ(answer.Header("x-content-type-options"), "nosniff");
  EXPECT_TRUE(answer.body == bytes.substr(3, 200000));
  // HEAD: the same header, no body, and the connection goes on.
  ASSERT_TRUE(client.Send(Request("/file", "", "HEAD")));
  const HttpAnswer head = client.Receive(seconds(10), true);
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.Header("content-length"), "200000");
  ASSERT_TRUE(client.Send(Request("/file")));
  EXPECT_EQ(client.Receive(seconds(10)).body.size(), 200000u);
  EXPECT_EQ(server->figures().requests, 3u);
}

// A client that reads nothing of a large file is cut off once a write
// makes no progress for the write timeout.
TEST_F(HttpServerTest, AClientThatDoesNotReadIsCutOff) {
  const int fd = open((dir / "file").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_EQ(ftruncate(fd, off_t{256} << 20), 0);
  close(fd);
  Start([this](const WebRequest&) { return FileReply(0, uint64_t{256} << 20); },
        std::chrono::milliseconds(300));
  HttpTestClient client(port);
  ASSERT_TRUE(client.Send(Request("/file")));
  ASSERT_TRUE(ChildProcess::WaitFor(
      [&] { return server->figures().timedOut == 1; }, seconds(30)));
  EXPECT_EQ(server->figures().connectionsNow, 0u);
}

TEST_F(HttpServerTest, StreamsALiveClientUntilItsEnd) {
  auto live = std::make_shared<HandFedClient>();
  Start([&](const WebRequest&) {
    Reply reply;
    reply.contentType = "video/mp4";
    reply.live = live;
    return reply;
  });
  HttpTestClient client(port);
  ASSERT_TRUE(client.Send(Request("/live/1.mp4")));
  ASSERT_TRUE(
      ChildProcess::WaitFor([&] { return live->HasWakeup(); }, seconds(10)));
  live->Push("init");
  live->Push(std::string(100000, 'f'));
  live->Push("last", true);
  std::vector<std::string> chunks;
  ASSERT_TRUE(ReadChunks(client, chunks));
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], "init");
  EXPECT_EQ(chunks[1], std::string(100000, 'f'));
  EXPECT_EQ(chunks[2], "last");
  ASSERT_TRUE(ChildProcess::WaitFor([&] { return live->Left(); }, seconds(10)));
  EXPECT_EQ(server->figures().liveClientsNow, 0u);
}

// A viewer that closes its tab, and a server that stops under a viewer:
// either way the stream is left.
TEST_F(HttpServerTest, ALiveClientIsLeftWhenTheViewerOrTheServerGoes) {
  std::vector<std::shared_ptr<HandFedClient>> clients;
  std::mutex mutex;
  Start([&](const WebRequest&) {
    Reply reply;
    reply.contentType = "video/mp4";
    auto live = std::make_shared<HandFedClient>();
    {
      std::lock_guard<std::mutex> lock(mutex);
      clients.push_back(live);
    }
    reply.live = live;
    return reply;
  });
  const auto joined = [&](std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex);
    return clients.size() == count && clients.back()->HasWakeup();
  };
  {
    HttpTestClient viewer(port);
    ASSERT_TRUE(viewer.Send(Request("/live/1.mp4")));
    ASSERT_TRUE(ChildProcess::WaitFor([&] { return joined(1); }, seconds(10)));
  }
  ASSERT_TRUE(
      ChildProcess::WaitFor([&] { return clients[0]->Left(); }, seconds(10)));
  HttpTestClient viewer(port);
  ASSERT_TRUE(viewer.Send(Request("/live/1.mp4")));
  ASSERT_TRUE(ChildProcess::WaitFor([&] { return joined(2); }, seconds(10)));
  server->Stop();
  EXPECT_TRUE(clients[1]->Left());
  EXPECT_TRUE(viewer.WaitForClose(seconds(10)));
  clients[1]->Push("after the end");  // no wakeup reaches a stopped server
}

}  // namespace
}  // namespace dvr::web
