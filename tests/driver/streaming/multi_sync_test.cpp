// The multi-sync frame of the planar source: each tile built from its own card's frame
// buffer on a thread of its own, placed and clipped to the frame.
#include <gtest/gtest.h>

#include <vector>

#include "tests/driver/streaming/bounce_device.h"

namespace {

using namespace frame_finishing_test;
using namespace bounce_test;

// The multi-sync frame: each tile from its card (card number + 2 x tile) at its place, on
// a thread of its own; a tile whose card is missing stays as it was.
TEST(PlanarSource, MultiSyncTilesFromTheirCards) {
  BounceDevice main(BOARD_KIND_V), second(BOARD_KIND_V);
  for (BounceDevice* d : {&main, &second}) {
    (*d)->m_nAnalogVideoMultiSyncChannels.Store(3u);
    d->Source(64, 32, 0);
    (*d)->m_SourceTiming.nPathFlag[0] = 1;
    (*d)->m_SourceTiming.nPathFlag[1] = 1;
  }
  main->m_nDeviceInstanceNumber = 4;
  second->m_nAnalogVideoMultiSyncPositionX.Store(64u);
  second->m_nAnalogVideoMultiSyncPositionY.Store(16u);
  g_pCardDevice[4] = main.get();
  g_pCardDevice[6] = second.get();  // card 8 (the third tile) is missing
  VideoPin p(main, 1, 128, 64, 16);
  std::vector<UCHAR> out(128 * 64 * 2, 0xCD);
  p.Fill(out, 2);
  g_pCardDevice[4] = g_pCardDevice[6] = nullptr;

  auto tileA = PlanarAsPacked(main, 2, 64, 32);
  auto tileB = PlanarAsPacked(second, 2, 64, 32);
  for (ULONG y = 0; y < 64; y++) {
    for (ULONG x = 0; x < 256; x++) {
      UCHAR expected = 0xCD;
      if (y < 32 && x < 128) expected = tileA[y * 128 + x];
      if (y >= 16 && y < 48 && x >= 128) expected = tileB[(y - 16) * 128 + (x - 128)];
      ASSERT_EQ(out[y * 256 + x], expected) << y << "," << x;
    }
  }
}

// A tile placed partly outside the frame is clipped to it; nothing is written past the
// frame's bytes.
TEST(PlanarSource, TilesAreClippedToTheFrame) {
  BounceDevice main(BOARD_KIND_V), second(BOARD_KIND_V);
  main->m_nAnalogVideoMultiSyncChannels.Store(2u);
  main.Source(64, 32, 30);
  main->m_SourceTiming.nPathFlag[0] = main->m_SourceTiming.nPathFlag[1] = 1;
  second.Source(64, 32, 30);
  second->m_nAnalogVideoMultiSyncPositionX.Store(40u);
  second->m_nAnalogVideoMultiSyncPositionY.Store(20u);
  g_pCardDevice[2] = second.get();  // the first tile's card (0) is missing
  VideoPin p(main, 1, 64, 32, 16);
  std::vector<UCHAR> storage(64 * 32 * 2 + 64, 0xEE);
  VideoHeader h{};
  h.header.Size = sizeof(h);
  CCapturePin::FillVideoFrame(&p.c, storage.data(), 2, 0, storage.data(), 64 * 32 * 2, 0, 0, &h.header);
  g_pCardDevice[2] = nullptr;
  auto tileB = PlanarAsPacked(second, 2, 64, 32);
  for (ULONG y = 0; y < 32; y++) {
    for (ULONG x = 0; x < 128; x++) {
      const UCHAR expected = y >= 20 && x >= 80 ? tileB[(y - 20) * 128 + (x - 80)] : 0xEE;
      ASSERT_EQ(storage[y * 128 + x], expected) << y << "," << x;
    }
  }
  for (size_t i = 64 * 32 * 2; i < storage.size(); i++) ASSERT_EQ(storage[i], 0xEE);
}

}  // namespace
