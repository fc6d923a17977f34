// The resize row kernels and the signed 16-bit downscale beside the peer libraries doing
// comparable work, single-threaded, in the same run. Every case reports destination
// pixels per second (items) and source bytes per second (bytes).
//
// How the peers' kernels differ (speed is compared, not results):
// - Cubic: ours is the 4-point Lagrange cubic, corner-aligned, 4 taps always, in float
//   work rows. OpenCV INTER_CUBIC is the Keys cubic (a = -0.75), centre-aligned, in
//   fixed point for 8-bit data; swscale SWS_BICUBIC widens its filter on reduction.
// - Lanczos-3: ours has 6 taps always (no widening on reduction), table-interpolated
//   weights and edge replication at the image's edge. OpenCV's nearest mode is
//   INTER_LANCZOS4 (8 x 8 taps); swscale SWS_LANCZOS is 3 lobes, widened on reduction.
// - Linear on four channels: ours corner-aligned with 14-bit weights and a 6-bit
//   intermediate; OpenCV INTER_LINEAR centre-aligned with 11-bit coefficients; swscale
//   bilinear widens on reduction.
// - Linear BGRA: libyuv ARGBScale with bilinear filtering, centre-aligned, 16-bit
//   fractions, also averaging on reduction.
// - Signed 16-bit area: OpenCV INTER_AREA on CV_16SC1 takes its integer fast path at 2:1
//   and its weighted path at 3:2; swscale has no signed 16-bit grey format.
//
// Every peer runs twice: unrestricted, and held to the instruction sets of our selected
// level, SSE4.1 and below (bench/support/peer_hold.h): libyuv and swscale in this run
// (the last argument 1), OpenCV in a second run of this program that the summary starts
// with OpenCV's features above SSE4.1 disabled ("...OpenCV-sse41" in the table).
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "imaging/core/cpu.h"
#include "imaging/core/dispatch.h"
#include "imaging/resize/resize.h"
#include "bench/support/resize_bench.h"
#include "bench/support/summary.h"
#include "imaging/resize/resize_internal.h"

#if VORLIX_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif
#if VORLIX_HAVE_LIBYUV
#include <libyuv.h>
#endif

namespace {

using namespace vorlix_bench;

constexpr int kW = 1920, kH = 1080;

// ---- cubic and Lanczos-3 of an 8-bit 1080p plane to 720p and to 2160p -------------------

void PlaneOurs(benchmark::State& state) {
  const int level = int(state.range(0)), interp = int(state.range(1)), dw = int(state.range(2)),
            dh = int(state.range(3));
  if (!LevelRunnable(state, level)) return;
  auto src = Picture<u8>(size_t(kW) * kH);
  std::vector<u8> dst(size_t(dw) * dh);
  for (auto _ : state) {
    ImgStatus st = ImgResizeU8C1Table[level](src.data(), {kW, kH}, kW, {0, 0, kW, kH}, dst.data(), dw, {dw, dh},
                                             double(dw) / kW, double(dh) / kH, interp);
    benchmark::DoNotOptimize(st);
  }
  Count(state, dw, dh, int64_t(kW) * kH);
}
BENCHMARK(PlaneOurs)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {IMG_INTERP_CUBIC, IMG_INTERP_LANCZOS3}, {1280}, {720}})
    ->ArgsProduct({{0, 1, 2, 3, 4}, {IMG_INTERP_CUBIC, IMG_INTERP_LANCZOS3}, {3840}, {2160}})
    ->Unit(benchmark::kMillisecond);

#if VORLIX_HAVE_OPENCV
void PlaneOpenCV(benchmark::State& state) {
  cv::setNumThreads(1);
  const int interp = int(state.range(0)), dw = int(state.range(1)), dh = int(state.range(2));
  auto src = Picture<u8>(size_t(kW) * kH);
  cv::Mat s(kH, kW, CV_8UC1, src.data()), d(dh, dw, CV_8UC1);
  for (auto _ : state)
    cv::resize(s, d, d.size(), 0, 0, interp == IMG_INTERP_CUBIC ? cv::INTER_CUBIC : cv::INTER_LANCZOS4);
  Count(state, dw, dh, int64_t(kW) * kH);
}
BENCHMARK(PlaneOpenCV)
    ->ArgsProduct({{IMG_INTERP_CUBIC, IMG_INTERP_LANCZOS3}, {1280}, {720}})
    ->ArgsProduct({{IMG_INTERP_CUBIC, IMG_INTERP_LANCZOS3}, {3840}, {2160}})
    ->Unit(benchmark::kMillisecond);
