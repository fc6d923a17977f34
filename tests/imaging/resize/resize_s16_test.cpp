// The signed 16-bit integer-ratio downscale through its dispatch stubs: checks in order
// with nothing written, the work buffer's size and layout (tap tables read back from
// it), the means and their rounding, the ratio kernels of the later levels against the
// reference, and the signed 16-bit column sums.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "tests/imaging/resize/resize_test_support.h"

namespace {

using vorlix_test::Random;

struct S16Image {
  int width, height, step;  // step in bytes
  std::vector<s16> data;
  S16Image(int w, int h, int padElems = 0)
      : width(w), height(h), step(2 * (w + padElems)), data(size_t(h) * (w + padElems)) {}
  s16* Row(int y) { return data.data() + size_t(y) * (step / 2); }
  s16 At(int x, int y) const { return data[size_t(y) * (step / 2) + x]; }
};

int32_t BufferSize(ImgSize s, ImgSize d, int channels = 1) {
  int32_t n = -1;
  EXPECT_EQ(ImgSuperSampleS16C1BufferSize(s, d, channels, &n), IMG_OK);
  return n;
}

// One downscale at `level` with a buffer of exactly the queried size, placed `offset`
// bytes into its block (so the alignment gaps of the layout are exercised).
struct Outcome {
  ImgStatus status;
  S16Image out;
  std::vector<u8> buffer;
};
Outcome Downscale(const S16Image& src, int dw, int dh, CpuLevel level, int offset = 0) {
  Outcome r{0, S16Image(dw, dh, 2), {}};
  std::fill(r.out.data.begin(), r.out.data.end(), s16(0x5A5A));
  const int32_t n = BufferSize({src.width, src.height}, {dw, dh});
  r.buffer.assign(size_t(n) + offset, 0xEE);
  r.status = ImgSuperSampleS16C1Table[level](src.data.data(), src.step, {src.width, src.height}, r.out.data.data(),
                                             r.out.step, {dw, dh}, r.buffer.data() + offset);
  return r;
}

TEST(ImgSuperSampleS16C1, ChecksInOrderWithNothingWritten) {
  S16Image src(8, 8), dst(4, 4);
  std::fill(dst.data.begin(), dst.data.end(), s16(7));
  std::vector<u8> buf(4096, 0xEE);
  struct Case {
    const char* what;
    const s16* s;
    int ss;
    ImgSize sz;
    s16* d;
    int ds;
    ImgSize dz;
    u8* b;
    ImgStatus want;
  };
  s16* d = dst.data.data();
  const s16* s = src.data.data();
  const Case cases[] = {
      {"null source", nullptr, 16, {8, 8}, d, 8, {4, 4}, buf.data(), IMG_ERR_NULL},
      {"null destination", s, 16, {8, 8}, nullptr, 8, {4, 4}, buf.data(), IMG_ERR_NULL},
      {"null buffer", s, 16, {8, 8}, d, 8, {4, 4}, nullptr, IMG_ERR_NULL},
      {"null before step", nullptr, 0, {8, 8}, d, 8, {4, 4}, buf.data(), IMG_ERR_NULL},
      {"source step 0 before sizes", s, 0, {0, 8}, d, 8, {9, 4}, buf.data(), IMG_ERR_STEP},
      {"destination step 0", s, 16, {8, 8}, d, 0, {4, 4}, buf.data(), IMG_ERR_STEP},
      {"negative step", s, -16, {8, 8}, d, 8, {4, 4}, buf.data(), IMG_ERR_STEP},
      {"source width 0", s, 16, {0, 8}, d, 8, {4, 4}, buf.data(), IMG_ERR_SIZE},
      {"destination height 0", s, 16, {8, 8}, d, 8, {4, 0}, buf.data(), IMG_ERR_SIZE},
      {"wider destination", s, 16, {8, 8}, d, 8, {9, 4}, buf.data(), IMG_ERR_SIZE},
      {"taller destination", s, 16, {8, 8}, d, 8, {4, 9}, buf.data(), IMG_ERR_SIZE},
      // A layout past the int32 range: refused, where the query refuses to size it.
      {"buffer beyond int32",
       s,
       16,
       {INT32_MAX, 1 << 20},
       d,
       8,
       {INT32_MAX - 1, (1 << 20) - 1},
       buf.data(),
       IMG_ERR_SIZE},
  };
  for (CpuLevel level : resize_test::AllLevels())
    for (const Case& c : cases) {
      EXPECT_EQ(ImgSuperSampleS16C1Table[level](c.s, c.ss, c.sz, c.d, c.ds, c.dz, c.b), c.want)
          << c.what << " level " << level;
      for (s16 v : dst.data) ASSERT_EQ(v, 7) << c.what;
      for (u8 v : buf) ASSERT_EQ(v, 0xEE) << c.what;
    }
}

TEST(ImgSuperSampleS16C1BufferSize, WorkedSizesAndRefusals) {
  for (CpuLevel level : resize_test::AllLevels()) {
    auto query = [&](ImgSize s, ImgSize d, int ch, int32_t* out) {
      return ImgSuperSampleS16C1BufferSizeTable[level](s, d, ch, out);
    };
    int32_t n = 0;
    ASSERT_EQ(query({640, 480}, {320, 240}, 1, &n), IMG_OK);
    EXPECT_EQ(n, 2728);
    ASSERT_EQ(query({1920, 1080}, {1280, 720}, 1, &n), IMG_OK);
    EXPECT_EQ(n, 15568);
    ASSERT_EQ(query({1920, 1080}, {1280, 720}, 3, &n), IMG_OK);
    EXPECT_EQ(n, 46288);
    n = 99;
    EXPECT_EQ(query({0, 480}, {320, 240}, 1, nullptr), IMG_ERR_SIZE);  // sizes before the pointer
    EXPECT_EQ(query({640, 480}, {320, -1}, 1, &n), IMG_ERR_SIZE);
    EXPECT_EQ(query({640, 480}, {320, 240}, 1, nullptr), IMG_ERR_NULL);
    // Coprime sizes of a wide image: a size past int32 is refused, not truncated.
    EXPECT_EQ(query({2000000000, 3}, {1999999999, 2}, 1, &n), IMG_ERR_SIZE);
    // A channel count large enough to take the accumulator term past 64 bits.
    EXPECT_EQ(query({INT32_MAX, 1 << 30}, {1, (1 << 30) - 1}, INT32_MAX, &n), IMG_ERR_SIZE);
    // A negative count that takes the whole size below zero.
    EXPECT_EQ(query({640, 480}, {320, 240}, -1, &n), IMG_ERR_SIZE);
    EXPECT_EQ(n, 99);
    // The channel count is not tested: it multiplies the accumulator part as given.
    // 640 x 480 to 320 x 240 needs 168 + 2560 x channels bytes; 2 x 2 to 1 x 1 needs
    // 168 + 64 x channels.
    ASSERT_EQ(query({640, 480}, {320, 240}, 0, &n), IMG_OK);
    EXPECT_EQ(n, 168);
    ASSERT_EQ(query({640, 480}, {320, 240}, 2, &n), IMG_OK);
    EXPECT_EQ(n, 168 + 2 * 2560);
    ASSERT_EQ(query({2, 2}, {1, 1}, -1, &n), IMG_OK);
    EXPECT_EQ(n, 104);
  }
}

// The tables read back from the buffer: horizontal indexes at its start, weights at the
// next 16-byte boundary (the vertical axis unchanged, so its table is one entry).
TEST(ImgSuperSampleS16C1, TapTablesOfTheWorkedRatios) {
  struct Entry {
    int idx;
    float w;
  };
  struct Case {
    int s, d, t;
    std::vector<Entry> taps;
  };
  const Case cases[] = {
      {2, 1, 2, {{0, 1}, {1, 1}}},
      {3, 2, 2, {{0, 1}, {1, 0.5f}, {1, 0.5f}, {2, 1}}},
      {5, 2, 3, {{0, 1}, {1, 1}, {2, 0.5f}, {2, 0.5f}, {3, 1}, {4, 1}}},
      {8,
       3,
       4,
       {{0, 1},
        {1, 1},
        {2, 0.6666667f},
        {0, 0},
        {2, 0.3333333f},
        {3, 1},
        {4, 1},
        {5, 0.3333335f},
        {5, 0.6666665f},
        {6, 1},
        {7, 1},
        {0, 0}}},
  };
  for (CpuLevel level : resize_test::AllLevels())
    for (const Case& c : cases) {
      S16Image src(c.s * 2, 1);
      Outcome r = Downscale(src, c.d * 2, 1, level);
      ASSERT_EQ(r.status, IMG_OK);
      const u8* b = r.buffer.data();
      const size_t n = size_t(c.d) * c.t;
      const uintptr_t wAt = (reinterpret_cast<uintptr_t>(b) + 4 * n + 15) & ~uintptr_t(15);
      for (size_t i = 0; i < n; ++i) {
        int32_t idx;
        float w;
        std::memcpy(&idx, b + 4 * i, 4);
        std::memcpy(&w, reinterpret_cast<const u8*>(wAt) + 4 * i, 4);
        EXPECT_EQ(idx, c.taps[i].idx) << c.s << ":" << c.d << " tap " << i;
        EXPECT_FLOAT_EQ(w, c.taps[i].w) << c.s << ":" << c.d << " tap " << i;
      }
    }
}

// A long period: every position's weights add up to s / d, the last one too (its first
// index is exact, not a single-precision product).
TEST(ImgSuperSampleS16C1, LongPeriodsKeepEveryPositionsWeight) {
  const int s = 14173, d = 3543;
  S16Image src(s, 1);
  Outcome r = Downscale(src, d, 1, 0);
  ASSERT_EQ(r.status, IMG_OK);
  const int t = s / d + 1;  // s mod d is 1
  const u8* b = r.buffer.data();
  const uintptr_t wAt = (reinterpret_cast<uintptr_t>(b) + 4 * size_t(d) * t + 15) & ~uintptr_t(15);
  for (int k = 0; k < d; ++k) {
    double sum = 0;
    int32_t first;
    std::memcpy(&first, b + 4 * size_t(k) * t, 4);
    EXPECT_EQ(first, int(int64_t(k) * s / d)) << k;
    for (int q = 0; q < t; ++q) {
      float w;
      std::memcpy(&w, reinterpret_cast<const u8*>(wAt) + 4 * (size_t(k) * t + q), 4);
      sum += w;
    }
    ASSERT_NEAR(sum, double(s) / d, 2e-3) << "position " << k;
  }
}

// Means round to floor(mean + 1/2) at every level: 2.5 -> 3, -2.5 -> -2, -2.25 -> -2,
// -1.5 -> -1, a constant -2 stays -2.
TEST(ImgSuperSampleS16C1, MeansRoundHalfUpOnBothSidesOfZero) {
  struct Case {
    const char* what;
    int w, h, dw, dh;
    std::vector<int> pixels;
    std::vector<int> want;
  };
  std::vector<int> stripes(64), minusTwo(32 * 2, -2);
  for (int i = 0; i < 64; ++i) stripes[size_t(i)] = (i & 1) ? -2 : -1;  // 32 x 2 of -1, -2, ...
  const Case cases[] = {
      {"block 1 2 / 3 4", 2, 2, 1, 1, {1, 2, 3, 4}, {3}},
      {"block -1 -2 / -3 -4", 2, 2, 1, 1, {-1, -2, -3, -4}, {-2}},
      {"block -1 -2 / -3 -3", 2, 2, 1, 1, {-1, -2, -3, -3}, {-2}},
      {"wide -1 -2 stripes", 32, 2, 16, 1, stripes, std::vector<int>(16, -1)},
      {"rows of -1 and -2", 4, 2, 4, 1, {-1, -1, -1, -1, -2, -2, -2, -2}, {-1, -1, -1, -1}},
      {"constant -2", 32, 2, 16, 1, minusTwo, std::vector<int>(16, -2)},
      {"columns halved", 4, 1, 2, 1, {10, 11, -7, -8}, {11, -7}},
  };
  for (CpuLevel level : resize_test::AllLevels())
    for (const Case& c : cases) {
      S16Image src(c.w, c.h);
      for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x) src.Row(y)[x] = s16(c.pixels[size_t(y * c.w + x)]);
      Outcome r = Downscale(src, c.dw, c.dh, level);
      ASSERT_EQ(r.status, IMG_OK);
      for (int y = 0; y < c.dh; ++y)
        for (int x = 0; x < c.dw; ++x)
          EXPECT_EQ(r.out.At(x, y), c.want[size_t(y * c.dw + x)]) << c.what << " level " << level;
      // Elements right of the destination width keep their bytes.
      for (int y = 0; y < c.dh; ++y) EXPECT_EQ(r.out.At(c.dw, y), s16(0x5A5A)) << c.what;
    }
}

