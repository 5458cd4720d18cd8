#pragma once

// Reads a settings or figures file whole, within a bound: a regular file
// only, opened O_NONBLOCK so that a FIFO put in its place cannot hang the
// reader, and refused (EFBIG) past `limit` bytes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace dvr {

// False with `error` set (an errno value; EINVAL for what is not a
// regular file) when the file cannot be read whole.
inline bool ReadSmallFile(const std::string& path, std::size_t limit,
                          std::string& text, int& error) {
  text.clear();
  error = 0;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return false;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    error = errno;
  } else if (!S_ISREG(status.st_mode)) {
    error = EINVAL;
  } else if (static_cast<unsigned long long>(status.st_size) > limit) {
    error = EFBIG;
  }
  char buffer[8192];
  while (error == 0) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
    } else if (n == 0) {
      break;
    } else if (text.size() + static_cast<std::size_t>(n) > limit) {
      error = EFBIG;
    } else {
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  if (error != 0) text.clear();
  return error == 0;
}

}  // namespace dvr
