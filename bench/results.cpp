/*
 * Gathers result rows, appends them to a CSV file and prepares the command line for Google
 * Benchmark. TakeBenchOptions must run before InitializeBenchmark, which would otherwise report
 * the program's own flags as unknown.
 */
#include "bench/results.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <utility>

#include <benchmark/benchmark.h>

#include "base/error_text.h"

namespace dvr::bench {

void Results::Add(std::string figure, std::string subject, double value,
                  std::string unit) {
  rows.push_back(
      {std::move(figure), std::move(subject), value, std::move(unit)});
}

bool Results::AppendCsv(const std::string& path) const {
  bool fresh = true;
  {
    // Checked before the append stream opens, since that creates a missing file.
    std::ifstream existing(path);
    fresh = !existing || existing.peek() == std::ifstream::traits_type::eof();
  }
  std::ofstream out(path, std::ios::app);
  if (!out) {
    const std::string reason = ErrorText(errno);
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), reason.c_str());
    return false;
  }
  if (fresh) out << "figure,subject,value,unit\n";
  char value[64];
  for (const Result& row : rows) {
    // Six significant digits: 1234567 is written as 1.23457e+06.
    std::snprintf(value, sizeof value, "%.6g", row.value);
    out << row.figure << ',' << row.subject << ',' << value << ',' << row.unit
        << '\n';
  }
  return static_cast<bool>(out);
}

BenchOptions TakeBenchOptions(int& argc, char** argv) {
  BenchOptions options;
  constexpr char kResults[] = "--results=";
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    // sizeof counts the terminating null, so one less compares just the prefix; "--results=a.csv"
    // leaves "a.csv".
    if (std::strncmp(argv[i], kResults, sizeof kResults - 1) == 0) {
      options.resultsPath = argv[i] + sizeof kResults - 1;
    } else if (std::strcmp(argv[i], "--smoke") == 0) {
      options.smoke = true;
    } else {
      // Compacts in place: kept never passes i, so no unread argument is overwritten.
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  return options;
}

bool InitializeBenchmark(std::vector<std::string> defaults, int argc,
                         char** argv) {
  std::vector<char*> args = {argv[0]};
  // These pointers lead into the by-value parameter, which outlives the calls below.
  for (std::string& flag : defaults) args.push_back(flag.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int argCount = static_cast<int>(args.size());
  args.push_back(nullptr);  // argv's terminator
  benchmark::Initialize(&argCount, args.data());
  return !benchmark::ReportUnrecognizedArguments(argCount, args.data());
}

}  // namespace dvr::bench