// Six to four columns (3:2 per period): (a0 + a1/2) x 2/3 and (a1/2 + a2) x 2/3.
TEST(ImgSuperSampleS16C1, ThreeToTwoWeighsTheSharedColumnByHalves) {
  S16Image src(6, 1);
  const int a[6] = {300, 600, 900, -30, -60, -91};
  for (int i = 0; i < 6; ++i) src.Row(0)[i] = s16(a[i]);
  for (CpuLevel level : resize_test::AllLevels()) {
    Outcome r = Downscale(src, 4, 1, level);
    ASSERT_EQ(r.status, IMG_OK);
    for (int p = 0; p < 2; ++p) {
      const int* q = a + 3 * p;
      EXPECT_NEAR(r.out.At(2 * p, 0), (q[0] + 0.5 * q[1]) * 2 / 3, 0.5 + 1e-6) << level;
      EXPECT_NEAR(r.out.At(2 * p + 1, 0), (0.5 * q[1] + q[2]) * 2 / 3, 0.5 + 1e-6) << level;
    }
  }
}

TEST(ImgSuperSampleS16C1, EqualSizesCopyAndIgnoreTheBuffer) {
  Random rnd(5);
  S16Image src(13, 7, 3);
  rnd.Fill(src.data.data(), src.data.size() * 2);
  for (CpuLevel level : resize_test::AllLevels()) {
    u8 junk[16];
    std::memset(junk, 0xEE, sizeof junk);
    S16Image out(13, 7, 1);
    ASSERT_EQ(
        ImgSuperSampleS16C1Table[level](src.data.data(), src.step, {13, 7}, out.data.data(), out.step, {13, 7}, junk),
        IMG_OK);
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 13; ++x) ASSERT_EQ(out.At(x, y), src.At(x, y));
    for (u8 v : junk) EXPECT_EQ(v, 0xEE);
  }
}

