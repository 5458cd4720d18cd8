#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "base/thread_annotations.h"

namespace dvr {

// The short-lived threads that hand read-context broadcasts to plugins.
// Each is tracked under the plugin it calls so that the plugin's reads can
// be waited for before its library is unmapped; once a plugin is stopped
// no new read starts for it. Safe from any thread; no lock is held while a
// thread starts or while a read runs.
class ContextReads {
 public:
  ContextReads() = default;
  ~ContextReads();  // joins whatever is still running
  ContextReads(const ContextReads&) = delete;
  ContextReads& operator=(const ContextReads&) = delete;

  // Runs `read` on a new thread for `plugin`. False, without running it,
  // when the plugin has been stopped or no thread could be started.
  bool Start(uint32_t plugin, std::function<void()> read) EXCLUDES(readsMutex);
  // Refuses further reads for `plugin` and waits for those still running.
  void StopAndJoin(uint32_t plugin) EXCLUDES(readsMutex);
  // Reads that have started and not yet been joined, for tests.
  std::size_t Outstanding() EXCLUDES(readsMutex);

 private:
  struct Read {
    std::thread thread;
    bool started = false;  // the thread object has been filled in
    bool finished = false;
  };
  using ReadList = std::list<Read>;

  void ReapFinished(ReadList& list, std::vector<std::thread>& done)
      REQUIRES(readsMutex);

  Mutex readsMutex;
  std::condition_variable changed;  // a read started or finished
  std::map<uint32_t, ReadList> reads GUARDED_BY(readsMutex);
  std::set<uint32_t> stopped GUARDED_BY(readsMutex);
};

}  // namespace dvr
