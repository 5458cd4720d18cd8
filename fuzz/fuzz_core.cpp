/*
 * Runs a real core in-process under the harness's control. InputReader decodes the input,
 * MakePlugin builds table entries whose entry points lead back to the installed PluginHandler, and
 * SupervisorEnd holds the far end of the pipe the core adopts. What the core emits is collected
 * through LogSink and Drain. The handler pointer and the private directory are process-wide, the
 * directory being made once and removed at exit.
 */
#include "fuzz/fuzz_core.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/magic.h>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "core/core_io.h"
#include "fuzz/fuzz_check.h"

namespace dvr::fuzz {

uint8_t InputReader::U8() {
  if (left == 0) return 0;
  --left;
  return *data++;
}

uint16_t InputReader::U16() {
  const uint8_t low = U8();
  // Low byte first: input 34 12 gives 0x1234. The separate statement for the low byte fixes the
  // order of the two reads, which a single expression would leave open.
  return static_cast<uint16_t>(low | U8() << 8);
}

uint32_t InputReader::U32() {
  const uint16_t low = U16();
  // Widened before the shift, because a uint16_t promotes to signed int and a high half of 0x8000
  // or more would overflow it.
  return low | static_cast<uint32_t>(U16()) << 16;
}

std::vector<uint8_t> InputReader::Bytes(std::size_t n) {
  const std::size_t taken = n < left ? n : left;
  std::vector<uint8_t> bytes(data, data + taken);
  data += taken;
  left -= taken;
  return bytes;
}

FuzzCore::FuzzCore() : dvrcore("/nonexistent/core/dvrcore") {}

void FuzzCore::LogSink(uint32_t providerID, int32_t level, const char* text) {
  // The sink's text is a C string: reading it whole must stay inside what
  // the core handed over.
  FUZZ_CHECK(text != nullptr);
  std::string line(text, std::strlen(text));
  std::lock_guard<std::mutex> lock(linesMutex);
  lines.push_back({providerID, level, std::move(line)});
}

std::vector<FuzzCore::Line> FuzzCore::TakeLines() {
  std::lock_guard<std::mutex> lock(linesMutex);
  return std::exchange(lines, {});
}

std::size_t FuzzCore::Queued() { return Queue().Size(); }

std::size_t FuzzCore::RunHandlers() {
  std::size_t total = 0;
  for (;;) {
    // Out of work the service counts as stopped until restarted.
    boost::asio::io_context& service = Io().Service();
    if (service.stopped()) service.restart();
    // poll never waits. The loop ends only on a round that ran nothing, so handlers made ready
    // after an earlier round are still run and counted.
    const std::size_t ran = service.poll();
    if (ran == 0) return total;
    total += ran;
  }
}

namespace {

// Global because a PluginEntryPoint takes just two record pointers and has no room for a context.
PluginHandler* handler = nullptr;

template <int N>
int SlotWrite(void* in, void* out) {
  FUZZ_CHECK(handler != nullptr);
  return handler->Write(N, *static_cast<_WriteParmsIn*>(in),
                        *static_cast<_WriteParmsOut*>(out));
}
template <int N>
int SlotRead(void* in, void* out) {
  FUZZ_CHECK(handler != nullptr);
  return handler->Read(N, *static_cast<_ReadParmsIn*>(in),
                       *static_cast<_ReadParmsOut*>(out));
}
template <int N>
int SlotIoctl(void* in, void* out) {
  FUZZ_CHECK(handler != nullptr);
  return handler->Ioctl(N, *static_cast<_IoctlParmsIn*>(in),
                        *static_cast<_IoctlParmsOut*>(out));
}

// Expands the slot list into tables of distinct functions, so the slot number is part of the entry
// point itself: write[3] is SlotWrite<3>, which calls the handler with 3.
template <int... N>
struct Slots {
  static constexpr PluginEntryPoint write[] = {&SlotWrite<N>...};
  static constexpr PluginEntryPoint read[] = {&SlotRead<N>...};
  static constexpr PluginEntryPoint ioctl[] = {&SlotIoctl<N>...};
};
using AllSlots = Slots<0, 1, 2, 3, 4, 5, 6, 7>;
// Raising kPluginSlots without extending AllSlots would let MakePlugin index past the tables.
// Checking one table is enough, as all three expand the same list.
static_assert(sizeof AllSlots::write / sizeof AllSlots::write[0] ==
                  kPluginSlots,
              "one entry point per slot");

}  // namespace

void SetPluginHandler(PluginHandler* newHandler) { handler = newHandler; }

PLUGININFO MakePlugin(int slot, const PluginShape& shape) {
  FUZZ_CHECK(slot >= 0 && slot < kPluginSlots);
  PLUGININFO plugin;
  plugin.loadOut.size = sizeof(_LoadParmsOut);
  plugin.loadOut.version = 2;
  plugin.loadOut.systemID = shape.systemID;
  std::memcpy(plugin.loadOut.subscriptionMasks, shape.masks,
              sizeof shape.masks);
  plugin.loadOut.acceptsWrite = shape.acceptsWrite ? 1 : 0;
  plugin.loadOut.startAsyncReader = shape.startAsyncReader ? 1 : 0;
  if (shape.withWrite) plugin.writeEntry = AllSlots::write[slot];
  if (shape.withRead) plugin.readEntry = AllSlots::read[slot];
  if (shape.withIoctl) plugin.ioctlEntry = AllSlots::ioctl[slot];
  plugin.Filename = "fuzz" + std::to_string(slot) + ".so";
  return plugin;
}

SupervisorEnd::SupervisorEnd(dvrcore& coreIn) : core(coreIn) {
  int pair[2];
  // Sequenced packets keep record boundaries, so one send on either end is one receive on the
  // other.
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0);
  fd = pair[0];
  // A full socket then makes Send return false instead of blocking the harness.
  FUZZ_CHECK(fcntl(fd, F_SETFL, O_NONBLOCK) == 0);
  // What the core's Init does with the descriptor it inherits.
  FUZZ_CHECK(core.Io().Supervisor().Adopt(pair[1]));
}