// Every reduced horizontal ratio that has a kernel of its own, ratios that take the
// table kernel, and the one-axis kernels, with widths of several periods plus tails:
// level 1 equals level 0; from level 2 on the table, horizontal-only kernels are exact
// and the rest within one (constant weights and the vector rounding next to halves).
TEST(ImgSuperSampleS16C1, EveryKernelAgainstTheReference) {
  struct Ratio {
    int sx, dx;
    bool exact;
  };
  const Ratio ratios[] = {{2, 1, false}, {3, 2, false}, {4, 3, false}, {5, 4, false}, {6, 5, false}, {9, 8, false},
                          {3, 1, false}, {5, 2, false}, {5, 3, false}, {7, 3, false}, {9, 4, false}, {10, 7, false},
                          {4, 1, false}, {7, 2, false}, {8, 3, false}, {8, 1, false}, {7, 6, true},  {8, 7, true},
                          {7, 4, true},  {10, 3, true}, {5, 1, true},  {16, 1, true}, {1, 1, false}};
  Random rnd(0x516);
  for (const Ratio& ratio : ratios)
    for (int iter = 0; iter < 6; ++iter) {
      const int periods = rnd.Int(1, 40);
      const int w = ratio.sx * periods, dw = ratio.dx * periods;
      // Vertical: unchanged (horizontal-only kernel), 2:1 (the fast path for 2:1), or any.
      const int vs[][2] = {{1, 1}, {2, 1}, {3, 2}, {5, 3}, {4, 1}, {7, 5}};
      const auto* v = vs[rnd.Int(0, 5)];
      const int vp = rnd.Int(1, 6);
      const int h = v[0] * vp, dh = v[1] * vp;
      if (w == dw && h == dh) continue;
      S16Image src(w, h, rnd.Int(0, 3));
      for (s16& e : src.data) e = s16(rnd.Int(0, 3) ? rnd.Int(-40, 40) : rnd.Int(-32768, 32767));
      Outcome want = Downscale(src, dw, dh, 0);
      ASSERT_EQ(want.status, IMG_OK);
      for (CpuLevel level : vorlix_test::RunnableLevels()) {
        Outcome got = Downscale(src, dw, dh, level, rnd.Int(0, 15));
        ASSERT_EQ(got.status, IMG_OK);
        const bool exact = level == 1 || ratio.exact || (w != dw && h == dh);
        for (int y = 0; y < dh; ++y)
          for (int x = 0; x < dw + 2; ++x)
            ASSERT_LE(std::abs(int(got.out.At(x, y)) - int(want.out.At(x, y))), exact ? 0 : 1)
                << ratio.sx << ":" << ratio.dx << " by " << v[0] << ":" << v[1] << " width " << w << " level " << level
                << " at " << x << "," << y;
      }
    }
}

