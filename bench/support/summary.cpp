/*
 * Runs the image benchmarks either plainly or, with the summary option, as five interleaved
 * repetitions whose medians feed a table. TakeSummaryOption strips the summary options from argc
 * and argv and inserts the repetition flags, so it has to run before benchmark's flag parsing
 * reads them. MedianReporter keeps each median by name while the console still prints every run.
 * For a HeldRun, RunBenchmarks starts this program again through RunHeld; that child writes its
 * medians to a file, and the parent merges them into the same map before the table is made.
 */
#include "bench/support/summary.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

// Copied into the held run's environment, less the held variable.
extern char** environ;

namespace vorlix_bench {

SummaryOption TakeSummaryOption(int* argc, char*** argv) {
  // Static because *argv is left pointing into its storage after the return; a second call clears
  // it and invalidates the previous argv.
  static std::vector<char*> args;
  // Non-const static arrays, because argv holds char* and the pointers must outlive the call.
  static char repetitions[] = "--benchmark_repetitions=5", interleave[] = "--benchmark_enable_random_interleaving=true",
              aggregates[] = "--benchmark_report_aggregates_only=true";
  SummaryOption option;
  args.clear();
  for (int i = 0; i < *argc; ++i) {
    const std::string a = (*argv)[i];
    // "--summary=" is 10 characters, so a file is kept only when something follows the '=';
    // "--summary=" alone means the console only.
    if (a == "--summary" || a.rfind("--summary=", 0) == 0) {
      option.on = true;
      if (a.size() > 10) option.file = a.substr(10);
    } else if (a.rfind("--medians-out=", 0) == 0) {
      option.on = true;
      option.mediansOut = a.substr(14);
    } else {
      args.push_back((*argv)[i]);
      // The program name and any filter are left out of passOn, because RunHeld supplies its own
      // path and filter.
      if (i > 0 && a.rfind("--benchmark_filter=", 0) != 0) option.passOn.push_back(a);
    }
  }
  // The flags go right after the program name, at index 1, or at 0 when the argument list is
  // empty.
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
  // -1 tells the table that this benchmark did not run.
  return it == medians.end() ? -1.0 : it->second;
}

// Fixed(3.14159, 2) gives "3.14"; snprintf truncates anything past 31 characters.
std::string Fixed(double v, int digits) {
  char b[32];
  std::snprintf(b, sizeof b, "%.*f", digits, v);
  return b;
}

namespace {

// The second run of a HeldRun: this program again, with the variable in its environment,
// writing its medians to a file that is read back here. Returns false when it failed.
bool RunHeld(const SummaryOption& summary, const HeldRun& held, std::map<std::string, double>* medians) {
  char path[] = "/tmp/vorlix-bench-held-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  // Only the name is needed: the child writes the file by path.
  close(fd);
  std::vector<std::string> args = {"/proc/self/exe", "--medians-out=" + std::string(path),
                                   "--benchmark_filter=" + held.filter};
  args.insert(args.end(), summary.passOn.begin(), summary.passOn.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The held value comes first, and every inherited definition of the same variable is dropped, so
  // the child sees only held.value.
  std::vector<std::string> env = {held.variable + "=" + held.value};
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind(held.variable + "=", 0) != 0) env.push_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::printf("== held run: %s=%s, benchmarks %s\n", held.variable.c_str(), held.value.c_str(), held.filter.c_str());
  std::fflush(stdout);
  pid_t pid;
  int status = 0;
  // True only if the spawn worked and the child exited normally with status 0.
  const bool ran = posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()) == 0 &&
                   waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::ifstream in(path);
  std::string name;
  double ms;
  // Reads lines of the form "name<TAB>median"; ignore(1) skips the newline.
  while (ran && std::getline(in, name, '\t') && in >> ms) {
    (*medians)[held.rename(name)] = ms;
    in.ignore(1);
  }
  // The file is removed whether or not the child succeeded.
  std::remove(path);
  return ran;
}

}  // namespace

int RunBenchmarks(const SummaryOption& summary, const std::string& heading,
                  const std::function<std::string(const MedianReporter&)>& table, const HeldRun* held) {
  if (!summary.on) {
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }
  MedianReporter reporter;
  if (!summary.mediansOut.empty()) {
    // The second run of a HeldRun: only the medians, and none when the hold did not take.
    if (held && held->check && !held->check()) {
      std::fprintf(stderr, "the hold of %s did not take; no held figures\n", held->variable.c_str());
      return 1;
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    FILE* f = std::fopen(summary.mediansOut.c_str(), "w");
    if (!f) return 1;
    for (const auto& [name, ms] : reporter.medians) std::fprintf(f, "%s\t%.17g\n", name.c_str(), ms);
    return std::fclose(f) == 0 ? 0 : 1;
  }
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // A failed held run is only reported; the held names are then missing from the map, and Find
  // returns -1 for them.
  if (held && !RunHeld(summary, *held, &reporter.medians))
    std::fprintf(stderr, "the held run of %s failed; its peers' held figures are left out\n", held->variable.c_str());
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
