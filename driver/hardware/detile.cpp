// The preview de-tiling. The chunk is taken a run of macroblocks of one macroblock row at a
// time, and each run a destination line at a time: consecutive blocks fill consecutive
// bytes of a line, so a line's cache lines are written whole one after the other instead
// of a sixteenth at a time from sixteen lines at once.
#include "driver/hardware/detile.h"

namespace {

constexpr ULONG kMacroblockWords = PREVIEW_MACROBLOCK_BYTES / 4;

}  // namespace

VOID DetileChunk(PreviewTiling tiling, const UCHAR* source, PUCHAR data, ULONG w, ULONG h, ULONG o, ULONG c) {
  const ULONG perRow = (tiling.nWidth + 15) / 16;
  if (perRow == 0 || w == 0 || h == 0) return;
  const bool field = tiling.bField == 1;
  const ULONG cw = w / 2, ch = h / 2;
  PUCHAR second = data + (size_t)w * h;
  PUCHAR third = second + (size_t)cw * ch;
  ULONG lumaLimit = field ? 2 * tiling.nHeight : tiling.nHeight;
  ULONG chromaLimit = field ? 2 * (tiling.nHeight / 2) : tiling.nHeight / 2;
  if (lumaLimit > h) lumaLimit = h;
  if (chromaLimit > ch) chromaLimit = ch;
  // The second field sits one line down.
  const ULONG parity = field && tiling.nParity == 0 ? 1 : 0;
  // Columns whose block starts inside the destination's width; the rest are not shown.
  const ULONG shownColumns = (w + 15) / 16;
  const ULONG blockBytes = PREVIEW_MACROBLOCK_BYTES;

  const ULONG first = o / kMacroblockWords;
  const ULONG count = c / kMacroblockWords;
  for (ULONG i = 0; i < count;) {
    const ULONG m = first + i;
    const ULONG column = m % perRow;
    ULONG row = m / perRow;
    // The run: from this block to the end of its macroblock row or of the chunk.
    const ULONG run = perRow - column < count - i ? perRow - column : count - i;
    const UCHAR* blocks = source + (size_t)i * blockBytes;
    i += run;
    if (field) row *= 2;
    if ((ULONGLONG)row * 16 >= h || column >= shownColumns) continue;
    const ULONG columns = (column + run < shownColumns ? column + run : shownColumns) - column;

    for (ULONG k = 0; k < 16; ++k) {
      const ULONGLONG line = field ? (ULONGLONG)row * 16 + 2 * k + parity : (ULONGLONG)row * 16 + k;
      if (line >= lumaLimit) break;
      PUCHAR to = data + line * w;
      const UCHAR* from = blocks + k * 16;
      for (ULONG b = 0; b < columns; ++b, from += blockBytes) {
        const ULONG x = (column + b) * 16;
        // A whole line of the block is one fixed-size move; only the last column of a
        // width that is no multiple of 16 takes the shorter copy.
        if (w - x >= 16)
          RtlCopyMemory(to + x, from, 16);
        else
          RtlCopyMemory(to + x, from, w - x);
      }
    }
    for (ULONG k = 0; k < 8; ++k) {
      const ULONGLONG line = field ? (ULONGLONG)row * 8 + 2 * k + parity : (ULONGLONG)row * 8 + k;
      if (line >= chromaLimit) break;
      PUCHAR toV = second + line * cw;
      PUCHAR toU = third + line * cw;
      const UCHAR* src = blocks + 256 + k * 16;
      for (ULONG b = 0; b < columns; ++b, src += blockBytes) {
        const ULONG cx = (column + b) * 8;
        if (cx >= cw) break;
        if (cw - cx >= 8) {
          // A full line of interleaved pairs, split with a loop of fixed length.
          UCHAR u[8], v[8];
          for (ULONG pair = 0; pair < 8; ++pair) {
            u[pair] = src[2 * pair];
            v[pair] = src[2 * pair + 1];
          }
          RtlCopyMemory(toU + cx, u, 8);
          RtlCopyMemory(toV + cx, v, 8);
          continue;
        }
        for (ULONG pair = 0; pair < cw - cx; ++pair) {
          toU[cx + pair] = src[2 * pair];
          toV[cx + pair] = src[2 * pair + 1];
        }
      }
    }
  }
}
