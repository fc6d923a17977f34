// Analog video and audio properties with rules of their own: split and switch tables,
// resolution limits, crossbar inputs by board kind, the decoder status, the signal
// words, the special camera clamp, the effective frame rate and the logging rows.
#include <gtest/gtest.h>

#include <vector>

#include "tests/driver/properties/custom_property_fixture.h"

namespace vorlix_test {
namespace {

// Read from the cases: the three switch words hold twelve byte entries, lowest byte first, filled
// with 0, 1, … split-1 repeating across word boundaries. Split 3 gives bytes 0,1,2,0 / 1,2,0,1 /
// 2,0,1,2, which is 0x00020100, 0x01000201, 0x02010002. Counts above 4, up to 0x80000000, act as
// 4, and the lock mask has the low min(split, 4) bits set.
TEST_F(CustomPropertyTest, SplitCountRebuildsTheSwitchTables) {
  Start();
  CDevice* d = Dev();
  struct Case {
    ULONG split;
    ULONG a, b, c, mask;
  };
  const Case cases[] = {
      {1, 0, 0, 0, 1},
      {2, 0x01000100, 0x01000100, 0x01000100, 3},
      {3, 0x00020100, 0x01000201, 0x02010002, 7},
      {4, 0x03020100, 0x03020100, 0x03020100, 15},
      {9, 0x03020100, 0x03020100, 0x03020100, 15},
      {0x80000000u, 0x03020100, 0x03020100, 0x03020100, 15},
  };
  // Status 0xF is planted so the end of the test can show that split writes leave it unchanged.
  d->m_nAnalogVideoDecoderStatus.Store(0xFu);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.split);
    Set(203, c.split);
    EXPECT_EQ(Get(203), c.split);
    ULONG t[3] = {};
    // Id 206 is the switch table, read as three ULONGs in a 12-byte buffer.
    EXPECT_EQ(Get(filter_, 206, t, 12), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<ULONG>(t, t + 3), (std::vector<ULONG>{c.a, c.b, c.c}));
    EXPECT_EQ(d->m_nAnalogVideoSwitchLockMask.Load(), c.mask);
  }
  // Split 0 stores the count and leaves the tables; the status is never touched.
  Set(203, 3);
  // Comes right after split 3, so the tables and the mask still hold split 3's values afterwards.
  Set(203, 0);
  EXPECT_EQ(d->m_nAnalogVideoSplit.Load(), 0u);
  EXPECT_EQ(d->m_nAnalogVideoSwitchChannelTable[2].Load(), 0x02010002u);
  EXPECT_EQ(d->m_nAnalogVideoSwitchLockMask.Load(), 7u);
  EXPECT_EQ(d->m_nAnalogVideoDecoderStatus.Load(), 0xFu);
}

// From the cases: each of the twelve table bytes with a value from 0 to 3 sets that bit of the
// lock mask, larger bytes set nothing, and the decoder status is ANDed with the new mask. For
// example, 0x03FF0400 has bytes 0, 4, 0xFF and 3, which with the zero words gives mask 0x9, and
// 0xFF & 0x9 = 0x9.
TEST_F(CustomPropertyTest, SwitchChannelTableSetsTheLockMaskAndMasksTheStatus) {
  Start();
  CDevice* d = Dev();
  struct Case {
    ULONG a, b, c;
    ULONG mask, status;
  };
  const Case cases[] = {
      {0x01010101, 0x01010101, 0x01010101, 0x2, 0x2},
      {0x00000000, 0x00000000, 0x03FF0400, 0x9, 0x9},  // 4 and 0xFF set nothing
      {0xFFFFFFFF, 0x04040404, 0x05050505, 0x0, 0x0},
      {0x03020100, 0x00000000, 0x00000000, 0xF, 0xF},
  };
  for (const Case& c : cases) {
    // Reset to 0xFF before each case so the stored status equals the mask and shows the AND.
    d->m_nAnalogVideoDecoderStatus.Store(0xFFu);
    ULONG t[3] = {c.a, c.b, c.c};
    EXPECT_EQ(Set(filter_, 206, t, 12), STATUS_SUCCESS);
    EXPECT_EQ(d->m_nAnalogVideoSwitchLockMask.Load(), c.mask);
    EXPECT_EQ(d->m_nAnalogVideoDecoderStatus.Load(), c.status);
    ULONG back[3] = {};
    EXPECT_EQ(Get(filter_, 206, back, 12), STATUS_SUCCESS);
    // The table reads back byte for byte, out-of-range entries included.
    EXPECT_EQ(std::vector<ULONG>(back, back + 3), std::vector<ULONG>(t, t + 3));
  }
  // The resolution table is stored as given.
  ULONG r[3] = {0x88000001, 2, 0xFFFFFFFF};
  EXPECT_EQ(Set(filter_, 207, r, 12), STATUS_SUCCESS);
  ULONG back[3] = {};
  EXPECT_EQ(Get(filter_, 207, back, 12), STATUS_SUCCESS);
  EXPECT_EQ(std::vector<ULONG>(back, back + 3), std::vector<ULONG>(r, r + 3));
  // Still 0xF from the last switch case: the resolution table does not feed the lock mask.
  EXPECT_EQ(d->m_nAnalogVideoSwitchLockMask.Load(), 0xFu);
}

