/*
 * Serves HTTP with Boost.Beast from a small pool of I/O threads. State owns the acceptor, the
 * counters and the session list; an accepted socket becomes a Session, which goes from Read
 * through OnRead and the handler to Answer, and back to Read while the connection is kept. Answer
 * sends a text, a file in pieces, or a live stream fed by a hub client. Pending operations hold
 * the references that keep a Session alive, so closing its socket is what ends it. Stop shuts the
 * open sessions, waits briefly, then joins the threads.
 */
#include "http_server.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/thread_annotations.h"
#include "live_hub.h"

namespace dvr::web {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

// The read buffer holds both limits and 1024 bytes more, 13312 in all, so it grows with either.
constexpr std::size_t kHeaderLimit = 8192;
constexpr std::size_t kBodyLimit = 4096;
constexpr std::size_t kFilePiece = std::size_t{64} * 1024;
// The handler runs on these threads too, so two slow handler calls at once hold up every
// connection.
constexpr int kThreads = 2;
// How long Stop waits for the sessions to end on their own before the
// I/O context is stopped under them.
constexpr std::chrono::milliseconds kStopGrace{500};
// After the process runs out of descriptors, accepting waits this long.
constexpr std::chrono::milliseconds kAcceptPause{100};

// Written to the socket as it stands, so Content-Length must be kept in step by hand: "too many
// clients" is 16 bytes.
constexpr const char kBusyAnswer[] =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 16\r\n"
    "Connection: close\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Cache-Control: no-store\r\n"
    "\r\n"
    "too many clients";

// `blob:` lets a script play media it assembles itself, as Media Source does; frame-ancestors
// keeps other pages from embedding this one.
constexpr const char kHtmlPolicy[] =
    "default-src 'self'; media-src 'self' blob:; img-src 'self' data:; "
    "frame-ancestors 'none'";

// A failed exchange reloads `seen`, and the loop ends once the peak is at least `value`. Raising 3
// to 5 while another thread stores 6 leaves 6.
void Raise(std::atomic<uint64_t>& peak, uint64_t value) {
  uint64_t seen = peak.load();
  while (value > seen && !peak.compare_exchange_weak(seen, value)) {
  }
}

// The headers every response carries, and those the reply asked for.
void SetHeaders(http::response_header<>& header, const Reply& reply) {
  header.result(reply.status);
  header.set(http::field::content_type, reply.contentType);
  bool cacheGiven = false;
  for (const auto& [name, value] : reply.headers) {
    if (beast::iequals(name, "Cache-Control")) cacheGiven = true;
    // insert keeps repeated names, so a reply may carry several Set-Cookie headers. The set calls
    // below replace, so their values win over the reply's.
    header.insert(name, value);
  }
  header.set("X-Content-Type-Options", "nosniff");
  if (!cacheGiven) header.set(http::field::cache_control, "no-store");
  if (reply.contentType.compare(0, 9, "text/html") == 0) {
    header.set("Content-Security-Policy", kHtmlPolicy);
  }
}

}  // namespace

class Session;

// Shared because accept handlers hold a reference while they wait in the very context it owns.
// Closing the acceptor in Stop breaks that cycle by letting the waiting handler finish.
struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  Options options;
  Handler handler;
  Log log;
  Mutex sessionsMutex;
  // Weak, so that the list does not keep sessions alive. List iterators survive other insertions
  // and erasures, which lets each session keep its own place.
  std::list<std::weak_ptr<Session>> sessions GUARDED_BY(sessionsMutex);
  std::condition_variable sessionsGone;

  // Written by the sessions on the I/O threads.
  std::atomic<uint64_t> connections{0}, connectionsNow{0}, connectionsPeak{0},
      refusedBusy{0}, timedOut{0}, requests{0}, badRequests{0}, unauthorized{0},
      notFound{0}, liveClientsNow{0}, liveClientsDropped{0}, bytesSent{0};

  // Declared last: destroying the context destroys what handlers still
  // hold, and sessions then reach the members above.
  net::io_context ioc{kThreads};
  // The strand keeps accepting, the pause timer and the close from Stop from overlapping.
  tcp::acceptor acceptor{net::make_strand(ioc)};
  net::steady_timer acceptPause{acceptor.get_executor()};
  std::vector<std::thread> threads;
  uint16_t boundPort = 0;
  bool acceptFailing = false;  // on the acceptor's strand

  void Accept();
  void OnAccept(error_code error, tcp::socket socket);
  void RefuseBusy(tcp::socket socket);
};

