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
#include "config/config_limits.h"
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

// A descriptor closed when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int descriptor) : number(descriptor) {}
  ~Descriptor() {
    if (number >= 0) close(number);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd() const { return number; }
  // Closes now: a failed close can be the first report of a failed write
  // (NFS, quota). 0 or the error number.
  int Close() {
    const int result = close(number);
    number = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int number;
};

// Copies the bytes of `in` to `out`: 0, or the error number of the step
// that failed.
int CopyBytes(int in, int out) {
  char buffer[kCopyBuffer];
  for (;;) {
    const ssize_t got = read(in, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return 0;
    if (!WriteAll(out, buffer, static_cast<std::size_t>(got))) return errno;
  }
}

// The result of a copy that was not made because the source is no plain
// file; never an error number.
constexpr int kNotAFile = -1;

// Copies `source` into the backup folder `folder` as `name`: 0, kNotAFile,
// or the error number of the step that failed. The copy is written under a
// temporary name and renamed over the old one only once it is whole and on
// the disk, so a full disk or a crash leaves the last good copy; and it is
// created afresh, so a link or a file already there is replaced, never
// written through, and the copy gets the source's bits less the umask.
int CopyFile(const std::string& source, int folder, const std::string& name) {
  // O_NONBLOCK: a pipe put in the document's place after the type check
  // must not hang start-up. O_LARGEFILE (and fstat64): a 32-bit build must
  // still measure a file beyond 2 GiB to refuse it as too large.
  Descriptor in(
      open(source.c_str(), O_RDONLY | O_NONBLOCK | O_LARGEFILE | O_CLOEXEC));
  if (in.fd() < 0) return errno;
  struct stat64 info {};
  if (fstat64(in.fd(), &info) != 0) return errno;
  if (!S_ISREG(info.st_mode)) return kNotAFile;
  // A sparse file costs its owner nothing, its copy real blocks.
  if (static_cast<uint64_t>(info.st_size) > kLargestConfigFile) return EFBIG;

  // A temporary a crash left behind, or anything planted under its name,
  // goes first; the link itself, not what it points to.
  const std::string temporary = name + ".tmp";
  if (unlinkat(folder, temporary.c_str(), 0) != 0 && errno != ENOENT) {
    return errno;
  }
  Descriptor out(openat(folder, temporary.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        info.st_mode & 0777));
  if (out.fd() < 0) return errno;
  int error = CopyBytes(in.fd(), out.fd());
  // The data must be on the disk before the rename is: otherwise a crash
  // could leave an empty file where the good copy was.
  if (error == 0 && fsync(out.fd()) != 0) error = errno;
  const int closed = out.Close();
  if (error == 0) error = closed;
  if (error == 0 &&
      renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
    error = errno;
  }
  if (error != 0) unlinkat(folder, temporary.c_str(), 0);
  return error;
}

// Opens the backup folder for the copies; -1 with errno set. A folder that
// is itself a link would send the copies wherever it points: refused with
// ELOOP (O_DIRECTORY would turn that into ENOTDIR). Each copy is made
// through this descriptor, so the folder cannot be swapped midway either.
int OpenFolder(const std::string& path) {
  // O_NONBLOCK: a pipe swapped in after the folder was made must not hang.
  const int fd =
      open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info {};
  int error = ENOTDIR;
  if (fstat(fd, &info) != 0) {
    error = errno;
  } else if (S_ISDIR(info.st_mode)) {
    return fd;
  }
  close(fd);
  errno = error;
  return -1;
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

  const Descriptor folder(OpenFolder(backup.string()));
  const int folderError = folder.fd() < 0 ? errno : 0;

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
    // A leftover is worth a line whatever it is: an interrupted save can
    // leave a directory under that name.
    if (kind == EntryKind::kLeftover) {
      CoreLog(kFoundLevel, "Config: found %s", name.c_str());
      continue;
    }
    // A directory named "x.xml" is not a document, nor is a pipe, socket or
    // device, whatever its name: skip them. A symbolic link counts as what
    // it points to; one that points nowhere is left for the copy to report.
    struct stat info {};
    if (stat(source.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) continue;
    const fs::path destination = backup / name;
    const int copyError = folderError != 0
                              ? folderError
                              : CopyFile(source.string(), folder.fd(), name);
    if (copyError != 0 && copyError != kNotAFile) {
      CoreLog(kFailureLevel, "Failed to copy %s to %s, %d: %s", source.c_str(),
              destination.c_str(), copyError, ErrorText(copyError).c_str());
    }
  }
}

}  // namespace dvr
