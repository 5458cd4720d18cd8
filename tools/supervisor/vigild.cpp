// vigild: a stand-in for the supervising daemon. It starts the core with
// one end of a sequenced-packet socket, speaks the supervisor's side of the
// ipc pipe, and reports what the core's plugins send and how the core
// ended. A tool for operators and plugin authors; it keeps no state of its
// own beyond the one core it runs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "ipc/ipc_packets.h"
#include "tools/supervisor/record_text.h"

namespace {

struct PluginPacket {
  uint32_t systemID;
  uint32_t type;
  std::string text;
};

struct Options {
  std::string core;  // empty: look for it beside this program
  std::string name = "vigild";
  std::string version = "1.0";
  bool background = false;
  bool identity = true;
  bool quiet = false;
  bool allowControl = false;  // types 7 and 8 may go out as plugin packets
  std::vector<PluginPacket> packets;
};

constexpr const char* kUsage =
    "Usage: %s [options] [CORE]\n"
    "\n"
    "Starts the core (by default \"dvrcore\" beside this program, or else\n"
    "\"core/dvrcore\" below its directory) in its own directory, with one\n"
    "end of a sequenced-packet socket as its only argument, and acts as its\n"
    "supervisor: sends the identity packet, turns SIGINT and SIGTERM into a\n"
    "stop packet, prints one line for each record the core's plugins send,\n"
    "and reports how the core ended. vigild exits with the core's exit\n"
    "status (128 + the signal when it was killed), with 127 when it cannot\n"
    "start the core and with 2 on a bad command line.\n"
    "\n"
    "A record is shown as a packet (its header fields, then its payload)\n"
    "when its first 4 bytes give its length, as text in quotes when it is\n"
    "UTF-8 text, and otherwise as hex (its first 64 bytes).\n"
    "\n"
    "Options:\n"
    "  -b, --background          ask the core to run in the background (its\n"
    "                            console stays silent)\n"
    "  -n, --name NAME           supervisor file name in the identity packet\n"
    "                            (default: vigild)\n"
    "  -v, --version-text TEXT   supervisor version in the identity packet\n"
    "                            (default: 1.0)\n"
    "      --no-identity         send no identity packet (the core waits 10\n"
    "                            seconds for it, then starts anyway)\n"
    "  -p, --packet ID TYPE TEXT send a plugin packet once the core has\n"
    "                            started (it has written its status report\n"
    "                            \"plugins.xml\", so its plugins are open):\n"
    "                            TYPE (a number) to the plugin whose systemID\n"
    "                            ID has the same log index (bits 16 to 27),\n"
    "                            with TEXT as payload; may be given several\n"
    "                            times\n"
    "      --allow-control       send the type 8, and 7 with a TEXT, too: the\n"
    "                            core takes them as the stop and the identity\n"
    "                            packets, not as plugin packets (without this\n"
    "                            option --packet and packet lines refuse "
    "them)\n"
    "  -q, --quiet               print only the final report\n"
    "  -h, --help                show this help\n"
    "\n"
    "Standard input, one command a line:\n"
    "  packet ID TYPE [TEXT]     send a plugin packet, as --packet, at once\n"
    "  stop                      send the stop packet\n"
    "\n"
    "Ctrl-C once stops the core in order (with the stop packet, or with\n"
    "SIGTERM while the core is not reading its pipe); a second Ctrl-C kills\n"
    "it.\n";

volatile bool quiet = false;

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
  if (quiet) return;
  va_list args;
  va_start(args, format);
  std::fputs("vigild: ", stdout);
  std::vprintf(format, args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  va_end(args);
}

// What the core does with a packet of the supervisor's own kinds instead
// of handing it to a plugin; null for a plugin packet. Type 7 without a
// payload is not an identity and reaches the plugin.
const char* ControlPacketEffect(const PluginPacket& packet) {
  if (packet.type == dvr::IPC_STOP) {
    return "the stop packet, which stops the whole core";
  }
  if (packet.type == dvr::IPC_IDENTITY && !packet.text.empty()) {
    return "the identity packet, which replaces the supervisor's identity";
  }
  return nullptr;
}

bool ParseNumber(const char* text, uint32_t& value) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long number = std::strtoull(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || number > 0xFFFFFFFFull) {
    return false;
  }
  value = static_cast<uint32_t>(number);
  return true;
}

