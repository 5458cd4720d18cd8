/*
 * Measures whether a save cut short by SIGKILL leaves a document that can be recovered. Each round
 * forks a child that saves two known documents to one file in turn, kills it after a random delay,
 * notes which of the file, its backup and its pending copy exist, then runs the recovery and
 * compares bytes with the printed forms of both documents. The notes must be taken before
 * LoadWithRecovery, which may change what is on disk. Results gather in one CrashFigures, which
 * DescribeCrashFigures turns into text.
 */
#include "config/crash_consistency.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include <tinyxml.h>

#include "config/xml_file.h"
#include "support/temp_dir.h"

namespace dvr::test {
namespace {

constexpr std::size_t kFailuresKept = 5;

// A settings-like document of `items` rows; the two documents differ in
// size as well, so that a cut or a mix of them cannot pass for either.
XmlDocument Settings(int items, const std::string& tag) {
  XmlDocument document;
  document.LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", ""));
  auto* root = new TiXmlElement("Settings");
  // The document owns its root from here on, and the root its rows; none of them is deleted by
  // hand.
  document.LinkEndChild(root);
  for (int i = 0; i < items; ++i) {
    auto* row = new TiXmlElement("Plugin");
    row->SetAttribute("ID", i);
    row->SetAttribute("Name", tag + std::to_string(i));
    row->LinkEndChild(new TiXmlText("value of " + tag + std::to_string(i)));
    root->LinkEndChild(row);
  }
  return document;
}

// The result is compared with the saved file byte for byte, so the indent of four spaces and the
// line break must match what SaveDurably writes.
std::string Printed(const TiXmlDocument& document) {
  TiXmlPrinter printer;
  printer.SetIndent("    ");
  printer.SetLineBreak("\n");
  document.Accept(&printer);
  return printer.Str();
}

// lstat looks at the entry itself, so a dangling link counts as existing.
bool Exists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

// The child: saves the two documents in turn until it is killed, and ends
// by itself only when a save fails.
[[noreturn]] void SaveForever(pid_t parent, int ready, const std::string& file,
                              XmlDocument& first, XmlDocument& second) {
  // Never outlive a test that died.
  prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  // If the parent died before prctl took effect, no signal will ever come; the changed parent id
  // shows it.
  if (getppid() != parent) _exit(3);
  const char byte = 1;
  if (write(ready, &byte, 1) != 1) _exit(4);
  for (;;) {
    // The file holds `first` when the first round starts, so saving `second` first makes that save
    // replace one text with the other.
    if (!second.SaveDurably(file) || !first.SaveDurably(file)) _exit(2);
  }
}

}  // namespace

CrashFigures RunCrashRounds(const std::string& directory, int kills,
                            uint32_t seed) {
  const std::string file = directory + "/settings.xml";
  const std::string backup = file + ".bak";
  const std::string pending = file + ".pending";
  XmlDocument first = Settings(400, "first");
  XmlDocument second = Settings(100, "second");
  const std::string firstText = Printed(first);
  const std::string secondText = Printed(second);

  CrashFigures figures;
  // Messages beyond the first kFailuresKept are dropped. The number is the count of kills so far:
  // 1 for the first round, 0 when the initial save fails.
  auto lose = [&figures](const std::string& what) {
    if (figures.failures.size() < kFailuresKept) {
      figures.failures.push_back("round " + std::to_string(figures.kills) +
                                 ": " + what);
    }
  };
  if (!first.SaveDurably(file)) {
    lose("the first save failed: " + first.ErrorText());
    return figures;
  }

  // One seed gives the same series of delays; where each kill lands still depends on scheduling.
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay(200, 6000);
  const pid_t parent = getpid();
  for (int round = 0; round < kills; ++round) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
      lose("pipe failed");
      break;
    }
    const pid_t child = fork();
    if (child < 0) {
      close(ready[0]);
      close(ready[1]);
      lose("fork failed");
      break;
    }
    if (child == 0) {
      close(ready[0]);
      // Does not return. A child that went on from here would run the parent's half of the loop.
      SaveForever(parent, ready[1], file, first, second);
    }
    // While the parent held this end open, a child that died before writing its byte would leave
    // the read below waiting forever instead of at end-of-file.
    close(ready[1]);
    // The delay counts from the moment the child starts saving, however
    // long a fork takes in this build; it places the kill, it waits for
    // nothing.
    char byte = 0;
    while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    kill(child, SIGKILL);
    int status = 0;
    // Once the child is reaped no save is under way, so the files below stand still while they are
    // examined.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ++figures.kills;

    const bool hadFile = Exists(file);
    const bool hadBackup = Exists(backup);
    // At most one of these three counts rises in a round, and none when both entries are gone. The
    // pending count is independent of them.
    if (hadFile && hadBackup) ++figures.withBackup;
    if (hadFile && !hadBackup) ++figures.fileAlone;
    if (!hadFile && hadBackup) ++figures.backupOnly;
    if (Exists(pending)) ++figures.pendingLeft;
    // Whatever the file holds, it is a whole document, before any recovery.
    const std::string left = hadFile ? ReadFile(file) : firstText;

    XmlDocument loaded;
    const bool recovered = loaded.LoadWithRecovery(file);
    const std::string onDisk = ReadFile(file);
    std::string lost;
    // Checked first, because a child that exited by itself, with 2 after a failed save for
    // example, was not stopped in the middle of one and the round proves nothing.
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
      lost = "the saver ended by itself";
    } else if (left != firstText && left != secondText) {
      lost = "the kill left a cut file (" + std::to_string(left.size()) +
             " bytes)";
    } else if (!recovered) {
      lost =
          "neither the file nor its backup loads (" + loaded.ErrorText() + ")";
    } else if (onDisk != firstText && onDisk != secondText) {
      lost = "the file holds neither document (" +
             std::to_string(onDisk.size()) + " bytes)";
    } else if (Printed(loaded) != onDisk) {
      lost = "the loaded document differs from the file";
    } else if (Exists(backup)) {
      lost = "the backup is still there after recovery";
    }
    if (lost.empty()) {
      ++figures.survived;
      continue;
    }
    lose(lost + (hadFile ? ", file" : ", no file") +
         (hadBackup ? ", backup" : ", no backup"));
    // Start the next round from a known state.
    if (!first.SaveDurably(file)) break;
  }
  return figures;
}

std::string DescribeCrashFigures(const CrashFigures& figures, uint32_t seed) {
  std::string line =
      std::to_string(figures.survived) + " of " +
      std::to_string(figures.kills) + " kills survived (seed " +
      std::to_string(seed) + "); the kill left the file alone " +
      std::to_string(figures.fileAlone) + " times, the file and its backup " +
      std::to_string(figures.withBackup) + ", only the backup " +
      std::to_string(figures.backupOnly) + ", and a pending file " +
      std::to_string(figures.pendingLeft);
  for (const std::string& failure : figures.failures) {
    line += "\n  " + failure;
  }
  return line;
}

}  // namespace dvr::test