// Both ids round the width down to a multiple of 8 and the height down to a multiple of 2: 723×541
// becomes 720×540, and 0xFFFF×0xFFFF becomes 0xFFF8×0xFFFE. When either half rounds to 0 the write
// is dropped, so those cases expect the value left by the case before, and the order of the cases
// matters.
TEST_F(CustomPropertyTest, ResolutionLimitsRoundAndIgnoreZero) {
  Start();
  for (ULONG id : {233u, 242u}) {
    SCOPED_TRACE(id);
    struct Case {
      ULONG in, stored;
    };
    const Case cases[] = {{723u << 16 | 541, 720u << 16 | 540},
                          {7u << 16 | 256, 720u << 16 | 540},   // width rounds to 0: nothing
                          {1920u << 16 | 1, 720u << 16 | 540},  // height rounds to 0: nothing
                          {8u << 16 | 2, 8u << 16 | 2},
                          {0xFFFFFFFF, 0xFFF8FFFE}};
    for (const Case& c : cases) {
      Set(id, c.in);
      EXPECT_EQ(Get(id), c.stored) << std::hex << c.in;
    }
  }
}

TEST_F(CustomPropertyTest, CrossbarVideoInputByBoardKind) {
  struct Case {
    BoardKind kind;
    ULONG set;
    ULONG video, audio;  // audio 99: unchanged
  };
  const Case cases[] = {
      {BOARD_KIND_ENCODER, 0, 0, 3}, {BOARD_KIND_ENCODER, 1, 1, 3},  {BOARD_KIND_ENCODER, 2, 2, 4},
      {BOARD_KIND_ENCODER, 3, 0, 3}, {BOARD_KIND_ENCODER, 4, 4, 99}, {BOARD_KIND_I, 0, 0, 2},
      {BOARD_KIND_I, 1, 1, 2},       {BOARD_KIND_I, 2, 0, 2},        {BOARD_KIND_I, 3, 3, 99},
      {BOARD_KIND_J, 2, 0, 2},       {BOARD_KIND_J, 6, 6, 99},
  };
  Start();
  PPCI_IDENTITY id = Dev()->m_pPciIdentity;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.kind << "/" << c.set);
    PCI_IDENTITY kind{};
    // The kind is switched by rewriting only the vendor and device ids of the running board, so
    // the handler goes by the identity it reads at request time.
    BoardKindIdentity(c.kind, &kind);
    id->nVendorId = kind.nVendorId;
    id->nDeviceId = kind.nDeviceId;
    // Auto scan is set to 1 before each write so the check below shows that every write to 201
    // switches it off.
    Dev()->m_nAnalogCrossbarVideoInputAutoScan.Store(1u);
    Dev()->m_nAnalogCrossbarAudioInput.Store(99u);
    Set(201, c.set);
    EXPECT_EQ(Dev()->m_nAnalogCrossbarVideoInputAutoScan.Load(), 0u);
    EXPECT_EQ(Dev()->m_nAnalogCrossbarVideoInput.Load(), c.video);
    EXPECT_EQ(Dev()->m_nAnalogCrossbarAudioInput.Load(), c.audio);
  }
  // The gets clear bit 27 only.
  Dev()->m_nAnalogCrossbarVideoInput.Store(0x88000002u);
  EXPECT_EQ(Get(201), 0x80000002u);
  Dev()->m_nAnalogCrossbarAudioInput.Store(0x88000001u);
  EXPECT_EQ(Get(255), 0x80000001u);
}

