// Throughput of the event road: PluginEvent on producer threads, the
// delivery loop on one consumer, no-op subscribers. Each case runs beside
// a bare pipeline of the same shape; the summary after the run gives the
// core's share of what the bare pipeline manages.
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
#include "bench/producer_pool.h"
#include "bench/ratio_reporter.h"

namespace dvr::bench {
namespace {

// Frames per timed batch, split over the producers. Enough that the
// pipeline's fill and drain at either end of a batch stay small, few
// enough that a lagging consumer cannot pile up more than 128 MiB.
constexpr int kFramesPerBatch = 512;
constexpr int kSmallEventsPerProducer = 4096;
// Producer i raises events as kFirstProvider + i * 0x10000: a stream of
// its own for admission, a log slot of its own.
constexpr uint32_t kFirstProvider = 0x00400000;

// Every frame a key frame: admission is measured, never refuses.
EventShape FrameShape(uint32_t length, int producers) {
  return {EVT_CLASS_0, CAT_VIDEO_FRAME, 0, true,
          length,      producers,       3, kFramesPerBatch / producers};
}

EventShape SmallEventShape() {
  return {EVT_CLASS_1, 0, 1, false, 64, 8, 4, kSmallEventsPerProducer};
}

// One producer's receive buffer and the event it raises from it over and
// over, as a camera plugin does with each new frame.
struct Source {
  std::vector<unsigned char> buffer;
  _EventParmsIn event{};
};

// CPU time of the whole process: producers, consumer and all.
int64_t ProcessCpuNs() {
  const std::clock_t ticks = std::clock();
  return static_cast<int64_t>(ticks) * (1'000'000'000 / CLOCKS_PER_SEC);
}

template <typename Pipeline>
void EventThroughput(benchmark::State& state, const EventShape& shape) {
  // Before the pipeline: its writers count into it until it is stopped.
  DeliveryCount delivered;
  std::vector<Source> sources(static_cast<std::size_t>(shape.producers));
  for (std::size_t i = 0; i < sources.size(); ++i) {
    sources[i].buffer.assign(shape.length, static_cast<unsigned char>(i + 1));
    sources[i].event =
        MakeShapedEvent(shape, kFirstProvider + static_cast<uint32_t>(i << 16),
                        sources[i].buffer.data());
  }

  Pipeline pipeline(shape);
  std::atomic<uint64_t> refused{0};
  // Declared after the pipeline: its threads are joined before the
  // pipeline goes.
  ProducerPool producers(shape.producers, [&](int index) {
    _EventParmsIn* event = &sources[static_cast<std::size_t>(index)].event;
    for (int n = 0; n < shape.eventsPerProducer; ++n) {
      if (!pipeline.Raise(event)) {
        // Never delivered, so counted here or the wait would never end.
        refused.fetch_add(1);
        delivered.Count();
      }
    }
  });

  const uint64_t perBatch = static_cast<uint64_t>(shape.producers) *
                            static_cast<uint64_t>(shape.eventsPerProducer);
  uint64_t total = 0;
  // A batch ends only when its last event has reached the last
  // subscriber, so each timed iteration counts delivered events only.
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
  const int64_t cpuStart = ProcessCpuNs();
  for (auto _ : state) runBatch();
  const int64_t cpuNs = ProcessCpuNs() - cpuStart;

  const bool clean = pipeline.Stop();
  if (refused.load() != 0) {
    state.SkipWithError("the pipeline refused events");
    return;
  }
  if (!clean) {
    state.SkipWithError("data blocks left held after the stop");
    return;
  }
  const double events =
      static_cast<double>(perBatch) * static_cast<double>(state.iterations());
  state.counters["events/s"] =
      benchmark::Counter(events, benchmark::Counter::kIsRate);
  // Every thread of the process: less swayed than the rate when other
  // work on the machine takes the CPUs away.
  state.counters["cpu_ns/event"] =
      benchmark::Counter(static_cast<double>(cpuNs) / events);
  state.SetBytesProcessed(static_cast<int64_t>(perBatch * shape.length) *
                          state.iterations());
}

void RegisterPair(std::vector<CasePair>& pairs, const std::string& label,
                  const EventShape& shape) {
  CasePair pair{label, label + "/core", label + "/bare"};
  benchmark::RegisterBenchmark(pair.core.c_str(),
                               [shape](benchmark::State& state) {
                                 EventThroughput<CorePipeline>(state, shape);
                               })
      ->UseRealTime()
      ->MeasureProcessCPUTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(pair.bare.c_str(),
                               [shape](benchmark::State& state) {
                                 EventThroughput<BarePipeline>(state, shape);
                               })
      ->UseRealTime()
      ->MeasureProcessCPUTime()
      ->Unit(benchmark::kMillisecond);
  pairs.push_back(std::move(pair));
}

std::vector<CasePair> RegisterCases() {
  std::vector<CasePair> pairs;
  for (const uint32_t kib : {64u, 256u}) {
    for (const int producers : {1, 8}) {
      RegisterPair(pairs,
                   "VideoFrames/" + std::to_string(kib) +
                       "KiB/producers:" + std::to_string(producers),
                   FrameShape(kib * 1024, producers));
    }
  }
  RegisterPair(pairs, "SmallEvents/64B/producers:8", SmallEventShape());
  return pairs;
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
  const bool console = dvr::bench::ConsoleFormat(argc, argv);
  // Many short repetitions in random order, medians shown, unless the
  // command line says otherwise (its flags come later and win). The
  // machine's other work and the state of its memory sway a single run
  // more than the core differs from the bare pipeline; interleaved, both
  // sides meet the same conditions.
  std::vector<std::string> defaults = {
      "--benchmark_min_time=0.2", "--benchmark_repetitions=6",
      "--benchmark_enable_random_interleaving=true",
      "--benchmark_display_aggregates_only=true"};
  std::vector<char*> args = {argv[0]};
  for (std::string& flag : defaults) args.push_back(flag.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int argCount = static_cast<int>(args.size());
  args.push_back(nullptr);  // argv's terminator
  benchmark::Initialize(&argCount, args.data());
  if (benchmark::ReportUnrecognizedArguments(argCount, args.data())) return 1;

  dvr::bench::RatioReporter reporter(dvr::bench::RegisterCases(), console);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios(console ? std::cout : std::cerr);
  benchmark::Shutdown();
  return 0;
}