#endif
#if VORLIX_HAVE_SWSCALE
void PlaneSwscale(benchmark::State& state) {
  const int interp = int(state.range(0));
  SwscaleRun(state, kW, kH, int(state.range(1)), int(state.range(2)), AV_PIX_FMT_GRAY8, 1,
             interp == IMG_INTERP_CUBIC ? SWS_BICUBIC : SWS_LANCZOS, state.range(3) != 0);
}
BENCHMARK(PlaneSwscale)
    ->ArgsProduct({{IMG_INTERP_CUBIC, IMG_INTERP_LANCZOS3}, {1280}, {720}, {0, 1}})
    ->ArgsProduct({{IMG_INTERP_CUBIC, IMG_INTERP_LANCZOS3}, {3840}, {2160}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
#endif

// ---- linear on a BGRA 1080p frame to 720p (the engine's four-channel 8-bit rows) ------

void BgraOurs(benchmark::State& state) {
  const int level = int(state.range(0)), dw = 1280, dh = 720;
  if (!LevelRunnable(state, level)) return;
  using EngineFn = decltype(&img::level0::ResizeInterpolateEngine);
  const EngineFn engines[] = {img::level0::ResizeInterpolateEngine, img::level1::ResizeInterpolateEngine,
                              img::level2::ResizeInterpolateEngine, img::level3::ResizeInterpolateEngine,
                              img::level4::ResizeInterpolateEngine};
  auto src = Picture<u8>(size_t(kW) * 4 * kH);
  std::vector<u8> dst(size_t(dw) * 4 * dh);
  const ImgRect roi{0, 0, kW, kH};
  for (auto _ : state) {
    ImgStatus st = engines[level](src.data(), kW, kH, 4 * kW, &roi, dst.data(), 4 * dw, {dw, dh}, double(dw) / kW,
                                  double(dh) / kH, 0.0, 0.0, 4, 4, IMG_ELEM_U8, 0, IMG_INTERP_LINEAR, 1);
    benchmark::DoNotOptimize(st);
  }
  Count(state, dw, dh, int64_t(kW) * 4 * kH);
}
BENCHMARK(BgraOurs)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

#if VORLIX_HAVE_OPENCV
void BgraOpenCV(benchmark::State& state) {
  cv::setNumThreads(1);
  auto src = Picture<u8>(size_t(kW) * 4 * kH);
  cv::Mat s(kH, kW, CV_8UC4, src.data()), d(720, 1280, CV_8UC4);
  for (auto _ : state) cv::resize(s, d, d.size(), 0, 0, cv::INTER_LINEAR);
  Count(state, 1280, 720, int64_t(kW) * 4 * kH);
}
BENCHMARK(BgraOpenCV)->Unit(benchmark::kMillisecond);
#endif
#if VORLIX_HAVE_SWSCALE
void BgraSwscale(benchmark::State& state) {
  SwscaleRun(state, kW, kH, 1280, 720, AV_PIX_FMT_BGRA, 4, SWS_BILINEAR, state.range(0) != 0);
}
BENCHMARK(BgraSwscale)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
#endif
#if VORLIX_HAVE_LIBYUV
void BgraLibyuv(benchmark::State& state) {
  const HoldLibyuv hold(state.range(0) != 0);
  auto src = Picture<u8>(size_t(kW) * 4 * kH);
  std::vector<u8> dst(size_t(1280) * 4 * 720);
  for (auto _ : state)
    libyuv::ARGBScale(src.data(), 4 * kW, kW, kH, dst.data(), 4 * 1280, 1280, 720, libyuv::kFilterBilinear);
  Count(state, 1280, 720, int64_t(kW) * 4 * kH);
}
BENCHMARK(BgraLibyuv)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
#endif

// ---- the signed 16-bit downscale of a 1080p plane, 2:1 and 3:2 ---------------------------

void S16Ours(benchmark::State& state) {
  const int level = int(state.range(0)), dw = int(state.range(1)), dh = int(state.range(2));
  if (!LevelRunnable(state, level)) return;
  auto src = Picture<s16>(size_t(kW) * kH);
  std::vector<s16> dst(size_t(dw) * dh);
  int32_t n = 0;
  ImgSuperSampleS16C1BufferSize({kW, kH}, {dw, dh}, 1, &n);
  std::vector<u8> buffer(static_cast<size_t>(n));
  for (auto _ : state) {
    ImgStatus st =
        ImgSuperSampleS16C1Table[level](src.data(), 2 * kW, {kW, kH}, dst.data(), 2 * dw, {dw, dh}, buffer.data());
    benchmark::DoNotOptimize(st);
  }
  Count(state, dw, dh, int64_t(kW) * 2 * kH);
}
BENCHMARK(S16Ours)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {960}, {540}})
    ->ArgsProduct({{0, 1, 2, 3, 4}, {1280}, {720}})
    ->Unit(benchmark::kMillisecond);

#if VORLIX_HAVE_OPENCV
void S16OpenCV(benchmark::State& state) {
  cv::setNumThreads(1);
  const int dw = int(state.range(0)), dh = int(state.range(1));
  auto src = Picture<s16>(size_t(kW) * kH);
  cv::Mat s(kH, kW, CV_16SC1, src.data()), d(dh, dw, CV_16SC1);
  for (auto _ : state) cv::resize(s, d, d.size(), 0, 0, cv::INTER_AREA);
  Count(state, dw, dh, int64_t(kW) * 2 * kH);
}
BENCHMARK(S16OpenCV)->Args({960, 540})->Args({1280, 720})->Unit(benchmark::kMillisecond);
#endif