SupervisorEnd::~SupervisorEnd() { Close(); }

bool SupervisorEnd::Send(const uint8_t* bytes, std::size_t length) {
  FUZZ_CHECK(fd >= 0);
  // MSG_NOSIGNAL turns a send to a closed peer into an error return, where SIGPIPE would end the
  // process.
  return send(fd, bytes, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
}

void SupervisorEnd::Close() {
  if (fd >= 0) close(fd);
  // Marks the end as closed, so the destructor may follow an explicit Close without closing a
  // descriptor number that has since been reused.
  fd = -1;
}

std::vector<std::string> SupervisorEnd::Drain() {
  std::vector<std::string> records;
  if (fd < 0) return records;
  // One record at most 64 KiB; a longer one would show as cut to this.
  static char buffer[kIpcBufferSize + 1];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    // An empty socket, a hang-up and an error all end the drain, with the records gathered so far.
    if (n <= 0) return records;
    records.emplace_back(buffer, static_cast<std::size_t>(n));
  }
}

bool SupervisorEnd::CoreHasUnread() const {
  const int descriptor = core.Io().Supervisor().Descriptor();
  if (descriptor < 0) return false;
  pollfd ready{descriptor, POLLIN, 0};
  return ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0;
}

namespace {

// Files the core may leave in its working directory.
constexpr const char* kCoreFiles[] = {"core.xml", "core.xml.bak",
                                      "core.xml.pending", "plugins.xml"};

std::string& PrivateDirectory() {
  static std::string directory;
  return directory;
}

void RemovePrivateDirectory() {
  const std::string& directory = PrivateDirectory();
  if (directory.empty()) return;
  for (const char* name : kCoreFiles) {
    static_cast<void>(unlink((directory + "/" + name).c_str()));
  }
  // rmdir removes only an empty directory, so one holding a file not named in kCoreFiles stays
  // behind.
  static_cast<void>(rmdir(directory.c_str()));
}

// Memory-backed when the machine has it: the status report syncs its
// file to the disk on every save. Inside the working directory when that
// is in memory already (fuzz/run.sh puts it there), so that whatever an
// interrupted campaign leaves goes with the campaign's directory.
const std::string& MakePrivateDirectory() {
  std::string& directory = PrivateDirectory();
  if (!directory.empty()) return directory;
  struct statfs here {};
  const bool inMemory = statfs(".", &here) == 0 && here.f_type == TMPFS_MAGIC;
  for (const char* base : {inMemory ? "." : "/dev/shm", "."}) {
    std::string pattern = std::string(base) + "/dvrcore-fuzz.XXXXXX";
    // mkdtemp replaces the X characters in place, so pattern then holds the real path. A failure
    // in /dev/shm falls through to the working directory.
    if (mkdtemp(pattern.data()) != nullptr) {
      directory = pattern;
      // Registered after the static string was constructed, so at exit the handler runs before the
      // string is destroyed.
      std::atexit(RemovePrivateDirectory);
      return directory;
    }
  }
  std::fprintf(stderr, "fuzz: no private directory could be made\n");
  std::abort();
}

}  // namespace

WorkIn::WorkIn() {
  // The path may be relative, so it resolves only from the directory it was made in. The
  // destructor must bring the process back there before the next WorkIn, or the removal at exit,
  // can find it.
  const std::string& directory = MakePrivateDirectory();
  previous = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  FUZZ_CHECK(previous >= 0);
  FUZZ_CHECK(chdir(directory.c_str()) == 0);
}

WorkIn::~WorkIn() {
  FUZZ_CHECK(fchdir(previous) == 0);
  close(previous);
}

}  // namespace dvr::fuzz
