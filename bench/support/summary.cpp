#include "bench/support/summary.h"

#include <cstdio>

namespace vorlix_bench {

SummaryOption TakeSummaryOption(int* argc, char*** argv) {
  static std::vector<char*> args;
  static char repetitions[] = "--benchmark_repetitions=5", interleave[] = "--benchmark_enable_random_interleaving=true",
              aggregates[] = "--benchmark_report_aggregates_only=true";
  SummaryOption option;
  args.clear();
  for (int i = 0; i < *argc; ++i) {
    const std::string a = (*argv)[i];
    if (a == "--summary" || a.rfind("--summary=", 0) == 0) {
      option.on = true;
      if (a.size() > 10) option.file = a.substr(10);
    } else {
      args.push_back((*argv)[i]);
    }
  }
  if (option.on) args.insert(args.begin() + (args.empty() ? 0 : 1), {repetitions, interleave, aggregates});
  args.push_back(nullptr);
  *argc = int(args.size()) - 1;
  *argv = args.data();
  return option;
}

void MedianReporter::ReportRuns(const std::vector<Run>& runs) {
  for (const Run& run : runs)
    if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
      const auto& n = run.run_name;
      medians[n.args.empty() ? n.function_name : n.function_name + "/" + n.args] = run.GetAdjustedRealTime();
    }
  ConsoleReporter::ReportRuns(runs);
}

double MedianReporter::Find(const std::string& name) const {
  const auto it = medians.find(name);
  return it == medians.end() ? -1.0 : it->second;
}

std::string Fixed(double v, int digits) {
  char b[32];
  std::snprintf(b, sizeof b, "%.*f", digits, v);
  return b;
}

int RunBenchmarks(const SummaryOption& summary, const std::string& heading,
                  const std::function<std::string(const MedianReporter&)>& table) {
  if (!summary.on) {
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const std::string text = table(reporter);
  std::printf("\n== %s\n%s", heading.c_str(), text.c_str());
  if (summary.file.empty()) return 0;
  FILE* f = std::fopen(summary.file.c_str(), "w");
  if (!f) {
    std::fprintf(stderr, "cannot write %s\n", summary.file.c_str());
    return 1;
  }
  std::fputs(text.c_str(), f);
  std::fclose(f);
  std::printf("== summary written to %s\n", summary.file.c_str());
  return 0;
}

}  // namespace vorlix_bench
