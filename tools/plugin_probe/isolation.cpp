/*
 * Runs the inspection of one library in a forked child and gathers the result in the parent over a
 * pipe, so that a crash or a hang in the plugin costs only the child. RunChild announces a step
 * before starting it and sends report text and findings as tagged records; InspectInChild reads
 * them into an Examined and restarts its time limit at each step. A kDone record marks the report
 * as complete. If the pipe closes or the limit passes without one, Unfinished builds the findings
 * from the last step announced and the child's wait status.
 */
#include "isolation.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "base/error_text.h"
#include "probe.h"
#include "report.h"

namespace dvr::inspect {
namespace {

// The child's records: a tag byte, a 4-byte length, then the bytes.
enum Tag : char {
  kStep = 's',      // a step begins: "map", "Load", "Unload", "report"
  kText = 't',      // a part of the report
  kUnmapped = 'u',  // the loader could not map the library
  kRefused = 'r',
  kVerdict = 'v',  // the core's message
  kWarning = 'w',
  kNote = 'n',
  kAccepted = 'a',  // the systemID, 8 hexadecimal digits
  kDone = 'd',
};

// One tag byte plus the 4-byte length. The length is in the machine's own byte order, which suits
// both ends because the child is a fork of the reader.
constexpr std::size_t kRecordHeader = 5;

// A pipe may take only part of a large write, so this goes on from where the last one stopped. A
// size of 0 succeeds without writing.
bool WriteAll(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Sends one record: kStep with "Load" becomes 's', the length 4 and four letters, 9 bytes in all.
// Records such as kDone have length 0 and consist of the header alone.
void Send(int fd, Tag tag, const std::string& text = "") {
  const auto length = static_cast<uint32_t>(text.size());
  char header[kRecordHeader];
  header[0] = tag;
  std::memcpy(header + 1, &length, sizeof length);
  // The parent reads to the end; a write it no longer takes is of no use.
  if (WriteAll(fd, header, sizeof header)) {
    WriteAll(fd, text.data(), text.size());
  }
}

// Lets the report's FILE* printers write into memory. The stream's buffer and size are final only
// after fclose, so the string is built after it, and the buffer is then the caller's to free.
std::string Printed(const std::function<void(std::FILE*)>& print) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* stream = open_memstream(&buffer, &size);
  if (stream == nullptr) return "";
  print(stream);
  std::fclose(stream);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

// The child's whole life: it runs the steps in order, sending each part of the report as soon as
// it exists, so what was sent before a crash still reaches the parent. It must end by _exit, since
// returning would run the parent's code a second time.
[[noreturn]] void RunChild(const std::string& path, int fd) {
  // Let a fault in the plugin end this process by its own signal, whatever
  // handlers the tool's runtime has set, and never outlive the tool.
  for (const int fatal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
    std::signal(fatal, SIG_DFL);
  }
  prctl(PR_SET_PDEATHSIG, SIGKILL);

  // Sent before the work begins, because a constructor in the library may crash or hang and the
  // parent can name only a step it has heard of.
  Send(fd, kStep, "map");
  Inspection inspection = Map(path);
  Send(fd, kText, Printed([&](std::FILE* s) { PrintHead(s, inspection); }));
  if (!inspection.mapped) {
    Send(fd, kUnmapped, inspection.mapError);
    // A library that cannot be mapped is still a complete report; without this record the parent
    // would take the exit for a plugin that ended the process.
    Send(fd, kDone);
    _exit(0);
  }
  Send(fd, kStep, "Load");
  RunLoad(inspection);
  Send(fd, kText, Printed([&](std::FILE* s) { PrintLoad(s, inspection); }));
  Send(fd, kStep, "Unload");
  RunUnload(inspection);
  Send(fd, kText, Printed([&](std::FILE* s) { PrintUnload(s, inspection); }));
  Send(fd, kStep, "report");
  const Findings findings = Examine(inspection);
  if (findings.refused) Send(fd, kRefused);
  Send(fd, kVerdict, findings.coreMessage);
  for (const std::string& warning : findings.warnings) {
    Send(fd, kWarning, warning);
  }
  for (const std::string& note : findings.notes) Send(fd, kNote, note);
  if (!findings.refused) {
    char id[16];
    std::snprintf(id, sizeof id, "%08X", inspection.plugin.loadOut.systemID);
    Send(fd, kAccepted, id);
  }
  Send(fd, kDone);
  // No exit handlers, no unmapping: the plugin's threads and destructors
  // get no chance to run once the report is out.
  _exit(0);
}

// Gives "signal 11 (SIGSEGV)" for a segmentation fault; a signal without an abbreviation shows as
// "SIG?".
std::string SignalWords(int signal) {
  const char* abbreviation = sigabbrev_np(signal);
  char text[64];
  std::snprintf(text, sizeof text, "signal %d (SIG%s)", signal,
                abbreviation != nullptr ? abbreviation : "?");
  return text;
}

// What the core makes of a child that never finished its report.
void Unfinished(Examined& examined, const std::string& step, bool timedOut,
                int waitStatus, int timeoutSeconds) {
  Findings& findings = examined.findings;
  findings.refused = true;
  // An empty step means the child ended before its first record arrived, which is counted as part
  // of mapping.
  const bool mapping = step == "map" || step.empty();
  const bool atStop = step == "Unload";
  const std::string when =
      atStop ? "at its stop" : (step == "report" ? "" : "at start-up");
  std::string what;
  // Tested before the wait status, which after a timeout would only show the SIGKILL the parent
  // itself sent.
  if (timedOut) {
    what = mapping ? "the library was not mapped within " +
                         std::to_string(timeoutSeconds) +
                         " s (a constructor of its own or of a library it "
                         "needs did not return)"
                   : step + " did not return within " +
                         std::to_string(timeoutSeconds) + " s";
    findings.warnings.push_back(
        what + (atStop ? ": the core's stop would wait for it"
                       : ": the core would wait for it and never finish its "
                         "start"));
    findings.verdict = "the core would hang in this plugin (" + what + ")";
    examined.outcome = mapping ? "hangs while mapped" : "hangs in " + step;
    return;
  }
  if (WIFSIGNALED(waitStatus)) {
    const std::string signal = SignalWords(WTERMSIG(waitStatus));
    if (mapping) {
      what = "the library crashed with " + signal +
             " while it was being mapped, in a constructor of its own or of a "
             "library it needs";
    } else if (step == "report") {
      what = "the plugin's process ended with " + signal +
             " after Unload returned, before its report was complete (a "
             "thread the plugin left running is the likely cause)";
    } else {
      what = step + " crashed with " + signal;
    }
    examined.outcome = mapping ? "crashes while mapped" : "crashes in " + step;
  } else {
    const int status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
    what = (mapping ? std::string("the library") : step) +
           " ended the process (exit status " + std::to_string(status) + ")";
    examined.outcome = "ends the process";
  }
  // A segmentation fault in Load gives "Load crashed with signal 11 (SIGSEGV): the core would
  // crash at start-up with it"; in the report step, where `when` is empty, the words "at start-up"
  // drop out.
  findings.warnings.push_back(what + ": the core would " +
                              (WIFSIGNALED(waitStatus) ? "crash" : "end") +
                              (when.empty() ? "" : " " + when) + " with it");
  findings.verdict = "the core would not survive this plugin: " + what;
}

// Without a process of its own the library is not inspected at all: it
// counts as one that cannot be mapped.
void Unstarted(Examined& examined, int error) {
  examined.mapped = false;
  examined.outcome = "not inspected";
  examined.mapError =
      "cannot start a process to inspect it: " + ErrorText(error);
  examined.report = "plugin-inspect: " + examined.filename +
                    "\n\nFile\n  path                 " + examined.path +
                    "\n  not inspected        " + examined.mapError + "\n";
}

}  // namespace

Examined InspectInChild(const std::string& path, int timeoutSeconds) {
  Examined examined;
  examined.path = path;
  const std::size_t slash = path.rfind('/');
  examined.filename =
      slash == std::string::npos ? path : path.substr(slash + 1);
  // Stands for a child that finishes its report without kAccepted; the other endings overwrite it.
  examined.outcome = "refused";

  int ends[2];
  // Close-on-exec keeps a program the plugin may start from holding the write end open, which
  // would hide the child's end from the parent.
  if (pipe2(ends, O_CLOEXEC) != 0) {
    Unstarted(examined, errno);
    return examined;
  }
  // Otherwise the child would inherit unwritten output and print it again if the plugin flushed
  // the streams or called exit.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    // Before the two closes, which may change errno.
    Unstarted(examined, errno);
    close(ends[0]);
    close(ends[1]);
    return examined;
  }
  if (child == 0) {
    close(ends[0]);
    RunChild(path, ends[1]);
  }
  // The parent must drop its own copy of the write end, or read would not report end of file when
  // the child dies.
  close(ends[1]);

