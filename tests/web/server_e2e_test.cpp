// Web.so in the real core on a port of the test's own, driven over real
// sockets: what each path needs, logging in, and clients that try to hold
// the server or feed it more than it takes.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "e2e/core_process.h"
#include "password_hash.h"
#include "support/media_probe.h"
#include "support/temp_dir.h"
#include "web/http_test_client.h"

namespace dvr::test {
namespace {

namespace fs = boost::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kPassword = "correct-horse";
constexpr unsigned kMaxClients = 4;
// "admin:correct-horse"
constexpr const char* kBasic =
    "Authorization: Basic YWRtaW46Y29ycmVjdC1ob3JzZQ==\r\n";

class WebServerTest : public StagedCoreTest {
 protected:
  WebServerTest() {
    fs::copy_file(std::string(DVR_SAMPLE_PLUGIN_DIR) + "/Web.so",
                  InCore("plugins/Web.so"));
  }

  void WriteSettings() {
    port = FreePort();
    ASSERT_NE(port, 0);
    const std::string hash = web::HashPassword(kPassword);
    ASSERT_FALSE(hash.empty());
    WriteFile(InCore("web.xml"), "<Web address=\"127.0.0.1\" port=\"" +
                                     std::to_string(port) + "\" maxClients=\"" +
                                     std::to_string(kMaxClients) +
                                     "\">\n  <User name=\"admin\" hash=\"" +
                                     hash + "\"/>\n</Web>\n");
  }

  // The core, run by `launcher` (a command in front of it) when given.
  void StartCore(std::vector<std::string> launcher = {}) {
    launcher.push_back(stage.binary());
    core = std::make_unique<ConsoleCore>(launcher, stage.coreDirectory());
    ASSERT_TRUE(core->WaitUntilStarted()) << core->terminal.Output();
  }

  // Settings of the test's own, the core started and the page answering.
  void StartServing(std::vector<std::string> launcher = {}) {
    WriteSettings();
    StartCore(std::move(launcher));
    ASSERT_TRUE(core->WaitForConsole(
        "web page at http://127.0.0.1:" + std::to_string(port) + "/"))
        << core->terminal.Output();
  }

  HttpAnswer Get(const std::string& target, const std::string& headers = "") {
    return Fetch(port, Request(target, headers));
  }

  bool CoreRunning() { return !core->process.Wait(milliseconds(0)); }

  int port = 0;
  std::unique_ptr<ConsoleCore> core;
};

// The value of the first sample of `family` in a /metrics text; -1 when
// there is none.
double Sample(const std::string& metrics, const std::string& family) {
  for (auto at = metrics.find(family); at != std::string::npos;
       at = metrics.find(family, at + 1)) {
    const bool lineStart = at == 0 || metrics[at - 1] == '\n';
    const char next = metrics[at + family.size()];
    if (lineStart && (next == ' ' || next == '{')) {
      const auto value = metrics.find(' ', at);
      return std::strtod(metrics.c_str() + value + 1, nullptr);
    }
  }
  return -1;
}

// The resident memory of process `pid` in KiB, from /proc.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

void ExpectCommonHeaders(const HttpAnswer& answer) {
  EXPECT_EQ(answer.Header("x-content-type-options"), "nosniff");
  EXPECT_FALSE(answer.Header("cache-control").empty());
  if (answer.Header("content-type").rfind("text/html", 0) == 0) {
    EXPECT_NE(
        answer.Header("content-security-policy").find("frame-ancestors 'none'"),
        std::string::npos);
  }
}

TEST_F(WebServerTest, EveryPathButLoginNeedsACredential) {
  StartServing();
  for (const char* target :
       {"/", "/app.js", "/style.css", "/api/cameras", "/api/status",
        "/api/recordings", "/api/recordings/front-door",
        "/recordings/front-door/front-door_20261221T164000Z.mp4", "/live/1.mp4",
        "/metrics", "/no-such-page"}) {
    SCOPED_TRACE(target);
    const HttpAnswer json = Get(target);
    ASSERT_TRUE(json.complete);
    EXPECT_EQ(json.status, 401);
    EXPECT_EQ(json.body, "{\"error\":\"login needed\"}");
    EXPECT_EQ(json.Header("www-authenticate"), "Basic realm=\"dvrcore\"");
    EXPECT_EQ(json.Header("cache-control"), "no-store");
    ExpectCommonHeaders(json);
    // A browser gets a page with a link, and no pop-up.
    const HttpAnswer page = Get(target, "Accept: text/html,*/*\r\n");
    EXPECT_EQ(page.status, 401);
    EXPECT_NE(page.body.find("href=\"/login\""), std::string::npos);
    EXPECT_EQ(page.Header("www-authenticate"), "");
    ExpectCommonHeaders(page);
  }
  // The login page, with its own script and style.
  const struct {
    const char* target;
    const char* type;
  } open[] = {{"/login", "text/html"},
              {"/login.js", "text/javascript"},
              {"/login.css", "text/css"}};
  for (const auto& page : open) {
    SCOPED_TRACE(page.target);
    const HttpAnswer login = Get(page.target);
    EXPECT_EQ(login.status, 200);
    EXPECT_EQ(login.Header("content-type").rfind(page.type, 0), 0u);
    ExpectCommonHeaders(login);
  }
  StopCleanly(*core);
}

TEST_F(WebServerTest, ALoginGivesASessionCookie) {
  StartServing();
  const auto login = [&](const std::string& body) {
    return Fetch(port,
                 Request("/login",
                         "Content-Type: application/x-www-form-urlencoded\r\n"
                         "Content-Length: " +
                             std::to_string(body.size()) + "\r\n",
                         "POST") +
                     body);
  };
  const HttpAnswer wrong = login("user=admin&password=correct-hors");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, "{\"error\":\"wrong user or password\"}");
  EXPECT_EQ(wrong.Header("set-cookie"), "");