// One connection: reads requests one after another, answers each with the
// handler's reply, and keeps the connection while the client asks for it.
// Everything runs on the connection's strand; a live stream's wakeups come
// from the hub's threads through `gate`.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // What a hub thread may touch: it posts to the strand while open.
  struct Gate {
    Mutex mutex;
    bool open GUARDED_BY(mutex) = true;
    std::function<void()> poke GUARDED_BY(mutex);
  };

  Session(tcp::socket socket, HttpServer::State& state)
      : stream(std::move(socket)), server(state) {}

  // Runs when the last reference goes, on whichever thread that is. It undoes the counts made in
  // OnAccept and StartLive.
  ~Session() {
    CloseGate();
    if (live) {
      live->Leave();
      server.liveClientsNow.fetch_sub(1);
    }
    server.connectionsNow.fetch_sub(1);
    // Because this takes sessionsMutex, nobody may drop a session's last reference while holding
    // it.
    MutexLock lock(server.sessionsMutex);
    server.sessions.erase(self);
    server.sessionsGone.notify_all();
  }

  void Start(std::list<std::weak_ptr<Session>>::iterator where) {
    // Set before the first read is started, since the destructor needs it to erase the entry.
    self = where;
    net::dispatch(
        stream.get_executor(),
        beast::bind_front_handler(&Session::Read, shared_from_this()));
  }

  // From Stop: no more wakeups, and the connection ends on its strand.
  void Shut() {
    CloseGate();
    // The socket may be touched only on its strand, hence the post. Pending operations then end
    // with an error and let go of the session.
    net::post(stream.get_executor(), [me = shared_from_this()] {
      error_code ignored;
      me->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      me->stream.close();
    });
  }

 private:
  void CloseGate() {
    if (!gate) return;
    // The hub's wakeup holds the same mutex, so once this returns no hub thread is inside `poke`
    // and none will call it again.
    MutexLock lock(gate->mutex);
    gate->open = false;
    gate->poke = nullptr;
  }

  void Read() {
    // A parser reads a single message, so each request gets a new one. `buffer` stays, as it may
    // already hold the start of the next request.
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(kBodyLimit);
    // One deadline for the whole request, header and body, including the idle wait before it on a
    // kept connection.
    stream.expires_after(server.options.headerTimeout);
    http::async_read(
        stream, buffer, *parser,
        beast::bind_front_handler(&Session::OnRead, shared_from_this()));
  }

  void OnRead(error_code error, std::size_t) {
    if (error == beast::error::timeout) {
      server.timedOut.fetch_add(1);
      return;  // the stream is closed already
    }
    if (error == http::error::header_limit) {
      return Refuse(431, "request header too large");
    }
    if (error == http::error::body_limit) {
      return Refuse(413, "request body too large");
    }
    if (error == http::error::buffer_overflow) {
      return Refuse(431, "request header too large");
    }
    // Beast's parse errors share one category, and bad_target serves only to fetch it. The two
    // exceptions mean that the peer stopped sending, between requests or within one; they fall
    // through to Close.
    if (error &&
        error.category() ==
            http::make_error_code(http::error::bad_target).category() &&
        error != http::error::end_of_stream &&
        error != http::error::partial_message) {
      return Refuse(400, "malformed request");
    }
    if (error) return Close();
    server.requests.fetch_add(1);
    const auto& message = parser->get();
    keepAlive = message.keep_alive();
    WebRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    // An absent header becomes an empty string, so the handler cannot tell the two apart.
    const auto header = [&](http::field field) {
      const auto found = message.find(field);
      return found == message.end() ? std::string()
                                    : std::string(found->value());
    };
    request.cookie = header(http::field::cookie);
    request.authorization = header(http::field::authorization);
    request.accept = header(http::field::accept);
    request.range = header(http::field::range);
    request.contentType = header(http::field::content_type);
    request.body = message.body();
    // The handler sees HEAD as its own method; whatever body it returns is held back when the
    // reply is sent.
    head = request.method == "HEAD";
    if (request.method != "GET" && !head && request.method != "POST") {
      Reply reply = TextReply(405, "method not allowed\n");
      reply.headers.emplace_back("Allow", "GET, HEAD, POST");
      return Answer(std::move(reply));
    }
    Reply reply;
    // Caught here so that the client still gets an answer; the loop around run() in Start would
    // only log it.
    try {
      reply = server.handler(request);
    } catch (const std::exception& problem) {
      server.log(75, std::string("web request failed: ") + problem.what());
      reply = TextReply(500, "internal error\n");
      keepAlive = false;
    }
    Answer(std::move(reply));
  }

  // A request that cannot be read on: answered, then the connection ends.
  void Refuse(unsigned status, const char* text) {
    server.badRequests.fetch_add(1);
    // The rest of the request was not read, so the next read would begin in the middle of it.
    keepAlive = false;
    // May still be set from an earlier HEAD on this connection, which would hide the text.
    head = false;
    Answer(TextReply(status, std::string(text) + "\n"));
  }

  // Sends the reply in one of three ways: a live stream comes before a file, and a file before the
  // text. Refused requests come through here as well.
  void Answer(Reply reply) {
    switch (reply.status) {
      case 400:
      case 413:
      case 431:
        // Refuse has counted the requests that did not parse. The parser is done only after a
        // whole request, so this adds just those the handler turned down.
        if (parser && parser->is_done()) server.badRequests.fetch_add(1);
        break;
      case 401:
        server.unauthorized.fetch_add(1);
        break;
      case 404:
        server.notFound.fetch_add(1);
        break;
      default:
        break;
    }
    if (reply.live) return StartLive(std::move(reply));
    if (reply.file.valid()) return StartFile(std::move(reply));
    auto response = std::make_shared<http::response<http::string_body>>();
    SetHeaders(response->base(), reply);
    response->keep_alive(keepAlive);
    // Taken before the body is moved away. A HEAD whose text has 20 bytes gets Content-Length 20
    // and no body.
    const std::size_t length = reply.body.size();
    if (!head) response->body() = std::move(reply.body);
    // A 204 carries no body and must not say it has one. A HEAD reply
    // may give the length its GET body would have.
    const bool lengthGiven =
        head &&
        std::any_of(reply.headers.begin(), reply.headers.end(),
                    [](const auto& header) {
                      return beast::iequals(header.first, "Content-Length");
                    });
    if (reply.status != 204 && !lengthGiven) response->content_length(length);
    stream.expires_after(server.options.writeTimeout);
    if (head) {
      // The serializer refers to the response, so the completion handler holds both until the
      // write is over.
      auto serializer =
          std::make_shared<http::response_serializer<http::string_body>>(
              *response);
      http::async_write_header(stream, *serializer,
                               [me = shared_from_this(), response, serializer](
                                   error_code error, std::size_t sent) {
                                 me->OnWritten(error, sent);
                               });
      return;
    }
    http::async_write(stream, *response,
                      [me = shared_from_this(), response](error_code error,
                                                          std::size_t sent) {
                        me->OnWritten(error, sent);
                      });
  }

  void OnWritten(error_code error, std::size_t sent) {
    // Counted before the error is looked at, as a failed write may have sent part of its bytes.
    server.bytesSent.fetch_add(sent);
    if (error == beast::error::timeout) server.timedOut.fetch_add(1);
    if (error || !keepAlive) return Close();
    Read();
  }

  // A stretch of a file, in pieces so that a slow reader is cut off after
  // a write that makes no progress, not after the whole file.
  void StartFile(Reply reply) {
    // Header and serializer are members because the write goes on after this function returns.
    fileHeader = std::make_unique<http::response<http::empty_body>>();
    SetHeaders(fileHeader->base(), reply);
    fileHeader->keep_alive(keepAlive);
    fileHeader->content_length(reply.length);
    file = std::move(reply.file);
    fileOffset = reply.offset;
    // For HEAD nothing is left to send, so OnFilePiece finishes right after a header that still
    // gives the full length.
    fileLeft = head ? 0 : reply.length;
    fileSerializer =
        std::make_unique<http::response_serializer<http::empty_body>>(
            *fileHeader);
    stream.expires_after(server.options.writeTimeout);
    http::async_write_header(
        stream, *fileSerializer,
        beast::bind_front_handler(&Session::OnFilePiece, shared_from_this()));
  }

  // Entered after the header and again after each piece. 150000 bytes go out as 65536, 65536 and
  // 18928, and the fourth call finds nothing left.
  void OnFilePiece(error_code error, std::size_t sent) {
    server.bytesSent.fetch_add(sent);
    if (error) {
      if (error == beast::error::timeout) server.timedOut.fetch_add(1);
      return Close();
    }
    if (fileLeft == 0) {
      // The descriptor is closed now, not when the connection ends. The serializer goes before the
      // header it refers to.
      file = OwnedFile();
      fileSerializer.reset();
      fileHeader.reset();
      if (!keepAlive) return Close();
      return Read();
    }
    piece.resize(
        static_cast<std::size_t>(std::min<uint64_t>(fileLeft, kFilePiece)));
    ssize_t n = 0;
    do {
      // pread takes the offset itself, so the descriptor's own position plays no part. It blocks
      // this I/O thread while it reads.
      n = pread(file.get(), piece.data(), piece.size(),
                static_cast<off_t>(fileOffset));
    } while (n < 0 && errno == EINTR);
    // A file cut short under us: the promised length can no longer be
    // kept, so the client must see the connection end.
    if (n <= 0) return Close();
    // Advanced by what was read, not by what was asked, so a short read only makes a smaller
    // piece.
    fileOffset += static_cast<uint64_t>(n);
    fileLeft -= static_cast<uint64_t>(n);
    stream.expires_after(server.options.writeTimeout);
    net::async_write(
        stream, net::buffer(piece.data(), static_cast<std::size_t>(n)),
        beast::bind_front_handler(&Session::OnFilePiece, shared_from_this()));
  }

  // A live stream: chunked, one chunk per piece the hub hands over, until
  // the stream ends; the connection then ends too, and the page reconnects.
  void StartLive(Reply reply) {
    live = std::move(reply.live);
    server.liveClientsNow.fetch_add(1);
    keepAlive = false;
    fileHeader = std::make_unique<http::response<http::empty_body>>();
    SetHeaders(fileHeader->base(), reply);
    fileHeader->keep_alive(false);
    fileHeader->chunked(true);
    fileSerializer =
        std::make_unique<http::response_serializer<http::empty_body>>(
            *fileHeader);
    stream.expires_after(server.options.writeTimeout);
    // Set before the wakeup is installed: a Pump during the header write returns at once, and
    // OnLiveWritten pumps when the header is out.
    writing = true;
    http::async_write_header(
        stream, *fileSerializer,
        beast::bind_front_handler(&Session::OnLiveWritten, shared_from_this()));
    // HEAD needs no wakeup: OnLiveWritten closes the connection once the header is sent.
    if (head) return;
    gate = std::make_shared<Gate>();
    std::weak_ptr<Session> weak = shared_from_this();
    const auto executor = stream.get_executor();
    {
      MutexLock lock(gate->mutex);
      // Holds the session weakly, so that a wakeup kept by the hub does not keep a finished
      // session alive.
      gate->poke = [weak, executor] {
        net::post(executor, [weak] {
          if (auto me = weak.lock()) me->Pump();
        });
      };
    }
    // The hub's callback owns the gate, not the session, and may therefore be called after the
    // session is gone. It only posts, so the mutex is held briefly and Pump stays on the strand.
    live->SetWakeup([gate = gate] {
      MutexLock lock(gate->mutex);
      if (gate->open && gate->poke) gate->poke();
    });
    // A client that goes away is seen at once, not at the next write.
    stream.socket().async_read_some(
        net::buffer(drain),
        beast::bind_front_handler(&Session::OnDrain, shared_from_this()));
  }

  // Whatever the client sends during a stream is thrown away. This pending read is also what keeps
  // the session alive while no write is under way.
  void OnDrain(error_code error, std::size_t) {
    if (error) return Close();
    stream.socket().async_read_some(
        net::buffer(drain),
        beast::bind_front_handler(&Session::OnDrain, shared_from_this()));
  }

  // One write at a time. A wakeup that arrives during a write is dropped here, and the Pump in
  // OnLiveWritten fetches what it announced.
  void Pump() {
    if (writing || closed || !live) return;
    // The last write has ended, so nothing points into these chunks any more.
    sending.clear();
    const bool more = live->Take(sending);
    if (sending.empty() && more) {
      // With nothing to send, a quiet stream must not run into the write deadline.
      stream.expires_never();
      return;  // the next wakeup brings more
    }
    std::vector<net::const_buffer> buffers;
    // Filled completely before buffers point into it, since a growing vector would move the
    // strings.
    sizes.clear();
    sizes.reserve(sending.size());
    for (const Chunk& chunk : sending) {
      // An empty chunk would be written with size 0, which marks the end of a chunked body.
      if (!chunk || chunk->empty()) continue;
      char size[24];
      // Chunk sizes are hexadecimal: 300 bytes are announced as "12c".
      std::snprintf(size, sizeof size, "%zx\r\n", chunk->size());
      sizes.emplace_back(size);
    }
    std::size_t next = 0;
    for (const Chunk& chunk : sending) {
      // Must skip the same chunks as the loop above, or `next` would pair a chunk with another's
      // size.
      if (!chunk || chunk->empty()) continue;
      buffers.push_back(net::buffer(sizes[next++]));
      buffers.push_back(net::buffer(*chunk));
      buffers.push_back(net::buffer("\r\n", 2));
    }
    liveEnded = !more;
    // The closing chunk follows the last data in the same write, or goes alone when the stream
    // ended with nothing queued.
    if (liveEnded) buffers.push_back(net::buffer("0\r\n\r\n", 5));
    writing = true;
    stream.expires_after(server.options.writeTimeout);
    // async_write copies the buffer list but not the bytes, which is why `sending` and `sizes` are
    // members.
    net::async_write(
        stream, buffers,
        beast::bind_front_handler(&Session::OnLiveWritten, shared_from_this()));
  }

  void OnLiveWritten(error_code error, std::size_t sent) {
    writing = false;
    server.bytesSent.fetch_add(sent);
    if (error) {
      if (error == beast::error::timeout) {
        server.timedOut.fetch_add(1);
        // A timeout here means that the client did not take the data in time; other errors are not
        // counted as drops.
        server.liveClientsDropped.fetch_add(1);
      }
      return Close();
    }
    if (liveEnded || head) return Close();
    Pump();
  }

  void Close() {
    // A failing write and the drain read can both report the same lost connection.
    if (closed) return;
    closed = true;
    CloseGate();
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Cancels what is still pending; those handlers run with an error and release the session.
    stream.close();
  }

  beast::tcp_stream stream;
  // Not owned: State must outlive its sessions, as even their destructor uses it.
  HttpServer::State& server;
  std::list<std::weak_ptr<Session>>::iterator self;
  beast::flat_buffer buffer{kHeaderLimit + kBodyLimit + 1024};
  std::optional<http::request_parser<http::string_body>> parser;
  bool keepAlive = false;
  bool head = false;
  bool closed = false;

  // The file or live response being sent.
  std::unique_ptr<http::response<http::empty_body>> fileHeader;
  // Declared after `fileHeader`, so it is destroyed before the header it refers to.
  std::unique_ptr<http::response_serializer<http::empty_body>> fileSerializer;
  OwnedFile file;
  uint64_t fileOffset = 0;
  uint64_t fileLeft = 0;
  std::vector<char> piece;

  // Stays set after the stream ends, as the destructor uses it to leave the hub and correct the
  // count.
  std::shared_ptr<LiveClient> live;
  std::shared_ptr<Gate> gate;
  std::vector<Chunk> sending;  // kept alive while written
  std::vector<std::string> sizes;
  bool writing = false;
  bool liveEnded = false;
  char drain[512];
};

