// The core's short paths, each beside what a peer pays for the same work
// in the same process: a log message below its provider's level (the
// core's own and a plugin's), a read-context broadcast to two readers, and
// the durable save of a 4 KB XML document. The summary after the run
// gives the core's figure against each peer's.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <tinyxml.h>

#include "bench/paths_readers.h"
#include "bench/results.h"
#include "config/xml_file.h"
#include "core/dvrcore.h"
#include "log/core_log.h"
#include "pluginhost/plugin_records.h"

namespace dvr::bench {
namespace {

using SteadyClock = std::chrono::steady_clock;

double NanosecondsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::nano>(SteadyClock::now() - start)
      .count();
}

void SetNanosecondsPerCall(benchmark::State& state, double elapsedNs) {
  state.counters["ns"] = elapsedNs / static_cast<double>(state.iterations());
}

// A core with nothing on the console, whose sink counts what reaches it:
// a message below its level must never get there.
class QuietCore : public dvrcore {
 public:
  QuietCore() : dvrcore("/nonexistent/core/dvrcore") {}
  void LogSink(uint32_t, int32_t, const char*) override { sunk.fetch_add(1); }

  std::size_t Queued() { return Queue().Size(); }

  // Counted by whichever thread logs, read by the benchmark thread.
  std::atomic<uint64_t> sunk{0};
};

// ---- A message below the level ---------------------------------------

// A plugin at level 50 raising a level-10 message.
constexpr uint32_t kPluginID = 0x00050000;
constexpr int8_t kPluginLevel = 50;
constexpr int32_t kMessageLevel = 10;
// What the plugin leaves in the answer: a dropped message never changes it.
constexpr int32_t kUntouched = 0x7777;

// The level the bare load reads. A global, so the compiler must load it
// again after every DoNotOptimize.
std::atomic<int8_t> bareLevel{25};

bool NothingReachedTheSink(benchmark::State& state, QuietCore& core) {
  if (core.sunk.load() == 0 && core.Queued() == 0) return true;
  state.SkipWithError("a message below the level was sunk or queued");
  return false;
}

void LogCore(benchmark::State& state) {
  QuietCore core;  // its level is 25
  int events = 0;
  const auto start = SteadyClock::now();
  for (auto _ : state) {
    CoreLog(0, "queued %d events", events);
    ++events;
  }
  const double elapsed = NanosecondsSince(start);
  if (!NothingReachedTheSink(state, core)) return;
  SetNanosecondsPerCall(state, elapsed);
}

void LogPlugin(benchmark::State& state) {
  QuietCore core;
  core.Levels().SetCurrent(LogIndexOf(kPluginID), kPluginLevel);
  static const char kText[] = "frame dropped at the decoder";
  _EventParmsIn event{};
  event.size = sizeof(_EventParmsIn);
  event.version = 1;
  event.providerID = kPluginID;
  event.eventType = EVT_LOG;
  event.category = CAT_LOG_MESSAGE;
  event.data = const_cast<char*>(kText);
  event.length = sizeof kText;
  event.payload.fields.logLevel = kMessageLevel;
  _EventParmsOut out{sizeof(_EventParmsOut), 1, kUntouched};
  // Through a pointer the compiler cannot see through, as a plugin holds
  // the function it was given at load.
  PluginEventFunction raise = &dvrcore::EventFunction;
  benchmark::DoNotOptimize(raise);
  const auto start = SteadyClock::now();
  for (auto _ : state) raise(&event, &out);
  const double elapsed = NanosecondsSince(start);
  if (!NothingReachedTheSink(state, core)) return;
  if (out.result != kUntouched) {
    state.SkipWithError("the core answered a dropped message");
    return;
  }
  SetNanosecondsPerCall(state, elapsed);
}

void LogSpdlog(benchmark::State& state) {
  spdlog::logger logger("bench",
                        std::make_shared<spdlog::sinks::null_sink_mt>());
  logger.set_level(spdlog::level::warn);
  int events = 0;
  const auto start = SteadyClock::now();
  for (auto _ : state) {
    logger.debug("queued {} events", events);
    ++events;
  }
  SetNanosecondsPerCall(state, NanosecondsSince(start));
}

void LogAtomicLoad(benchmark::State& state) {
  const auto start = SteadyClock::now();
  for (auto _ : state) {
    const bool passes = bareLevel.load(std::memory_order_relaxed) <= 0;
    benchmark::DoNotOptimize(passes);
  }
  SetNanosecondsPerCall(state, NanosecondsSince(start));
}

// ---- A read-context broadcast ----------------------------------------

constexpr std::array<uint32_t, 2> kReaderIDs = {0x00200000, 0x00210000};
constexpr uint64_t kReaders = kReaderIDs.size();
constexpr uint32_t kContext = 7;

void SetReadsPerSecond(benchmark::State& state, double elapsedNs) {
  const double reads =
      static_cast<double>(kReaders) * static_cast<double>(state.iterations());
  state.counters["reads/s"] = reads * 1e9 / elapsedNs;
}

bool EveryReadHadItsCopy(benchmark::State& state) {
  if (ReadCount::Shared().Wrong() == 0) return true;
  state.SkipWithError("a read was handed no copy of the data");
  return false;
}

// A reader's private copy of the broadcast's data; null when none could
// be made, and the read then gets no data, as in the core.
void* CopyOf(const std::vector<unsigned char>& data) {
  void* copy = std::malloc(data.size());
  if (copy != nullptr) std::memcpy(copy, data.data(), data.size());
  return copy;
}

// What each peer's worker does with one read: the core's records, the
// plugin's Read, the copy freed.
void RunRead(PluginEntryPoint read, void* copy) {
  _ReadParmsIn in =
      MakeReadRecord(copy, copy != nullptr ? kBroadcastBytes : 0, kContext);
  _ReadParmsOut out = MakeReadOutRecord();
  read(&in, &out);
  std::free(copy);
}

// Runs `broadcast` once untimed, so that threads, pools and the
// allocator are warm, and then once per iteration; each call returns
// when its reads are through.
template <typename Broadcast>
double TimeBroadcasts(benchmark::State& state, Broadcast broadcast) {
  broadcast();
  const auto start = SteadyClock::now();
  for (auto _ : state) broadcast();
  return NanosecondsSince(start);
}

void BroadcastCore(benchmark::State& state) {
  ReadCount& reads = ReadCount::Shared();
  reads.Reset();
  QuietCore core;
  for (const uint32_t id : kReaderIDs) {
    PLUGININFO plugin;
    plugin.loadOut.size = sizeof(_LoadParmsOut);
    plugin.loadOut.version = 2;
    plugin.loadOut.systemID = id;
    plugin.loadOut.subscriptionMasks[1] = 0xFFFFFFFFu;
    plugin.loadOut.startAsyncReader = 1;
    plugin.readEntry = &CountingRead;
    plugin.Filename = "BenchReader" + std::to_string(id >> 16) + ".so";
    core.Host().Append(std::move(plugin));
  }
  std::vector<unsigned char> data(kBroadcastBytes, 0x5A);
  _EventParmsIn event{};
  event.size = sizeof(_EventParmsIn);
  event.version = 1;
  event.providerID = 0;
  event.eventType = EVT_CLASS_1;
  event.data = data.data();
  event.length = kBroadcastBytes;
  event.context = kContext;
  uint64_t total = 0;
  bool accepted = true;
  const double elapsed = TimeBroadcasts(state, [&] {
    total += kReaders;
    reads.Expect(total);
    _EventParmsOut out{sizeof(_EventParmsOut), 1, kUntouched};
    dvrcore::EventFunction(&event, &out);
    accepted = accepted && out.result == EVR_ACCEPTED;
    reads.WaitForExpected();
  });
  // Untimed: the last threads end and are joined before the core goes.
  for (const uint32_t id : kReaderIDs) core.Reads().StopAndJoin(id);
  if (!accepted) {
    state.SkipWithError("the core refused a broadcast");
    return;
  }
  if (!EveryReadHadItsCopy(state)) return;
  SetReadsPerSecond(state, elapsed);
}

void BroadcastAsioPool(benchmark::State& state) {
  ReadCount& reads = ReadCount::Shared();
  reads.Reset();
  boost::asio::thread_pool pool(kReaders);
  const std::vector<unsigned char> data(kBroadcastBytes, 0x5A);
  PluginEntryPoint read = &CountingRead;
  benchmark::DoNotOptimize(read);
  uint64_t total = 0;
  const double elapsed = TimeBroadcasts(state, [&] {
    total += kReaders;
    reads.Expect(total);
    for (uint64_t i = 0; i < kReaders; ++i) {
      void* copy = CopyOf(data);
      boost::asio::post(pool, [read, copy] { RunRead(read, copy); });
    }
    reads.WaitForExpected();
  });
  pool.join();
  if (!EveryReadHadItsCopy(state)) return;
  SetReadsPerSecond(state, elapsed);
}

void BroadcastThreadPerRead(benchmark::State& state) {
  ReadCount& reads = ReadCount::Shared();
  reads.Reset();
  const std::vector<unsigned char> data(kBroadcastBytes, 0x5A);
  PluginEntryPoint read = &CountingRead;
  benchmark::DoNotOptimize(read);
  const double elapsed = TimeBroadcasts(state, [&] {
    std::array<std::thread, kReaders> threads;
    for (std::thread& thread : threads) {
      void* copy = CopyOf(data);
      thread = std::thread([read, copy] { RunRead(read, copy); });
    }
    for (std::thread& thread : threads) thread.join();
  });
  if (!EveryReadHadItsCopy(state)) return;
  SetReadsPerSecond(state, elapsed);
}

// ---- The durable save ------------------------------------------------

constexpr std::size_t kDocumentBytes = 4096;

// A directory of its own under the system's temporary one, removed with
// its files when done. Path() is empty when none could be made.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::error_code error;
    std::string pattern =
        (std::filesystem::temp_directory_path(error) / "dvr_bench_paths.XXXXXX")
            .string();
    if (!error && mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::string& Path() const { return path; }

 private:
  std::string path;
};

// The text SaveDurably writes for `document`.
std::string PrintedText(const TiXmlDocument& document) {
  TiXmlPrinter printer;
  printer.SetIndent("    ");
  printer.SetLineBreak("\n");
  document.Accept(&printer);
  return printer.Str();
}

// A status report of the usual shape, printed to exactly kDocumentBytes:
// plugin rows while they fit, then a note that fills the rest.
void FillDocument(XmlDocument& document) {
  document.LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", ""));
  auto* root = new TiXmlElement("Plugins");
  document.LinkEndChild(root);
  for (int i = 0; PrintedText(document).size() + 200 < kDocumentBytes; ++i) {
    auto* plugin = new TiXmlElement("Plugin");
    plugin->SetAttribute("ID", 0x00100000 + (i << 16));
    plugin->SetAttribute("File", "Plugin" + std::to_string(i) + ".so");
    plugin->SetAttribute("LogLevel", 50);
    plugin->SetAttribute("LoadTimeMs", 3 + i);
    plugin->SetAttribute("OpenTimeMs", 11 + i);
    plugin->SetAttribute("OpenCode", 0);
    root->LinkEndChild(plugin);
  }
  auto* note = new TiXmlElement("Note");
  auto* text = new TiXmlText("x");
  note->LinkEndChild(text);
  root->LinkEndChild(note);
  const std::size_t size = PrintedText(document).size();
  if (size < kDocumentBytes) {
    text->SetValue(std::string(1 + kDocumentBytes - size, 'x'));
  }
}

bool WriteAll(int descriptor, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n =
        write(descriptor, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// The peers' save: `text` into `pending`, renamed over `target`; when
// `durable`, the data reaches the disk before the rename and the
// directory after it.
bool WriteAndRename(const std::string& directory, const std::string& pending,
                    const std::string& target, const std::string& text,
                    bool durable) {
  const int file =
      open(pending.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (file < 0) return false;
  bool ok = WriteAll(file, text);
  if (ok && durable) ok = fdatasync(file) == 0;
  ok = close(file) == 0 && ok;
  if (!ok || rename(pending.c_str(), target.c_str()) != 0) return false;
  if (!durable) return true;
  const int folder =
      open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return false;
  ok = fsync(folder) == 0;
  return close(folder) == 0 && ok;
}

void SaveCore(benchmark::State& state) {
  const ScratchDirectory directory;
  XmlDocument document;
  FillDocument(document);
  const std::string target = directory.Path() + "/core.xml";
  // Untimed: from here on every save replaces a file, as at run time.
  if (directory.Path().empty() || !document.SaveDurably(target)) {
    state.SkipWithError("cannot save into a temporary directory");
    return;
  }
  const auto start = SteadyClock::now();
  for (auto _ : state) {
    if (!document.SaveDurably(target)) {
      state.SkipWithError(document.ErrorText().c_str());
      break;
    }
  }
  const double elapsed = NanosecondsSince(start);
  if (state.error_occurred()) return;
  SetNanosecondsPerCall(state, elapsed);
}

void SavePeer(benchmark::State& state, bool durable) {
  const ScratchDirectory directory;
  XmlDocument document;
  FillDocument(document);
  // Printed once: the peers stand for the file system's share alone.
  const std::string text = PrintedText(document);
  const std::string target = directory.Path() + "/peer.xml";
  const std::string pending = target + ".pending";
  if (directory.Path().empty() ||
      !WriteAndRename(directory.Path(), pending, target, text, durable)) {
    state.SkipWithError("cannot save into a temporary directory");
    return;
  }
  const auto start = SteadyClock::now();
  for (auto _ : state) {
    if (!WriteAndRename(directory.Path(), pending, target, text, durable)) {
      const std::string failure = "save failed, error " + std::to_string(errno);
      state.SkipWithError(failure.c_str());
      break;
    }
  }
  const double elapsed = NanosecondsSince(start);
  if (state.error_occurred()) return;
  SetNanosecondsPerCall(state, elapsed);
}

void SaveWriteRename(benchmark::State& state) { SavePeer(state, false); }
void SaveFsyncRename(benchmark::State& state) { SavePeer(state, true); }

// ---- Cases, rows and the summary -------------------------------------

struct Case {
  const char* name;
  void (*run)(benchmark::State&);
  benchmark::TimeUnit unit;
  benchmark::IterationCount smokeIterations;
};

const Case kCases[] = {
    {"log_below_level/core", &LogCore, benchmark::kNanosecond, 10000},
    {"log_below_level/plugin", &LogPlugin, benchmark::kNanosecond, 10000},
    {"log_below_level/spdlog", &LogSpdlog, benchmark::kNanosecond, 10000},
    {"log_below_level/atomic_load", &LogAtomicLoad, benchmark::kNanosecond,
     10000},
    {"broadcast/core", &BroadcastCore, benchmark::kMicrosecond, 20},
    {"broadcast/asio_pool", &BroadcastAsioPool, benchmark::kMicrosecond, 20},
    {"broadcast/thread_per_read", &BroadcastThreadPerRead,
     benchmark::kMicrosecond, 20},
    {"save/core", &SaveCore, benchmark::kMicrosecond, 3},
    {"save/write_rename", &SaveWriteRename, benchmark::kMicrosecond, 3},
    {"save/fsync_rename", &SaveFsyncRename, benchmark::kMicrosecond, 3},
};

// One row of results.csv from one case's counter. Each figure's rows
// start with the core's; the peers of the two log figures are measured
// once and stand beside both.
struct Row {
  const char* caseName;
  const char* figure;
  const char* subject;
  const char* unit;  // also the name of the case's counter
};

const Row kRows[] = {
    {"log_below_level/core", "log_below_level/core_log", "core", "ns"},
    {"log_below_level/spdlog", "log_below_level/core_log", "spdlog", "ns"},
    {"log_below_level/atomic_load", "log_below_level/core_log", "atomic_load",
     "ns"},
    {"log_below_level/plugin", "log_below_level/plugin_event", "core", "ns"},
    {"log_below_level/spdlog", "log_below_level/plugin_event", "spdlog", "ns"},
    {"log_below_level/atomic_load", "log_below_level/plugin_event",
     "atomic_load", "ns"},
    {"broadcast/core", "broadcast/readers:2", "core", "reads/s"},
    {"broadcast/asio_pool", "broadcast/readers:2", "asio_pool", "reads/s"},
    {"broadcast/thread_per_read", "broadcast/readers:2", "thread_per_read",
     "reads/s"},
    {"save/core", "save/4KiB", "core", "ns"},
    {"save/write_rename", "save/4KiB", "write_rename", "ns"},
    {"save/fsync_rename", "save/4KiB", "fsync_rename", "ns"},
};

// The console table as usual, and each case's counter kept: the median
// of its repetitions, else the mean of its runs. Used by the benchmark
// runner's thread only.
class PathsReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) {
        failed = true;
        continue;
      }
      const bool median =
          run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      for (const auto& [name, counter] : run.counters) {
        if (name != "ns" && name != "reads/s") continue;
        Figure& figure = figures[run.run_name.function_name];
        if (median) {
          figure.median = counter.value;
        } else {
          figure.sum += counter.value;
          ++figure.runs;
        }
      }
    }
  }