  const HttpAnswer right = login("user=admin&password=correct%2Dhorse");
  ASSERT_EQ(right.status, 204);
  const std::string cookie = right.Header("set-cookie");
  ASSERT_EQ(cookie.rfind("dvr_session=", 0), 0u) << cookie;
  EXPECT_NE(cookie.find("; Path=/; HttpOnly; SameSite=Strict"),
            std::string::npos);
  const std::string token = cookie.substr(12, 64);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string withCookie = "Cookie: dvr_session=" + token + "\r\n";

  // One connection, kept alive across requests.
  HttpTestClient client(port);
  ASSERT_TRUE(client.connected());
  for (const char* target : {"/", "/api/status", "/api/cameras"}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(client.Send(Request(target, withCookie)));
    const HttpAnswer answer = client.Receive(seconds(10));
    ASSERT_TRUE(answer.complete);
    EXPECT_EQ(answer.status, 200);
    ExpectCommonHeaders(answer);
  }
  EXPECT_EQ(Get("/api/status", withCookie).Header("content-type"),
            "application/json");

  const HttpAnswer out = Fetch(port, Request("/logout", withCookie, "POST"));
  EXPECT_EQ(out.status, 204);
  EXPECT_NE(out.Header("set-cookie").find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(Get("/api/status", withCookie).status, 401);
  const std::string console = core->terminal.Output();
  EXPECT_EQ(console.find(kPassword), std::string::npos) << console;
  StopCleanly(*core);
}

TEST_F(WebServerTest, ScrapersUseBasicAuthentication) {
  StartServing();
  const HttpAnswer metrics = Get("/metrics", kBasic);
  ASSERT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.Header("content-type"),
            "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(metrics.body.find("dvr_web_requests_total"), std::string::npos)
      << metrics.body;
  EXPECT_EQ(Get("/metrics", kBasic).status, 200);
  EXPECT_EQ(Get("/metrics",
                "Authorization: Basic YWRtaW46d3Jvbmc=\r\n")  // admin:wrong
                .status,
            401);
  const HttpAnswer head = Fetch(port, Request("/metrics", kBasic, "HEAD"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  StopCleanly(*core);
}

// The recordings folder and the status report through the real server:
// a list, a byte range, a HEAD, and the core's plugins.
TEST_F(WebServerTest, ServesRecordingsAndTheStatusReport) {
  const std::string folder = InCore("recordings/front-door");
  fs::create_directories(folder);
  std::string bytes(300000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>((i * 13) & 0xff);
  }
  const std::string name = "front-door_20261221T164000Z.mp4";
  WriteFile(folder + "/" + name, bytes);
  StartServing();

  const HttpAnswer cameras = Get("/api/recordings", kBasic);
  EXPECT_EQ(cameras.status, 200);
  EXPECT_NE(cameras.body.find("\"front-door\""), std::string::npos)
      << cameras.body;
  const HttpAnswer list = Get("/api/recordings/front-door", kBasic);
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find(name), std::string::npos) << list.body;

  const std::string target = "/recordings/front-door/" + name;
  HttpTestClient client(port);
  ASSERT_TRUE(client.Send(
      Request(target, std::string(kBasic) + "Range: bytes=100000-\r\n")));
  const HttpAnswer part = client.Receive(seconds(10));
  ASSERT_TRUE(part.complete);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.Header("cache-control"), "private, max-age=0");
  EXPECT_EQ(part.Header("x-content-type-options"), "nosniff");
  EXPECT_TRUE(part.body == bytes.substr(100000));
  ASSERT_TRUE(client.Send(Request(target, kBasic, "HEAD")));
  const HttpAnswer head = client.Receive(seconds(10), true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length"), "300000");
  ASSERT_TRUE(client.Send(Request(target, kBasic)));
  EXPECT_TRUE(client.Receive(seconds(10)).body == bytes)
      << "the connection goes on";
  EXPECT_EQ(Get("/recordings/front-door/..%2Fweb.xml", kBasic).status, 404);

  // The core's report reaches the page once its start-up is done.
  ASSERT_TRUE(ChildProcess::WaitFor(
      [&] {
        return Get("/api/status", kBasic).body.find("Web.so") !=
               std::string::npos;
      },
      seconds(10)));
  StopCleanly(*core);
}

TEST_F(WebServerTest, FirstStartLogsWhereThePasswordIsNeverThePassword) {
  StartCore();
  const std::string file = InCore("web-password");
  ASSERT_TRUE(
      core->WaitForConsole("for user admin; its first password is in " + file))
      << core->terminal.Output();
  std::string password = ReadFile(file);
  ASSERT_EQ(password.size(), 21u);
  password.pop_back();
  StopCleanly(*core);
  const std::string console = core->terminal.Output();
  EXPECT_NE(console.find("web page at http://127.0.0.1:8480/"),
            std::string::npos);
  EXPECT_EQ(console.find(password), std::string::npos) << console;
  EXPECT_EQ(ReadFile(InCore("web.xml")).find(password), std::string::npos);
}

TEST_F(WebServerTest, BadSettingsServeNothingAndTheCoreRunsOn) {
  WriteFile(InCore("web.xml"), "<Web port=\"99999\"/>");
  StartCore();
  ASSERT_TRUE(core->WaitForConsole("web.xml: port \"99999\" is not 1 to 65535"))
      << core->terminal.Output();
  EXPECT_TRUE(CoreRunning());
  StopCleanly(*core);
}

TEST_F(WebServerTest, ATakenPortIsLoggedAndTheCoreRunsOn) {
  WriteSettings();
  const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(
      bind(taken, reinterpret_cast<const sockaddr*>(&address), sizeof address),
      0);
  ASSERT_EQ(listen(taken, 1), 0);
  StartCore();
  ASSERT_TRUE(core->WaitForConsole(
      "web page cannot listen on 127.0.0.1:" + std::to_string(port) + ": "))
      << core->terminal.Output();
  EXPECT_TRUE(CoreRunning());
  StopCleanly(*core);
  close(taken);
}

// What a hostile client sends, and what it must see: an answer with that
// status (0: none needed) and the connection closed within the deadline.
TEST_F(WebServerTest, HostileRequestsAreAnsweredAndCutOff) {
  StartServing();
  const struct {
    const char* name;
    std::string bytes;
    int status;
  } cases[] = {
      {"a header of a megabyte",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'a') +
           "\r\n\r\n",
       431},
      {"a request line without an end", "GET / HTTP/1.1", 0},
      {"a body beyond 4 KiB",
       "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" +
           std::string(5000, 'u'),
       413},
      {"a malformed request line", "GET\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestClient client(port);
    ASSERT_TRUE(client.connected());
    client.Send(c.bytes);  // the server may stop reading half-way
    std::string received;
    EXPECT_TRUE(client.WaitForClose(seconds(15), &received));
    if (!received.empty() || c.status == 0) {
      EXPECT_EQ(received.rfind("HTTP/1.1 " + std::to_string(c.status), 0),
                c.status == 0 ? std::string::npos : 0u)
          << received.substr(0, 200);
    }
  }
  // A method the server does not know is answered, on a connection that
  // goes on.
  HttpTestClient client(port);
  ASSERT_TRUE(client.Send(Request("/", kBasic, "BREW")));
  const HttpAnswer brew = client.Receive(seconds(10));
  EXPECT_EQ(brew.status, 405);
  ExpectCommonHeaders(brew);
  ASSERT_TRUE(client.Send(Request("/api/status", kBasic)));
  EXPECT_EQ(client.Receive(seconds(10)).status, 200);
  EXPECT_EQ(Get("/", kBasic).status, 200) << "still serving";
  StopCleanly(*core);
}

TEST_F(WebServerTest, TheClientBeyondTheLimitIsRefused) {
  StartServing();
  std::vector<std::unique_ptr<HttpTestClient>> held;
  for (unsigned i = 0; i < kMaxClients; ++i) {
    held.push_back(std::make_unique<HttpTestClient>(port));
    // An answered request proves the server counts the connection.
    ASSERT_TRUE(held.back()->Send(Request("/login")));
    ASSERT_EQ(held.back()->Receive(seconds(10)).status, 200);
  }
  HttpTestClient extra(port);
  ASSERT_TRUE(extra.connected());
  const HttpAnswer busy = extra.Receive(seconds(10));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "too many clients");
  EXPECT_EQ(busy.Header("connection"), "close");
  EXPECT_TRUE(extra.WaitForClose(seconds(10)));
  held.pop_back();
  // Once one goes, a new client is served again.
  ASSERT_TRUE(ChildProcess::WaitFor([&] { return Get("/login").status == 200; },
                                    seconds(10)));
  StopCleanly(*core);
}

// A thousand connections that send nothing: those beyond the limit are
// refused at once, the others cut off when their header does not come,
// and then the server answers a new client.
TEST_F(WebServerTest, AThousandIdleConnectionsAreCutOff) {
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 2500 && files.rlim_max >= 2500) {
    files.rlim_cur = 2500;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  StartServing();
  std::vector<std::unique_ptr<HttpTestClient>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<HttpTestClient>(port));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  for (auto& client : idle) {
    EXPECT_TRUE(client->WaitForClose(seconds(30)));
  }
  EXPECT_TRUE(CoreRunning());
  EXPECT_EQ(Get("/login").status, 200);
  const HttpAnswer metrics = Get("/metrics", kBasic);
  EXPECT_EQ(metrics.status, 200);
  StopCleanly(*core);
}

// Paths that try to leave the recordings folder and Range headers that
// try to confuse the server: each gets the status HTTP gives it, never a
// byte of web.xml, and the connection then serves a good request.
TEST_F(WebServerTest, HostilePathsAndRangesGetAClearStatus) {
  const std::string folder = InCore("recordings/front-door");
  fs::create_directories(folder);
  std::string bytes(300000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>((i * 7) & 0xff);
  }
  const std::string name = "front-door_20261221T164000Z.mp4";
  WriteFile(folder + "/" + name, bytes);
  // A camera folder that points outside, and a recording's name for the
  // settings file.
  const std::string outside = stage.tempPath("outside");
  fs::create_directories(outside);
  WriteFile(outside + "/elsewhere_20261221T164000Z.mp4", bytes);
  fs::create_directory_symlink(outside, InCore("recordings/elsewhere"));
  fs::create_symlink(InCore("web.xml"),
                     folder + "/front-door_20261221T170000Z.mp4");
  StartServing();
  const std::string settings = ReadFile(InCore("web.xml"));
  const auto hashAt = settings.find("hash=\"") + 6;
  const std::string hash =
      settings.substr(hashAt, settings.find('"', hashAt) - hashAt);
  ASSERT_EQ(hash.rfind("$y$", 0), 0u) << settings;
  const auto expectNoSettings = [&](const HttpAnswer& answer) {
    EXPECT_EQ(answer.body.find(hash), std::string::npos);
    EXPECT_EQ(answer.body.find("<Web"), std::string::npos);
  };
  const std::string good = "/recordings/front-door/" + name;
  // The request that must still be answered after each hostile one.
  const auto expectGoodAnswer = [&](HttpTestClient& client) {
    ASSERT_TRUE(client.Send(
        Request(good, std::string(kBasic) + "Range: bytes=10-19\r\n")));
    const HttpAnswer answer = client.Receive(seconds(10));
    EXPECT_EQ(answer.status, 206);
    EXPECT_TRUE(answer.body == bytes.substr(10, 10));
  };

  const struct {
    const char* target;
    int status;
  } paths[] = {
      {"/recordings/..%2Fweb.xml", 404},
      {"/recordings/%2e%2e/web.xml", 404},
      {"/recordings/front-door/%2e%2e%2f%2e%2e%2fweb.xml", 404},
      {"/recordings/front-door/../../web.xml", 404},
      {"/recordings/front-door/..", 404},
      {"/recordings/%2ffront-door/x.mp4", 404},
      {"/recordings/front-door/front-door_20261221T164000Z.mp4%00", 404},
      {"/recordings/front-door/front-door_20261221T164000Z.mp4%zz", 400},
      {"/recordings/front-door/%zz", 400},
      {"/api/recordings/%zz", 400},
      {"/recordings/elsewhere/elsewhere_20261221T164000Z.mp4", 404},
      {"/api/recordings/elsewhere", 404},
      {"/recordings/front-door/front-door_20261221T170000Z.mp4", 404},
      {"/api/recordings/..", 404},
      {"/api/recordings/%2e%2e", 404},
  };
  for (const auto& c : paths) {
    SCOPED_TRACE(c.target);
    HttpTestClient client(port);
    ASSERT_TRUE(client.Send(Request(c.target, kBasic)));
    const HttpAnswer answer = client.Receive(seconds(10));
    ASSERT_TRUE(answer.complete);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    ExpectCommonHeaders(answer);
    expectNoSettings(answer);
    expectGoodAnswer(client);
  }
  // The lists name neither the folder outside nor the link.
  for (const char* target : {"/api/recordings", "/api/recordings/front-door"}) {
    SCOPED_TRACE(target);
    const HttpAnswer list = Get(target, kBasic);
    EXPECT_EQ(list.status, 200);
    EXPECT_NE(list.body.find("front-door"), std::string::npos) << list.body;
    EXPECT_EQ(list.body.find("elsewhere"), std::string::npos) << list.body;
    EXPECT_EQ(list.body.find("T170000Z"), std::string::npos) << list.body;
  }

  std::string many = "bytes=";
  for (int i = 0; i < 1000; ++i) {
    many += (i == 0 ? "" : ",") + std::to_string(i) + "-" + std::to_string(i);
  }
  const std::string beyond = "99999999999999999999999";
  // status 200: the whole file; 206: bytes first to last; 416: none.
  const struct {
    std::string range;
    int status;
    std::size_t first;
    std::size_t last;
  } ranges[] = {
      {"bytes=" + beyond + "-", 416, 0, 0},
      {"bytes=-0", 416, 0, 0},
      {"bytes=300000-", 416, 0, 0},
      {"bytes=5-2", 200, 0, 0},
      {"bytes=a-b", 200, 0, 0},
      {"items=0-5", 200, 0, 0},
      {"bytes=", 200, 0, 0},
      {"bytes=299990-" + beyond, 206, 299990, 299999},
      {"bytes=-" + beyond, 206, 0, 299999},
      // A server may answer a list of ranges with fewer parts.
      {many, 206, 0, 0},
  };
  for (const auto& c : ranges) {
    SCOPED_TRACE(c.range.substr(0, 40));
    const std::string request =
        Request(good, std::string(kBasic) + "Range: " + c.range + "\r\n");
    ASSERT_LT(request.size(), 8192u) << "within the header bound";
    HttpTestClient client(port);
    ASSERT_TRUE(client.Send(request));
    const HttpAnswer answer = client.Receive(seconds(10));
    ASSERT_TRUE(answer.complete);
    ASSERT_EQ(answer.status, c.status);
    ExpectCommonHeaders(answer);
    expectNoSettings(answer);
    if (c.status == 416) {
      EXPECT_EQ(answer.Header("content-range"), "bytes */300000");
    } else if (c.status == 206) {
      EXPECT_EQ(answer.Header("content-range"),
                "bytes " + std::to_string(c.first) + "-" +
                    std::to_string(c.last) + "/300000");
      EXPECT_TRUE(answer.body == bytes.substr(c.first, c.last - c.first + 1));
    } else {
      EXPECT_EQ(answer.Header("content-range"), "");
      EXPECT_TRUE(answer.body == bytes);
    }
    expectGoodAnswer(client);
  }
  EXPECT_TRUE(CoreRunning());
  StopCleanly(*core);
}

// Camera 1 plays a file of large frames (noise) at its own pace; one
// viewer reads the live stream and another reads nothing. The silent one
// is ended, the reader keeps getting the stream, and what the plugin
// holds meanwhile stays bounded.
TEST_F(WebServerTest, ALiveViewerThatReadsNothingIsDroppedWhileAnotherWatches) {
  fs::copy_file(std::string(DVR_TEST_PLUGIN_DIR) + "/FileCamera.so",
                InCore("plugins/FileCamera.so"));
  const std::string video = stage.tempPath("noise.mp4");
  const ToolRun made = RunToEnd({DVR_FFMPEG, "-nostdin",
                                 "-v",       "error",
                                 "-f",       "lavfi",
                                 "-i",       "testsrc2=size=1280x720:rate=25",
                                 "-vf",      "noise=alls=8:allf=t",
                                 "-t",       "4",
                                 "-c:v",     "libx264",
                                 "-preset",  "ultrafast",
                                 "-g",       "25",
                                 "-pix_fmt", "yuv420p",
                                 "-y",       video});
  ASSERT_EQ(made.status, 0) << made.err;
  WriteFile(InCore("filecamera.conf"),
            "file " + video + "\npace realtime\nloops 1000\nloop continue\n");
  std::vector<std::string> launcher;
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps up to 256 MiB of freed memory to catch late
  // uses; a small quarantine leaves the resident size to what is in use.
  const char* given = std::getenv("ASAN_OPTIONS");
  launcher = {"/usr/bin/env", std::string("ASAN_OPTIONS=") +
                                  (given != nullptr ? given : "") +
                                  ":quarantine_size_mb=8"};
#endif
  StartServing(launcher);
  const pid_t corePid = core->process.pid();

  // The hub knows camera 1 once its first frame has come.
  std::unique_ptr<HttpTestClient> watcher;
  ASSERT_TRUE(ChildProcess::WaitFor(
      [&] {
        watcher = std::make_unique<HttpTestClient>(port);
        if (!watcher->Send(Request("/live/1.mp4", kBasic))) return false;
        const HttpAnswer answer = watcher->Receive(seconds(10));
        return answer.status == 200 &&
               answer.Header("content-type") == "video/mp4";
      },
      seconds(20)))
      << core->terminal.Output();
  const long residentBefore = ResidentKiB(corePid);
  ASSERT_GT(residentBefore, 0);
  // The kernel's smallest receive window, and nothing read after the
  // request.
  HttpTestClient silent(port, 1);
  ASSERT_TRUE(silent.Send(Request("/live/1.mp4", kBasic)));
  std::atomic<std::size_t> watched{0};
  std::atomic<bool> stopWatching{false};
  std::thread watching([&] {
    while (!stopWatching && !watcher->closedByPeer()) {
      watched += watcher->Discard(milliseconds(100));
    }
  });

  double mostHeld = 0;
  long mostResident = residentBefore;
  std::string metrics;
  const bool dropped = ChildProcess::WaitFor(
      [&] {
        metrics = Get("/metrics", kBasic).body;
        mostHeld =
            std::max(mostHeld, Sample(metrics, "dvr_web_live_frames_held"));
        mostResident = std::max(mostResident, ResidentKiB(corePid));
        return Sample(metrics, "dvr_web_live_clients_dropped_total") >= 1;
      },
      seconds(60));
  EXPECT_TRUE(dropped) << metrics;
  EXPECT_TRUE(silent.WaitForClose(seconds(20)));
  // The reader goes on after the drop.
  const std::size_t watchedAtDrop = watched;
  EXPECT_TRUE(ChildProcess::WaitFor(
      [&] { return watched > watchedAtDrop + (1u << 20); }, seconds(20)));
  EXPECT_FALSE(watcher->closedByPeer());
  stopWatching = true;
  watching.join();
  EXPECT_GT(Sample(metrics, "dvr_web_live_frames_total"), 0) << metrics;
  EXPECT_LT(mostHeld, 200);
  EXPECT_LT(mostResident - residentBefore, 150 * 1024)
      << "KiB before: " << residentBefore << ", at most: " << mostResident;

  // The watcher is still connected: the core's end ends its stream too.
  StopCleanly(*core);
  EXPECT_EQ(core->process.Stderr().find("never released"), std::string::npos)
      << core->process.Stderr();
  EXPECT_TRUE(core->WaitForConsole("stopping core version", seconds(5)));
  EXPECT_EQ(core->terminal.Output().find("never released"), std::string::npos);
}

}  // namespace
}  // namespace dvr::test
