// The preview de-tiling on its own: against a reference that places every byte of every
// macroblock by itself, on random picture and buffer sizes, tilings and chunkings, and
// against the tiler on whole pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver/hardware/detile.h"
#include "tests/driver/hardware/preview_tiles.h"
#include "tests/support/levels.h"

namespace vorlix_test {
namespace {

constexpr ULONG kBlockWords = PREVIEW_MACROBLOCK_BYTES / 4;
constexpr size_t kGuard = 64;

// Byte by byte: macroblock m of the picture is block m - o / 96 of the chunk; a luma byte
// lands where its column is inside the buffer's width and its line inside both the
// picture's and the buffer's lines, a chroma pair likewise at half the size. A field's
// line y is the frame's line 2y, or 2y + 1 for the second field.
void ReferenceDetile(PreviewTiling t, const UCHAR* source, PUCHAR data, ULONG w, ULONG h, ULONG o, ULONG c) {
  const ULONG perRow = (t.nWidth + 15) / 16;
  if (perRow == 0 || w == 0 || h == 0) return;
  const bool field = t.bField == 1;
  const ULONG parity = field && t.nParity == 0 ? 1 : 0;
  const ULONG cw = w / 2, ch = h / 2;
  const ULONG lumaLines = std::min(field ? 2 * t.nHeight : t.nHeight, h);
  const ULONG chromaLines = std::min(field ? 2 * (t.nHeight / 2) : t.nHeight / 2, ch);
  PUCHAR second = data + (size_t)w * h;
  PUCHAR third = second + (size_t)cw * ch;
  auto place = [&](ULONG y) { return field ? 2 * y + parity : y; };
  for (ULONG i = 0; i < c / kBlockWords; ++i) {
    const ULONG m = o / kBlockWords + i;
    const ULONG mx = m % perRow, my = m / perRow;
    const UCHAR* block = source + (size_t)i * PREVIEW_MACROBLOCK_BYTES;
    for (ULONG y = 0; y < 16; ++y)
      for (ULONG x = 0; x < 16; ++x) {
        const ULONG px = mx * 16 + x, py = place(my * 16 + y);
        if (px < w && py < lumaLines) data[(size_t)py * w + px] = block[y * 16 + x];
      }
    for (ULONG y = 0; y < 8; ++y)
      for (ULONG x = 0; x < 8; ++x) {
        const ULONG px = mx * 8 + x, py = place(my * 8 + y);
        if (px >= cw || py >= chromaLines) continue;
        third[(size_t)py * cw + px] = block[256 + y * 16 + 2 * x];
        second[(size_t)py * cw + px] = block[256 + y * 16 + 2 * x + 1];
      }
  }
}

// A buffer of w x h with guards on both sides, all of it random.
struct Buffer {
  std::vector<UCHAR> bytes;
  Buffer(Random& r, ULONG w, ULONG h) : bytes((size_t)w * h + 2 * (size_t)(w / 2) * (h / 2) + 2 * kGuard) {
    r.Fill(bytes.data(), bytes.size());
  }
  PUCHAR data() { return bytes.data() + kGuard; }
};

std::string Describe(const PreviewTiling& t, ULONG w, ULONG h) {
  return "picture " + std::to_string(t.nWidth) + "x" + std::to_string(t.nHeight) + " field " +
         std::to_string(t.bField) + " parity " + std::to_string(t.nParity) + " into " + std::to_string(w) + "x" +
         std::to_string(h);
}

// Random pictures (widths and heights of every remainder modulo 16, frames, fields of
// either parity, the field flag's other values), received into buffers smaller, equal and
// larger, odd sizes among them, in chunks of random whole-macroblock sizes as the transfer
// path sends them, and single chunks at random offsets and of random sizes that are no
// multiple of a macroblock. Every byte of the buffer and its guards must equal the
// reference's, and no chunk is read past its end (each sits in a vector of its own size).
TEST(DetileChunkTest, MatchesAByteByByteReferenceOnRandomSizesAndChunkings) {
  Random r(35);
  for (int iter = 0; iter < 400; ++iter) {
    const ULONG fieldFlags[] = {0, 1, 1, 1, 2};
    const ULONG parities[] = {0, 1, 7};
    PreviewTiling t{(ULONG)r.Int(1, 160), (ULONG)r.Int(1, 80), fieldFlags[r.Int(0, 4)], parities[r.Int(0, 2)]};
    const ULONG frameLines = t.bField == 1 ? 2 * t.nHeight : t.nHeight;
    const ULONG w = r.Int(0, 3) == 0 ? t.nWidth : (ULONG)r.Int(1, 200);
    const ULONG h = r.Int(0, 3) == 0 ? frameLines : (ULONG)r.Int(1, 180);
    SCOPED_TRACE(Describe(t, w, h) + ", case " + std::to_string(iter));
    const ULONG words = (t.nWidth + 15) / 16 * ((t.nHeight + 15) / 16) * kBlockWords;
    std::vector<ULONG> tiled(words);
    r.Fill(tiled.data(), tiled.size() * 4);

    Buffer ours(r, w, h);
    Buffer reference = ours;
    if (r.Int(0, 1)) {
      // The whole picture in chunks of whole macroblocks.
      for (ULONG o = 0; o < words;) {
        const ULONG c = std::min(words - o, (ULONG)r.Int(1, 40) * kBlockWords);
        const std::vector<UCHAR> chunk((const UCHAR*)(tiled.data() + o), (const UCHAR*)(tiled.data() + o + c));
        DetileChunk(t, chunk.data(), ours.data(), w, h, o, c);
        ReferenceDetile(t, chunk.data(), reference.data(), w, h, o, c);
        o += c;
      }
    } else {
      // A few chunks anywhere, of any size; only their whole macroblocks count.
      for (int k = 0; k < 3; ++k) {
        const ULONG o = (ULONG)r.Int(0, (int)words + 2 * kBlockWords);
        const ULONG c = (ULONG)r.Int(0, 30 * kBlockWords);
        std::vector<UCHAR> chunk((size_t)c * 4);
        r.Fill(chunk.data(), chunk.size());
        DetileChunk(t, chunk.data(), ours.data(), w, h, o, c);
        ReferenceDetile(t, chunk.data(), reference.data(), w, h, o, c);
      }
    }
    size_t firstWrong = ours.bytes.size();
    for (size_t i = 0; i < ours.bytes.size() && firstWrong == ours.bytes.size(); ++i)
      if (ours.bytes[i] != reference.bytes[i]) firstWrong = i;
    ASSERT_EQ(firstWrong, ours.bytes.size()) << "first wrong byte at " << (long long)firstWrong - (long long)kGuard;
  }
}

// The reference is the tiler's inverse: whole pictures, and both fields of a frame, come
// back byte for byte from their tiled form through the driver's de-tiling, 1080p among them.
// Heights are multiples of 4, so each field has half the frame's chroma lines.
TEST(DetileChunkTest, TiledPicturesComeBackWhole) {
  Random r(36);
  struct Case {
    ULONG w, h;
  };
  std::vector<Case> cases = {{1920, 1080}, {720, 576}, {16, 16}, {2, 4}};
  for (int k = 0; k < 20; ++k) cases.push_back({2 * (ULONG)r.Int(1, 100), 4 * (ULONG)r.Int(1, 40)});
  for (const Case& c : cases) {
    for (const bool field : {false, true}) {
      SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + (field ? " fields" : " frame"));
      std::vector<UCHAR> frame((size_t)c.w * c.h * 3 / 2);
      r.Fill(frame.data(), frame.size());
      std::vector<UCHAR> out(frame.size() + kGuard, 0xA5);
      for (ULONG part = 0; part < (field ? 2u : 1u); ++part) {
        const ULONG lines = field ? c.h / 2 : c.h;
        const std::vector<ULONG> tiled =
            field ? Tile(FieldOf(frame, c.w, c.h, part), c.w, lines) : Tile(frame, c.w, c.h);
        const PreviewTiling t{c.w, lines, field ? 1u : 0u, 1 - part};
        const ULONG words = (ULONG)tiled.size();
        for (ULONG o = 0; o < words; o += 8160)
          DetileChunk(t, (const UCHAR*)(tiled.data() + o), out.data(), c.w, c.h, o, std::min(8160u, words - o));
      }
      EXPECT_TRUE(std::equal(frame.begin(), frame.end(), out.begin()));
      EXPECT_TRUE(std::all_of(out.begin() + frame.size(), out.end(), [](UCHAR b) { return b == 0xA5; }));
    }
  }
}

}  // namespace
}  // namespace vorlix_test
