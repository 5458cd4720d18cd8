/*
 * Drives the core's memory monitor with a fake wall clock, kernel record and heap, and checks what
 * it logs, which status documents it queues and whether video ends up throttled. MonitoredCore
 * wires the fakes into a TestCore; a test sets the heap figure, ticks, then reads the outcome with
 * TakeDocuments and TakeLines. Both of these consume what they look at, so each call covers only
 * the time since the previous one. The tests tick on their own thread, except the last, which runs
 * the io service on a second thread and has to stop and join it before the fakes go away.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include "core/core_io.h"
#include "monitor/heap_figures.h"
#include "support/child_process.h"
#include "support/test_core.h"

namespace dvr::test {
namespace {

constexpr int64_t kEpoch = 1'700'000'000;
constexpr int64_t kSecondNs = 1'000'000'000;
constexpr std::size_t kLimit = std::size_t{1} << 30;  // 1 GiB of RAM
constexpr std::size_t kMiB = std::size_t{1} << 20;

class FakeHeap final : public HeapFigures {
 public:
  bool HeapSize(std::size_t& bytes) override {
    bytes = heapSize;
    return true;
  }
  bool AllocatedBytes(std::size_t& bytes) override {
    // Counted before the figure is checked, so a failed read is a sample too.
    ++samples;
    if (!allocated) return false;
    bytes = *allocated;
    return true;
  }

  std::size_t heapSize = 0;
  std::optional<std::size_t> allocated = 0;  // empty: the figure fails
  // Atomic because the last test polls it while the io thread is running.
  std::atomic<int> samples{0};
};

// A core whose monitor reads a wall clock, a kernel and a heap of the
// test's own; the steady clock is the core's Now.
struct MonitoredCore {
  // The sources capture this object and the address of its heap, so a MonitoredCore must stay
  // where it was built.
  MonitoredCore() {
    core.Monitor().SetSources(
        {[this] { return wall.load(); }, [this] { return kernel; }, &heap});
  }

  // One tick `second` seconds into the run on both clocks (the steady one
  // a few seconds past its own start).
  void TickAt(int64_t second) {
    // Both clocks are set before the tick that reads them. Second 0 gives a steady time of 5 s, or
    // 5,000,000,000 ns.
    wall = kEpoch + second;
    core.fakeNow = (second + 5) * kSecondNs;
    core.MonitorTick();
  }

  // The memory-status documents queued since the last call.
  std::vector<std::string> TakeDocuments() {
    std::vector<std::string> documents;
    for (const _EventParmsIn& event : core.Queue().TakeAll()) {
      if (event.eventType == EVT_CLASS_2) {
        documents.emplace_back(static_cast<const char*>(event.data),
                               event.length);
      }
      // TakeAll hands over the buffers of all events, so those of other types are freed here as
      // well.
      std::free(event.data);
    }
    return documents;
  }

  // The texts logged since the last call that contain `part`; the others
  // are passed over for good.
  std::vector<std::string> TakeLines(const std::string& part) {
    std::vector<std::string> found;
    const std::vector<TestCore::Line> lines = core.Lines();
    for (std::size_t i = linesSeen; i < lines.size(); ++i) {
      // An empty `part` is found in every text, so TakeLines("") returns all new lines.
      if (lines[i].text.find(part) != std::string::npos) {
        found.push_back(lines[i].text);
      }
    }
    linesSeen = lines.size();
    return found;
  }

  // Declared first and so destroyed last, after the heap and clock its monitor points to; no tick
  // may run by then.
  TestCore core;
  FakeHeap heap;
  KernelMemory kernel{true, kLimit, true, "x86_64"};
  std::atomic<int64_t> wall{kEpoch};
  std::size_t linesSeen = 0;
};

// Tests compare the whole text, Time included: StatusDocument(1, 0) carries Throttling="1" and
// Time="1700000000". The ID is 0x80000000 written as a signed 32-bit number.
std::string StatusDocument(int throttling, int64_t second) {
  return "<?xml ?><Qorv><Memory ID=\"-2147483648\" Throttling=\"" +
         std::to_string(throttling) + "\" Time=\"" +
         std::to_string(kEpoch + second) + "\" /></Qorv>";
}

TEST(MemoryMonitorTest, FirstTickSetsTheLimitAndAnnouncesBeforeSampling) {
  MonitoredCore m;
  m.core.Levels().SetCurrent(0, 0);
  // One byte over is enough to throttle; the limit itself still counts as under, as the episode
  // test below shows. The single tick therefore queues the opening 0 first and the 1 from its
  // sample second, both stamped with second 0.
  m.heap.allocated = kLimit + 1;
  m.TickAt(0);
  EXPECT_EQ(m.TakeLines("memory limit"),
            std::vector<std::string>{"memory limit set to 1073741824"});
  EXPECT_EQ(
      m.TakeDocuments(),
      (std::vector<std::string>{StatusDocument(0, 0), StatusDocument(1, 0)}));
  EXPECT_TRUE(m.core.VideoThrottled());
  m.TickAt(0);
  m.TickAt(1);
  EXPECT_TRUE(m.TakeLines("memory limit").empty()) << "computed once";
}

// TickAt moves the steady clock by the same step, so a jump is judged between two wall-clock
// readings and not against the steady clock. Steps of 1, 0 and -1 stay silent; 2 is the smallest
// one reported.
TEST(MemoryMonitorTest, WallClockStepsOfMoreThanASecondAreReported) {
  const struct {
    int64_t step;
    std::vector<std::string> lines;
  } cases[] = {
      {3600, {"system time changed by 3600 seconds"}},
      {-5, {"system time changed by -5 seconds"}},
      {2, {"system time changed by 2 seconds"}},
      {1, {}},
      {-1, {}},
      {0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    MonitoredCore m;
    m.TickAt(10);
    m.TickAt(10 + c.step);
    EXPECT_EQ(m.TakeLines("system time changed"), c.lines);
  }
}

// Each case: the allocated figure per second (empty: the figure cannot be
// read), and what every second showed: the documents (T0, T1), the
// episode's messages (low, ok) and whether video was throttled after it.
TEST(MemoryMonitorTest, ThrottlingFollowsEverySampleAndMessagesTheEpisode) {
  using Sample = std::optional<std::size_t>;
  // Throttling follows each readable sample, but an episode ends only 60 seconds after its last
  // sample over the limit. Over at 0 and 30: second 0 opens the episode, second 30 throttles again
  // without a new T1 or low, and T0 with ok comes at 30 + 60 = 90.
  const struct {
    const char* what;
    std::vector<int64_t> overAt;  // seconds over the limit, else under
    std::vector<int64_t> unreadableAt;
    int64_t seconds;
    std::vector<std::string> shown;  // "second: what", empty seconds left out
  } cases[] = {
      {"never over", {}, {}, 70, {"0: T0"}},
      {"over at 0, under from 1",
       {0},
       {},
       70,
       {"0: T0 T1 low throttled", "60: T0 ok"}},
      {"over at 0 and 30",
       {0, 30},
       {},
       95,
       {"0: T0 T1 low throttled", "30: throttled", "90: T0 ok"}},
      {"an unreadable figure keeps the last verdict",
       {0},
       {1, 2},
       5,
       {"0: T0 T1 low throttled", "1: throttled", "2: throttled"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MonitoredCore m;
    std::vector<std::string> shown;
    // The bound is inclusive: 70 seconds make 71 ticks.
    for (int64_t second = 0; second <= c.seconds; ++second) {
      const bool over =
          std::find(c.overAt.begin(), c.overAt.end(), second) != c.overAt.end();
      const bool unreadable =
          std::find(c.unreadableAt.begin(), c.unreadableAt.end(), second) !=
          c.unreadableAt.end();
      m.heap.allocated =
          unreadable ? Sample() : Sample(over ? kLimit + 1 : kLimit);
      m.TickAt(second);
      std::string what;
      for (const std::string& document : m.TakeDocuments()) {
        // A document stamped with another second matches neither text and shows up as "?" in the
        // failure output.
        what += document == StatusDocument(0, second)   ? " T0"
                : document == StatusDocument(1, second) ? " T1"
                                                        : " ?" + document;
      }
      for (const std::string& line : m.TakeLines("available system memory")) {
        what += line.find("is low") != std::string::npos ? " low" : " ok";
      }
      if (m.core.VideoThrottled()) what += " throttled";
      if (!what.empty()) shown.push_back(std::to_string(second) + ":" + what);
    }
    EXPECT_EQ(shown, c.shown);
  }
}

// Only sampling and its results are switched off. The limit is still logged, and so is the clock
// jump from second 1 to 3601. Level 0 would let a usage report through, so the full list of lines
// also proves there was none.
TEST(MemoryMonitorTest, SwitchedOffItNeitherSamplesNorAnnounces) {
  MonitoredCore m;
  m.core.Levels().SetCurrent(0, 0);
  m.core.SetMemoryThrottling(false);
  m.heap.allocated = kLimit * 2;
  m.TickAt(0);
  m.TickAt(1);
  m.TickAt(3601);
  EXPECT_EQ(m.heap.samples, 0);
  EXPECT_TRUE(m.TakeDocuments().empty());
  EXPECT_FALSE(m.core.VideoThrottled());
  EXPECT_EQ(m.TakeLines(""),
            (std::vector<std::string>{"memory limit set to 1073741824",
                                      "system time changed by 3600 seconds"}));
}

// Sampled once per new wall-clock second, whatever the number of ticks.
TEST(MemoryMonitorTest, HeapIsSampledOncePerWallClockSecond) {
  MonitoredCore m;
  for (int tick = 0; tick < 10; ++tick) m.TickAt(0);
  EXPECT_EQ(m.heap.samples, 1);
  m.TickAt(1);
  m.TickAt(1);
  EXPECT_EQ(m.heap.samples, 2);
}

// Reports are spaced on the steady clock as if the last one came at its zero: a start at 100
// reports at once, a start at 30 waits until 60. Megabytes are cut toward zero: from 314572805 to
// 156762112 bytes is -150.5 MiB, shown as -150, and the later drop of half a MiB shows as 0.
TEST(MemoryMonitorTest, DebugReportComesAtMostOnceAMinuteWithLevelZero) {
  const struct {
    const char* what;
    int32_t coreLevel;
    int64_t firstSteadySecond;  // of the first sample
    std::vector<std::string> lines;
  } cases[] = {
      {"a minute after boot",
       0,
       100,
       {"100: heap size[419430400], allocated[314572805]",
        "100: memory usage changed 300MB (total usage: 300MB)",
        "160: heap size[419430400], allocated[156762112]",
        "160: memory usage changed -150MB (total usage: 149MB)",
        "220: heap size[419430400], allocated[156237824]",
        "220: memory usage changed 0MB (total usage: 149MB)"}},
      {"within the first minute after boot",
       0,
       30,
       {"60: heap size[419430400], allocated[314572805]",
        "60: memory usage changed 300MB (total usage: 300MB)",
        "120: heap size[419430400], allocated[156762112]",
        "120: memory usage changed -150MB (total usage: 149MB)"}},
      {"level 25", 25, 100, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MonitoredCore m;
    m.core.Levels().SetCurrent(0, static_cast<int8_t>(c.coreLevel));
    m.heap.heapSize = 400 * kMiB;
    std::vector<std::string> lines;
    for (int64_t second = 0; second <= 125; ++second) {
      // 300 MiB and 5 bytes, then 149.5 MiB, then half a MiB less.
      m.heap.allocated = second < 60    ? 300 * kMiB + 5
                         : second < 120 ? 149 * kMiB + kMiB / 2
                                        : 149 * kMiB;
      // TickAt would tie the steady clock to the wall clock; here its start differs from case to
      // case.
      m.wall = kEpoch + second;
      const int64_t steady = c.firstSteadySecond + second;
      m.core.fakeNow = steady * kSecondNs;
      m.core.MonitorTick();
      for (const std::string& line : m.TakeLines("")) {
        if (line.find("memory limit") != std::string::npos) continue;
        lines.push_back(std::to_string(steady) + ": " + line);
      }
    }
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(MemoryMonitorTest, KeepsTickingUntilStoppedThenArmsNothing) {
  MonitoredCore m;
  // Every tick a new second, so every tick samples.
  m.core.Monitor().SetSources(
      {[&m] { return ++m.wall; }, [&m] { return m.kernel; }, &m.heap});
  // Keeps the io service from running out of work and returning before the monitor arms its first
  // wait.
  auto work = boost::asio::make_work_guard(m.core.Io().Service());
  std::thread io([&] { m.core.RunIoService(); });
  m.core.StartMonitor();
  // More than one sample can only come from a timer that arms itself again after a tick.
  EXPECT_TRUE(ChildProcess::WaitFor([&] { return m.heap.samples >= 3; },
                                    std::chrono::seconds(20)));
  m.core.StopMonitor();
  std::promise<std::size_t> pending;
  // Posted so that the timer is touched on the io thread; the returned count is the number of
  // waits it had to cancel.
  m.core.Io().Post(
      [&] { pending.set_value(m.core.Io().CancelMonitorTimer()); });
  EXPECT_EQ(pending.get_future().get(), 0u) << "no wait left armed";
  // The work guard is still alive, so without this the join would never return.
  m.core.Io().Stop();
  io.join();
  // Called only to free the buffers of the events still queued.
  m.TakeDocuments();
}

}  // namespace
}  // namespace dvr::test
