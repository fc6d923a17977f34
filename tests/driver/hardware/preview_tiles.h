// The board's preview layout for the de-tiling tests: a planar 4:2:0 picture (Y, then the
// plane each chroma pair's second byte goes to, then the one its first byte goes to) tiled
// into macroblocks as the board sends it, and one field of a frame.
#pragma once

#include <cstring>
#include <vector>

#include "platform/kernel/kernel.h"

namespace vorlix_test {

// The tiled form of a planar w x h picture: macroblocks in raster order, ceil16(w) / 16 to
// a row, each 256 luma bytes then 8 lines of 8 interleaved pairs. Padding outside the
// picture is 0x11 (luma), 0x22 and 0x33 (the pairs' bytes), so a de-tiling that shows it
// is told apart from one that shows the picture.
inline std::vector<ULONG> Tile(const std::vector<UCHAR>& planar, ULONG w, ULONG h) {
  ULONG mw = (w + 15) / 16, mh = (h + 15) / 16;
  std::vector<UCHAR> bytes((size_t)mw * mh * 384, 0);
  const UCHAR* second = planar.data() + (size_t)w * h;
  const UCHAR* third = second + (size_t)(w / 2) * (h / 2);
  for (ULONG my = 0; my < mh; ++my)
    for (ULONG mx = 0; mx < mw; ++mx) {
      UCHAR* mb = bytes.data() + ((size_t)my * mw + mx) * 384;
      for (ULONG y = 0; y < 16; ++y)
        for (ULONG x = 0; x < 16; ++x) {
          ULONG px = mx * 16 + x, py = my * 16 + y;
          mb[y * 16 + x] = (px < w && py < h) ? planar[(size_t)py * w + px] : 0x11;
        }
      for (ULONG y = 0; y < 8; ++y)
        for (ULONG x = 0; x < 8; ++x) {
          ULONG px = mx * 8 + x, py = my * 8 + y;
          bool in = px < w / 2 && py < h / 2;
          mb[256 + y * 16 + 2 * x] = in ? third[(size_t)py * (w / 2) + px] : 0x22;
          mb[256 + y * 16 + 2 * x + 1] = in ? second[(size_t)py * (w / 2) + px] : 0x33;
        }
    }
  std::vector<ULONG> tiled(bytes.size() / 4);
  std::memcpy(tiled.data(), bytes.data(), bytes.size());
  return tiled;
}

// The lines of one field (0: even lines, 1: odd) of a planar w x h frame, planar.
inline std::vector<UCHAR> FieldOf(const std::vector<UCHAR>& frame, ULONG w, ULONG h, ULONG parity) {
  const ULONG fh = h / 2, cw = w / 2, ch = h / 2, fch = fh / 2;
  std::vector<UCHAR> out((size_t)w * fh + 2 * (size_t)cw * fch);
  for (ULONG y = 0; y < fh; ++y) std::memcpy(&out[(size_t)y * w], &frame[(size_t)(2 * y + parity) * w], w);
  for (ULONG plane = 0; plane < 2; ++plane)
    for (ULONG y = 0; y < fch; ++y)
      std::memcpy(&out[(size_t)w * fh + plane * cw * fch + (size_t)y * cw],
                  &frame[(size_t)w * h + plane * cw * ch + (size_t)(2 * y + parity) * cw], cw);
  return out;
}

}  // namespace vorlix_test