// The ratio kernels of levels 2 to 4 stored exactly as their own sums give them: the
// vertical pass of the reference (its table read back from the work buffer), each
// period's taps added in the kernel's grouping (whole vector blocks paired, the periods
// left over in the tail's order), and the two roundings. Vertical 4:3 and 5:3 weigh rows
// by thirds, so the accumulator values are not integers and every grouping shows in the
// last bits of the sums; full-range values and many rows make those bits cross the
// rounding of some results.
struct RatioModel {
  int sx, dx, block, block2;
  void (*vector)(const float* a, float* o);
  void (*tail)(const float* a, float* o);
};
const float k3 = std::bit_cast<float>(0x3EAAAAAAu), k23 = std::bit_cast<float>(0x3F2AAAAAu);
const float s1 = 1.0f / 7, s2 = 2.0f / 7, s3 = 3.0f / 7, s4 = 4.0f / 7, s5 = 5.0f / 7, s6 = 6.0f / 7;
const RatioModel kRatioModels[] = {
    {2, 1, 16, 0, [](const float* a, float* o) { o[0] = a[0] + a[1]; },
     [](const float* a, float* o) { o[0] = a[0] + a[1]; }},
    {3, 2, 12, 0,
     [](const float* a, float* o) {
       o[0] = a[0] + a[1] * 0.5f;
       o[1] = a[1] * 0.5f + a[2];
     },
     [](const float* a, float* o) {
       o[0] = a[0] + a[1] * 0.5f;
       o[1] = a[1] * 0.5f + a[2];
     }},
    {4, 3, 16, 0,
     [](const float* a, float* o) {
       o[0] = a[0] + a[1] * k3;
       o[1] = a[1] * k23 + a[2] * k23;
       o[2] = a[2] * k3 + a[3];
     },
     [](const float* a, float* o) {
       o[0] = a[0] + a[1] * k3;
       o[1] = (a[1] + a[2]) * k23;
       o[2] = a[2] * k3 + a[3];
     }},
    {5, 4, 10, 0,
     [](const float* a, float* o) {
       o[0] = a[0] + a[1] * 0.25f;
       o[1] = a[1] * 0.75f + a[2] * 0.5f;
       o[2] = a[2] * 0.5f + a[3] * 0.75f;
       o[3] = a[3] * 0.25f + a[4];
     },
     [](const float* a, float* o) {
       o[0] = a[0] + a[1] * 0.25f;
       o[1] = a[1] * 0.75f + a[2] * 0.5f;
       o[2] = a[2] * 0.5f + a[3] * 0.75f;
       o[3] = a[3] * 0.25f + a[4];
     }},
    {6, 5, 12, 0,
     [](const float* a, float* o) {
       o[0] = a[0] + a[1] * 0.2f;
       o[1] = a[1] * 0.8f + a[2] * 0.4f;
       o[2] = a[2] * 0.6f + a[3] * 0.6f;
       o[3] = a[3] * 0.4f + a[4] * 0.8f;
       o[4] = a[4] * 0.2f + a[5];
     },
     [](const float* a, float* o) {
       o[0] = a[0] + a[1] * 0.2f;
       o[1] = a[1] * 0.8f + a[2] * 0.4f;
       o[2] = (a[2] + a[3]) * 0.6f;
       o[3] = a[3] * 0.4f + a[4] * 0.8f;
       o[4] = a[4] * 0.2f + a[5];
     }},
    {9, 8, 9, 0,
     [](const float* a, float* o) {
       const float w[8] = {0.125f, 0.25f, 0.375f, 0.5f, 0.625f, 0.75f, 0.875f, 1.0f};
       o[0] = a[0] + a[1] * w[0];
       for (int k = 1; k < 7; ++k) o[k] = a[k] * w[7 - k] + a[k + 1] * w[k];
       o[7] = a[7] * w[0] + a[8];
     },
     nullptr},
    {3, 1, 12, 0, [](const float* a, float* o) { o[0] = (a[0] + a[1]) + a[2]; },
     [](const float* a, float* o) { o[0] = (a[0] + a[1]) + a[2]; }},
    {5, 2, 10, 0,
     [](const float* a, float* o) {
       o[0] = (a[0] + a[1]) + a[2] * 0.5f;
       o[1] = (a[2] * 0.5f + a[3]) + a[4];
     },
     [](const float* a, float* o) {
       o[0] = (a[0] + a[1]) + a[2] * 0.5f;
       o[1] = (a[4] + a[3]) + a[2] * 0.5f;
     }},
    {5, 3, 10, 0,
     [](const float* a, float* o) {
       o[0] = a[0] + a[1] * k23;
       o[1] = (a[1] * k3 + a[2]) + a[3] * k3;
       o[2] = a[3] * k23 + a[4];
     },
     [](const float* a, float* o) {
       o[0] = a[0] + a[1] * k23;
       o[1] = (a[1] + a[3]) * k3 + a[2];
       o[2] = a[3] * k23 + a[4];
     }},
    {7, 3, 14, 0,
     [](const float* a, float* o) {
       o[0] = (a[0] + a[1]) + a[2] * k3;
       o[1] = (a[2] * k23 + a[3]) + a[4] * k23;
       o[2] = (a[4] * k3 + a[5]) + a[6];
     },
     [](const float* a, float* o) {
       o[0] = (a[0] + a[1]) + a[2] * k3;
       o[1] = (a[3] + a[2] * k23) + a[4] * k23;
       o[2] = (a[6] + a[5]) + a[4] * k3;
     }},
    {9, 4, 18, 0,
     [](const float* a, float* o) {
       o[0] = (a[0] + a[1]) + a[2] * 0.25f;
       o[1] = (a[2] * 0.75f + a[3]) + a[4] * 0.5f;
       o[2] = (a[4] * 0.5f + a[5]) + a[6] * 0.75f;
       o[3] = (a[6] * 0.25f + a[7]) + a[8];
     },
     [](const float* a, float* o) {
       o[0] = (a[0] + a[1]) + a[2] * 0.25f;
       o[1] = (a[3] + a[2] * 0.75f) + a[4] * 0.5f;
       o[2] = (a[5] + a[4] * 0.5f) + a[6] * 0.75f;
       o[3] = (a[8] + a[7]) + a[6] * 0.25f;
     }},
    {10, 7, 10, 0,
     [](const float* a, float* o) {
       o[0] = a[0] + a[1] * s3;
       o[1] = a[1] * s4 + a[2] * s6;
       o[2] = (a[2] * s1 + a[3]) + a[4] * s2;
       o[3] = a[4] * s5 + a[5] * s5;
       o[4] = (a[5] * s2 + a[6]) + a[7] * s1;
       o[5] = a[7] * s6 + a[8] * s4;
       o[6] = a[8] * s3 + a[9];
     },
     nullptr},
    {4, 1, 16, 0, [](const float* a, float* o) { o[0] = (a[0] + a[1]) + (a[2] + a[3]); },
     [](const float* a, float* o) { o[0] = ((a[0] + a[1]) + a[2]) + a[3]; }},
    {7, 2, 14, 0,
     [](const float* a, float* o) {
       o[0] = (a[0] + a[1]) + (a[2] + a[3] * 0.5f);
       o[1] = (a[3] * 0.5f + a[4]) + (a[5] + a[6]);
     },
     [](const float* a, float* o) {
       o[0] = ((a[0] + a[1]) + a[2]) + a[3] * 0.5f;
       o[1] = ((a[6] + a[5]) + a[4]) + a[3] * 0.5f;
     }},
    {8, 3, 16, 0,
     [](const float* a, float* o) {
       o[0] = (a[0] + a[1]) + a[2] * k23;
       o[1] = (a[2] * k3 + a[3]) + (a[4] + a[5] * k3);
       o[2] = (a[5] * k23 + a[6]) + a[7];
     },
     [](const float* a, float* o) {
       o[0] = (a[0] + a[1]) + a[2] * k23;
       o[1] = (a[3] + a[4]) + (a[2] + a[5]) * k3;
       o[2] = (a[7] + a[6]) + a[5] * k23;
     }},
    {8, 1, 32, 16,
     [](const float* a, float* o) { o[0] = ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7])); },
     [](const float* a, float* o) {
       o[0] = a[0];
       for (int i = 1; i < 8; ++i) o[0] = o[0] + a[i];
     }},
};

