#pragma once

// Lock annotations checked by clang's -Wthread-safety; no-ops elsewhere.

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define DVR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DVR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) DVR_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY DVR_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) DVR_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) DVR_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) DVR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define REQUIRES(...) DVR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) DVR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) DVR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) DVR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS \
  DVR_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace dvr {

// A std::mutex the analysis can follow.
class CAPABILITY("mutex") Mutex {
 public:
  void Lock() ACQUIRE() { mutex.lock(); }
  void Unlock() RELEASE() { mutex.unlock(); }
  std::mutex& Native() { return mutex; }

 private:
  std::mutex mutex;
};

// Holds a Mutex for its scope. Wait() releases it while sleeping on a
// condition variable and holds it again when it returns.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : lock(m.Native()) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Wait(std::condition_variable& condition) { condition.wait(lock); }
  template <typename Clock, typename Duration>
  std::cv_status WaitUntil(
      std::condition_variable& condition,
      const std::chrono::time_point<Clock, Duration>& deadline) {
    return condition.wait_until(lock, deadline);
  }
  // Lets go early, before a notification or a call out, and takes the
  // mutex back.
  void Unlock() RELEASE() { lock.unlock(); }
  void Lock() ACQUIRE() { lock.lock(); }

 private:
  std::unique_lock<std::mutex> lock;
};

}  // namespace dvr