// Exits with status 2 on a bad command line, saying why.
Options ParseOptions(int argc, char** argv) {
  Options options;
  const auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "vigild: %s\nTry '%s --help'.\n", why.c_str(),
                 argv[0]);
    std::exit(2);
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> const char* {
      if (i + 1 >= argc) fail(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") {
      std::printf(kUsage, argv[0]);
      std::exit(0);
    } else if (arg == "-b" || arg == "--background") {
      options.background = true;
    } else if (arg == "-n" || arg == "--name") {
      options.name = value();
    } else if (arg == "-v" || arg == "--version-text") {
      options.version = value();
    } else if (arg == "--no-identity") {
      options.identity = false;
    } else if (arg == "-q" || arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--allow-control") {
      options.allowControl = true;
    } else if (arg == "-p" || arg == "--packet") {
      if (i + 3 >= argc) fail(arg + " needs ID TYPE TEXT");
      PluginPacket packet;
      if (!ParseNumber(argv[i + 1], packet.systemID) ||
          !ParseNumber(argv[i + 2], packet.type)) {
        fail(std::string("bad packet ID or TYPE: ") + argv[i + 1] + " " +
             argv[i + 2]);
      }
      packet.text = argv[i + 3];
      options.packets.push_back(packet);
      i += 3;
    } else if (!arg.empty() && arg[0] == '-') {
      fail("unknown option " + arg);
    } else if (options.core.empty()) {
      options.core = arg;
    } else {
      fail("only one CORE may be given");
    }
  }
  for (const PluginPacket& packet : options.packets) {
    const char* effect = ControlPacketEffect(packet);
    if (effect != nullptr && !options.allowControl) {
      fail("packet type " + std::to_string(packet.type) + " is " + effect +
           ", not a plugin packet (give --allow-control to send it)");
    }
  }
  return options;
}

// The core beside this program, or where `./dev run` stages it below this
// program's directory; empty, after saying where it looked, when neither
// exists. A core found but not executable is taken, so that the start
// names the reason.
std::string DefaultCore() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  const std::string path(self, n > 0 ? static_cast<std::size_t>(n) : 0);
  const std::string directory = path.substr(0, path.rfind('/') + 1);
  const std::string candidates[] = {directory + "dvrcore",
                                    directory + "core/dvrcore"};
  for (const std::string& candidate : candidates) {
    struct stat status;
    if (stat(candidate.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) {
      return candidate;
    }
  }
  std::fprintf(stderr,
               "vigild: no core found (tried %s and %s); give its path as "
               "CORE\n",
               candidates[0].c_str(), candidates[1].c_str());
  return "";
}