s16 Saturate(double f) { return s16(std::clamp(f, -32768.0, 32767.0)); }

TEST(ImgSuperSampleS16C1, RatioKernelsAddInTheirOwnGrouping) {
  Random rnd(0x6109);
  for (const RatioModel& m : kRatioModels)
    for (const int vs : {4, 5}) {  // vertical 4:3 and 5:3
      const int vd = 3, vp = 400;
      // Two whole blocks and, where the kernel has a tail, as many tail periods as fit.
      const int tailPeriods = m.tail ? (m.block / m.sx) - 1 : 0;
      const int w = 2 * m.block + (m.block2 ? m.block2 : 0) + tailPeriods * m.sx, dw = w / m.sx * m.dx;
      const int h = vs * vp, dh = vd * vp;
      S16Image src(w, h, rnd.Int(0, 3));
      for (s16& e : src.data) e = s16(rnd.Int(-32768, 32767));
      // The vertical table as the routine builds it, read back from a level-0 run's buffer.
      Outcome ref = Downscale(src, dw, dh, 0);
      ASSERT_EQ(ref.status, IMG_OK);
      const int tx = m.sx / m.dx + (m.sx % m.dx == 0 ? 0 : (m.sx % m.dx == 1 ? 1 : 2));
      const int ty = vs / vd + (vs % vd == 0 ? 0 : (vs % vd == 1 ? 1 : 2));
      const size_t hn = size_t(m.dx) * tx, vn = size_t(vd) * ty;
      const u8* b = ref.buffer.data();
      const u8* vIdx =
          reinterpret_cast<const u8*>((reinterpret_cast<uintptr_t>(b) + 4 * hn + 15) & ~uintptr_t(15)) + 4 * hn;
      const u8* vW = vIdx + 4 * vn;
      const float scale = (float(m.dx) / float(m.sx)) * (float(vd) / float(vs));
      S16Image want(dw, dh, 2);
      std::vector<float> acc(static_cast<size_t>(w));
      for (int p = 0; p < vp; ++p)
        for (int yy = 0; yy < vd; ++yy) {
          std::fill(acc.begin(), acc.end(), 0.0f);
          for (int q = 0; q < ty; ++q) {
            int32_t idx;
            float wt;
            std::memcpy(&idx, vIdx + 4 * (size_t(yy) * ty + q), 4);
            std::memcpy(&wt, vW + 4 * (size_t(yy) * ty + q), 4);
            if (wt == 0.0f) continue;
            for (int x = 0; x < w; ++x) {
              const float v = float(src.At(x, p * vs + idx));
              acc[size_t(x)] = wt == 1.0f ? v + acc[size_t(x)] : v * wt + acc[size_t(x)];
            }
          }
          s16* d = want.Row(p * vd + yy);
          float sums[8];
          int x = 0;
          for (const int block : {m.block, m.block2}) {
            if (block == 0) continue;
            for (; x + block <= w; x += block)
              for (int at = x; at < x + block; at += m.sx, d += m.dx) {
                m.vector(acc.data() + at, sums);
                for (int k = 0; k < m.dx; ++k) d[k] = Saturate(std::floor(sums[k] * scale + 0.50000012f));
              }
          }
          for (; x < w; x += m.sx, d += m.dx) {
            m.tail(acc.data() + x, sums);
            for (int k = 0; k < m.dx; ++k) d[k] = Saturate(std::floor(double(sums[k] * scale) + 0.5));
          }
        }
      for (CpuLevel level : vorlix_test::RunnableLevels()) {
        if (level < 2) continue;
        Outcome got = Downscale(src, dw, dh, level, rnd.Int(0, 15));
        ASSERT_EQ(got.status, IMG_OK);
        for (int y = 0; y < dh; ++y)
          for (int x = 0; x < dw; ++x)
            ASSERT_EQ(got.out.At(x, y), want.At(x, y))
                << m.sx << ":" << m.dx << " by " << vs << ":" << vd << " level " << level << " at " << x << "," << y;
      }
    }
}

