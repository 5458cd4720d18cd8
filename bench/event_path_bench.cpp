// The event road: PluginEvent on producer threads, the delivery loop on
// one consumer, no-op subscribers. Each case runs beside its peers of the
// same shape in the same process (a bare mutex-and-deque pipeline,
// ZeroMQ, moodycamel's queue, a plain memcpy, a bare wake-up); the
// summary after the run gives the core's share of what each manages, and
// every figure goes to the results file.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bare_pipeline.h"
#include "bench/core_pipeline.h"
#include "bench/delivery_count.h"
#include "bench/event_shape.h"
#include "bench/latency_recorder.h"
#include "bench/latency_wakeup.h"
#include "bench/moodycamel_pipeline.h"
#include "bench/producer_pool.h"
#include "bench/ratio_reporter.h"
#include "bench/results.h"
#include "bench/zmq_pipeline.h"

namespace dvr::bench {
namespace {

// Frames per timed batch, split over the producers. Enough that the
// pipeline's fill and drain at either end of a batch stay small, few
// enough that a lagging consumer cannot pile up more than 128 MiB.
constexpr int kFramesPerBatch = 512;
constexpr uint32_t kMaxBytesPerBatch = 128u << 20;
constexpr int kSmallEventsPerBatch = 32768;
constexpr uint32_t kSmallEventBytes = 64;
// One event every 50 us: 20,000 a second, one second's worth per batch,
// a tenth of that for a smoke run.
constexpr int64_t kLatencyIntervalNs = 50'000;
constexpr int kLatencyEventsPerBatch = 20'000;
constexpr int kSmokeLatencyEventsPerBatch = 1'000;
// Producer i raises events as kFirstProvider + i * 0x10000: a stream of
// its own for admission, a log slot of its own.
constexpr uint32_t kFirstProvider = 0x00400000;

// Every frame a key frame: admission is measured, never refuses.
EventShape FrameShape(uint32_t length, int producers) {
  const int frames = static_cast<int>(
      std::min<uint32_t>(kFramesPerBatch, kMaxBytesPerBatch / length));
  return {EVT_CLASS_0,        CAT_VIDEO_FRAME, 0, true, length, producers, 3,
          frames / producers, &CountingWrite};
}

EventShape SmallEventShape(int producers) {
  return {EVT_CLASS_1,      0,         1, false,
          kSmallEventBytes, producers, 4, kSmallEventsPerBatch / producers,
          &CountingWrite};
}

EventShape LatencyShape(bool smoke) {
  return {EVT_CLASS_1,
          0,
          1,
          false,
          kSmallEventBytes,
          1,
          1,
          smoke ? kSmokeLatencyEventsPerBatch : kLatencyEventsPerBatch,
          &TimedWrite};
}

// One producer's receive buffer and the event it raises from it over and
// over, as a camera plugin does with each new frame.
struct Source {
  std::vector<unsigned char> buffer;
  _EventParmsIn event{};
};

std::vector<Source> MakeSources(const EventShape& shape) {
  std::vector<Source> sources(static_cast<std::size_t>(shape.producers));
  for (std::size_t i = 0; i < sources.size(); ++i) {
    sources[i].buffer.assign(shape.length, static_cast<unsigned char>(i + 1));
    sources[i].event =
        MakeShapedEvent(shape, kFirstProvider + static_cast<uint32_t>(i << 16),
                        sources[i].buffer.data());
  }
  return sources;
}

// CPU time of the whole process: producers, consumer and all.
int64_t ProcessCpuNs() {
  const std::clock_t ticks = std::clock();
  return static_cast<int64_t>(ticks) * (1'000'000'000 / CLOCKS_PER_SEC);
}

uint64_t EventsPerBatch(const EventShape& shape) {
  return static_cast<uint64_t>(shape.producers) *
         static_cast<uint64_t>(shape.eventsPerProducer);
}

void SetRateCounters(benchmark::State& state, const EventShape& shape,
                     int64_t cpuNs) {
  const double events = static_cast<double>(EventsPerBatch(shape)) *
                        static_cast<double>(state.iterations());
  state.counters["events/s"] =
      benchmark::Counter(events, benchmark::Counter::kIsRate);
  // Every thread of the process: less swayed than the rate when other
  // work on the machine takes the CPUs away.
  state.counters["cpu_ns/event"] =
      benchmark::Counter(static_cast<double>(cpuNs) / events);
  state.SetBytesProcessed(
      static_cast<int64_t>(EventsPerBatch(shape) * shape.length) *
      state.iterations());
}

// Runs `raise` for every event of a batch on the shape's producers and
// the timed loop over whole batches, each over only when its last event
// has reached the last subscriber. `settled` runs between the untimed
// first batch and the timed ones. Returns the process's CPU time of the
// timed batches, or -1 after reporting an error.
template <typename Pipeline, typename Raise, typename Settled>
int64_t RunBatches(benchmark::State& state, const EventShape& shape,
                   DeliveryCount& delivered, Pipeline& pipeline, Raise raise,
                   Settled settled) {
  std::atomic<uint64_t> refused{0};
  const uint64_t perBatch = EventsPerBatch(shape);
  uint64_t total = 0;
  int64_t cpuNs = 0;
  {
    // Joined before the pipeline stops.
    ProducerPool producers(shape.producers, [&](int index) {
      for (int n = 0; n < shape.eventsPerProducer; ++n) {
        if (!raise(index)) {
          // Never delivered, so counted here or the wait would never end.
          refused.fetch_add(1);
          delivered.Count();
        }
      }
    });
    const auto runBatch = [&] {
      total += perBatch;
      delivered.Expect(total);
      producers.RunBatch();
      delivered.WaitForExpected();
    };
    // Untimed: queue storage, the registry's recycled entries and the
    // allocator's caches reach their steady size first. Then the core is
    // made to look as it does after its first minute up, which is where a
    // server spends its life.
    runBatch();
    pipeline.EnterSteadyState();
    settled();
    const int64_t cpuStart = ProcessCpuNs();
    for (auto _ : state) runBatch();
    cpuNs = ProcessCpuNs() - cpuStart;
  }
  const bool clean = pipeline.Stop();
  if (refused.load() != 0) {
    state.SkipWithError("the pipeline refused events");
    return -1;
  }
  if (!clean) {
    state.SkipWithError("data blocks left held after the stop");
    return -1;
  }
  return cpuNs;
}

template <typename Pipeline>
void EventThroughput(benchmark::State& state, const EventShape& shape) {
  // Before the pipeline: its writers count into it until it is stopped.
  DeliveryCount delivered;
  std::vector<Source> sources = MakeSources(shape);
  Pipeline pipeline(shape);
  const int64_t cpuNs = RunBatches(
      state, shape, delivered, pipeline,
      [&](int index) {
        return pipeline.Raise(index,
                              &sources[static_cast<std::size_t>(index)].event);
      },
      [] {});
  if (cpuNs >= 0) SetRateCounters(state, shape, cpuNs);
}

// The limit for frames: the one copy every pipeline makes, on one thread
// into one buffer, with nothing queued and nobody woken.
void MemcpyLimit(benchmark::State& state, const EventShape& shape) {
  std::vector<Source> sources = MakeSources(shape);
  std::vector<unsigned char> block(shape.length);
  const uint64_t perBatch = EventsPerBatch(shape);
  const int64_t cpuStart = ProcessCpuNs();
  for (auto _ : state) {
    for (uint64_t n = 0; n < perBatch; ++n) {
      const Source& source = sources[n % sources.size()];
      std::memcpy(block.data(), source.buffer.data(), shape.length);
      benchmark::DoNotOptimize(block.data());
      benchmark::ClobberMemory();
    }
  }
  SetRateCounters(state, shape, ProcessCpuNs() - cpuStart);
}

// One producer keeping to the shape's interval by watching the clock (a
// sleep would wake too late), each event stamped just before it is
// raised; the last subscriber's writer records how long it took.
template <typename Pipeline>
void PacedLatency(benchmark::State& state, const EventShape& shape) {
  DeliveryCount delivered;
  LatencyRecorder recorder(static_cast<std::size_t>(shape.eventsPerProducer) *
                           64);
  std::vector<Source> sources = MakeSources(shape);
  Pipeline pipeline(shape);
  // The one producer's schedule: the clock time its next event is due.
  int64_t next = 0;
  int64_t sent = 0;
  const int64_t cpuNs = RunBatches(
      state, shape, delivered, pipeline,
      [&](int index) {
        Source& source = sources[static_cast<std::size_t>(index)];
        // A new batch starts its schedule afresh: the gap while the
        // benchmark thread waited is no backlog.
        if (sent++ % shape.eventsPerProducer == 0) next = SteadyNs();
        next += kLatencyIntervalNs;
        int64_t now = SteadyNs();
        while (now < next) now = SteadyNs();
        std::memcpy(source.buffer.data(), &now, sizeof now);
        return pipeline.Raise(index, &source.event);
      },
      [&] { recorder.Clear(); });
  if (cpuNs < 0) return;
  state.counters["p50_ns"] = benchmark::Counter(recorder.Percentile(0.50));
  state.counters["p99_ns"] = benchmark::Counter(recorder.Percentile(0.99));
  state.counters["samples"] =
      benchmark::Counter(static_cast<double>(recorder.Count()));
}

using CaseFunction = void (*)(benchmark::State&, const EventShape&);

void Register(const std::string& name, bool smoke, CaseFunction function,
              const EventShape& shape) {
  benchmark::internal::Benchmark* registered =
      benchmark::RegisterBenchmark(name.c_str(), function, shape)
          ->UseRealTime()
          ->MeasureProcessCPUTime()
          ->Unit(benchmark::kMillisecond);
  // A few batches prove the case runs and still give every row a value.
  if (smoke) registered->Iterations(2);
}

// Registers the cases of one group, core first, in the order given.
void RegisterGroup(std::vector<CaseGroup>& groups, CaseGroup group,
                   const std::vector<CaseFunction>& functions,
                   const EventShape& shape, bool smoke) {
  for (std::size_t i = 0; i < functions.size(); ++i) {
    Register(group.Name(i), smoke, functions[i], shape);
  }
  groups.push_back(std::move(group));
}

std::vector<CaseGroup> RegisterCases(bool smoke) {
  std::vector<CaseGroup> groups;
  for (const uint32_t kib : {16u, 64u, 256u, 1024u}) {
    for (const int producers : {1, 8}) {
      const std::string figure = "frames/" + std::to_string(kib) +
                                 "KiB/producers:" + std::to_string(producers);
      RegisterGroup(
          groups,
          {figure,
           {"core", "bare", "zeromq", "memcpy"},
           {{figure, "events/s", "frames/s"}}},
          {&EventThroughput<CorePipeline>, &EventThroughput<BarePipeline>,
           &EventThroughput<ZmqPipeline>, &MemcpyLimit},
          FrameShape(kib * 1024, producers), smoke);
    }
  }
  for (const int producers : {1, 8}) {
    const std::string figure = "small/producers:" + std::to_string(producers);
    RegisterGroup(
        groups,
        {figure,
         {"core", "bare", "zeromq", "moodycamel"},
         {{figure, "events/s", "events/s"}}},
        {&EventThroughput<CorePipeline>, &EventThroughput<BarePipeline>,
         &EventThroughput<ZmqPipeline>, &EventThroughput<MoodycamelPipeline>},
        SmallEventShape(producers), smoke);
  }
  RegisterGroup(
      groups,
      {"latency",
       {"core", "wakeup"},
       {{"latency/p50", "p50_ns", "ns"}, {"latency/p99", "p99_ns", "ns"}}},
      {&PacedLatency<CorePipeline>, &PacedLatency<WakeupPipeline>},
      LatencyShape(smoke), smoke);
  return groups;
}

// The summary goes to stdout after the console table, but must not spoil
// JSON or CSV written there.
bool ConsoleFormat(int argc, char** argv) {
  constexpr char kFlag[] = "--benchmark_format=";
  bool console = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kFlag, sizeof kFlag - 1) == 0) {
      console = std::strcmp(argv[i] + sizeof kFlag - 1, "console") == 0;
    }
  }
  return console;
}

}  // namespace
}  // namespace dvr::bench

