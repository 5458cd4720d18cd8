#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/results.h"

namespace dvr::bench {

// One figure a group of cases yields: the counter read from each case's
// runs, and the name and unit it is written under.
struct FigureKind {
  std::string figure;   // "frames/256KiB/producers:1"
  std::string counter;  // "events/s"
  std::string unit;     // "frames/s"
};

// The core case and its peers of one shape. Each case is registered as
// label + "/" + subject; the first subject is "core".
struct CaseGroup {
  std::string label;
  std::vector<std::string> subjects;
  std::vector<FigureKind> figures;
  std::string Name(std::size_t subject) const {
    return label + "/" + subjects[subject];
  }
};

// Shows the runs through the display reporter --benchmark_format asks
// for, in the order the cases were registered, and keeps each
// benchmark's counters so the core can be set against each of its peers
// once everything has run. Runs arrive interleaved, so they are held
// until the end. Used by the benchmark runner's thread only.
class RatioReporter : public benchmark::BenchmarkReporter {
 public:
  // `brief`: leave the mean and standard deviation rows out of the
  // display; the median and the coefficient of variation say it.
  RatioReporter(std::vector<CaseGroup> groups, bool brief);

  bool ReportContext(const Context& context) override;
  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;

  // One line per figure and peer that ran: both values, core ÷ peer, how
  // much the repetitions of each side varied, and CPU time per event on
  // both sides where the cases count it. Nothing when no case ran (a
  // filter, --benchmark_list_tests).
  void PrintRatios(std::ostream& out) const;
  // One row per figure and subject that ran.
  void AddResults(Results& results) const;

 private:
  // One counter of one benchmark over its runs.
  struct Figure {
    double iterationSum = 0;
    int iterationRuns = 0;
    double median = -1;  // the aggregates, with repetitions
    double mean = -1;
    double cv = -1;
    void Add(const Run& run, double value);
    // The median of the repetitions, else their mean, else the single
    // run; -1 when nothing ran.
    double Best() const;
  };
  using Counters = std::map<std::string, Figure>;  // by counter name

  const Figure& FigureOf(const std::string& name,
                         const std::string& counter) const;
  // Where a benchmark's rows go in the display: registration order.
  std::size_t Rank(const std::string& name) const;

  const std::vector<CaseGroup> groups;
  const bool brief;
  std::unique_ptr<benchmark::BenchmarkReporter> display;
  std::vector<Run> held;
  std::map<std::string, Counters> figures;  // by registered name
};

}  // namespace dvr::bench
