#include "platform/board/test_pattern.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform::board {

namespace {
constexpr uint32_t kBlock = 16;
constexpr uint32_t kCodeColumns = 8;
constexpr uint32_t kCodeRows = 4;
}  // namespace

namespace {

// The still part of every frame: a horizontal luma ramp and eight vertical chroma bands
// (stills that compress well). Every row is the same: one is computed, the others copied.
void PaintStill(uint8_t* y, uint32_t w, uint32_t h) {
  const size_t luma = (size_t)w * h;
  const uint32_t cw = w / 2, ch = h / 2;
  uint8_t* u = y + luma;
  uint8_t* v = u + (size_t)cw * ch;
  for (uint32_t x = 0; x < w; ++x) y[x] = (uint8_t)(32 + (x * 192) / w);
  for (uint32_t row = 1; row < h; ++row) std::memcpy(y + (size_t)row * w, y, w);
  for (uint32_t x = 0; x < cw; ++x) {
    uint32_t band = (x * 8) / cw;
    u[x] = (uint8_t)(64 + band * 16);
    v[x] = (uint8_t)(192 - band * 16);
  }
  for (uint32_t row = 1; row < ch; ++row) {
    std::memcpy(u + (size_t)row * cw, u, cw);
    std::memcpy(v + (size_t)row * cw, v, cw);
  }
}

// The bar's left edge in frame `number` (the bar is drawn when the picture is 32 wide).
uint32_t BarLeft(uint32_t w, uint32_t number) { return (number * 8) % (w - 31); }
bool HasCode(uint32_t w, uint32_t h) { return w >= kBlock * kCodeColumns && h >= kBlock * kCodeRows; }

// What changes from frame to frame, painted over the still part: the moving bar (32
// pixels wide, 8 pixels a frame) and the frame number's code.
void PaintNumber(uint8_t* y, uint32_t w, uint32_t h, uint32_t number) {
  const uint32_t cw = w / 2, ch = h / 2;
  uint8_t* u = y + (size_t)w * h;
  uint8_t* v = u + (size_t)cw * ch;
  if (w >= 32) {
    uint32_t x0 = BarLeft(w, number);
    for (uint32_t row = 0; row < h; ++row) std::memset(y + (size_t)row * w + x0, 250, 32);
    for (uint32_t row = 0; row < ch; ++row) std::memset(u + (size_t)row * cw + x0 / 2, 90, 16);
  }
  if (HasCode(w, h)) {
    for (uint32_t bit = 0; bit < 32; ++bit) {
      uint8_t level = ((number >> bit) & 1) ? 235 : 16;
      uint32_t bx = (bit % kCodeColumns) * kBlock, by = (bit / kCodeColumns) * kBlock;
      for (uint32_t row = 0; row < kBlock; ++row) std::memset(y + (size_t)(by + row) * w + bx, level, kBlock);
      for (uint32_t row = 0; row < kBlock / 2; ++row) {
        std::memset(u + (size_t)(by / 2 + row) * cw + bx / 2, 128, kBlock / 2);
        std::memset(v + (size_t)(by / 2 + row) * cw + bx / 2, 128, kBlock / 2);
      }
    }
  }
}

// The planes of a picture to tile: a whole I420 frame, or one field of it (every other
// row of each plane).
struct Planes {
  const uint8_t *y, *u, *v;
  size_t lumaStride, chromaStride;
  uint32_t w, h;  // of the picture tiled; its chroma is (w / 2) x (h / 2)
};

Planes FramePlanes(const uint8_t* frame, uint32_t w, uint32_t h) {
  const uint8_t* u = frame + (size_t)w * h;
  return Planes{frame, u, u + (size_t)(w / 2) * (h / 2), w, w / 2, w, h};
}

// Field `parity` (0 top) of a frame of height h, as the picture of height h / 2.
Planes FieldPlanes(const uint8_t* frame, uint32_t w, uint32_t h, uint32_t parity) {
  Planes f = FramePlanes(frame, w, h);
  f.y += (size_t)parity * w;
  f.u += (size_t)parity * (w / 2);
  f.v += (size_t)parity * (w / 2);
  f.lumaStride *= 2;
  f.chromaStride *= 2;
  f.h = h / 2;
  return f;
}

// One macroblock of the preview layout.
void TileMacroblock(const Planes& p, uint32_t mx, uint32_t my, uint8_t* mb) {
  const uint32_t cw = p.w / 2, ch = p.h / 2;
  for (uint32_t row = 0; row < 16; ++row)
    for (uint32_t x = 0; x < 16; ++x) {
      uint32_t px = mx * 16 + x, py = my * 16 + row;
      mb[row * 16 + x] = (px < p.w && py < p.h) ? p.y[(size_t)py * p.lumaStride + px] : 16;
    }
  for (uint32_t row = 0; row < 8; ++row)
    for (uint32_t x = 0; x < 8; ++x) {
      uint32_t px = mx * 8 + x, py = my * 8 + row;
      bool in = px < cw && py < ch;
      mb[256 + row * 16 + 2 * x] = in ? p.u[(size_t)py * p.chromaStride + px] : 128;
      mb[256 + row * 16 + 2 * x + 1] = in ? p.v[(size_t)py * p.chromaStride + px] : 128;
    }
}

std::vector<uint32_t> Tile(const Planes& p) {
  const uint32_t mw = (p.w + 15) / 16, mh = (p.h + 15) / 16;
  std::vector<uint32_t> words((size_t)mw * mh * 96);
  uint8_t* out = reinterpret_cast<uint8_t*>(words.data());
  for (uint32_t my = 0; my < mh; ++my)
    for (uint32_t mx = 0; mx < mw; ++mx) TileMacroblock(p, mx, my, out + ((size_t)my * mw + mx) * 384);
  return words;
}

}  // namespace

