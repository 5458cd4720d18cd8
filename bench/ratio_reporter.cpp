#include "bench/ratio_reporter.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace dvr::bench {
namespace {

// A value for the summary, or "-" for a side that did not run (filtered
// out, or failed).
std::string Number(double value, const char* format) {
  char text[32] = "-";
  if (value >= 0) std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string Ratio(double top, double bottom) {
  return Number(top >= 0 && bottom > 0 ? top / bottom : -1, "%.3f");
}

std::string Spread(double coreCv, double bareCv) {
  if (coreCv < 0 || bareCv < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.0f%%/%.0f%%", coreCv * 100, bareCv * 100);
  return text;
}

}  // namespace

void RatioReporter::Figure::Add(const Run& run, const char* counterName) {
  const auto counter = run.counters.find(counterName);
  if (counter == run.counters.end()) return;
  const double value = counter->second.value;
  if (run.run_type == Run::RT_Iteration) {
    iterationSum += value;
    ++iterationRuns;
  } else if (run.aggregate_name == "median") {
    median = value;
  } else if (run.aggregate_name == "mean") {
    mean = value;
  } else if (run.aggregate_name == "cv") {
    cv = value;
  }
}

double RatioReporter::Figure::Best() const {
  if (median >= 0) return median;
  if (mean >= 0) return mean;
  if (iterationRuns == 0) return -1;
  return iterationSum / iterationRuns;
}

RatioReporter::RatioReporter(std::vector<CasePair> pairsIn, bool briefIn)
    : pairs(std::move(pairsIn)),
      brief(briefIn),
      display(benchmark::CreateDefaultDisplayReporter()) {}

bool RatioReporter::ReportContext(const Context& context) {
  return display->ReportContext(context);
}

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  for (const Run& run : runs) {
    if (!run.error_occurred) {
      Figures& entry = figures[run.run_name.function_name];
      entry.rate.Add(run, "events/s");
      entry.cpu.Add(run, "cpu_ns/event");
    }
    const bool dropped =
        brief && run.run_type == Run::RT_Aggregate &&
        (run.aggregate_name == "mean" || run.aggregate_name == "stddev");
    if (!dropped) held.push_back(run);
  }
}

void RatioReporter::Finalize() {
  // Stable: the repetitions and aggregates of one benchmark keep the
  // order the library gave them.
  std::stable_sort(
      held.begin(), held.end(), [this](const Run& a, const Run& b) {
        return Rank(a.run_name.function_name) < Rank(b.run_name.function_name);
      });
  if (!held.empty()) display->ReportRuns(held);
  held.clear();
  display->Finalize();
}

std::size_t RatioReporter::Rank(const std::string& name) const {
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (name == pairs[i].core) return 2 * i;
    if (name == pairs[i].bare) return 2 * i + 1;
  }
  return 2 * pairs.size();
}

void RatioReporter::PrintRatios(std::ostream& out) const {
  const auto figuresOf = [this](const std::string& name) {
    const auto entry = figures.find(name);
    return entry == figures.end() ? Figures{} : entry->second;
  };
  bool header = false;
  for (const CasePair& pair : pairs) {
    const Figures core = figuresOf(pair.core);
    const Figures bare = figuresOf(pair.bare);
    const double coreRate = core.rate.Best();
    const double bareRate = bare.rate.Best();
    if (coreRate < 0 && bareRate < 0) continue;
    char line[200];
    if (!header) {
      out << "\nThe core against the bare pipeline of the same shape"
             " (medians when repeated)\n";
      std::snprintf(line, sizeof line, "%-30s %13s %13s %6s %9s %9s %9s %6s\n",
                    "", "events/s", "events/s", "", "cv", "cpu ns", "cpu ns",
                    "");
      out << line;
      std::snprintf(line, sizeof line, "%-30s %13s %13s %6s %9s %9s %9s %6s\n",
                    "case", "core", "bare", "ratio", "core/bare", "core",
                    "bare", "ratio");
      out << line;
      header = true;
    }
    const double coreCpu = core.cpu.Best();
    const double bareCpu = bare.cpu.Best();
    std::snprintf(
        line, sizeof line, "%-30s %13s %13s %6s %9s %9s %9s %6s\n",
        pair.label.c_str(), Number(coreRate, "%.0f").c_str(),
        Number(bareRate, "%.0f").c_str(), Ratio(coreRate, bareRate).c_str(),
        Spread(core.rate.cv, bare.rate.cv).c_str(),
        Number(coreCpu, "%.0f").c_str(), Number(bareCpu, "%.0f").c_str(),
        Ratio(coreCpu, bareCpu).c_str());
    out << line;
  }
  out.flush();
}

}  // namespace dvr::bench