// What vigild sends the core, in order. A send never waits: a core that
// stops reading its pipe must not keep vigild from its signals, so what the
// pipe cannot take yet waits here until poll finds room for it.
class Outbox {
 public:
  explicit Outbox(int fd) : socketFd(fd) {}
  // `sent` is said once the packet has gone; without it a failure goes
  // unsaid too (the identity of a core that ended at once).
  void Add(uint32_t target, uint32_t type, const std::string& payload,
           const std::string& sent) {
    entries.push_back({dvr::EncodeIpcPacket(type, payload, target), sent});
    Flush();
  }
  void AddPluginPacket(const PluginPacket& packet) {
    char sent[96];
    std::snprintf(sent, sizeof sent,
                  "sent packet type %u to plugin 0x%08x (%zu payload bytes)",
                  packet.type, packet.systemID, packet.text.size());
    Add(dvr::IpcTargetOf(packet.systemID), packet.type, packet.text, sent);
  }
  // Sends what the pipe takes now.
  void Flush() {
    while (!entries.empty()) {
      const Entry& entry = entries.front();
      const ssize_t n = send(socketFd, entry.packet.data(), entry.packet.size(),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
        // The core has gone: nothing waiting can follow.
        if (entries.size() == 1) {
          Say("could not send packet: %s", std::strerror(errno));
        } else {
          Say("could not send the %zu packets waiting: %s", entries.size(),
              std::strerror(errno));
        }
        entries.clear();
        return;
      }
      if (!entry.sent.empty()) {
        if (n == static_cast<ssize_t>(entry.packet.size())) {
          Say("%s", entry.sent.c_str());
        } else {
          Say("could not send packet: %s",
              n < 0 ? std::strerror(errno) : "cut short");
        }
      }
      entries.pop_front();
    }
  }
  bool Waiting() const { return !entries.empty(); }
  void Clear() { entries.clear(); }
  // The stop packet, behind whatever waits. 0 once sent; otherwise the
  // error, EAGAIN while the core takes nothing.
  int SendStop() {
    Flush();
    if (!entries.empty()) return EAGAIN;
    const std::string packet = dvr::EncodeIpcPacket(dvr::IPC_STOP, "", 0);
    for (;;) {
      const ssize_t n = send(socketFd, packet.data(), packet.size(),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n == static_cast<ssize_t>(packet.size())) return 0;
      if (n >= 0) return EIO;
      if (errno != EINTR) return errno;
    }
  }

 private:
  struct Entry {
    std::string packet;
    std::string sent;
  };
  int socketFd;
  std::deque<Entry> entries;
};

// The core writes its status report "plugins.xml" in its directory once
// its plugins are open, just before it says it has started: from then on a
// plugin packet reaches an open plugin. Watched from before the core
// starts, so that the write cannot slip by.
class StartSign {
 public:
  StartSign() = default;
  ~StartSign() { Close(); }
  StartSign(const StartSign&) = delete;
  StartSign& operator=(const StartSign&) = delete;

  // False, after saying why, when the directory cannot be watched.
  bool Watch(const std::string& directory) {
    watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch >= 0 && inotify_add_watch(watch, directory.c_str(),
                                        IN_CLOSE_WRITE | IN_MOVED_TO) >= 0) {
      return true;
    }
    Say("cannot watch %s for the core's status report (%s): sending the "
        "packets of the command line at once",
        directory.c_str(), std::strerror(errno));
    Close();
    return false;
  }
  int fd() const { return watch; }
  // Reads what happened in the directory; true once the report was
  // written, or when events were lost and it may have been.
  bool Seen() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = read(watch, buffer, sizeof buffer);
      if (n <= 0) return false;
      for (ssize_t at = 0;
           at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        inotify_event event;
        std::memcpy(&event, buffer + at, sizeof event);
        const char* name = buffer + at + sizeof event;
        if ((event.mask & IN_Q_OVERFLOW) != 0 ||
            (event.len > 0 && std::strcmp(name, "plugins.xml") == 0)) {
          return true;
        }
        at += static_cast<ssize_t>(sizeof event + event.len);
      }
    }
  }
  void Close() {
    if (watch >= 0) close(watch);
    watch = -1;
  }

 private:
  int watch = -1;
};

void Summarise(const char* data, std::size_t length) {
  Say("%s", dvr::DescribeRecord(std::string_view(data, length)).c_str());
}