// Id 230 answers from the decoder-status bit at the opened filter's channel: with status 0x4,
// channel 2 reads 1 and the default filter reads 0.
TEST_F(CustomPropertyTest, DecoderStatusPerFilterChannel) {
  Start();
  HANDLE ch2 = Open(2, 0), ch2sub = Open(2, 8), ch33 = Open(33, 0);
  ASSERT_TRUE(ch2 && ch2sub && ch33);
  Dev()->m_nCloneFilters.Store(0u);
  Dev()->m_nAnalogVideoDecoderStatus.Store(0x4u);
  EXPECT_EQ(Get(230, ch2), 1u);
  EXPECT_EQ(Get(230, ch2sub), 1u);  // the filter's channel, without the +4
  EXPECT_EQ(Get(230), 0u);
  Dev()->m_nAnalogVideoDecoderStatus.Store(0x2u);
  EXPECT_EQ(Get(230, ch33), 1u);  // the shift is taken modulo 32
  // With clone filters on, the same status and channel give 2 instead of 1.
  Dev()->m_nCloneFilters.Store(1u);
  EXPECT_EQ(Get(230, ch2), 2u);
}

TEST_F(CustomPropertyTest, SignalWordsOnlyWhileInputZeroAloneHasSignal) {
  Start();
  BoardState* s = State();
  // Distinct nonzero values, so each id can be matched to its word.
  s->bSignalFractional.Store(1u);
  s->nSignalColorimetry.Store(2u);
  s->nSignalRange.Store(1u);
  // Only a status of exactly 1 counts: 3 and 0x81 have bit 0 set alongside other bits and still
  // read 0.
  for (ULONG status : {0u, 1u, 2u, 3u, 0x81u}) {
    Dev()->m_nAnalogVideoDecoderStatus.Store(status);
    bool on = status == 1;
    EXPECT_EQ(Get(241), on ? 1u : 0u) << status;
    EXPECT_EQ(Get(370), on ? 2u : 0u) << status;
    EXPECT_EQ(Get(371), on ? 1u : 0u) << status;
  }
}

TEST_F(CustomPropertyTest, SpecialCameraInputClamps) {
  Start();
  // Any nonzero selection is stored as 1; 0x80000000 checks that a lone high bit still counts.
  for (auto [in, out] : std::vector<std::pair<ULONG, ULONG>>{{0, 0}, {1, 1}, {7, 1}, {0x80000000u, 1}}) {
    Set(270, in);
    EXPECT_EQ(Dev()->m_nSpecialCameraInput.Load(), out);
    EXPECT_EQ(Get(270), out);
  }
  Dev()->m_nSpecialCameraInput.Store(5u);  // from the registry
  // The field was written without going through the set, yet the get still reports 1, so the clamp
  // applies on reads too.
  EXPECT_EQ(Get(270), 1u);
}