// The 2:1 by 2:1 path stores the reference's means exactly: every width (whole vector
// steps and the tail), padded steps, full-range sums that overflow 16 bits, and the
// elements right of the destination width left alone.
TEST(ImgSuperSampleS16C1, HalvingBothAxesMatchesTheReferenceExactly) {
  Random rnd(0x2121);
  for (int iter = 0; iter < 40; ++iter) {
    const int dw = iter < 20 ? iter + 1 : rnd.Int(1, 300), dh = rnd.Int(1, 9);
    S16Image src(2 * dw, 2 * dh, rnd.Int(0, 5));
    const int mode = rnd.Int(0, 2);
    for (s16& e : src.data)
      e = s16(mode == 0 ? rnd.Int(-32768, 32767) : (mode == 1 ? rnd.Int(-6, 6) : (rnd.Int(0, 1) ? 32767 : -32768)));
    Outcome want = Downscale(src, dw, dh, 0);
    ASSERT_EQ(want.status, IMG_OK);
    for (CpuLevel level : vorlix_test::RunnableLevels()) {
      Outcome got = Downscale(src, dw, dh, level, rnd.Int(0, 15));
      ASSERT_EQ(got.status, IMG_OK);
      ASSERT_EQ(got.out.data, want.out.data) << "width " << dw << " height " << dh << " level " << level;
    }
  }
}