void HttpServer::State::Accept() {
  // Each socket gets a strand of its own: one session's handlers do not overlap, while different
  // sessions run in parallel.
  acceptor.async_accept(
      net::make_strand(ioc),
      [me = shared_from_this()](error_code error, tcp::socket socket) {
        me->OnAccept(error, std::move(socket));
      });
}

void HttpServer::State::OnAccept(error_code error, tcp::socket socket) {
  // Returning without another Accept is what ends the accept loop.
  if (error == net::error::operation_aborted || !acceptor.is_open()) return;
  if (error) {
    // Out of descriptors, most likely: wait rather than spin, and say so
    // once until accepting works again.
    if (!acceptFailing) {
      log(75, "web page cannot accept a connection: " + error.message());
      acceptFailing = true;
    }
    acceptPause.expires_after(kAcceptPause);
    acceptPause.async_wait([me = shared_from_this()](error_code waited) {
      if (!waited) me->Accept();
    });
    return;
  }
  acceptFailing = false;
  connections.fetch_add(1);
  // The new connection is already in the count: with maxClients 2, a third makes it 3 and is
  // refused.
  const uint64_t now = connectionsNow.fetch_add(1) + 1;
  if (now > options.maxClients) {
    // Taken back by hand, as there is no Session whose destructor would do it.
    connectionsNow.fetch_sub(1);
    RefuseBusy(std::move(socket));
  } else {
    Raise(connectionsPeak, now);
    auto session = std::make_shared<Session>(std::move(socket), *this);
    std::list<std::weak_ptr<Session>>::iterator where;
    {
      // Listed before it starts, because the session needs its place in the list to remove itself.
      MutexLock lock(sessionsMutex);
      where = sessions.insert(sessions.end(), session);
    }
    session->Start(where);
  }
  Accept();
}