// Read from the cases on the encoder board: a rate of 60 becomes 30 at 1920 wide, interlaced or
// progressive; 2160p30 halves to 15; 1920×1200 at 30 is the largest size kept at 30; and no signal
// gives 0. On a kind-I board the subsystem low byte and the pexton switch decide: with the switch
// on, 60 becomes 30 and 50 becomes 25, while 25 stays.
TEST_F(CustomPropertyTest, EffectiveFrameRate) {
  Start();
  CDevice* d = Dev();
  PPCI_IDENTITY id = d->m_pPciIdentity;
  PCI_IDENTITY kindI{};
  BoardKindIdentity(BOARD_KIND_I, &kindI);
  struct Case {
    const char* what;
    USHORT device;  // 0: the encoder board
    UCHAR subsystemLow;
    ULONG pexton;
    ULONG width, height, rate, interlaced;
    ULONG expected;
  };
  const Case cases[] = {
      {"1920x540i60", 0, 0, 0, 1920, 540, 60, 1, 30},
      {"1080p60", 0, 0, 0, 1920, 1080, 60, 0, 30},
      {"1080p30", 0, 0, 0, 1920, 1080, 30, 0, 30},
      {"2160p30", 0, 0, 0, 3840, 2160, 30, 0, 15},
      {"1200p30 at the limit", 0, 0, 0, 1920, 1200, 30, 0, 30},
      {"no signal", 0, 0, 0, 0, 0, 0, 0, 0},
      {"L with switch, 60", kindI.nDeviceId, 0xA0, 1, 1920, 1080, 60, 0, 30},
      {"L with switch, 25", kindI.nDeviceId, 0xA0, 1, 1920, 1080, 25, 0, 25},
      {"L without switch, 60", kindI.nDeviceId, 0xA0, 0, 1920, 1080, 60, 0, 60},
      {"M fixed-rate model", kindI.nDeviceId, 0xB1, 0, 1920, 1080, 60, 0, 60},
      {"M other model", kindI.nDeviceId, 0xB8, 0, 1920, 1080, 60, 0, 30},
      {"M with switch, 50", kindI.nDeviceId, 0xB2, 1, 1920, 1080, 50, 0, 25},
  };
  // Saved so each case starts from the running board's identity, and the board gets it back after
  // the loop.
  PCI_IDENTITY original = *id;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    *id = original;
    if (c.device) {
      id->nVendorId = kindI.nVendorId;
      id->nDeviceId = c.device;
      id->nSubsystemVendorIdLow.Store(c.subsystemLow);
    }
    d->m_nCompanyPexton.Store(c.pexton);
    d->m_nAnalogVideoResolution.Store(c.width << 16 | c.height);
    d->m_nAnalogVideoFrameRate.Store(c.rate);
    d->m_nAnalogVideoInterleaved.Store(c.interlaced);
    EXPECT_EQ(Get(274), c.expected);
  }
  *id = original;
}

// The expected list shows which calls log: the get of 231 logs nothing and 251 is only set, the
// colour-range word is printed as eight hex digits and the volume in decimal, and the scale-output
// pair logs no value.
TEST_F(CustomPropertyTest, LoggingRows) {
  Start();
  Set(209, 1);
  Get(209);
  Set(231, 0x101);
  Get(231);
  Set(251, 200);
  Set(278, 1);
  Get(278);
  Set(279, 0);
  Get(279);
  EXPECT_EQ(LogLines("CDevice::"), (std::vector<std::string>{
                                       "CDevice::OnSetCustomAnalogVideoScaleOutputProperty()",
                                       "CDevice::OnGetCustomAnalogVideoScaleOutputProperty()",
                                       "CDevice::OnSetCustomAnalogVideoColorRangeProperty( 00000101 )",
                                       "CDevice::OnSetCustomAnalogAudioVolumeProperty( 200 )",
                                       "CDevice::OnSetCustomAnalogVideoRGBColorConvertColorRangeProperty( 1 )",
                                       "CDevice::OnGetCustomAnalogVideoRGBColorConvertColorRangeProperty( 1 )",
                                       "CDevice::OnSetCustomAnalogVideoHVSyncDelayProperty( 0 )",
                                       "CDevice::OnGetCustomAnalogVideoHVSyncDelayProperty( 0 )",
                                   }));
}

// Id 255 routes the audio at once: the select line and the encoder's audio-input command.
TEST_F(CustomPropertyTest, CrossbarAudioInputReroutesTheBoard) {
  Start();
  // Cleared first, so the count below covers only this test's commands.
  Encoder().ClearCommands();
  Set(255, 1);
  EXPECT_EQ(Dev()->m_nAnalogCrossbarAudioInput.Load(), 1u);
  EXPECT_TRUE(board_.GpioBLevels() & GPIO_B_AUDIO_SELECT);
  Set(255, 0);
  EXPECT_FALSE(board_.GpioBLevels() & GPIO_B_AUDIO_SELECT);
  Set(255, 3);  // stored, nothing sent
  EXPECT_EQ(Get(255), 3u);
  ULONG audioCommands = 0;
  // Two audio-input commands: one for 1 and one for 0, none for 3.
  for (const auto& c : Encoder().Commands()) audioCommands += c.command() == VENDOR_CMD_AUDIO_INPUT;
  EXPECT_EQ(audioCommands, 2u);
  // The select line stays where the write of 0 left it.
  EXPECT_FALSE(board_.GpioBLevels() & GPIO_B_AUDIO_SELECT);
}

}  // namespace
}  // namespace vorlix_test