std::vector<uint8_t> TestPatternI420(uint32_t w, uint32_t h, uint32_t number) {
  std::vector<uint8_t> out((size_t)w * h + 2 * (size_t)(w / 2) * (h / 2));
  if (w == 0 || h == 0) return out;
  PaintStill(out.data(), w, h);
  PaintNumber(out.data(), w, h, number);
  return out;
}

int64_t ReadPatternNumber(const uint8_t* luma, uint32_t stride, uint32_t w, uint32_t h) {
  if (w < kBlock * kCodeColumns || h < kBlock * kCodeRows) return -1;
  uint32_t number = 0;
  for (uint32_t bit = 0; bit < 32; ++bit) {
    uint32_t cx = (bit % kCodeColumns) * kBlock + kBlock / 2, cy = (bit / kCodeColumns) * kBlock + kBlock / 2;
    if (luma[(size_t)cy * stride + cx] >= 128) number |= 1u << bit;
  }
  return number;
}

std::vector<uint32_t> TilePreview(const std::vector<uint8_t>& i420, uint32_t w, uint32_t h) {
  return Tile(FramePlanes(i420.data(), w, h));
}

// ---- PatternPictures -------------------------------------------------------------------------

void PatternPictures::Size(uint32_t w, uint32_t h) {
  if (w == w_ && h == h_ && !still_.empty()) return;
  w_ = w;
  h_ = h;
  still_.assign((size_t)w * h + 2 * (size_t)(w / 2) * (h / 2), 0);
  if (w && h) PaintStill(still_.data(), w, h);
  frame_ = still_;
  painted_.reset();
  for (auto& t : tiled_) t.clear();
}

const std::vector<uint8_t>& PatternPictures::Frame(uint32_t w, uint32_t h, uint32_t number) {
  Size(w, h);
  if (painted_ == number || w == 0 || h == 0) return frame_;
  // Only the bar and the code differ from the still part: those of the frame painted
  // before are put back from it, then this frame's are painted.
  if (painted_) Restore(*painted_);
  PaintNumber(frame_.data(), w, h, number);
  painted_ = number;
  return frame_;
}