// Column sums of signed 16-bit rows at the levels that have them: every group and
// remainder width against a plain loop, the sums stored (not added), the fourth slot of
// four-element pixels left alone, and a bottom-up source.
TEST(ResizeAccumulateKernelS16, SumsEveryWidthAndLayout) {
  using C1Fn = void (*)(const s16*, int32_t, u32, int32_t, int32_t*);
  using C3Fn = void (*)(const s16*, int32_t, u32, int32_t, int32_t*, int32_t);
  struct Level {
    C1Fn c1;
    C3Fn c3;
    C1Fn c4;
  };
  const Level levels[] = {
      {nullptr, nullptr, nullptr},
      {img::level1::ResizeAccumulateKernelS16C1, img::level1::ResizeAccumulateKernelS16C3,
       img::level1::ResizeAccumulateKernelS16C4},
      {img::level2::ResizeAccumulateKernelS16C1, img::level2::ResizeAccumulateKernelS16C3,
       img::level2::ResizeAccumulateKernelS16C4},
      {img::level3::ResizeAccumulateKernelS16C1, img::level3::ResizeAccumulateKernelS16C3,
       img::level3::ResizeAccumulateKernelS16C4},
      {img::level4::ResizeAccumulateKernelS16C1, img::level4::ResizeAccumulateKernelS16C3,
       img::level4::ResizeAccumulateKernelS16C4},
  };
  Random rnd(0xACC);
  for (CpuLevel level : vorlix_test::RunnableLevels()) {
    struct Layout {
      int pixel, summed, maxWidth, pixelStep;
    };
    for (const Layout& l : {Layout{1, 1, 9, 0}, Layout{3, 3, 5, 3}, Layout{4, 3, 5, 4}, Layout{4, 4, 5, 0}})
      for (u32 width = 0; width <= u32(l.maxWidth); ++width)
        for (int rows : {1, 2, 5}) {
          const int elems = int(width) * l.pixel;
          std::vector<s16> src(size_t(rows) * (elems + 3));
          for (s16& e : src) e = s16(rnd.Int(-32768, 32767));
          const bool flip = rnd.Int(0, 1);
          const int step = 2 * (elems + 3);
          const s16* s = flip ? src.data() + size_t(rows - 1) * (elems + 3) : src.data();
          alignas(16) int32_t acc[24];
          std::fill(std::begin(acc), std::end(acc), 0x12345678);
          if (l.pixel == 1)
            levels[level].c1(s, flip ? -step : step, width, rows, acc);
          else if (l.summed == 3)
            levels[level].c3(s, flip ? -step : step, width, rows, acc, l.pixelStep);
          else
            levels[level].c4(s, flip ? -step : step, width, rows, acc);
          for (int i = 0; i < 24; ++i) {
            const int c = i % l.pixel;
            if (i >= elems || c >= l.summed) {
              ASSERT_EQ(acc[i], 0x12345678) << "level " << level << " slot " << i;
              continue;
            }
            int32_t sum = 0;
            for (int r = 0; r < rows; ++r) sum += src[size_t(r) * (elems + 3) + i];
            ASSERT_EQ(acc[i], sum) << "level " << level << " width " << width << " rows " << rows << " slot " << i;
          }
        }
    // Two rows of -32768 sum to -65536.
    const s16 low[2] = {-32768, -32768};
    alignas(16) int32_t one[4] = {};
    levels[level].c1(low, 2, 1, 2, one);
    EXPECT_EQ(one[0], -65536);
  }
}