// "packet ID TYPE [TEXT]" or "stop".
void RunCommand(Outbox& outbox, bool allowControl, const std::string& line) {
  char command[16] = {};
  char id[32] = {};
  char type[32] = {};
  int consumed = 0;
  if (std::sscanf(line.c_str(), "%15s%n", command, &consumed) != 1) return;
  if (std::strcmp(command, "stop") == 0) {
    outbox.Add(0, dvr::IPC_STOP, "", "sent the stop packet");
    return;
  }
  PluginPacket packet;
  int rest = 0;
  if (std::strcmp(command, "packet") != 0 ||
      std::sscanf(line.c_str() + consumed, "%31s %31s%n", id, type, &rest) !=
          2 ||
      !ParseNumber(id, packet.systemID) || !ParseNumber(type, packet.type)) {
    Say("unknown command: %s (try: packet ID TYPE [TEXT], or stop)",
        line.c_str());
    return;
  }
  std::string text = line.substr(static_cast<std::size_t>(consumed) +
                                 static_cast<std::size_t>(rest));
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
  packet.text = text;
  const char* effect = ControlPacketEffect(packet);
  if (effect != nullptr && !allowControl) {
    Say("refused packet type %u: it is %s (%sstart vigild with "
        "--allow-control%s)",
        packet.type, effect,
        packet.type == dvr::IPC_STOP ? "type stop to stop it, or " : "",
        packet.type == dvr::IPC_STOP ? "" : " to send it");
    return;
  }
  outbox.AddPluginPacket(packet);
}

// Prints whatever the core sent before it went: the records still queued
// on the pipe. A core that ended without reading everything we sent leaves
// a "connection reset" in front of its last records; read past it.
void DrainRecords(int ipc, std::vector<char>& record) {
  for (;;) {
    const ssize_t n =
        recv(ipc, record.data(), record.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n > 0) {
      Summarise(record.data(),
                std::min(static_cast<std::size_t>(n), record.size()));
    } else if (n == 0 || errno != ECONNRESET) {
      return;
    }
  }
}

// The core's standard error passes through vigild unchanged; the first
// crash line the core wrote there (it names the plugin and entry point
// that were running) is kept for the final report. The core writes one;
// whatever comes after it cannot replace it.
class CoreErrors {
 public:
  explicit CoreErrors(int fd) : pipe(fd) {}
  int fd() const { return pipe; }
  // Copies what is there; false once the core's end has closed it.
  bool Pass() {
    char buffer[4096];
    const ssize_t n = read(pipe, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(STDERR_FILENO, buffer + done,
                              static_cast<std::size_t>(n - done));
      if (w <= 0) break;
      done += w;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t at; (at = pending.find('\n')) != std::string::npos;) {
      Scan(pending.substr(0, at));
      pending.erase(0, at + 1);
    }
    // A line longer than any crash line cannot be one: keep memory flat.
    if (pending.size() > 4096) pending.clear();
    return true;
  }
  // Whatever is left once the core has ended, without waiting for a
  // process that inherited the pipe from it.
  void Drain() {
    fcntl(pipe, F_SETFL, fcntl(pipe, F_GETFL) | O_NONBLOCK);
    while (Pass()) {
      pollfd ready{pipe, POLLIN, 0};
      if (poll(&ready, 1, 0) <= 0) break;
    }
    if (!pending.empty()) Scan(pending);
    pending.clear();
  }
  const std::string& CrashLine() const { return crashLine; }

 private:
  void Scan(const std::string& line) {
    static constexpr char kCrash[] = "dvrcore: fatal signal ";
    if (crashLine.empty() && line.rfind(kCrash, 0) == 0) crashLine = line;
  }
  int pipe;
  std::string pending;
  std::string crashLine;
};

// The final report is printed even with --quiet.
int ExitReport(int status, const CoreErrors& errors) {
  quiet = false;
  int code = 0;
  if (WIFEXITED(status)) {
    Say("core exited with status %d", WEXITSTATUS(status));
    code = WEXITSTATUS(status);
  } else {
    const int signal = WTERMSIG(status);
    if (signal == SIGUSR1) {
      Say("core was killed by signal %d (SIGUSR1: it found a configuration "
          "problem)",
          signal);
    } else {
      Say("core was killed by signal %d (%s)", signal, strsignal(signal));
    }
    code = 128 + signal;
  }
  // Which plugin and entry point it was in, in its own words.
  if (!errors.CrashLine().empty()) Say("%s", errors.CrashLine().c_str());
  return code;
}

