// What the end of a run waits for and what reading the H.264 pictures holds as the run
// goes, against the capture's length. A replayed feed: one group of pictures of the main
// stream (1920 x 1080, GOP 30, 8 Mbit/s, as the board's encoder makes it) handed to a
// pin's reader thread again and again, 30 access units a captured second, with their
// timestamps; the reader is let catch up once a captured second, as it does while the
// pins run (it reads a second's units in far less than a second), except in the last
// second. The account it feeds is the job's own. The test pattern's counter repeats with
// the group, so the account's order and ages are not the point here: the wait and the
// memory are.
//
// Counters:
//   end_wait_ms        wall time from the last buffer taken to the account fed with it,
//                      the last captured second's units not yet read then
//   peak_waiting_kb    the most bytes of access units waiting to be read
//   peak_held          the most buffers the reader held for their group to be decided
//   rss_growth_kb      the process's resident memory at the end less at the start
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "apps/capture/content_follower.h"
#include "platform/board/h264_model.h"
#include "platform/board/test_pattern.h"

namespace {

namespace vc = vorlix::capture;
constexpr int64_t kPeriod = 333333;
constexpr uint32_t kGop = 30;

const std::vector<std::vector<uint8_t>>& OneGroup() {
  static const std::vector<std::vector<uint8_t>> units = [] {
    platform::board::H264Model model;
    platform::board::H264Settings s;
    s.width = 1920;
    s.height = 1080;
    s.gop = kGop;
    // The job's main stream: constant bit rate, 7812 x 1024 bit/s.
    s.constantQp = false;
    s.bitRateKbit = 8000;
    std::vector<std::vector<uint8_t>> u;
    if (!model.Open(s)) return u;
    for (uint32_t i = 1; i <= kGop; i++) {
      const std::vector<uint8_t> picture = platform::board::TestPatternI420(s.width, s.height, i);
      int type = 0;
      u.push_back(model.Encode(picture.data(), &type));
    }
    return u;
  }();
  return units;
}

// The process's resident memory (kB), from /proc.
long ResidentKb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * 4;
}

void BM_EndOfRunWait(benchmark::State& state) {
  const auto& group = OneGroup();
  if (group.size() != kGop) {
    state.SkipWithError("the encoder did not open");
    return;
  }
  const int64_t seconds = state.range(0);
  double wait = 0;
  uint64_t peakWaiting = 0, peakHeld = 0;
  long growth = 0;
  for (auto _ : state) {
    const long before = ResidentKb();
    vc::PinAccount account("main", vc::PinAccount::Kind::Pictures, 30, vc::PinAccount::Source::Content);
    account.WritesFromKeyPicture();
    account.Start(0);
    uint64_t held = 0;
    vc::ContentFollower follower(kGop, [&](const vc::BufferSeen& b) { account.Add(b); });
    int64_t n = 0;
    for (int64_t s = 0; s < seconds; s++) {
      for (uint32_t i = 0; i < kGop; i++, n++) {
        vc::BufferSeen b;
        b.bytes = b.written = group[i].size();
        b.key = i == 0;
        b.timed = b.clocked = true;
        b.time = n * kPeriod;
        b.duration = kPeriod;
        b.collected = b.clock = b.time + 20000;
        follower.Take(b, group[i].data());
      }
      // The last second's units are still being read when the run ends: the wait's most.
      if (s + 1 == seconds) break;
      follower.WaitUntilRead();
      held = std::max<uint64_t>(held, follower.held());
    }
    const auto from = std::chrono::steady_clock::now();
    follower.Finish();
    wait += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from).count();
    account.Stop(n * kPeriod);
    peakWaiting = std::max(peakWaiting, follower.peakWaiting());
    peakHeld = std::max(peakHeld, held);
    growth = std::max(growth, ResidentKb() - before);
    benchmark::DoNotOptimize(account.pictures());
  }
  state.counters["end_wait_ms"] = wait / (double)state.iterations();
  state.counters["peak_waiting_kb"] = (double)peakWaiting / 1024.0;
  state.counters["peak_held"] = (double)peakHeld;
  state.counters["rss_growth_kb"] = (double)growth;
  state.SetLabel(std::to_string(seconds) + " s captured, replayed");
}

BENCHMARK(BM_EndOfRunWait)->Arg(10)->Arg(600)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
