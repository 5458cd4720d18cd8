#include "core/core_io.h"

#include <chrono>
#include <utility>

#include <boost/asio/post.hpp>

#include "core/crash_report.h"

namespace dvr {

namespace {

// From the end of one tick to the next, not a fixed rate.
constexpr auto kMonitorPeriod = std::chrono::milliseconds(100);

}  // namespace

CoreIo::CoreIo(SupervisorChannel::CoreOperations supervisorCore,
               std::function<void()> tick)
    : monitorTick(std::move(tick)),
      monitorTimer(ioService, kMonitorPeriod),
      supervisor(*this, ioService, std::move(supervisorCore)) {}

void CoreIo::RunIoService() {
  EnterCoreThread(ThreadRole::kIo);
  ioDriver.store(std::this_thread::get_id());
  ioService.run();
  ioDriver.store(owner);
}

void CoreIo::Post(std::function<void()> handler) {
  boost::asio::post(ioService, std::move(handler));
}

void CoreIo::Stop() { ioService.stop(); }

std::size_t CoreIo::Poll() {
  AssertOnIoDriver();
  return ioService.poll();
}

std::size_t CoreIo::PollOne() {
  AssertOnIoDriver();
  return ioService.poll_one();
}

void CoreIo::StartMonitor() {
  // The expiry set at construction has passed by now, so the first tick
  // comes at once; the timer is only ever touched on the I/O thread.
  boost::asio::post(ioService, [this] { WaitForTick(); });
}

void CoreIo::StopMonitor() {
  boost::asio::post(ioService, [this] {
    monitorStopped = true;
    CancelMonitorTimer();
  });
}

void CoreIo::ArmNextTick() {
  AssertOnIoDriver();
  using std::chrono::steady_clock;
  const steady_clock::time_point now = steady_clock::now();
  const steady_clock::time_point last = steady_clock::time_point::max();
  monitorTimer.expires_at(now > last - kMonitorPeriod ? last
                                                      : now + kMonitorPeriod);
  WaitForTick();
}

std::size_t CoreIo::CancelMonitorTimer() {
  AssertOnIoDriver();
  return monitorTimer.cancel();
}

void CoreIo::WaitForTick() {
  monitorTimer.async_wait([this](const boost::system::error_code& error) {
    if (error || monitorStopped) return;
    monitorTick();
  });
}

}  // namespace dvr
