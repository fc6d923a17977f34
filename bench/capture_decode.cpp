// What reading the H.264 pins' pictures back by what they carry costs the main job, beside
// the job's own cost: a run of the main job on the machine's real clock, then the decoding
// of the two H.264 files it wrote (the test pattern's counter read from every picture).
// Both in processor time of the whole process per captured second.
//
// Counters:
//   cpu_ms_per_captured_s  processor time (every thread) per second of capture
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "apps/capture/capture_job.h"
#include "apps/capture/decoded_content.h"
#include "platform/kernel/machine.h"

namespace {

namespace fs = std::filesystem;

constexpr double kSeconds = 2;

fs::path Dir() { return fs::temp_directory_path() / ("vorlix_bench_capture_decode_" + std::to_string(::getpid())); }

// One run of the job into Dir()/out; false when it failed.
bool RunJob() {
  vorlix::capture::Options options;
  options.root = Dir() / "root";
  options.out = Dir() / "out";
  options.seconds = kSeconds;
  std::ostringstream report;
  const int code = vorlix::capture::Run(options, report);
  platform::kernel::ResetMachine();
  return code == 0;
}

// The access units a pin wrote: frames.csv's sizes of its buffers with data, from the
// first that the file starts at (the file holds the last ones whose sizes add up to it).
std::vector<uint64_t> WrittenUnits(const std::string& pin) {
  std::vector<uint64_t> sizes;
  std::ifstream csv(Dir() / "out" / "frames.csv");
  std::string line;
  std::getline(csv, line);
  while (std::getline(csv, line)) {
    char name[16] = {};
    unsigned long long picture = 0;
    long long time = 0, duration = 0;
    unsigned flags = 0, bytes = 0;
    if (std::sscanf(line.c_str(), "%15[^,],%llu,%lld,%lld,0x%x,%u", name, &picture, &time, &duration, &flags, &bytes) ==
            6 &&
        pin == name && bytes)
      sizes.push_back(bytes);
  }
  uint64_t total = 0;
  size_t first = sizes.size();
  const uint64_t file = fs::file_size(Dir() / "out" / (pin + ".h264"));
  while (first > 0 && total + sizes[first - 1] <= file) total += sizes[--first];
  return std::vector<uint64_t>(sizes.begin() + (long)first, sizes.end());
}

// The process's processor time, every thread (ms).
double ProcessCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

void BM_CaptureJob(benchmark::State& state) {
  double cpu = 0;
  for (auto _ : state) {
    const double from = ProcessCpuMs();
    if (!RunJob()) state.SkipWithError("the job failed");
    cpu += ProcessCpuMs() - from;
  }
  state.counters["cpu_ms_per_captured_s"] = cpu / (double)state.iterations() / kSeconds;
  state.SetLabel("a 2 s run on the real clock");
}

void BM_DecodeCounters(benchmark::State& state) {
  if (!fs::exists(Dir() / "out" / "main.h264") && !RunJob()) {
    state.SkipWithError("the job failed");
    return;
  }
  const std::vector<uint64_t> main = WrittenUnits("main"), sub = WrittenUnits("sub");
  uint64_t read = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double from = ProcessCpuMs();
    for (const char* pin : {"main", "sub"}) {
      const std::vector<vorlix::capture::DecodedUnit> units =
          vorlix::capture::DecodedUnits(Dir() / "out" / (std::string(pin) + ".h264"), pin[0] == 'm' ? main : sub);
      for (const auto& u : units) read += u.counter >= 0;
      benchmark::DoNotOptimize(units.data());
    }
    cpu += ProcessCpuMs() - from;
  }
  state.counters["cpu_ms_per_captured_s"] = cpu / (double)state.iterations() / kSeconds;
  state.counters["units"] = (double)(main.size() + sub.size());
  state.counters["counters_read"] = benchmark::Counter((double)read, benchmark::Counter::kAvgIterations);
  state.SetLabel("main and sub of a 2 s run");
}

BENCHMARK(BM_CaptureJob)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(3);
BENCHMARK(BM_DecodeCounters)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(Dir(), ignored);
  return 0;
}
