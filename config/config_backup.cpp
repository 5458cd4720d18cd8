#include "config/config_backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "base/error_text.h"
#include "log/core_log.h"

namespace dvr {
namespace {

namespace fs = boost::filesystem;

constexpr int32_t kFoundLevel = 50;
constexpr int32_t kFailureLevel = 75;
constexpr std::size_t kCopyBuffer = 16384;

enum class EntryKind { kDocument, kLeftover, kOther };

// The name from its last dot on; empty when it has none.
std::string LastExtension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() &&
         text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Only the last extension counts, compared case-sensitively, so "a.xml~"
// and "A.XML" are not documents and "notes.bak" is no save's leftover.
EntryKind KindOf(const std::string& name) {
  const std::string extension = LastExtension(name);
  if (extension == ".xml") return EntryKind::kDocument;
  if (extension == ".pending" || extension == ".bak") {
    const std::string document = name.substr(0, name.size() - extension.size());
    if (EndsWith(document, ".xml")) return EntryKind::kLeftover;
  }
  return EntryKind::kOther;
}

// Writes all of `size` bytes, resuming after signals and short writes.
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Copies `source` over `destination`: 0, or the error number of the step
// that failed. Boost's copy_file gives a new file the source's mode as it
// is, ignoring the umask, which would make the core's private copies as
// readable as the documents; open() with the source's bits applies it.
int CopyFile(const std::string& source, const std::string& destination) {
  // O_NONBLOCK: a pipe put in the document's place after the type check
  // must not hang start-up; it changes nothing for a regular file.
  const int in = open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat info {};
  if (fstat(in, &info) != 0) {
    const int error = errno;
    close(in);
    return error;
  }
  const int out =
      open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
           info.st_mode & 0777);
  if (out < 0) {
    const int error = errno;
    close(in);
    return error;
  }
  int error = 0;
  char buffer[kCopyBuffer];
  for (;;) {
    const ssize_t got = read(in, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (got == 0) break;
    if (!WriteAll(out, buffer, static_cast<std::size_t>(got))) {
      error = errno;
      break;
    }
  }
  // A failed close can be the first report of a failed write (NFS, quota).
  if (close(out) != 0 && error == 0) error = errno;
  close(in);
  return error;
}

}  // namespace

void BackupConfiguration(const std::string& coreDirectory,
                         BackupDirection direction) {
  const fs::path backup =
      fs::path(coreDirectory) /
      (direction == BackupDirection::kUp ? "configbackupUP" : "configbackupDN");
  boost::system::error_code error;
  fs::create_directory(backup, error);
  if (error) {
    CoreLog(kFailureLevel,
            "Failed to create config backup directory %s, %d: %s",
            backup.c_str(), error.value(), ErrorText(error.value()).c_str());
    return;
  }

  const fs::path working = fs::current_path(error);
  if (error) return;
  fs::directory_iterator entry(working, error);
  if (error) return;
  // The throwing increment: a listing that breaks off midway is as
  // unexpected at start-up as any other failure there, and ends the process.
  for (const fs::directory_iterator end; entry != end; ++entry) {
    const fs::path& source = entry->path();
    const std::string name = source.filename().string();
    const EntryKind kind = KindOf(name);
    if (kind == EntryKind::kOther) continue;
    // A directory named "x.xml" is not a document, nor is a pipe, socket or
    // device, whatever its name: skip them. A symbolic link counts as what
    // it points to; one that points nowhere is left for the copy to report.
    struct stat info {};
    if (stat(source.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) continue;
    if (kind == EntryKind::kLeftover) {
      CoreLog(kFoundLevel, "Config: found %s", name.c_str());
      continue;
    }
    const fs::path destination = backup / name;
    const int copyError = CopyFile(source.string(), destination.string());
    if (copyError != 0) {
      CoreLog(kFailureLevel, "Failed to copy %s to %s, %d: %s", source.c_str(),
              destination.c_str(), copyError, ErrorText(copyError).c_str());
    }
  }
}

}  // namespace dvr