// The refused socket never becomes a Session, so Stop neither shuts it nor waits for it. The
// completion handler alone keeps the stream alive.
void HttpServer::State::RefuseBusy(tcp::socket socket) {
  refusedBusy.fetch_add(1);
  auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
  // Keeps a client that does not read the answer from holding the descriptor for long.
  stream->expires_after(options.busyTimeout);
  net::async_write(
      *stream, net::buffer(kBusyAnswer, sizeof kBusyAnswer - 1),
      [me = shared_from_this(), stream](error_code, std::size_t sent) {
        me->bytesSent.fetch_add(sent);
        error_code ignored;
        stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream->close();
      });
}

HttpServer::HttpServer(Options options, Handler handler, Log log)
    : state(std::make_shared<State>()) {
  state->options = std::move(options);
  state->handler = std::move(handler);
  state->log = std::move(log);
}

// Stop throws only when a thread cannot be joined, which leaves nothing to
// save: ending the process there is right.
// NOLINTNEXTLINE(bugprone-exception-escape)
HttpServer::~HttpServer() { Stop(); }

// Each failure comes before a thread is started, so Stop then has nothing to do.
bool HttpServer::Start(std::string& problem) {
  // An address with a colon is IPv6 and gets brackets, so that the port after it can be told
  // apart.
  const std::string where =
      state->options.address.find(':') == std::string::npos
          ? state->options.address
          : "[" + state->options.address + "]";
  const std::string named = where + ":" + std::to_string(state->options.port);
  error_code error;
  const auto address = net::ip::make_address(state->options.address, error);
  if (error) {
    problem = "web page cannot listen on " + named + ": " + error.message();
    return false;
  }
  const tcp::endpoint endpoint(address, state->options.port);
  tcp::acceptor& acceptor = state->acceptor;
  acceptor.open(endpoint.protocol(), error);
  // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
  if (!error) acceptor.set_option(net::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(net::socket_base::max_listen_connections, error);
  if (error) {
    problem = "web page cannot listen on " + named + ": " + error.message();
    error_code ignored;
    acceptor.close(ignored);
    return false;
  }
  // Asked of the socket, since port 0 lets the system choose one.
  state->boundPort = acceptor.local_endpoint(error).port();
  // Must come before the threads, as run() returns at once when the context has no work.
  state->Accept();
  for (int i = 0; i < kThreads; ++i) {
    // A plain pointer is enough because Stop joins the threads before the state is released.
    state->threads.emplace_back([state = state.get()] {
      for (;;) {
        try {
          // After an exception from a handler, run() may be entered again without a restart, so
          // one failed handler does not cost a thread.
          state->ioc.run();
          return;
        } catch (const std::exception& caught) {
          state->log(75,
                     std::string("web page thread caught: ") + caught.what());
        }
      }
    });
  }
  return true;
}

void HttpServer::Stop() {
  // True when the server did not start or has stopped already, so the destructor may call this
  // after an explicit Stop.
  if (state->threads.empty()) return;
  net::post(state->acceptor.get_executor(), [state = state.get()] {
    error_code ignored;
    state->acceptor.close(ignored);
    state->acceptPause.cancel();
  });
  // Strong references are gathered under the lock and used outside it, because a session destroyed
  // under it would lock the mutex again.
  std::vector<std::shared_ptr<Session>> open;
  {
    MutexLock lock(state->sessionsMutex);
    for (const auto& weak : state->sessions) {
      if (auto session = weak.lock()) open.push_back(std::move(session));
    }
  }
  for (const auto& session : open) session->Shut();
  // Kept any longer, these references would hold the sessions alive and the wait below would run
  // its full time.
  open.clear();
  {
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    MutexLock lock(state->sessionsMutex);
    while (!state->sessions.empty() &&
           lock.WaitUntil(state->sessionsGone, deadline) !=
               std::cv_status::timeout) {
    }
  }
  // Makes run() return even with operations still pending, so that the joins cannot hang on a
  // client.
  state->ioc.stop();
  for (std::thread& thread : state->threads) thread.join();
  state->threads.clear();
  // What is left (a session stopped mid-way, a 503 being written) goes
  // with its handlers here, while the server is still whole.
  state->ioc.restart();
  // Runs on the calling thread whatever is ready and returns without waiting for more.
  state->ioc.poll();
}

uint16_t HttpServer::port() const { return state->boundPort; }

// Each counter is loaded on its own, so under traffic the figures need not belong to one instant.
ServerFigures HttpServer::figures() const {
  ServerFigures figures;
  figures.connections = state->connections.load();
  figures.connectionsNow = state->connectionsNow.load();
  figures.connectionsPeak = state->connectionsPeak.load();
  figures.refusedBusy = state->refusedBusy.load();
  figures.timedOut = state->timedOut.load();
  figures.requests = state->requests.load();
  figures.badRequests = state->badRequests.load();
  figures.unauthorized = state->unauthorized.load();
  figures.notFound = state->notFound.load();
  figures.liveClientsNow = state->liveClientsNow.load();
  figures.liveClientsDropped = state->liveClientsDropped.load();
  figures.bytesSent = state->bytesSent.load();
  return figures;
}

}  // namespace dvr::web
