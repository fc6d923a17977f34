// What the image benchmark programs with a summary share: the --summary[=FILE] option,
// the medians kept while the console shows the runs, and the table's output.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vorlix_bench {

// Takes --summary[=FILE] out of the arguments. When it was given, the run repeats each
// benchmark five times with the repetitions interleaved and reports only aggregates;
// `file` is where the table goes besides the console (empty: the console only).
struct SummaryOption {
  bool on = false;
  std::string file;
  // Set in the second run that HeldRun starts: where its medians go (name, tab, median).
  std::string mediansOut;
  // The arguments the program was started with, less the summary options.
  std::vector<std::string> passOn;
};
SummaryOption TakeSummaryOption(int* argc, char*** argv);

// Keeps the median of every benchmark's repetitions while the console shows the runs,
// in the benchmark's own time unit, by name: the registered name and its arguments
// ("PlaneOurs/4/4/1280/720").
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override;
  // The median of a name, or -1 when it did not run.
  double Find(const std::string& name) const;

  std::map<std::string, double> medians;
};

std::string Fixed(double v, int digits);

// A peer that can only be held when it is loaded (OpenCV): with the summary, the program
// runs itself once more, the variable set in its environment and only the benchmarks
// matching `filter` run, and the medians of that run join the table under the names
// `rename` gives them. `check`, run by the second run before it measures anything,
// says whether the hold took; when it did not, no held figure is reported.
struct HeldRun {
  std::string variable, value;
  std::string filter;
  std::function<std::string(const std::string&)> rename;
  std::function<bool()> check;
};

// Runs the benchmarks chosen on the command line (after benchmark::Initialize). With the
// summary option it then prints the table made from the medians under its heading and
// writes it to the option's file when one is named. The program's exit status: 1 when
// the file cannot be written.
int RunBenchmarks(const SummaryOption& summary, const std::string& heading,
                  const std::function<std::string(const MedianReporter&)>& table, const HeldRun* held = nullptr);

}  // namespace vorlix_bench
