#include "events/context_reads.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <linux/capability.h>
#include <system_error>
#include <utility>

namespace dvr {

bool ThreadTraits::operator==(const ThreadTraits& other) const {
  return known && other.known &&
         std::memcmp(capabilities, other.capabilities, sizeof capabilities) ==
             0 &&
         std::memcmp(&signalMask, &other.signalMask, sizeof signalMask) == 0;
}

ThreadTraits TraitsOfThisThread() {
  ThreadTraits traits;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return traits;
  uint32_t* word = traits.capabilities;
  for (const __user_cap_data_struct& set : data) {
    *word++ = set.effective;
    *word++ = set.permitted;
    *word++ = set.inheritable;
  }
  // Zeroed first: the kernel fills only the words it knows of.
  sigemptyset(&traits.signalMask);
  if (pthread_sigmask(SIG_BLOCK, nullptr, &traits.signalMask) != 0) {
    return traits;
  }
  traits.known = true;
  return traits;
}

ContextReads::~ContextReads() {
  std::vector<std::thread> threads;
  {
    MutexLock lock(readsMutex);
    closing = true;
    for (;;) {
      bool pending = false;
      for (const Worker& worker : workers) pending |= !worker.started;
      if (!pending) break;
      lock.Wait(changed);
    }
    while (!waitingWorkers.empty()) StopWaiting(*waitingWorkers.back());
    for (Worker& worker : workers) threads.push_back(std::move(worker.thread));
  }
  // The running reads end first; no new one can start.
  for (std::thread& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

void ContextReads::TakeExited(std::vector<std::thread>& done) {
  for (auto it = workers.begin(); it != workers.end();) {
    if (it->started && it->exited) {
      done.push_back(std::move(it->thread));
      it = workers.erase(it);
    } else {
      ++it;
    }
  }
}

void ContextReads::StopWaiting(Worker& worker) {
  waitingWorkers.erase(
      std::find(waitingWorkers.begin(), waitingWorkers.end(), &worker));
  worker.waiting = false;
  worker.retire = true;
  if (worker.parked) worker.wake.notify_one();
}

bool ContextReads::Start(uint32_t plugin, std::function<void()> read) {
  const ThreadTraits traits = TraitsOfThisThread();
  std::vector<std::thread> done;
  Worker* fresh = nullptr;
  {
    MutexLock lock(readsMutex);
    if (closing || stopped.count(plugin) != 0) return false;
    TakeExited(done);
    ++running[plugin];
    // The newest waiting thread is the likeliest to be warm.
    auto match = std::find_if(
        waitingWorkers.rbegin(), waitingWorkers.rend(),
        [&](const Worker* worker) { return worker->traits == traits; });
    Worker* worker = nullptr;
    if (match != waitingWorkers.rend()) {
      worker = *match;
      waitingWorkers.erase(std::next(match).base());
      worker->waiting = false;
    } else {
      // Reserved before the thread exists: StopAndJoin and the destructor
      // wait for it, so a read cannot slip past a plugin being stopped.
      worker = fresh = &workers.emplace_back();
      worker->traits = traits;
    }
    worker->read = std::move(read);
    worker->plugin = plugin;
    if (std::find(worker->served.begin(), worker->served.end(), plugin) ==
        worker->served.end()) {
      worker->served.push_back(plugin);
    }
    worker->handed.store(true, std::memory_order_release);
    // A spinning thread sees it by itself; only a sleeping one needs waking.
    if (worker->parked) worker->wake.notify_one();
  }
  for (std::thread& thread : done) thread.join();
  if (fresh == nullptr) return true;

  std::thread thread;
  try {
    thread = std::thread([this, fresh] { Run(*fresh); });
  } catch (const std::system_error&) {
    MutexLock lock(readsMutex);
    --running[plugin];
    workers.remove_if(
        [fresh](const Worker& worker) { return &worker == fresh; });
    changed.notify_all();
    return false;
  }
  {
    MutexLock lock(readsMutex);
    fresh->thread = std::move(thread);
    fresh->started = true;
  }
  changed.notify_all();
  return true;
}

namespace {

void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

void ContextReads::Run(Worker& worker) {
  for (;;) {
    // Handed over: nobody else touches these until `handed` is set again.
    std::function<void()> read = std::move(worker.read);
    worker.read = nullptr;
    const uint32_t plugin = worker.plugin;
    worker.handed.store(false, std::memory_order_relaxed);
    read();
    read = nullptr;  // what it holds goes before the read counts as over
    // The plugin may have changed them during its read.
    const ThreadTraits traits = TraitsOfThisThread();
    {
      MutexLock lock(readsMutex);
      --running[plugin];
      changed.notify_all();
      if (closing || worker.retire) {
        worker.exited = true;
        return;
      }
      worker.traits = traits;
      worker.waiting = true;
      waitingWorkers.push_back(&worker);
    }
    const auto spinEnd = std::chrono::steady_clock::now() + spinLimit;
    while (!worker.handed.load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() < spinEnd) {
      SpinPause();
    }
    MutexLock lock(readsMutex);
    const auto deadline = std::chrono::steady_clock::now() + idleLimit;
    while (!worker.handed.load(std::memory_order_acquire) && !worker.retire) {
      worker.parked = true;
      if (lock.WaitUntil(worker.wake, deadline) == std::cv_status::timeout) {
        break;
      }
    }
    worker.parked = false;
    if (worker.handed.load(std::memory_order_acquire)) continue;
    if (!worker.retire) StopWaiting(worker);
    worker.exited = true;
    changed.notify_all();
    return;
  }
}

void ContextReads::StopAndJoin(uint32_t plugin) {
  std::vector<std::thread> done;
  {
    MutexLock lock(readsMutex);
    stopped.insert(plugin);
    while (running[plugin] != 0) lock.Wait(changed);
    running.erase(plugin);
    // Threads that ran its reads end now rather than later, so that what
    // the plugin left in them goes while its library is still mapped.
    auto served = [plugin](const Worker& worker) {
      return std::find(worker.served.begin(), worker.served.end(), plugin) !=
             worker.served.end();
    };
    std::vector<Worker*> ending;
    for (Worker* worker : waitingWorkers) {
      if (served(*worker)) ending.push_back(worker);
    }
    for (Worker* worker : ending) StopWaiting(*worker);
    // Only threads between reads are told to end, so none of those waited
    // for here is inside a plugin.
    for (;;) {
      bool leaving = false;
      for (const Worker& worker : workers) {
        leaving |= worker.retire && !worker.exited && served(worker);
      }
      if (!leaving) break;
      lock.Wait(changed);
    }
    TakeExited(done);
  }
  for (std::thread& thread : done) thread.join();
}

std::size_t ContextReads::Outstanding() {
  MutexLock lock(readsMutex);
  std::size_t count = 0;
  for (const auto& [plugin, reads] : running) count += reads;
  return count;
}

std::size_t ContextReads::Threads() {
  MutexLock lock(readsMutex);
  std::size_t count = 0;
  for (const Worker& worker : workers) count += worker.exited ? 0 : 1;
  return count;
}

}  // namespace dvr