  // Whether a case stopped with an error: what it measured was not the
  // path it names.
  bool Failed() const { return failed; }

  // Negative when the case did not run or failed.
  double Value(const std::string& caseName) const {
    const auto found = figures.find(caseName);
    if (found == figures.end()) return -1;
    const Figure& figure = found->second;
    if (figure.median >= 0) return figure.median;
    return figure.runs > 0 ? figure.sum / figure.runs : -1;
  }

 private:
  struct Figure {
    double median = -1;
    double sum = 0;
    int runs = 0;
  };
  std::map<std::string, Figure> figures;
  bool failed = false;
};

void RegisterCases(bool smoke) {
  for (const Case& c : kCases) {
    benchmark::internal::Benchmark* registered =
        benchmark::RegisterBenchmark(c.name, c.run)
            ->UseRealTime()
            ->Unit(c.unit);
    if (smoke) registered->Iterations(c.smokeIterations);
  }
}

Results CollectRows(const PathsReporter& reporter) {
  Results results;
  for (const Row& row : kRows) {
    const double value = reporter.Value(row.caseName);
    if (value >= 0) results.Add(row.figure, row.subject, value, row.unit);
  }
  return results;
}

// Per figure: the core's value, then each peer's with core ÷ peer.
void PrintSummary(const Results& results, std::ostream& out) {
  if (results.Rows().empty()) return;
  out << "\ncore / peer (ns: below 1 the core is faster; reads/s: above 1)\n";
  const Result* core = nullptr;
  for (const Result& row : results.Rows()) {
    char line[160];
    if (row.subject == "core") {
      core = &row;
      std::snprintf(line, sizeof line, "%-30s core %12.4g %s\n",
                    row.figure.c_str(), row.value, row.unit.c_str());
    } else if (core != nullptr && core->figure == row.figure && row.value > 0) {
      std::snprintf(line, sizeof line, "%-30s %-15s %12.4g %s  ratio %.3g\n",
                    "", row.subject.c_str(), row.value, row.unit.c_str(),
                    core->value / row.value);
    } else {
      std::snprintf(line, sizeof line, "%-30s %-15s %12.4g %s\n",
                    row.figure.c_str(), row.subject.c_str(), row.value,
                    row.unit.c_str());
    }
    out << line;
  }
}

}  // namespace
}  // namespace dvr::bench

int main(int argc, char** argv) {
  const dvr::bench::BenchOptions options =
      dvr::bench::TakeBenchOptions(argc, argv);
  // Several repetitions in random order, medians kept, unless the command
  // line says otherwise (its flags come later and win): the machine's
  // other work then sways every subject alike. A smoke run fixes each
  // case's iterations instead.
  std::vector<std::string> defaults;
  if (!options.smoke) {
    defaults = {"--benchmark_min_time=0.3", "--benchmark_repetitions=5",
                "--benchmark_enable_random_interleaving=true",
                "--benchmark_display_aggregates_only=true"};
  }
  if (!dvr::bench::InitializeBenchmark(std::move(defaults), argc, argv)) {
    return 1;
  }

  dvr::bench::RegisterCases(options.smoke);
  dvr::bench::PathsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const dvr::bench::Results results = dvr::bench::CollectRows(reporter);
  dvr::bench::PrintSummary(results, std::cout);
  benchmark::Shutdown();
  if (!options.resultsPath.empty() && !results.AppendCsv(options.resultsPath)) {
    return 1;
  }
  return reporter.Failed() ? 1 : 0;
}
