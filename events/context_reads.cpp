#include "events/context_reads.h"

#include <system_error>
#include <vector>

namespace dvr {

ContextReads::~ContextReads() {
  std::vector<uint32_t> plugins;
  {
    MutexLock lock(readsMutex);
    for (const auto& [plugin, list] : reads) plugins.push_back(plugin);
  }
  for (uint32_t plugin : plugins) StopAndJoin(plugin);
}

void ContextReads::ReapFinished(ReadList& list,
                                std::vector<std::thread>& done) {
  for (auto it = list.begin(); it != list.end();) {
    if (it->started && it->finished) {
      done.push_back(std::move(it->thread));
      it = list.erase(it);
    } else {
      ++it;
    }
  }
}

bool ContextReads::Start(uint32_t plugin, std::function<void()> read) {
  std::vector<std::thread> done;
  ReadList::iterator entry;
  {
    MutexLock lock(readsMutex);
    if (stopped.count(plugin) != 0) return false;
    ReadList& list = reads[plugin];
    ReapFinished(list, done);
    // Reserve the entry first: StopAndJoin waits for it to be filled in,
    // so a read cannot slip past a plugin being stopped.
    entry = list.emplace(list.end());
  }
  for (std::thread& thread : done) thread.join();

  std::thread thread;
  try {
    thread = std::thread([this, entry, body = std::move(read)] {
      body();
      {
        MutexLock lock(readsMutex);
        entry->finished = true;
      }
      changed.notify_all();
    });
  } catch (const std::system_error&) {
    MutexLock lock(readsMutex);
    reads[plugin].erase(entry);
    changed.notify_all();
    return false;
  }
  {
    MutexLock lock(readsMutex);
    entry->thread = std::move(thread);
    entry->started = true;
  }
  changed.notify_all();
  return true;
}

void ContextReads::StopAndJoin(uint32_t plugin) {
  std::vector<std::thread> threads;
  {
    MutexLock lock(readsMutex);
    stopped.insert(plugin);
    ReadList& list = reads[plugin];
    for (;;) {
      bool pending = false;
      for (const Read& read : list) pending = pending || !read.started;
      if (!pending) break;
      lock.Wait(changed);
    }
    for (Read& read : list) threads.push_back(std::move(read.thread));
  }
  for (std::thread& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  // The entries go only now: a finishing thread still marks its own.
  MutexLock lock(readsMutex);
  reads.erase(plugin);
}

std::size_t ContextReads::Outstanding() {
  MutexLock lock(readsMutex);
  std::size_t count = 0;
  for (const auto& [plugin, list] : reads) {
    for (const Read& read : list) count += read.finished ? 0 : 1;
  }
  return count;
}

}  // namespace dvr
