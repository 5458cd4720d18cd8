#pragma once

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace dvr::bench {

// A core case and the bare pipeline of the same shape beside it, by the
// names they were registered under.
struct CasePair {
  std::string label;
  std::string core;
  std::string bare;
};

// Shows the runs through the display reporter --benchmark_format asks
// for, in the order the cases were registered, and keeps each
// benchmark's figures so the core cases can be set against their bare
// pipelines once everything has run. Runs arrive interleaved, so they
// are held until the end. Used by the benchmark runner's thread only.
class RatioReporter : public benchmark::BenchmarkReporter {
 public:
  // `brief`: leave the mean and standard deviation rows out of the
  // display; the median and the coefficient of variation say it.
  RatioReporter(std::vector<CasePair> pairs, bool brief);

  bool ReportContext(const Context& context) override;
  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;

  // One line per pair that ran: both rates, core ÷ bare, how much the
  // repetitions of each side varied, and CPU time per event on both
  // sides. Nothing when no pair ran (a filter, --benchmark_list_tests).
  void PrintRatios(std::ostream& out) const;

 private:
  // One counter of one benchmark over its runs.
  struct Figure {
    double iterationSum = 0;
    int iterationRuns = 0;
    double median = -1;  // the aggregates, with repetitions
    double mean = -1;
    double cv = -1;
    void Add(const Run& run, const char* counterName);
    // The median of the repetitions, else their mean, else the single
    // run; -1 when nothing ran.
    double Best() const;
  };
  struct Figures {
    Figure rate;
    Figure cpu;
  };

  // Where a benchmark's rows go in the display: registration order.
  std::size_t Rank(const std::string& name) const;

  const std::vector<CasePair> pairs;
  const bool brief;
  std::unique_ptr<benchmark::BenchmarkReporter> display;
  std::vector<Run> held;
  std::map<std::string, Figures> figures;  // by registered name
};

}  // namespace dvr::bench
