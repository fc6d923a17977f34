// The preview de-tiling. The chunk is taken a run of macroblocks of one macroblock row at a
// time, and each run a destination line at a time: consecutive blocks fill consecutive
// bytes of a line, so a line's cache lines are written whole one after the other instead
// of a sixteenth at a time from sixteen lines at once.
//
// A line of a run is a loop of fixed moves: 16 luma bytes a block, and for the chroma the
// pairs of two blocks split in one go into 16 bytes of each plane (SSE2, the baseline of
// every processor the driver runs on). Only a line's last block, where the width is no
// multiple of 16, takes a shorter copy.
#include "driver/hardware/detile.h"

#include <emmintrin.h>

namespace {

constexpr ULONG kMacroblockWords = PREVIEW_MACROBLOCK_BYTES / 4;
constexpr ULONG kChromaOffset = 256;  // the chroma lines' place in a macroblock
constexpr ULONG kCacheLine = 64;      // four luma lines of a block

__m128i Load(const UCHAR* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
void Store(PUCHAR p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// One destination line of luma: `whole` full blocks of 16 bytes, then `tail` bytes of the
// next block. With kPrefetch the loads also ask for each block's next cache line (its next
// four lines, or after the last luma line the first chroma lines), so a chunk that is not
// in the cache already is on its way before its bytes are needed.
template <bool kPrefetch>
void LumaLine(PUCHAR to, const UCHAR* from, ULONG whole, ULONG tail) {
  ULONG b = 0;
  for (; b + 2 <= whole; b += 2, to += 32, from += 2 * PREVIEW_MACROBLOCK_BYTES) {
    if (kPrefetch) {
      _mm_prefetch(reinterpret_cast<const char*>(from + kCacheLine), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(from + kCacheLine + PREVIEW_MACROBLOCK_BYTES), _MM_HINT_T0);
    }
    const __m128i a = Load(from);
    const __m128i c = Load(from + PREVIEW_MACROBLOCK_BYTES);
    Store(to, a);
    Store(to + 16, c);
  }
  if (b < whole) {
    Store(to, Load(from));
    to += 16;
    from += PREVIEW_MACROBLOCK_BYTES;
  }
  for (ULONG i = 0; i < tail; ++i) to[i] = from[i];
}

// One destination line of chroma: each block's 8 interleaved pairs give 8 bytes to each
// plane, the pair's first byte to `toFirst`, its second to `toSecond`; `whole` full
// blocks, then `tail` pairs of the next block.
void ChromaLine(PUCHAR toFirst, PUCHAR toSecond, const UCHAR* from, ULONG whole, ULONG tail) {
  const __m128i low = _mm_set1_epi16(0x00FF);
  ULONG b = 0;
  for (; b + 2 <= whole; b += 2, toFirst += 16, toSecond += 16, from += 2 * PREVIEW_MACROBLOCK_BYTES) {
    const __m128i a = Load(from);
    const __m128i c = Load(from + PREVIEW_MACROBLOCK_BYTES);
    Store(toFirst, _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(c, low)));
    Store(toSecond, _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(c, 8)));
  }
  if (b < whole) {
    const __m128i a = Load(from);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(toFirst), _mm_packus_epi16(_mm_and_si128(a, low), a));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(toSecond), _mm_packus_epi16(_mm_srli_epi16(a, 8), a));
    toFirst += 8;
    toSecond += 8;
    from += PREVIEW_MACROBLOCK_BYTES;
  }
  for (ULONG pair = 0; pair < tail; ++pair) {
    toFirst[pair] = from[2 * pair];
    toSecond[pair] = from[2 * pair + 1];
  }
}

}  // namespace

VOID DetileChunk(PreviewTiling tiling, const UCHAR* pSource, PUCHAR pData, ULONG nWidth, ULONG nHeight,
                 ULONG nOffsetWords, ULONG nChunkWords) {
  const ULONG perRow = (tiling.nWidth + 15) / 16;
  const ULONG w = nWidth, h = nHeight;
  if (perRow == 0 || w == 0 || h == 0) return;
  const bool field = tiling.bField == 1;
  const ULONG cw = w / 2, ch = h / 2;
  const PUCHAR second = pData + (size_t)w * h;
  const PUCHAR third = second + (size_t)cw * ch;
  ULONG lumaLimit = field ? 2 * tiling.nHeight : tiling.nHeight;
  ULONG chromaLimit = field ? 2 * (tiling.nHeight / 2) : tiling.nHeight / 2;
  if (lumaLimit > h) lumaLimit = h;
  if (chromaLimit > ch) chromaLimit = ch;
  // The second field sits one line down; a field's lines are two apart.
  const ULONG parity = field && tiling.nParity == 0 ? 1 : 0;
  const ULONG step = field ? 2 : 1;
  // Columns whose block starts inside the destination's width; the rest are not shown.
  const ULONG shownColumns = (w + 15) / 16;

  const ULONG first = nOffsetWords / kMacroblockWords;
  const ULONG count = nChunkWords / kMacroblockWords;
  for (ULONG i = 0; i < count;) {
    const ULONG m = first + i;
    const ULONG column = m % perRow;
    ULONG row = m / perRow;
    // The run: from this block to the end of its macroblock row or of the chunk.
    const ULONG run = perRow - column < count - i ? perRow - column : count - i;
    const UCHAR* blocks = pSource + (size_t)i * PREVIEW_MACROBLOCK_BYTES;
    i += run;
    if (field) row *= 2;
    if ((ULONGLONG)row * 16 >= h || column >= shownColumns) continue;
    const ULONG columns = (column + run < shownColumns ? column + run : shownColumns) - column;

    // Luma: the run's blocks cut at the line's end.
    const ULONG x = column * 16;
    const ULONG span = w - x < columns * 16 ? w - x : columns * 16;
    ULONGLONG line = (ULONGLONG)row * 16 + parity;
    for (ULONG k = 0; k < 16 && line < lumaLimit; ++k, line += step)
      if (k % 4 == 0)  // the first line of a cache line's four
        LumaLine<true>(pData + line * w + x, blocks + k * 16, span / 16, span % 16);
      else
        LumaLine<false>(pData + line * w + x, blocks + k * 16, span / 16, span % 16);

    // Chroma: half the columns, half the lines. A shown block starts inside the chroma
    // width or (an odd width's last block) right at its end.
    const ULONG cx = column * 8;
    const ULONG pairs = cw - cx < columns * 8 ? cw - cx : columns * 8;
    line = (ULONGLONG)row * 8 + parity;
    for (ULONG k = 0; k < 8 && line < chromaLimit; ++k, line += step)
      ChromaLine(third + line * cw + cx, second + line * cw + cx, blocks + kChromaOffset + k * 16, pairs / 8,
                 pairs % 8);
  }
}
