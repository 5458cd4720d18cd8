#pragma once

#include <string>
#include <vector>

namespace dvr::bench {

// One measurement for build/bench/results.csv: `subject` is "core" or the
// peer's name ("bare", "zeromq", "memcpy", ...), `figure` names what was
// measured with its parameters ("frames/256KiB/producers:1").
struct Result {
  std::string figure;
  std::string subject;
  double value;
  std::string unit;  // "frames/s", "events/s", "ns", "bytes", ...
};

// The rows a benchmark program gathers while it runs; written once at the
// end. Used by the benchmark runner's thread only.
class Results {
 public:
  void Add(std::string figure, std::string subject, double value,
           std::string unit);
  const std::vector<Result>& Rows() const { return rows; }
  // Appends the rows as "figure,subject,value,unit" lines to `path`,
  // writing the header line first when the file is new or empty. False,
  // with the reason on standard error, when it cannot.
  bool AppendCsv(const std::string& path) const;

 private:
  std::vector<Result> rows;
};

// The options every benchmark program of ours takes before Google
// Benchmark's own: "--results=PATH" (where AppendCsv writes; none: no
// file) and "--smoke" (one short run of each case, for the test suite).
// They are removed from argc/argv.
struct BenchOptions {
  std::string resultsPath;
  bool smoke = false;
};
BenchOptions TakeBenchOptions(int& argc, char** argv);

// Initialises Google Benchmark with `defaults` ahead of the command line's
// own flags, which come later and so win. False when a flag is unknown
// (reported on standard error).
bool InitializeBenchmark(std::vector<std::string> defaults, int argc,
                         char** argv);

}  // namespace dvr::bench
