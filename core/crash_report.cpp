#include "core/crash_report.h"

#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace dvr {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

const char* SignalName(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

// Appends to a fixed buffer, always leaving room for the terminating NUL.
class LineWriter {
 public:
  LineWriter(char* buffer, std::size_t size) : out(buffer), room(size) {
    if (room > 0) out[0] = '\0';
  }
  void Text(const char* text) {
    for (; text != nullptr && *text != '\0'; ++text) Char(*text);
  }
  // A name from outside, on one line and unambiguous: \\, \n, \r, \t,
  // and \xNN for the other control characters.
  void Escaped(const char* text) {
    for (; text != nullptr && *text != '\0'; ++text) {
      const auto c = static_cast<unsigned char>(*text);
      if (c == '\\') {
        Text("\\\\");
      } else if (c == '\n') {
        Text("\\n");
      } else if (c == '\r') {
        Text("\\r");
      } else if (c == '\t') {
        Text("\\t");
      } else if (c < 0x20 || c == 0x7F) {
        const char escape[] = {'\\', 'x', "0123456789abcdef"[c >> 4],
                               "0123456789abcdef"[c & 0xF], '\0'};
        Text(escape);
      } else {
        Char(static_cast<char>(c));
      }
    }
  }
  void Decimal(uint32_t value) {
    char digits[10];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0) Char(digits[--n]);
  }
  void Hex8(uint32_t value) {
    Text("0x");
    for (int shift = 28; shift >= 0; shift -= 4) {
      Char("0123456789abcdef"[(value >> shift) & 0xF]);
    }
  }
  std::size_t Length() const { return length; }

 private:
  void Char(char c) {
    if (length + 1 >= room) return;
    out[length++] = c;
    out[length] = '\0';
  }
  char* out;
  std::size_t room;
  std::size_t length = 0;
};

// One datagram to the local system log, as syslog(3) would send it; the
// library call itself is not safe here.
void SendToSystemLog(const char* line, int priority) {
  char message[600];
  LineWriter writer(message, sizeof message);
  writer.Text("<");
  writer.Decimal(static_cast<uint32_t>(LOG_USER | (priority & LOG_PRIMASK)));
  writer.Text(">");
  writer.Text(program_invocation_short_name);
  writer.Text("[");
  writer.Decimal(static_cast<uint32_t>(getpid()));
  writer.Text("]: ");
  writer.Text(line);
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, "/dev/log", sizeof "/dev/log");
  (void)sendto(fd, message, writer.Length(), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&address), sizeof address);
  close(fd);
}

void WriteAll(int fd, const char* bytes, std::size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    length -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void WriteOperatorLine(const char* line, int priority) {
  SendToSystemLog(line, priority);
  // One write, so that the line stays whole among other writers.
  char text[600];
  LineWriter writer(text, sizeof text - 1);
  writer.Text(line);
  std::size_t length = writer.Length();
  text[length++] = '\n';
  WriteAll(STDERR_FILENO, text, length);
}

namespace {

std::atomic<bool> crashReported{false};

// The process that sent the signal, or 0 when the core itself caused or
// raised it (a fault, abort()): only then is the running call to blame.
int SenderOf(const siginfo_t* info) {
  if (info == nullptr) return 0;
  if (info->si_code != SI_USER && info->si_code != SI_QUEUE &&
      info->si_code != SI_TKILL) {
    return 0;
  }
  return info->si_pid == getpid() ? 0 : static_cast<int>(info->si_pid);
}

void OnFatalSignal(int signal, siginfo_t* info, void*) {
  const int savedErrno = errno;
  // One line per process: a second thread that crashes meanwhile only
  // waits for the end.
  if (!crashReported.exchange(true)) {
    char line[512];
    FormatCrashLine(line, sizeof line, signal, CurrentThreadRole(),
                    CurrentCall(), SenderOf(info));
    WriteOperatorLine(line, LOG_CRIT);
  }
  // The same end as without the report: the default action, raised again
  // (a fault repeats anyway once this returns).
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  sigaction(signal, &standard, nullptr);
  raise(signal);
  errno = savedErrno;
}

// A signal stack per core thread, freed with the thread.
class CrashStack {
 public:
  void Ensure() {
    if (memory != nullptr) return;
    const std::size_t size = std::size_t{64} * 1024;
    memory = std::malloc(size);
    if (memory == nullptr) return;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = size;
    if (sigaltstack(&stack, nullptr) != 0) {
      std::free(memory);
      memory = nullptr;
    }
  }
  CrashStack() = default;
  CrashStack(const CrashStack&) = delete;
  CrashStack& operator=(const CrashStack&) = delete;
  ~CrashStack() {
    if (memory == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    std::free(memory);
  }

 private:
  void* memory = nullptr;
};

thread_local CrashStack crashStack;

}  // namespace

std::size_t FormatCrashLine(char* buffer, std::size_t size, int signal,
                            ThreadRole role, const CallSite& call, int sender) {
  LineWriter line(buffer, size);
  line.Text(kCrashLinePrefix);
  line.Decimal(static_cast<uint32_t>(signal));
  line.Text(" (");
  line.Text(SignalName(signal));
  line.Text(")");
  if (sender > 0) {
    // Whatever runs when someone else's signal arrives is not its cause.
    line.Text(" sent by process ");
    line.Decimal(static_cast<uint32_t>(sender));
    return line.Length();
  }
  line.Text(" on the ");
  line.Text(ThreadRoleName(role));
  line.Text(" thread ");
  if (call.filename == nullptr) {
    line.Text("outside any plugin call");
  } else if (call.kind == CallKind::kMappingLibrary) {
    line.Text("while mapping plugin ");
    line.Escaped(call.filename);
  } else {
    line.Text(call.kind == CallKind::kReleasingData
                  ? "releasing data of plugin "
                  : "in plugin ");
    line.Escaped(call.filename);
    line.Text(" (systemID ");
    line.Hex8(call.systemID);
    line.Text(")");
    if (call.kind == CallKind::kEntryPoint) {
      line.Text(", entry point ");
      line.Text(call.entry);
    }
  }
  return line.Length();
}

void InstallCrashReport() {
  struct sigaction action {};
  action.sa_sigaction = &OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (const int signal : kFatalSignals) sigaction(signal, &action, nullptr);
}

void EnterCoreThread(ThreadRole role) {
  MarkThreadRole(role);
  crashStack.Ensure();
}

}  // namespace dvr
