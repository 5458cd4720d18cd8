/*
 * Appends text through a raw descriptor, syncs it in batches, rotates the file by size and carries
 * on through outages. An append opens the file if needed, writes, then syncs and rotates when due,
 * all under one mutex. A failed open or write leaves no descriptor, so the first append after the
 * retry time starts again with an open. The functions that run under the mutex only collect
 * notices; their callers deliver them once it is released, because a notice can lead back into an
 * append.
 */
#include "log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <utility>

#include "base/clock.h"
#include "base/error_text.h"

namespace logpi {

namespace {

// Writes all of `text`; 0, or the error number of the write that failed.
int WriteAll(int fd, const std::string& text) {
  // A write may take only part of the text, so each round resumes at `done`.
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // Zero bytes without an error would otherwise repeat forever.
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// 0, or the error of a sync that failed. A file that cannot be synced at
// all (a pipe, a terminal) is not an error of the log.
int SyncFile(int fd) {
  if (::fsync(fd) == 0 || errno == EINVAL || errno == EROFS) return 0;
  return errno;
}

// Whole seconds print as seconds, anything else as truncated milliseconds: 5000000000 gives "5 s",
// 1500000000 gives "1500 ms".
std::string Interval(int64_t ns) {
  char text[32];
  if (ns % 1000000000 == 0) {
    std::snprintf(text, sizeof text, "%lld s",
                  static_cast<long long>(ns / 1000000000));
  } else {
    std::snprintf(text, sizeof text, "%lld ms",
                  static_cast<long long>(ns / 1000000));
  }
  return text;
}

}  // namespace

LogFile::LogFile(std::string path, LogFileLimits fileLimits,
                 NoticeFunction noticeFunction)
    : filePath(std::move(path)),
      limits(fileLimits),
      notify(std::move(noticeFunction)) {}

LogFile::~LogFile() {
  // Joined before the lock is taken: the thread needs the mutex to leave its loop, so joining
  // under it would deadlock.
  StopSyncThread();
  dvr::MutexLock lock(mutex);
  if (fd >= 0) {
    if (dirty) SyncFile(fd);
    ::close(fd);
  }
}

void LogFile::Append(const std::string& lines, std::size_t count,
                     bool syncNow) {
  std::vector<Notice> notices;
  {
    dvr::MutexLock lock(mutex);
    AppendLocked(lines, count, syncNow, dvr::SteadyNowNs(), notices);
  }
  Notify(notices);
}

void LogFile::AppendLocked(const std::string& lines, std::size_t count,
                           bool syncNow, int64_t now,
                           std::vector<Notice>& notices) {
  if (fd < 0 && !OpenLocked(now, notices)) {
    lostLines += count;
    return;
  }
  const int error = WriteAll(fd, lines);
  if (error != 0) {
    FailLocked("write", dvr::ErrorText(error), now, notices);
    lostLines += count;
    return;
  }
  size += lines.size();
  // Only a completed write ends an outage. An open that succeeds before a write that fails stays
  // part of the same one, with no second report.
  if (failing) {
    failing = false;
    notices.push_back({50, "log file " + filePath + " is written again; " +
                               std::to_string(lostLines) + " lines were lost"});
    lostLines = 0;
  }
  dirty = true;
  // Without the thread, this append pays for the sync itself once `syncNs` has passed since the
  // last one.
  if (syncNow || (!syncThreadRunning && now - lastSyncNs >= limits.syncNs)) {
    SyncLocked(now, notices);
  } else if (syncThreadRunning) {
    wake.notify_one();
  }
  // Checked after the write, so one append is never split between two files, and a file may pass
  // the limit by the last append.
  if (size >= limits.rotateBytes) RotateLocked(now, notices);
}

bool LogFile::OpenLocked(int64_t now, std::vector<Notice>& notices) {
  if (now < nextOpenNs) return false;
  // The creation mask decides who may read it; the core keeps it private.
  // A link planted in its place is not followed, and a FIFO neither holds
  // the open until someone reads it nor takes the lines.
  fd = ::open(
      filePath.c_str(),
      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
      0666);
  if (fd < 0) {
    FailLocked("open", dvr::ErrorText(errno), now, notices);
    return false;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    // The error text is made before FailLocked runs, whose close could change errno.
    FailLocked("open", dvr::ErrorText(errno), now, notices);
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    FailLocked("open", "not a regular file", now, notices);
    return false;
  }
  // Appending continues an existing file, so its earlier bytes count towards the rotation size.
  size = status.st_size > 0 ? static_cast<uint64_t>(status.st_size) : 0;
  return true;
}

// Closing the descriptor is what sends later appends through OpenLocked. With a `retryNs` of 5 s,
// a failure at 100 s means no new open before 105 s, and lines until then are only counted.
void LogFile::FailLocked(const char* what, const std::string& reason,
                         int64_t now, std::vector<Notice>& notices) {
  if (fd >= 0) ::close(fd);
  fd = -1;
  dirty = false;
  nextOpenNs = now + limits.retryNs;
  if (failing) return;
  failing = true;
  notices.push_back({100, std::string("cannot ") + what + " log file " +
                              filePath + ": " + reason +
                              "; log lines are dropped until it can be "
                              "written again (tried every " +
                              Interval(limits.retryNs) + ")"});
}

void LogFile::SyncLocked(int64_t now, std::vector<Notice>& notices) {
  // Cleared whatever the result: a failed sync is not repeated until another write makes the file
  // dirty.
  dirty = false;
  lastSyncNs = now;
  NoteSyncResult(SyncFile(fd), notices);
}

void LogFile::NoteSyncResult(int error, std::vector<Notice>& notices) {
  if (error == 0) {
    syncFailing = false;
  } else if (!syncFailing) {
    syncFailing = true;
    notices.push_back({100, "cannot sync log file " + filePath + ": " +
                                dvr::ErrorText(error) +
                                "; its last lines may be lost at a crash"});
  }
}

// Copies move from the highest number down, so none is overwritten before it has moved. With
// `keptFiles` 3, .2 becomes .3, .1 becomes .2, then the live file becomes .1. A missing copy only
// makes its own rename fail, which is ignored.
void LogFile::RotateLocked(int64_t now, std::vector<Notice>& notices) {
  if (now < nextRotateNs) return;
  // Each copy moves up one place; the rename onto the last one removes
  // the oldest file.
  for (int k = limits.keptFiles - 1; k >= 1; --k) {
    ::rename((filePath + "." + std::to_string(k)).c_str(),
             (filePath + "." + std::to_string(k + 1)).c_str());
  }
  const int result = limits.keptFiles > 0
                         ? ::rename(filePath.c_str(), (filePath + ".1").c_str())
                         : ::unlink(filePath.c_str());
  // The descriptor stays open on failure, so lines still reach the file while rotation waits for
  // `nextRotateNs`.
  if (result != 0) {
    const int error = errno;
    nextRotateNs = now + limits.retryNs;
    if (!rotateFailing) {
      rotateFailing = true;
      notices.push_back({75, "cannot rotate log file " + filePath + ": " +
                                 dvr::ErrorText(error) +
                                 "; it grows on until it can"});
    }
    return;
  }
  rotateFailing = false;
  if (dirty) SyncFile(fd);  // the old file is complete on disk
  ::close(fd);
  fd = -1;
  dirty = false;
  // Reopened at once, without regard to an earlier retry time. If that fails an outage begins, but
  // the lines just appended are already in the old file.
  nextOpenNs = 0;
  OpenLocked(now, notices);
}

void LogFile::StartSyncThread() {
  dvr::MutexLock lock(mutex);
  if (syncThreadRunning) return;
  // Set under the mutex before the thread exists; the new thread blocks on that mutex until this
  // call returns.
  syncThreadRunning = true;
  stopping = false;
  syncThread = std::thread([this] { RunSyncThread(); });
}

void LogFile::StopSyncThread() {
  {
    // Changed under the mutex so the thread cannot miss it between testing `stopping` and starting
    // to wait. Calling this again, or without a thread, is harmless because of the joinable test.
    dvr::MutexLock lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  if (syncThread.joinable()) syncThread.join();
  dvr::MutexLock lock(mutex);
  // From here on appends do their own timed syncs again.
  syncThreadRunning = false;
}

void LogFile::RunSyncThread() {
  std::vector<Notice> notices;
  dvr::MutexLock lock(mutex);
  while (!stopping) {
    // Every wait is followed by a fresh look at all conditions, so early or spurious wakeups do no
    // harm.
    if (!dirty || fd < 0) {
      lock.Wait(wake);
      continue;
    }
    // With a last sync at 10.0 s and a `syncNs` of 1 s, a line written at 10.2 s is synced at 11.0
    // s, together with those that follow it until then.
    const int64_t due = lastSyncNs + limits.syncNs;
    const int64_t now = dvr::SteadyNowNs();
    if (now < due) {
      lock.WaitUntil(wake, std::chrono::steady_clock::time_point(
                               std::chrono::nanoseconds(due)));
      continue;
    }
    // Cleared before the mutex is released: an append during the sync sets it again and so gets a
    // sync of its own. Clearing it afterwards would lose that mark.
    dirty = false;
    lastSyncNs = now;
    // A copy of the descriptor lets Append go on while the disk works; if
    // the file is rotated meanwhile, the old one is still worth syncing.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    // With no descriptor to spare, the sync runs under the mutex and appends wait for it.
    if (copy < 0) {
      NoteSyncResult(SyncFile(fd), notices);
    } else {
      lock.Unlock();
      const int error = SyncFile(copy);
      ::close(copy);
      lock.Lock();
      NoteSyncResult(error, notices);
    }
    if (!notices.empty()) {
      lock.Unlock();
      Notify(notices);
      lock.Lock();
    }
  }
}

void LogFile::Close(
    const std::function<std::string(uint64_t lostLines)>& lastLine) {
  StopSyncThread();
  std::vector<Notice> notices;
  {
    dvr::MutexLock lock(mutex);
    const int64_t now = dvr::SteadyNowNs();
    nextOpenNs = 0;  // the last chance: not bound by the retry interval
    // Runs with the mutex held, so `lastLine` must not call back into this object.
    const std::string line = lastLine(failing ? lostLines : 0);
    AppendLocked(line, 1, true, now, notices);
    if (fd >= 0) ::close(fd);
    fd = -1;
    dirty = false;
  }
  Notify(notices);
}

void LogFile::Notify(std::vector<Notice>& notices) {
  for (const Notice& notice : notices) {
    if (notify) notify(notice);
  }
  // The sync thread reuses its vector, so leftovers would be delivered twice.
  notices.clear();
}

}  // namespace logpi