// Past 65,536 rows a sum leaves the int32 range and wraps modulo 2^32: 70,000 rows of
// 32767 or -32768 in every group and remainder position, one and four channels.
TEST(ResizeAccumulateKernelS16, SumsPastTheInt32RangeWrap) {
  using C1Fn = void (*)(const s16*, int32_t, u32, int32_t, int32_t*);
  const C1Fn c1[] = {nullptr, img::level1::ResizeAccumulateKernelS16C1, img::level2::ResizeAccumulateKernelS16C1,
                     img::level3::ResizeAccumulateKernelS16C1, img::level4::ResizeAccumulateKernelS16C1};
  const C1Fn c4[] = {nullptr, img::level1::ResizeAccumulateKernelS16C4, img::level2::ResizeAccumulateKernelS16C4,
                     img::level3::ResizeAccumulateKernelS16C4, img::level4::ResizeAccumulateKernelS16C4};
  const int rows = 70000, elems = 12;  // one channel: 8 + 4 columns; four: 2 + 1 pixels
  std::vector<s16> src(size_t(rows) * elems);
  for (size_t i = 0; i < src.size(); ++i) src[i] = (i % elems) % 3 == 1 ? s16(-32768) : s16(32767);
  for (CpuLevel level : vorlix_test::RunnableLevels()) {
    if (level == 0) continue;
    for (int four = 0; four < 2; ++four) {
      alignas(16) int32_t acc[elems];
      (four ? c4 : c1)[level](src.data(), 2 * elems, four ? 3 : elems, rows, acc);
      for (int i = 0; i < elems; ++i) {
        const s16 v = src[size_t(i)];
        const int32_t want = int32_t(u32(rows) * u32(int32_t(v)));  // 70,000 x v modulo 2^32
        ASSERT_EQ(acc[i], want) << "level " << level << (four ? " four channels" : " one channel") << " slot " << i;
      }
    }
  }
  // The wrapped values themselves: 70,000 x 32767 and 70,000 x -32768 modulo 2^32.
  EXPECT_EQ(int32_t(u32(70000) * u32(32767)), -2001277296);
  EXPECT_EQ(int32_t(u32(70000) * u32(int32_t(-32768))), 2001207296);
}

}  // namespace