// What frame `number` paints over the still part: the bar (32 luma columns from barLeft,
// every row) when the picture is 32 wide, and the code's block when it holds one.
PatternPictures::Painted PatternPictures::PaintedBy(uint32_t number) const {
  Painted p;
  if (w_ >= 32) p.barLeft = BarLeft(w_, number), p.bar = true;
  p.code = HasCode(w_, h_);
  return p;
}

void PatternPictures::Restore(uint32_t number) {
  const Painted p = PaintedBy(number);
  const uint32_t w = w_, h = h_, cw = w / 2, ch = h / 2;
  auto copyRect = [&](size_t planeOffset, size_t stride, uint32_t x, uint32_t width, uint32_t rows) {
    for (uint32_t row = 0; row < rows; ++row) {
      const size_t at = planeOffset + (size_t)row * stride + x;
      std::memcpy(frame_.data() + at, still_.data() + at, width);
    }
  };
  const size_t u = (size_t)w * h, v = u + (size_t)cw * ch;
  if (p.bar) {
    copyRect(0, w, p.barLeft, 32, h);
    copyRect(u, cw, p.barLeft / 2, 16, ch);
  }
  if (p.code) {
    copyRect(0, w, 0, kBlock * kCodeColumns, kBlock * kCodeRows);
    copyRect(u, cw, 0, kBlock * kCodeColumns / 2, kBlock * kCodeRows / 2);
    copyRect(v, cw, 0, kBlock * kCodeColumns / 2, kBlock * kCodeRows / 2);
  }
}

void PatternPictures::Preview(uint32_t w, uint32_t h, uint32_t number, bool field, uint32_t parity,
                              std::vector<uint32_t>* words) {
  const std::vector<uint8_t>& frame = Frame(w, h, number);
  auto planesOf = [&](const uint8_t* f) { return field ? FieldPlanes(f, w, h, parity & 1) : FramePlanes(f, w, h); };
  std::vector<uint32_t>& still = tiled_[field ? 1 + (parity & 1) : 0];
  if (still.empty()) still = Tile(planesOf(still_.data()));
  words->assign(still.begin(), still.end());
  // The macroblocks the bar and the code reach are tiled again from this frame; every
  // other one is the still part's.
  const Planes p = planesOf(frame.data());
  const uint32_t mw = (p.w + 15) / 16, mh = (p.h + 15) / 16;
  uint8_t* out = reinterpret_cast<uint8_t*>(words->data());
  auto tile = [&](uint32_t mx0, uint32_t mx1, uint32_t my1) {
    for (uint32_t my = 0; my < std::min(my1, mh); ++my)
      for (uint32_t mx = mx0; mx < std::min(mx1, mw); ++mx)
        TileMacroblock(p, mx, my, out + ((size_t)my * mw + mx) * 384);
  };
  const Painted painted = PaintedBy(number);
  if (painted.bar) tile(painted.barLeft / 16, (painted.barLeft + 31) / 16 + 1, mh);
  // The code's rows are the frame's first kBlock * kCodeRows; a field holds half of them.
  if (painted.code) tile(0, kBlock * kCodeColumns / 16, (kBlock * kCodeRows / (field ? 2 : 1) + 15) / 16);
}

std::vector<uint32_t> ToneMono16(uint64_t first, uint32_t samples) {
  // 1 kHz at 48 kHz: 48 samples a period, so the phase repeats exactly.
  auto sample = [](uint64_t n) {
    return (uint16_t)(int16_t)std::lround(8000.0 * std::sin(2.0 * M_PI * (double)(n % 48) / 48.0));
  };
  std::vector<uint32_t> out(samples / 2);
  for (uint32_t i = 0; i < samples / 2; ++i)
    out[i] = (uint32_t)sample(first + 2 * i) | (uint32_t)sample(first + 2 * i + 1) << 16;
  return out;
}

}  // namespace platform::board
