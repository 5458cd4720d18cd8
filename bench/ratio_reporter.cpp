/*
 * Buffers the benchmark runs as the library delivers them, folds their counters into figures per
 * benchmark, and shows the rows in registration order at the end. ReportRuns feeds both the held
 * rows and the figures; Finalize sorts, forwards and empties the rows but leaves the figures,
 * which PrintRatios and AddResults read once the runs are over. A negative number stands for "no
 * value" throughout, and the formatting helpers turn it into a dash.
 */
#include "bench/ratio_reporter.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace dvr::bench {
namespace {

// Per-event CPU time of the whole process, where a case counts it.
constexpr char kCpuCounter[] = "cpu_ns/event";

// A value for the summary, or "-" for a side that did not run (filtered
// out, or failed).
std::string Number(double value, const char* format) {
  char text[32] = "-";
  // Zero is a real value and prints as "0"; only a negative one keeps the dash.
  if (value >= 0) std::snprintf(text, sizeof text, format, value);
  return text;
}

// Needs a bottom above zero, so it never divides by zero: 300 over 200 gives "1.500", 300 over 0
// gives "-".
std::string Ratio(double top, double bottom) {
  return Number(top >= 0 && bottom > 0 ? top / bottom : -1, "%.3f");
}

// The library reports the variation as a fraction, so 0.034 and 0.012 become "3%/1%". One missing
// side blanks both.
std::string Spread(double coreCv, double peerCv) {
  if (coreCv < 0 || peerCv < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.0f%%/%.0f%%", coreCv * 100, peerCv * 100);
  return text;
}

}  // namespace

// Iteration runs are summed for Best to average, while each aggregate has its own slot. Others,
// such as "stddev", are ignored.
void RatioReporter::Figure::Add(const Run& run, double value) {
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
  // Several runs without aggregates are averaged: 90 and 110 give 100.
  return iterationSum / iterationRuns;
}

RatioReporter::RatioReporter(std::vector<CaseGroup> groupsIn, bool briefIn)
    : groups(std::move(groupsIn)),
      brief(briefIn),
      display(benchmark::CreateDefaultDisplayReporter()) {}

bool RatioReporter::ReportContext(const Context& context) {
  return display->ReportContext(context);
}

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  for (const Run& run : runs) {
    // A failed run leaves no figures but is still held below, so the display can show its error.
    if (!run.error_occurred) {
      // The function name lacks the suffixes the library adds to a full name, so it can match
      // CaseGroup::Name.
      Counters& entry = figures[run.run_name.function_name];
      for (const auto& [name, counter] : run.counters) {
        entry[name].Add(run, counter.value);
      }
    }
    // Affects the display only: the mean was already stored above, where Best may need it.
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

// Counts subjects across the groups: after a group of three, the next group's first subject ranks
// 3. An unknown name gets the total, which sorts it behind all registered ones.
std::size_t RatioReporter::Rank(const std::string& name) const {
  std::size_t rank = 0;
  for (const CaseGroup& group : groups) {
    for (std::size_t i = 0; i < group.subjects.size(); ++i, ++rank) {
      if (name == group.Name(i)) return rank;
    }
  }
  return rank;
}

const RatioReporter::Figure& RatioReporter::FigureOf(
    const std::string& name, const std::string& counter) const {
  // Its Best is -1, so callers treat an unknown benchmark, an unknown counter and a case that did
  // not run alike.
  static const Figure kNone;
  const auto entry = figures.find(name);
  if (entry == figures.end()) return kNone;
  const auto figure = entry->second.find(counter);
  return figure == entry->second.end() ? kNone : figure->second;
}

void RatioReporter::PrintRatios(std::ostream& out) const {
  bool header = false;
  char line[240];
  constexpr char kRow[] = "%-27s %-10s %-8s %13s %13s %7s %9s %8s %8s %6s\n";
  for (const CaseGroup& group : groups) {
    for (const FigureKind& kind : group.figures) {
      // Subject 0 is the core, hence the peer loop from 1. Name does not check its index, so a
      // group with figures needs at least one subject.
      const Figure& core = FigureOf(group.Name(0), kind.counter);
      const double coreCpu = FigureOf(group.Name(0), kCpuCounter).Best();
      for (std::size_t i = 1; i < group.subjects.size(); ++i) {
        const Figure& peer = FigureOf(group.Name(i), kind.counter);
        // One side is enough for a row; the missing side and the ratio then show dashes.
        if (core.Best() < 0 && peer.Best() < 0) continue;
        // Written just before the first row, so that no rows means no heading either.
        if (!header) {
          out << "\nThe core against each peer of the same shape (medians"
                 " when repeated; ratio = core / peer)\n";
          std::snprintf(line, sizeof line, kRow, "", "", "", "core", "peer", "",
                        "cv", "cpu ns", "cpu ns", "cpu");
          out << line;
          std::snprintf(line, sizeof line, kRow, "figure", "peer", "unit", "",
                        "", "ratio", "core/peer", "core", "peer", "ratio");
          out << line;
          header = true;
        }
        const double peerCpu = FigureOf(group.Name(i), kCpuCounter).Best();
        // The c_str() pointers belong to temporaries that live until this call ends; they must not
        // be stored beforehand.
        std::snprintf(
            line, sizeof line, kRow, kind.figure.c_str(),
            group.subjects[i].c_str(), kind.unit.c_str(),
            Number(core.Best(), "%.0f").c_str(),
            Number(peer.Best(), "%.0f").c_str(),
            Ratio(core.Best(), peer.Best()).c_str(),
            Spread(core.cv, peer.cv).c_str(), Number(coreCpu, "%.0f").c_str(),
            Number(peerCpu, "%.0f").c_str(), Ratio(coreCpu, peerCpu).c_str());
        out << line;
      }
    }
  }
  out.flush();
}

void RatioReporter::AddResults(Results& results) const {
  for (const CaseGroup& group : groups) {
    for (const FigureKind& kind : group.figures) {
      for (std::size_t i = 0; i < group.subjects.size(); ++i) {
        const double value = FigureOf(group.Name(i), kind.counter).Best();
        // Leaves out cases without a value, so the -1 marker never reaches the results.
        if (value >= 0) {
          results.Add(kind.figure, group.subjects[i], value, kind.unit);
        }
      }
    }
  }
}

}  // namespace dvr::bench