// What the child tells vigild when it could not become the core.
struct StartFailure {
  int entered;  // 0: the core's directory could not be entered
  int error;    // errno of the step that failed
};

// Starts the core in its own directory with a duplicate of `end` as its
// pipe. The child's close-on-exec report pipe closes without a byte once
// exec succeeded, so the pid returned is the core running. Returns -1
// after naming the reason otherwise; a child that failed is reaped.
pid_t StartCore(const std::string& core, int end, const sigset_t& handled,
                int& errors) {
  int report[2];
  int stderrPipe[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "vigild: pipe failed: %s\n", std::strerror(errno));
    return -1;
  }
  if (pipe2(stderrPipe, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "vigild: pipe failed: %s\n", std::strerror(errno));
    close(report[0]);
    close(report[1]);
    return -1;
  }
  const std::string directory = core.substr(0, core.rfind('/') + 1);
  const pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "vigild: fork failed: %s\n", std::strerror(errno));
    close(report[0]);
    close(report[1]);
    close(stderrPipe[0]);
    close(stderrPipe[1]);
    return -1;
  }
  if (child == 0) {
    // The core gets a process group of its own: Ctrl-C reaches vigild,
    // which asks the core to stop through the pipe.
    setpgid(0, 0);
    sigprocmask(SIG_UNBLOCK, &handled, nullptr);
    dup2(stderrPipe[1], STDERR_FILENO);  // not close-on-exec
    // Gone before the pipe's descriptor is numbered: it keeps the number
    // it would have had without them.
    close(stderrPipe[0]);
    close(stderrPipe[1]);
    const std::string descriptor = std::to_string(dup(end));  // inherited
    StartFailure failure{0, 0};
    if (directory.empty() || chdir(directory.c_str()) == 0) {
      failure.entered = 1;
      execl(core.c_str(), core.c_str(), descriptor.c_str(), nullptr);
    }
    failure.error = errno;
    const ssize_t sent = write(report[1], &failure, sizeof failure);
    _exit(sent == sizeof failure ? 127 : 126);
  }
  close(report[1]);
  close(stderrPipe[1]);
  StartFailure failure{1, 0};
  ssize_t n = 0;
  do {
    n = read(report[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  // A short report cannot come from a pipe; a failed read leaves the
  // child's fate unknown, so it is ended rather than left unsupervised.
  if (n != 0 && n != sizeof failure) failure = {1, n < 0 ? errno : EIO};
  close(report[0]);
  if (n == 0) {
    errors = stderrPipe[0];
    return child;
  }
  close(stderrPipe[0]);
  if (n < 0) kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  if (failure.entered == 0) {
    std::fprintf(stderr, "vigild: cannot enter %s: %s\n", directory.c_str(),
                 std::strerror(failure.error));
  } else {
    std::fprintf(stderr, "vigild: cannot start %s: %s\n", core.c_str(),
                 std::strerror(failure.error));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  quiet = options.quiet;
  std::string core = options.core.empty() ? DefaultCore() : options.core;
  if (core.empty()) return 127;
  // The core starts in its own directory: name it absolutely first.
  if (char* absolute = realpath(core.c_str(), nullptr)) {
    core = absolute;
    std::free(absolute);
  }

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    std::fprintf(stderr, "vigild: socketpair failed: %s\n",
                 std::strerror(errno));
    return 1;
  }
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGCHLD);
  sigprocmask(SIG_BLOCK, &handled, nullptr);
  const int signals = signalfd(-1, &handled, SFD_CLOEXEC);

  std::vector<PluginPacket> held = options.packets;  // until the core starts
  StartSign started;
  // Without the sign they go at once, perhaps before the plugins are open.
  if (!held.empty()) started.Watch(core.substr(0, core.rfind('/') + 1));

  int errorsFd = -1;
  const pid_t child = StartCore(core, pair[1], handled, errorsFd);
  if (child < 0) return 127;
  CoreErrors errors(errorsFd);
  bool errorsOpen = true;
  close(pair[1]);
  const int ipc = pair[0];
  Say("started core %s (pid %d)", core.c_str(), child);

  Outbox outbox(ipc);
  if (options.identity) {
    std::string identity = options.name + '\0' + options.version;
    if (options.background)
      identity += std::string(1, '\0') + "Background:true";
    outbox.Add(0, dvr::IPC_IDENTITY, identity, "");
  }
  const auto sendHeld = [&] {
    for (const PluginPacket& packet : held) outbox.AddPluginPacket(packet);
    held.clear();
    started.Close();
  };
  if (started.fd() < 0) sendHeld();

  std::vector<char> record(1 << 20);
  std::string input;
  bool readInput = true;
  bool pipeOpen = true;
  int stops = 0;
  for (;;) {
    const short ipcEvents =
        static_cast<short>(POLLIN | (outbox.Waiting() ? POLLOUT : 0));
    pollfd fds[5] = {{signals, POLLIN, 0},
                     {pipeOpen ? ipc : -1, ipcEvents, 0},
                     {readInput ? STDIN_FILENO : -1, POLLIN, 0},
                     {errorsOpen ? errors.fd() : -1, POLLIN, 0},
                     {pipeOpen ? started.fd() : -1, POLLIN, 0}};
    if (poll(fds, 5, -1) < 0 && errno != EINTR) break;
    if (fds[3].revents & (POLLIN | POLLHUP | POLLERR)) {
      errorsOpen = errors.Pass();
    }

    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info;
      if (read(signals, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGCHLD) {
          int status = 0;
          if (waitpid(child, &status, WNOHANG) == child) {
            if (pipeOpen) DrainRecords(ipc, record);
            if (!held.empty()) {
              Say("the core never reported its start: %zu packets of the "
                  "command line were not sent",
                  held.size());
            }
            errors.Drain();
            return ExitReport(status, errors);
          }
        } else if (stops++ == 0) {
          Say("stopping the core (send the signal again to kill it)");
          // SIGTERM stops the core in the same order as the packet.
          const int error = pipeOpen ? outbox.SendStop() : EPIPE;
          if (error == EAGAIN) {
            Say("the core is not reading the ipc pipe: sent it SIGTERM in "
                "place of the stop packet");
          }
          if (error != 0) kill(child, SIGTERM);
        } else {
          Say("killing the core");
          kill(child, SIGKILL);
        }
      }
    }
    if (fds[4].revents & POLLIN) {
      if (started.Seen()) sendHeld();
    }
    if (fds[1].revents & POLLOUT) outbox.Flush();
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = recv(ipc, record.data(), record.size(), MSG_TRUNC);
      if (n < 0 && errno == ECONNRESET) {
        // Records may still wait behind the reset; keep reading.
      } else if (n <= 0) {
        Say("the core closed the ipc pipe");
        pipeOpen = false;
        outbox.Clear();
      } else {
        Summarise(record.data(),
                  std::min(static_cast<std::size_t>(n), record.size()));
      }
    }
    if (fds[2].revents & (POLLIN | POLLHUP)) {
      char buffer[4096];
      const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) {
        readInput = false;
      } else {
        input.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t at; (at = input.find('\n')) != std::string::npos;) {
          const std::string line = input.substr(0, at);
          input.erase(0, at + 1);
          if (pipeOpen) RunCommand(outbox, options.allowControl, line);
        }
      }
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  errors.Drain();
  return ExitReport(status, errors);
}