int main(int argc, char** argv) {
  const dvr::bench::BenchOptions options =
      dvr::bench::TakeBenchOptions(argc, argv);
  const bool console = dvr::bench::ConsoleFormat(argc, argv);
  // Many short repetitions in random order, medians shown, unless the
  // command line says otherwise (its flags come later and win). The
  // machine's other work and the state of its memory sway a single run
  // more than the core differs from its peers; interleaved, all sides
  // meet the same conditions. A smoke run is one pass of each case.
  std::vector<std::string> defaults = {
      "--benchmark_min_time=0.2", "--benchmark_repetitions=6",
      "--benchmark_enable_random_interleaving=true",
      "--benchmark_display_aggregates_only=true"};
  if (options.smoke) defaults = {"--benchmark_repetitions=1"};
  if (!dvr::bench::InitializeBenchmark(std::move(defaults), argc, argv)) {
    return 1;
  }

  dvr::bench::RatioReporter reporter(dvr::bench::RegisterCases(options.smoke),
                                     console);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios(console ? std::cout : std::cerr);
  benchmark::Shutdown();

  dvr::bench::Results results;
  reporter.AddResults(results);
  if (!options.resultsPath.empty() && !results.AppendCsv(options.resultsPath)) {
    return 1;
  }
  return 0;
}
