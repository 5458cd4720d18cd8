#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/supervisor_channel.h"

namespace dvr {

// The core's I/O service and the objects bound to it: the monitor timer
// and the supervisor channel. Handlers of the service, and what only they
// may touch, run on the thread that drives it: the one that built the
// object (which may run handlers itself before the I/O thread starts),
// then the I/O thread. Post, Stop and the monitor's start and stop are
// safe from any thread. Members are destroyed socket first, then the
// timer, then the service.
class CoreIo {
 public:
  // `monitorTick` runs on the I/O thread for every expiry of the monitor
  // timer until the monitor is stopped; it arms the next one itself.
  CoreIo(SupervisorChannel::CoreOperations supervisorCore,
         std::function<void()> monitorTick);
  CoreIo(const CoreIo&) = delete;
  CoreIo& operator=(const CoreIo&) = delete;

  // Runs the service's handlers on the calling thread until it is
  // stopped, as the I/O thread does; the calling thread drives it
  // meanwhile, then the thread that built the object again.
  void RunIoService();
  bool OnIoDriver() const {
    return ioDriver.load() == std::this_thread::get_id();
  }
  void AssertOnIoDriver() const { assert(OnIoDriver()); }

  void Post(std::function<void()> handler);
  void Stop();
  // Runs the ready handlers, or one, on the driving thread; the count run.
  std::size_t Poll();
  std::size_t PollOne();
  // For what the core binds to the service besides these (the stop
  // signals, a work guard).
  boost::asio::io_context& Service() { return ioService; }

  // StartMonitor issues the first wait on monitorTimer and StopMonitor
  // cancels it for good; both hand the work to the I/O thread.
  void StartMonitor();
  void StopMonitor();
  // The next tick, a monitor period from now. The I/O thread.
  void ArmNextTick();
  // Cancels the pending wait; the number cancelled. The I/O thread.
  std::size_t CancelMonitorTimer();

  SupervisorChannel& Supervisor() { return supervisor; }

 private:
  void WaitForTick();

  // The thread that may run the service's handlers; written only by the
  // thread that hands the service over.
  std::atomic<std::thread::id> ioDriver{std::this_thread::get_id()};
  const std::thread::id owner = std::this_thread::get_id();
  const std::function<void()> monitorTick;
  boost::asio::io_context ioService;
  // Armed and cancelled on the I/O thread.
  boost::asio::steady_timer monitorTimer;
  // A tick whose expiry has already been reached cannot be cancelled any
  // more; this stops it from arming the timer again. The I/O thread.
  bool monitorStopped = false;
  SupervisorChannel supervisor;
};

}  // namespace dvr
