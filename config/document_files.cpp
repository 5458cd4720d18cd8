#include "config/document_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace dvr {
namespace {

// The kept copies of one file: ".damaged" and ".damaged.1" to this less one.
constexpr int kKeptCopies = 100;

// rename without replacing `to`. File systems without RENAME_NOREPLACE
// (some network ones) get a look first, which a racing creator can beat.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct stat status {};
  if (lstat(to.c_str(), &status) == 0) return EEXIST;
  return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

int OpenDocument(const std::string& path) {
  return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_LARGEFILE | O_CLOEXEC);
}

bool RegularFileSize(int fd, uint64_t& size) {
  // The 64-bit status: a 32-bit build's plain one cannot hold the size of
  // a file beyond 2 GiB and would fail instead.
  struct stat64 status {};
  if (fstat64(fd, &status) != 0) return false;
  if (!S_ISREG(status.st_mode)) {
    errno = 0;
    return false;
  }
  size = static_cast<uint64_t>(status.st_size);
  return true;
}

int KeepAside(const std::string& fileName, std::string& keptAs) {
  for (int copy = 0; copy < kKeptCopies; ++copy) {
    std::string name = fileName + ".damaged";
    if (copy > 0) name += "." + std::to_string(copy);
    const int error = RenameNoReplace(fileName, name);
    if (error == 0) {
      keptAs = name;
      return 0;
    }
    if (error != EEXIST) return error;
  }
  return EEXIST;
}

}  // namespace dvr
