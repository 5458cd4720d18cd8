#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"

namespace dvr {

// What a new thread takes over from the thread that starts it and a
// plugin's read could depend on: its capability sets and its signal mask.
struct ThreadTraits {
  bool known = false;  // false when the kernel would not say
  uint32_t capabilities[6] = {};
  sigset_t signalMask{};

  bool operator==(const ThreadTraits& other) const;
};
ThreadTraits TraitsOfThisThread();

// The threads that hand read-context broadcasts to plugins. A thread whose
// read is over waits a while for the next one, so that a burst of
// broadcasts does not pay for a thread each: it spins briefly (less time
// than starting a thread costs), so that the next read of a burst needs no
// wake-up, and then sleeps until its idle time is over. A read only goes
// to a waiting
// thread with the traits that a thread started by the raiser would have,
// and otherwise, or when none is free, to a new thread: a read never waits
// for another one to end. Reads are counted under the plugin they call so
// that they can be waited for before its library is unmapped; once a
// plugin is stopped no new read starts for it. Safe from any thread; no
// lock is held while a thread starts or while a read runs.
class ContextReads {
 public:
  explicit ContextReads(
      std::chrono::milliseconds idleFor = std::chrono::seconds(5),
      std::chrono::microseconds spinFor = std::chrono::microseconds(200))
      : idleLimit(idleFor), spinLimit(spinFor) {}
  ~ContextReads();  // lets the running reads end and joins every thread
  ContextReads(const ContextReads&) = delete;
  ContextReads& operator=(const ContextReads&) = delete;

  // Runs `read` for `plugin` on a waiting or a new thread. False, without
  // running it, when the plugin has been stopped or no thread could be
  // started.
  bool Start(uint32_t plugin, std::function<void()> read) EXCLUDES(readsMutex);
  // Refuses further reads for `plugin`, waits for those still running and
  // lets the waiting threads that ran its reads end.
  void StopAndJoin(uint32_t plugin) EXCLUDES(readsMutex);
  // Reads that have started and not yet ended, for tests.
  std::size_t Outstanding() EXCLUDES(readsMutex);
  // Threads alive, running a read or waiting for one, for tests.
  std::size_t Threads() EXCLUDES(readsMutex);

 private:
  // Every field is read and written under `readsMutex` of the owner
  // (the analysis cannot name another object's mutex from here), except
  // where a field says otherwise.
  struct Worker {
    // Filled in by the starting thread, joined by whoever finds it exited.
    std::thread thread;
    bool started = false;          // the thread object has been filled in
    bool waiting = false;          // between reads, in `waitingWorkers`
    bool parked = false;           // asleep on `wake`, no longer spinning
    bool retire = false;           // end instead of taking another read
    bool exited = false;           // out of its loop, ready to be joined
    ThreadTraits traits;           // of the thread that started its last read
    std::vector<uint32_t> served;  // plugins whose reads it ran
    std::condition_variable wake;  // waited on with `readsMutex`
    // The next read and its plugin: written under `readsMutex` while the
    // thread waits, then handed over by `handed`, which the thread watches
    // without the lock.
    std::function<void()> read;
    uint32_t plugin = 0;
    std::atomic<bool> handed{false};
  };

  void Run(Worker& worker) EXCLUDES(readsMutex);
  void TakeExited(std::vector<std::thread>& done) REQUIRES(readsMutex);
  void StopWaiting(Worker& worker) REQUIRES(readsMutex);

  const std::chrono::milliseconds idleLimit;
  const std::chrono::microseconds spinLimit;
  Mutex readsMutex;
  std::condition_variable changed;  // a read or a thread started or ended
  std::list<Worker> workers GUARDED_BY(readsMutex);
  std::vector<Worker*> waitingWorkers GUARDED_BY(readsMutex);  // last: newest
  std::map<uint32_t, std::size_t> running GUARDED_BY(readsMutex);
  std::set<uint32_t> stopped GUARDED_BY(readsMutex);
  bool closing GUARDED_BY(readsMutex) = false;
};

}  // namespace dvr