// The summary table: for each work and size, our median at every level beside the
// fastest peer unrestricted and the fastest peer held to SSE4.1 and below, and every
// peer's two figures. Names are the benchmarks' own (function/arguments).
struct Peer {
  const char* name;
  std::string unrestricted, held;  // benchmark names
};

std::string SummaryTable(const MedianReporter& medians) {
  struct Case {
    const char* routine;
    std::string size;
    std::string ours, args;  // our benchmark is ours/level/args
    std::vector<Peer> peers;
  };
  const std::string held = kHeldSuffix;
  std::vector<Case> cases;
  for (const std::string size : {"1280/720", "3840/2160"})
    for (const auto& [routine, interp] :
         {std::pair{"cubic-u8c1", IMG_INTERP_CUBIC}, {"lanczos3-u8c1", IMG_INTERP_LANCZOS3}}) {
      const std::string args = std::to_string(interp) + "/" + size;
      cases.push_back({routine,
                       size,
                       "PlaneOurs",
                       args,
                       {{"opencv", "PlaneOpenCV/" + args, "PlaneOpenCV" + held + "/" + args},
                        {"swscale", "PlaneSwscale/" + args + "/0", "PlaneSwscale/" + args + "/1"}}});
    }
  cases.push_back({"linear-bgra",
                   "1280/720",
                   "BgraOurs",
                   "",
                   {{"opencv", "BgraOpenCV", "BgraOpenCV" + held},
                    {"swscale", "BgraSwscale/0", "BgraSwscale/1"},
                    {"libyuv", "BgraLibyuv/0", "BgraLibyuv/1"}}});
  for (const std::string size : {"960/540", "1280/720"})
    cases.push_back(
        {"area-s16c1", size, "S16Ours", size, {{"opencv", "S16OpenCV/" + size, "S16OpenCV" + held + "/" + size}}});

  std::string out =
      "routine\tsize\tlevel\tselected\tours_ms\tunrestricted_peer\tpeer_ms\tratio\tsse41_peer\tsse41_ms\tsse41_ratio\t"
      "peers_ms_unrestricted/sse41\n";
  for (const Case& c : cases) {
    // The fastest of each hold, and every peer's pair of figures.
    std::string fastest[2] = {"-", "-"}, every;
    double fastestMs[2] = {-1, -1};
    for (const Peer& p : c.peers) {
      const double ms[2] = {medians.Find(p.unrestricted), medians.Find(p.held)};
      for (int h = 0; h < 2; ++h)
        if (ms[h] > 0 && (fastestMs[h] < 0 || ms[h] < fastestMs[h]))
          fastestMs[h] = ms[h], fastest[h] = std::string(p.name) + (h ? held : "");
      every += std::string(every.empty() ? "" : " ") + p.name + "=" + (ms[0] > 0 ? Fixed(ms[0], 3) : "-") + "/" +
               (ms[1] > 0 ? Fixed(ms[1], 3) : "-");
    }
    for (CpuLevel l = 0; l < CPU_LEVEL_COUNT; ++l) {
      const double ms = medians.Find(c.ours + "/" + std::to_string(l) + (c.args.empty() ? "" : "/" + c.args));
      if (ms <= 0) continue;
      out += std::string(c.routine) + "\t" + c.size + "\t" + std::to_string(l) + "\t" +
             (l == CpuActiveLevel ? "yes" : "no") + "\t" + Fixed(ms, 3);
      for (int h = 0; h < 2; ++h)
        out += "\t" + fastest[h] + "\t" +
               (fastestMs[h] > 0 ? Fixed(fastestMs[h], 3) + "\t" + Fixed(ms / fastestMs[h], 2) : "-\t-");
      out += "\t" + (every.empty() ? std::string("-") : every) + "\n";
    }
  }
  return out;
}

}  // namespace

// --summary[=FILE]: repetitions interleaved, then the table of medians and ratios.
int main(int argc, char** argv) {
  const SummaryOption summary = TakeSummaryOption(&argc, &argv);
  CpuSelectProcessorLevel();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  HeldRun opencv{kOpenCvHoldVariable, kOpenCvHoldFeatures, "OpenCV",
                 [](const std::string& name) {  // PlaneOpenCV/x -> PlaneOpenCV-sse41/x
                   const size_t cut = name.find('/');
                   return cut == std::string::npos ? name + kHeldSuffix
                                                   : name.substr(0, cut) + kHeldSuffix + name.substr(cut);
                 },
                 nullptr};
#if VORLIX_HAVE_OPENCV
  opencv.check = OpenCvHeld;
  const HeldRun* held = &opencv;
#else
  const HeldRun* held = nullptr;
#endif
  return RunBenchmarks(summary,
                       "summary (medians in milliseconds; ratios ours / the fastest peer, unrestricted and held to "
                       "SSE4.1 and below)",
                       SummaryTable, held);
}