  using Clock = std::chrono::steady_clock;
  const std::chrono::seconds limit(timeoutSeconds);
  auto deadline = Clock::now() + limit;
  std::string step;
  // Bytes received but not yet decoded; one read may hold several records or end in the middle of
  // one.
  std::string pending;
  bool done = false;
  bool timedOut = false;
  while (!done) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd watched{ends[0], POLLIN, 0};
    const int ready = poll(&watched, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // Timeouts also come back here: the test at the top of the loop decides whether the deadline
    // has passed.
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t got = read(ends[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the child is gone
    pending.append(buffer, static_cast<std::size_t>(got));
    while (!done && pending.size() >= kRecordHeader) {
      uint32_t length = 0;
      std::memcpy(&length, pending.data() + 1, sizeof length);
      // The record is not whole yet, so wait for more: with 9 bytes pending and a length of 10,
      // only 4 of the 10 have come. The loop condition keeps the subtraction from going below
      // zero.
      if (pending.size() - kRecordHeader < length) break;
      const char tag = pending[0];
      std::string text = pending.substr(kRecordHeader, length);
      pending.erase(0, kRecordHeader + length);
      Findings& findings = examined.findings;
      switch (tag) {
        case kStep:
          step = text;
          // The limit holds for each step, not for the whole child: with 5 seconds, Load may take
          // 4 and Unload another 4.
          deadline = Clock::now() + limit;
          break;
        case kText:
          examined.report += text;
          break;
        case kUnmapped:
          examined.mapped = false;
          examined.mapError = text;
          examined.outcome = "cannot be mapped";
          break;
        case kRefused:
          findings.refused = true;
          break;
        case kVerdict:
          findings.coreMessage = text;
          break;
        case kWarning:
          findings.warnings.push_back(text);
          break;
        case kNote:
          findings.notes.push_back(text);
          break;
        case kAccepted:
          examined.accepted = true;
          examined.outcome = "loads";
          examined.systemID =
              static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 16));
          break;
        case kDone:
          done = true;
          break;
        default:
          break;
      }
    }
  }
  close(ends[0]);
  // Has to come before waitpid, which would otherwise wait for as long as the plugin hangs. The
  // wait is needed in every case, to collect the child and leave no zombie.
  if (timedOut) kill(child, SIGKILL);
  int waitStatus = 0;
  while (waitpid(child, &waitStatus, 0) < 0 && errno == EINTR) {
  }
  // Once the report is complete, how the child ended no longer matters:
  // a thread of the plugin may have faulted on its way out.
  if (!done) {
    // The child ended before PrintHead's text arrived, so a short heading is made up here to name
    // the library above its findings.
    if (examined.report.empty()) {
      examined.report = "plugin-inspect: " + examined.filename +
                        "\n\nFile\n  path                 " + path + "\n";
    }
    Unfinished(examined, step, timedOut, waitStatus, timeoutSeconds);
  }
  return examined;
}

}  // namespace dvr::inspect
