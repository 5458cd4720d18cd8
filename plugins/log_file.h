#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"

namespace logpi {

// Something the operator must hear about the log file itself. It goes out
// through the core like any log message, so it must never be raised while
// the file's lock is held.
struct Notice {
  int32_t level;
  std::string text;
};
using NoticeFunction = std::function<void(const Notice&)>;

struct LogFileLimits {
  uint64_t rotateBytes;  // a file that reaches this size is rotated
  int keptFiles;         // rotated copies kept: path.1 (newest) to path.N
  int64_t retryNs;       // an unusable file is tried again at most this often
  int64_t syncNs;        // lines not asked to be synced wait at most this long
};

// The log file and its rotated copies. Every line is written through at
// once; the sync thread (or, without it, the next Append) brings written
// lines to disk at most once per `syncNs`. A file that cannot be opened or
// written is reported once with its path and error, lines are dropped and
// counted while it stays so, and its recovery is reported once with that
// count.
//
// All state sits under one mutex. Notices are handed to the notice
// function after that mutex is released, on the thread whose call caused
// them (the sync thread's own included), so a notice may come straight
// back to Append. Safe from any thread.
class LogFile {
 public:
  LogFile(std::string path, LogFileLimits limits, NoticeFunction notify);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Appends `count` whole lines. `syncNow` brings them to disk before the
  // call returns. Opens the file when needed, at most once per retryNs.
  void Append(const std::string& lines, std::size_t count, bool syncNow)
      EXCLUDES(mutex);

  // Starts syncing written lines from a thread of the file's own, so that
  // no Append waits for the disk unless it asks to.
  void StartSyncThread() EXCLUDES(mutex);

  // Stops the sync thread, writes the line that `lastLine` makes of the
  // number of lines lost in a running outage (opening the file once more
  // if needed), syncs and closes the file.
  void Close(const std::function<std::string(uint64_t lostLines)>& lastLine)
      EXCLUDES(mutex);

  const std::string& path() const { return filePath; }

 private:
  void AppendLocked(const std::string& lines, std::size_t count, bool syncNow,
                    int64_t now, std::vector<Notice>& notices) REQUIRES(mutex);
  bool OpenLocked(int64_t now, std::vector<Notice>& notices) REQUIRES(mutex);
  void FailLocked(const char* what, const std::string& reason, int64_t now,
                  std::vector<Notice>& notices) REQUIRES(mutex);
  void SyncLocked(int64_t now, std::vector<Notice>& notices) REQUIRES(mutex);
  void NoteSyncResult(int error, std::vector<Notice>& notices) REQUIRES(mutex);
  void RotateLocked(int64_t now, std::vector<Notice>& notices) REQUIRES(mutex);
  void RunSyncThread() EXCLUDES(mutex);
  void StopSyncThread() EXCLUDES(mutex);
  void Notify(std::vector<Notice>& notices) EXCLUDES(mutex);

  const std::string filePath;
  const LogFileLimits limits;
  const NoticeFunction notify;

  dvr::Mutex mutex;
  std::condition_variable wake;  // with mutex: lines to sync, or stop
  int fd GUARDED_BY(mutex) = -1;
  uint64_t size GUARDED_BY(mutex) = 0;
  bool dirty GUARDED_BY(mutex) = false;  // written, not yet synced
  int64_t lastSyncNs GUARDED_BY(mutex) = 0;
  bool failing GUARDED_BY(mutex) = false;  // an outage was reported
  uint64_t lostLines GUARDED_BY(mutex) = 0;
  int64_t nextOpenNs GUARDED_BY(mutex) = 0;
  bool syncFailing GUARDED_BY(mutex) = false;
  bool rotateFailing GUARDED_BY(mutex) = false;
  int64_t nextRotateNs GUARDED_BY(mutex) = 0;
  bool syncThreadRunning GUARDED_BY(mutex) = false;
  bool stopping GUARDED_BY(mutex) = false;
  std::thread syncThread;  // started and joined by the owner's thread only
};

}  // namespace logpi
