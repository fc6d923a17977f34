// The preview de-tiling beside memcpy of the same bytes: a 1080p preview picture (and one
// field of it) de-tiled by the driver's own routine, chunk by chunk as the transfer path
// calls it, and the same picture's planar bytes copied with memcpy, into the same 8
// rotating destination buffers of the picture's size. The 8 buffers together are several
// times the last-level cache, so every picture lands in memory the cache has lost, as a
// client's queued buffer does.
//
// Both are timed in the same iterations, one after the other, so a loaded host slows both
// alike. The benchmark's time is the de-tiling's mean per picture; `detile_us` and
// `copy_us` are the medians of each over the repetition's pictures and `detile_over_copy`
// their ratio. Five repetitions, with their minimum, median and maximum.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "bench/support/arena.h"
#include "driver/hardware/detile.h"

namespace {

using vorlix_bench::RandomBytes;

constexpr ULONG kW = 1920, kH = 1080;
constexpr ULONG kChunkWords = 8160;  // the transfer path's picture chunk: 85 macroblocks
constexpr int kBuffers = 8;

struct Buffer {
  PUCHAR p;
  explicit Buffer(size_t n) : p(static_cast<PUCHAR>(::operator new(n, std::align_val_t(4096)))) {
    std::memset(p, 0, n);  // mapped before anything is timed
  }
  ~Buffer() { ::operator delete(p, std::align_val_t(4096)); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
};

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The median of a repetition's pictures: a picture the host's other work interrupted
// does not move it.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// field: 0 a frame picture, 1 the first field of a frame (every other line of the buffer;
// the copy writes the field's bytes to the buffer's first half). dma: 1 every chunk from
// one chunk-sized buffer, as the transfer path reads it, 0 from the whole tiled picture.
void BM_DetileBesideCopy(benchmark::State& state) {
  const bool field = state.range(0) != 0;
  const bool dma = state.range(1) != 0;
  const ULONG lines = field ? kH / 2 : kH;  // the board's picture
  const PreviewTiling tiling{kW, lines, field ? 1u : 0u, 1u};
  const size_t tiledBytes = (size_t)((kW + 15) / 16) * ((lines + 15) / 16) * PREVIEW_MACROBLOCK_BYTES;
  const size_t pictureBytes = (size_t)kW * lines * 3 / 2;  // what the de-tiling writes
  const size_t bufferBytes = (size_t)kW * kH * 3 / 2;
  const std::vector<UCHAR> tiled = RandomBytes(tiledBytes, 1);
  const std::vector<UCHAR> planar = RandomBytes(pictureBytes, 2);
  std::vector<std::unique_ptr<Buffer>> buffers;
  for (int i = 0; i < kBuffers; ++i) buffers.push_back(std::make_unique<Buffer>(bufferBytes));
  const ULONG words = (ULONG)(tiledBytes / 4);

  // The transfer path takes every chunk from the same DMA buffer, which the board has just
  // filled; with `dma` off the chunks are read from the whole tiled picture instead, and
  // the copy reads the whole planar picture.
  const ULONG chunkBytes = kChunkWords * 4;
  const std::vector<UCHAR> dmaBuffer(tiled.begin(), tiled.begin() + chunkBytes);
  unsigned next = 0;
  std::vector<double> detile, copy;
  detile.reserve(1 << 16);
  copy.reserve(1 << 16);
  for (auto _ : state) {
    PUCHAR to = buffers[next++ % kBuffers]->p;
    const auto t0 = std::chrono::steady_clock::now();
    for (ULONG o = 0; o < words; o += kChunkWords)
      DetileChunk(tiling, dma ? dmaBuffer.data() : tiled.data() + (size_t)o * 4, to, kW, kH, o,
                  std::min(kChunkWords, words - o));
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::ClobberMemory();
    PUCHAR copyTo = buffers[next++ % kBuffers]->p;
    const auto t2 = std::chrono::steady_clock::now();
    if (dma) {
      for (size_t at = 0; at < pictureBytes; at += chunkBytes)
        std::memcpy(copyTo + at, dmaBuffer.data(), std::min<size_t>(chunkBytes, pictureBytes - at));
    } else {
      std::memcpy(copyTo, planar.data(), pictureBytes);
    }
    benchmark::ClobberMemory();
    const auto t3 = std::chrono::steady_clock::now();
    const double d = Seconds(t0, t1);
    if (detile.size() < detile.capacity()) {
      detile.push_back(d);
      copy.push_back(Seconds(t2, t3));
    }
    state.SetIterationTime(d);
  }
  const double detileMedian = Median(detile), copyMedian = Median(copy);
  state.counters["detile_us"] = detileMedian * 1e6;
  state.counters["copy_us"] = copyMedian * 1e6;
  state.counters["detile_over_copy"] = copyMedian > 0 ? detileMedian / copyMedian : 0;
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)pictureBytes);
}

double Min(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

BENCHMARK(BM_DetileBesideCopy)
    ->ArgNames({"field", "dma"})
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max);

}  // namespace

BENCHMARK_MAIN();
