// The encoder board's data path on its own, register by register in manual mode: the test
// pattern and its preview layout, the H.264 engine, responses held until their
// acknowledgement, the board-to-host DMA and its checks, bus errors and the producers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/board/board.h"
#include "platform/board/encoder_core.h"
#include "platform/board/h264_model.h"
#include "platform/board/test_pattern.h"
#include "platform/kernel/machine.h"
#include "platform/pci/host.h"
#include "platform/pci/pci.h"
#include "tests/driver/hardware/preview_tiles.h"

namespace board = platform::board;
namespace machine = platform::kernel;

namespace {

constexpr ULONG kIntStatus = 0x3930, kCommand = 0x3A30, kRespType = 0x3A40, kRespWord = 0x3A50, kRespLength = 0x3A60,
                kRespTag = 0x3D80, kRespAck = 0x3D30, kDmaStatus = 0x3980;
constexpr ULONG kUdmaBoardOffset = 0x3960, kUdmaControl = 0x3990, kUdmaSource = 0x39A0, kUdmaHost = 0x39B0,
                kUdmaLength = 0x39C0, kUdmaBurst = 0x39D0, kCoreControl = 0x3C20;
constexpr ULONG kArgs[8] = {0x3950, 0x3C80, 0x3C90, 0x3CA0, 0x3CB0, 0x3D00, 0x3D10, 0x3D20};

// ---- Test pattern and layout ----------------------------------------------------------------

TEST(TestPattern, EveryFrameCarriesItsNumberAndTheBarMoves) {
  struct Case {
    uint32_t w, h, number;
  };
  for (const Case& c : {Case{128, 64, 0}, Case{320, 180, 1}, Case{640, 360, 0xDEADBEEF}, Case{1920, 1080, 0xFFFFFFFF},
                        Case{1280, 720, 12345}}) {
    SCOPED_TRACE(c.w);
    std::vector<uint8_t> p = board::TestPatternI420(c.w, c.h, c.number);
    ASSERT_EQ(p.size(), (size_t)c.w * c.h * 3 / 2);
    EXPECT_EQ(board::ReadPatternNumber(p.data(), c.w, c.w, c.h), (int64_t)c.number);
    if (c.h <= 64) continue;  // all code, no room for the bar below it
    std::vector<uint8_t> next = board::TestPatternI420(c.w, c.h, c.number + 1);
    // Below the code the pictures differ only where the bar was and is.
    size_t row = c.h - 1;
    EXPECT_NE(0, memcmp(&p[row * c.w], &next[row * c.w], c.w));
  }
  std::vector<uint8_t> small = board::TestPatternI420(64, 32, 7);
  EXPECT_EQ(board::ReadPatternNumber(small.data(), 64, 64, 32), -1);
}

// The board makes its pictures a frame at a time from a still part it keeps: whatever the
// order of the numbers, the sizes and the fields asked for, each is byte for byte the
// pattern and the layout made afresh.
TEST(TestPattern, PicturesMadeFrameAfterFrameAreThePatternMadeAfresh) {
  struct Size {
    uint32_t w, h;
  };
  // With and without the code (128 x 64) and the bar (32 wide), sides off the macroblock
  // grid, and the bar at the right edge (its step wraps).
  const Size sizes[] = {{704, 480}, {40, 24}, {16, 16}, {128, 64}, {176, 144}, {1000, 68}, {360, 200}};
  const uint32_t numbers[] = {0, 1, 2, 2, 5, 86, 87, 3, 0xFFFFFFFF, 0x7FFFFFFF, 1000, 0};
  board::PatternPictures pictures;
  // One layout's memory for every preview, as the board uses it again: whatever it held
  // before takes no part.
  std::vector<uint32_t> words;
  for (int round = 0; round < 2; ++round)
    for (const Size& s : sizes)
      for (const uint32_t n : numbers) {
        SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " frame " + std::to_string(n));
        const std::vector<uint8_t> expected = board::TestPatternI420(s.w, s.h, n);
        ASSERT_EQ(pictures.Frame(s.w, s.h, n), expected);
        pictures.Preview(s.w, s.h, n, false, 0, &words);
        ASSERT_EQ(words, board::TilePreview(expected, s.w, s.h));
        if (s.h % 4) continue;
        for (uint32_t parity : {1u, 0u}) {
          pictures.Preview(s.w, s.h, n, true, parity, &words);
          ASSERT_EQ(words, board::TilePreview(vorlix_test::FieldOf(expected, s.w, s.h, parity), s.w, s.h / 2))
              << "field " << parity;
        }
        if (round == 1) break;  // the second round changes size after every first frame
      }
}

TEST(TestPattern, PreviewLayoutIsMacroblocksOfLumaThenPairedChroma) {
  const uint32_t w = 40, h = 24;  // neither a multiple of 16: padded blocks
  std::vector<uint8_t> p(w * h * 3 / 2);
  for (size_t i = 0; i < p.size(); ++i) p[i] = (uint8_t)(i * 7 + 3);
  std::vector<uint32_t> words = board::TilePreview(p, w, h);
  ASSERT_EQ(words.size(), 3u * 2 * 96);
  const uint8_t* t = reinterpret_cast<const uint8_t*>(words.data());
  const uint8_t* u = p.data() + w * h;
  const uint8_t* v = u + (w / 2) * (h / 2);
  // Block (column 1, row 0): luma line 3, byte 5.
  EXPECT_EQ(t[1 * 384 + 3 * 16 + 5], p[3 * w + 16 + 5]);
  // Block (column 0, row 1): chroma line 2, pair 4 is U then V of chroma (4, 8 + 2).
  EXPECT_EQ(t[3 * 384 + 256 + 2 * 16 + 8], u[10 * (w / 2) + 4]);
  EXPECT_EQ(t[3 * 384 + 256 + 2 * 16 + 9], v[10 * (w / 2) + 4]);
  // Outside the picture: black.
  EXPECT_EQ(t[2 * 384 + 0 * 16 + 15], 16);        // column 47
  EXPECT_EQ(t[5 * 384 + 15 * 16 + 0], 16);        // line 31
  EXPECT_EQ(t[5 * 384 + 256 + 7 * 16 + 1], 128);  // chroma line 15
}

TEST(TestPattern, ToneIsOneChannelTwoSamplesAWord) {
  std::vector<uint32_t> a = board::ToneMono16(0, 96), b = board::ToneMono16(48, 48);
  ASSERT_EQ(a.size(), 48u);
  ASSERT_EQ(b.size(), 24u);
  EXPECT_TRUE(std::equal(b.begin(), b.end(), a.begin()));  // one period is 48 samples
  std::vector<int16_t> s;
  for (uint32_t w : a) {
    s.push_back((int16_t)(w & 0xFFFF));
    s.push_back((int16_t)(w >> 16));
  }
  EXPECT_EQ(s[0], 0);
  EXPECT_EQ(s[12], 8000);   // a quarter period in
  EXPECT_EQ(s[36], -8000);  // three quarters
  EXPECT_EQ(*std::max_element(s.begin(), s.end()), 8000);
}

// ---- H.264 engine ---------------------------------------------------------------------------

// NAL unit types of an Annex B access unit, and the first bytes of its SPS.
struct Nals {
  std::vector<int> types;
  std::vector<uint8_t> sps;
};
Nals Split(const std::vector<uint8_t>& au) {
  Nals n;
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      int type = au[i + 3] & 0x1F;
      n.types.push_back(type);
      if (type == 7) n.sps.assign(au.begin() + i + 4, au.begin() + std::min(au.size(), i + 8));
      i += 3;
    }
  }
  return n;
}

TEST(H264Model, GopProfileLevelAndDeterminism) {
  board::H264Settings s;
  s.width = 320;
  s.height = 180;
  s.fpsNum = 30;
  s.gop = 5;
  s.qp = 30;
  board::H264Model a, b;
  ASSERT_TRUE(a.Open(s));
  ASSERT_TRUE(b.Open(s));
  for (uint32_t f = 0; f < 12; ++f) {
    SCOPED_TRACE(f);
    std::vector<uint8_t> pic = board::TestPatternI420(320, 180, f);
    int ta = -1, tb = -1;
    std::vector<uint8_t> au = a.Encode(pic.data(), &ta);
    EXPECT_EQ(au, b.Encode(pic.data(), &tb));  // one thread: the same bytes every time
    ASSERT_GE(au.size(), 5u);
    EXPECT_EQ(au[0] | au[1] | au[2], 0);
    EXPECT_EQ(au[3], 1);
    Nals n = Split(au);
    EXPECT_EQ(ta, f % 5 == 0 ? 0 : 1);
    if (f % 5 == 0) {
      // Every IDR repeats the parameter sets.
      ASSERT_GE(n.types.size(), 3u);
      EXPECT_EQ(n.types[0], 7);
      EXPECT_EQ(n.types[1], 8);
      EXPECT_EQ(n.types.back(), 5);
      ASSERT_EQ(n.sps.size(), 4u);
      EXPECT_EQ(n.sps[0], 100);  // High
      EXPECT_EQ(n.sps[2], board::H264LevelFor(320, 180, 30));
    } else {
      EXPECT_EQ(std::count(n.types.begin(), n.types.end(), 5), 0);
      EXPECT_EQ(std::count(n.types.begin(), n.types.end(), 7), 0);
    }
    // The engine's version SEI (with its option string) is left out.
    std::string text(au.begin(), au.end());
    EXPECT_EQ(text.find("x264"), std::string::npos);
  }
  EXPECT_FALSE(a.Open(board::H264Settings{}));
  EXPECT_EQ(board::H264LevelFor(1920, 1080, 30), 40);
  EXPECT_EQ(board::H264LevelFor(1920, 1080, 60), 42);
  EXPECT_EQ(board::H264LevelFor(1280, 720, 30), 31);
}

TEST(H264Model, ConstantBitRateFillsEveryFrameToTheRate) {
  board::H264Settings s;
  s.width = 320;
  s.height = 180;
  s.fpsNum = 25;
  s.gop = 25;
  s.constantQp = false;
  s.bitRateKbit = 800;
  board::H264Model m;
  ASSERT_TRUE(m.Open(s));
  size_t total = 0, frames = 0;
  for (uint32_t f = 0; f < 75; ++f) {
    std::vector<uint8_t> au = m.Encode(board::TestPatternI420(320, 180, f).data(), nullptr);
    if (f >= 25) {
      total += au.size();
      ++frames;
    }
  }
  // After the first second the buffer is full: 800 kbit/s at 25 fps is 4,000 bytes a frame.
  double perFrame = (double)total / frames;
  EXPECT_NEAR(perFrame, 4000.0, 200.0);
}

// ---- Responses and the board-to-host DMA ----------------------------------------------------

class DataPathTest : public ::testing::Test {
 public:  // the cases of the violation table drive the fixture
  void SetUp() override {
    machine::ResetMachine();
    platform::pci::Reset();
    machine::UseTestClock();
    PHYSICAL_ADDRESS low{}, high{}, boundary{};
    high.QuadPart = 0xFFFFFFFF;
    host_ = static_cast<ULONG*>(MmAllocateContiguousMemorySpecifyCache(kHostBytes, low, high, boundary, MmCached));
    ASSERT_NE(host_, nullptr);
    physical_ = (ULONG)MmGetPhysicalAddress(host_).QuadPart;
    core_.SetRunning();
  }
  void TearDown() override {
    if (host_) MmFreeContiguousMemorySpecifyCache(host_, kHostBytes, MmCached);
    platform::pci::Reset();
    machine::ResetMachine();
  }
  void Send(ULONG command, ULONG arg1 = 0, ULONG arg2 = 0, ULONG arg3 = 0, ULONG arg4 = 0, ULONG arg5 = 0,
            ULONG arg6 = 0, ULONG arg7 = 0) {
    ULONG words[9] = {command, arg1, arg2, arg3, arg4, arg5, arg6, arg7, 0};
    ULONG sum = 0;
    for (int i = 0; i < 8; ++i) sum += words[i];
    words[8] = 0u - sum;
    for (int i = 0; i < 8; ++i) board_.WriteRegister(0, kArgs[i], words[i + 1], 4);
    board_.WriteRegister(0, kCommand, command, 4);
    board_.ReadRegister(0, 0x3920, 4);  // the busy window
  }
  ULONG Read(ULONG offset) { return board_.ReadRegister(0, offset, 4); }
  void Write(ULONG offset, ULONG value) { board_.WriteRegister(0, offset, value, 4); }
  // Takes the pending response as the driver does; returns its type.
  ULONG Take() {
    board_.RunDueEvents();
    if (!(board_.PendingStatus() & 0x10000)) return 0;
    Write(kIntStatus, 0x10000);
    ULONG type = Read(kRespType);
    Write(kRespAck, 0);
    return type;
  }
  void SetUpDma(ULONG source, ULONG offset) {
    Write(kUdmaBoardOffset, offset);
    Write(kUdmaSource, source);
    Write(kUdmaBurst, 0x80);
    Write(kUdmaHost, physical_);
  }
  // Moves one chunk; true when its transfer-done came.
  bool Chunk(ULONG words) {
    Write(kUdmaLength, words);
    Write(kUdmaControl, 0x80000001);
    board_.RunDueEvents();
    bool done = board_.PendingStatus() & 0x40000;
    Write(kIntStatus, 0x40000);
    return done;
  }
  std::vector<ULONG> Payload(ULONG words, ULONG seed) {
    std::vector<ULONG> p(words);
    for (ULONG i = 0; i < words; ++i) p[i] = seed * 0x9E3779B9u + i;
    return p;
  }

  static constexpr size_t kHostBytes = 0x10000;
  board::EncoderBoard board_;
  board::EncoderCore& core_ = board_.encoder();
  ULONG* host_ = nullptr;
  ULONG physical_ = 0;
};

TEST_F(DataPathTest, AStreamPacketMovesInChunksAndIsHeldUntilItsAcknowledgement) {
  std::vector<ULONG> first = Payload(0x2800, 1), second = Payload(0x10, 2);
  core_.QueueTransfer(1, 0x00020010, first);
  core_.QueueTransfer(1, 0x00030210, second);
  ASSERT_EQ(Take(), 1u);
  EXPECT_EQ(Read(kRespWord), 0x00020010u);
  EXPECT_EQ(Read(kRespLength), 0x2800u);
  EXPECT_EQ(Read(kRespTag), 1u);
  // Taken but not acknowledged: the second waits.
  EXPECT_EQ(Take(), 0u);
  SetUpDma(2, 0x1000);
  ASSERT_TRUE(Chunk(0x2000));
  EXPECT_EQ(Read(kDmaStatus), 0x2000u);
  EXPECT_EQ(0, memcmp(host_, first.data(), 0x2000 * 4));
  ASSERT_TRUE(Chunk(0x800));
  EXPECT_EQ(0, memcmp(host_, first.data() + 0x2000, 0x800 * 4));
  EXPECT_EQ(Take(), 0u);
  Send(4, 0x00020010, 0x2800, 1);
  ASSERT_EQ(Take(), 1u);
  EXPECT_EQ(Read(kRespWord), 0x00030210u);
  EXPECT_EQ(Read(kRespTag), 2u);
  EXPECT_EQ(core_.state().doneCommands, 1u);
  EXPECT_EQ(core_.state().chunks, 2u);
  EXPECT_TRUE(board_.Violations().empty());
}

TEST_F(DataPathTest, ProtocolViolations) {
  struct Case {
    const char* name;
    std::function<void(DataPathTest&)> run;
    const char* violation;
  };
  const Case cases[] = {
      {"DMA with nothing taken", [](DataPathTest& t) { t.Chunk(16); }, "started with no response taken"},
      {"wrong source",
       [](DataPathTest& t) {
         t.core_.QueueTransfer(1, 0x00020000, t.Payload(16, 1));
         t.Take();
         t.SetUpDma(3, 0x1000);
         t.Chunk(16);
       },
       "source 3, the response names 2"},
      {"audio from the video offset",
       [](DataPathTest& t) {
         t.core_.QueueTransfer(1, 0x80040000, t.Payload(16, 1));
         t.Take();
         t.SetUpDma(4, 0x1000);
         t.Chunk(16);
       },
       "board offset 0x1000 for audio"},
      {"chunk past the packet",
       [](DataPathTest& t) {
         t.core_.QueueTransfer(1, 0x00020000, t.Payload(16, 1));
         t.Take();
         t.SetUpDma(2, 0x1000);
         t.Chunk(32);
       },
       "a chunk of 32 words with 16 left"},
      {"acknowledged early",
       [](DataPathTest& t) {
         t.core_.QueueTransfer(1, 0x00020000, t.Payload(16, 1));
         t.Take();
         t.Send(4, 0x00020000, 16, 1);
       },
       "stream done after 0 of its 16 words"},
      {"wrong tag",
       [](DataPathTest& t) {
         t.core_.QueueTransfer(1, 0x00020000, {});
         t.Take();
         t.Send(4, 0x00020000, 0, 9);
       },
       "stream done for 00020000/0/9, the packet taken is 00020000/0/1"},
      {"preview done for a packet",
       [](DataPathTest& t) {
         t.core_.QueueTransfer(1, 0x00020000, {});
         t.Take();
         t.Send(3);
       },
       "preview done without a picture taken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    board_.ClearViolations();
    // Each case on a board whose mailbox is idle again: a system reset clears it.
    Write(0x5030, 0);
    Write(0x5030, 1);
    core_.SetRunning();
    c.run(*this);
    auto v = board_.Violations();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_NE(v[0].find(c.violation), std::string::npos) << v[0];
  }
  board_.ClearViolations();
}

TEST_F(DataPathTest, BusErrorAbandonsTheTransferUntilTheHostRecovers) {
  core_.SetChunkDelay(10000);
  core_.QueueTransfer(1, 0x00020000, Payload(0x100, 1));
  core_.QueueTransfer(1, 0x00020000, Payload(0x10, 2));
  ASSERT_EQ(Take(), 1u);
  SetUpDma(2, 0x1000);
  EXPECT_FALSE(Chunk(0x80));  // its transfer-done is 1 ms away
  core_.InjectBusError(0x100000);
  board_.RunDueEvents();
  EXPECT_EQ(board_.PendingStatus(), 0x100000u);
  Write(kIntStatus, 0x100000);
  machine::AdvanceClockMs(2);
  board_.RunDueEvents();
  EXPECT_EQ(board_.PendingStatus(), 0u);  // the abandoned chunk never reports
  // The host's recovery toggles bit 3 of the core control: the next response follows.
  Write(kCoreControl, 0);
  EXPECT_EQ(Take(), 0u);
  Write(kCoreControl, 8);
  ASSERT_EQ(Take(), 1u);
  EXPECT_EQ(Read(kRespTag), 2u);
  EXPECT_TRUE(board_.Violations().empty());
}

TEST_F(DataPathTest, ChunkDoneCombinedWithOtherBits) {
  core_.CombineWithChunkDone(0x80000, 1);
  core_.QueueTransfer(1, 0x00020000, Payload(0x20, 1));
  ASSERT_EQ(Take(), 1u);
  SetUpDma(2, 0x1000);
  Write(kUdmaLength, 0x10);
  Write(kUdmaControl, 0x80000001);
  board_.RunDueEvents();
  EXPECT_EQ(board_.PendingStatus(), 0xC0000u);
  Write(kIntStatus, 0xC0000);
  Write(kUdmaControl, 0x80000001);
  board_.RunDueEvents();
  EXPECT_EQ(board_.PendingStatus(), 0x40000u);  // only once
}

// ---- Producers ------------------------------------------------------------------------------

TEST_F(DataPathTest, ProducersFollowTheEncodersStartAndStop) {
  core_.SetSignal(board::InputFormat::k720p30);
  core_.SetResponseQueueLimit(1000);
  core_.SetRecordAccessUnits(true);
  Send(19, 0x80000000u | 30 << 16 | 0x8000 | 30 << 8, 320 | 180 << 16, 0x0FFFFFFF, 0xFFFFFFFF);
  Send(15, 2, 320 | 180 << 16);                            // main stream 320 x 180
  Send(14, 30 | 30 << 16 | 0x80, 0x0AAAAAAA, 0xAAAAAAAA);  // every other frame
  Send(18, 6);
  Send(15, 2 | 0x200, 160 | 90 << 16);  // sub stream 160 x 90
  Send(18, 1 | 0x200);
  board_.RunDueEvents();
  EXPECT_EQ(core_.state().previewPictures, 0u);  // nothing before the start
  Send(7, 0x80000000);
  Send(7, 0);
  Send(7, 0x200);
  for (int ms = 0; ms < 1000; ms += 10) {
    machine::AdvanceClockMs(10);
    board_.RunDueEvents();
  }
  board::EncoderState s = core_.state();
  EXPECT_EQ(s.previewPictures, 30u);
  EXPECT_EQ(s.streamPackets[0], 15u);  // the keep mask halves the rate
  EXPECT_EQ(s.streamPackets[1], 30u);
  EXPECT_EQ(s.audioPackets, 148u);
  // The main stream runs at 15 fps with an IDR every 6 frames.
  auto aus = core_.AccessUnits(0);
  ASSERT_EQ(aus.size(), 15u);
  for (size_t i = 0; i < aus.size(); ++i) {
    Nals n = Split(aus[i]);
    EXPECT_EQ(std::count(n.types.begin(), n.types.end(), 5) > 0, i % 6 == 0) << i;
  }
  // The first response is the first audio packet (6.75 ms in, before the first frame at 33 ms).
  ASSERT_EQ(Take(), 1u);
  EXPECT_EQ(Read(kRespWord), 0x80040000u);
  EXPECT_EQ(Read(kRespLength), 162u);
  // Stopped: nothing more.
  Send(8, 0x80000000);
  Send(8, 0);
  Send(8, 0x200);
  for (int ms = 0; ms < 200; ms += 10) {
    machine::AdvanceClockMs(10);
    board_.RunDueEvents();
  }
  EXPECT_EQ(core_.state().previewPictures, 30u);
  EXPECT_EQ(core_.state().audioPackets, 148u);
  // Without a signal nothing starts.
  core_.SetSignal(board::InputFormat::kNone);
  Send(7, 0);
  machine::AdvanceClockMs(100);
  board_.RunDueEvents();
  EXPECT_EQ(core_.state().streamPackets[0], 15u);
}

// The engine keeps to its highest level: a bit rate past 300,000 kbit/s is held there
// (the largest Arg5 would not even fit the encoder's own integer), and a frame past
// 36,864 macroblocks is not encoded at all, without a protocol violation.
TEST_F(DataPathTest, TheEngineKeepsToItsHighestLevel) {
  core_.SetSignal(board::InputFormat::k720p30);
  core_.SetResponseQueueLimit(1000);
  core_.SetRecordAccessUnits(true);
  // CONFIG_STREAM: 30 frames a second, constant bit rate, GOP 30, every frame kept.
  const ULONG cbr = 1u << 30 | 30;
  Send(16, 0x10, 0x80000400u | 30 << 11, 320 | 180 << 16, cbr, 0xFFFFFFFF, 0x0FFFFFFF, 0xFFFFFFFF);
  ASSERT_EQ(Take(), 16u);
  Send(16, 0x12, 0x80000400u | 2u << 28 | 30 << 11 | 2, 4112 | 2304 << 16, cbr, 4000, 0x0FFFFFFF, 0xFFFFFFFF);
  ASSERT_EQ(Take(), 16u);
  Send(7, 0);
  Send(7, 0x200);
  for (int ms = 0; ms < 1000; ms += 10) {
    machine::AdvanceClockMs(10);
    board_.RunDueEvents();
  }
  const auto aus = core_.AccessUnits(0);
  ASSERT_EQ(aus.size(), 30u);
  size_t bytes = 0;
  for (const auto& au : aus) bytes += au.size();
  // 300,000 kbit over the second, less the tenth of its buffer the rate control starts
  // without.
  EXPECT_GT(bytes, 300000u * 1000 / 8 * 8 / 10);
  EXPECT_LT(bytes, 300000u * 1000 / 8 * 11 / 10);
  EXPECT_EQ(core_.state().streamPackets[1], 0u);  // 257 x 144 macroblocks
  EXPECT_TRUE(board_.Violations().empty()) << board_.Violations().front();
}

// Replay: once a round of the main stream is made, a system reset that leaves its
// settings as they were does not make the engine encode again; the round is sent anew,
// and so is the round of earlier settings the stream returns to.
TEST_F(DataPathTest, ReplayKeepsItsRoundAcrossAReset) {
  core_.SetSignal(board::InputFormat::k720p30);
  core_.SetResponseQueueLimit(1000);
  core_.SetRecordAccessUnits(true);
  core_.SetReplay(true);
  auto runOneSecond = [&] {
    Send(15, 2, 320 | 180 << 16);
    Send(14, 30 | 30 << 16 | 0x80, 0x0AAAAAAA, 0xAAAAAAAA);
    Send(18, 6);
    Send(7, 0);
    for (int ms = 0; ms < 1000; ms += 10) {
      machine::AdvanceClockMs(10);
      board_.RunDueEvents();
    }
  };
  runOneSecond();
  EXPECT_EQ(core_.state().streamPackets[0], 15u);
  ASSERT_EQ(core_.AccessUnits(0).size(), 6u);  // one round of the GOP, then replayed
  Write(board::reg::kSysReset, 0);
  Write(board::reg::kSysReset, 1);
  Write(board::reg::kSysReset, 0);
  core_.SetRunning();
  runOneSecond();
  EXPECT_EQ(core_.state().streamPackets[0], 15u);
  EXPECT_EQ(core_.AccessUnits(0).size(), 6u);
  // Other settings: a new round.
  auto runHalfASecondWithGop = [&](ULONG gop) {
    Send(8, 0);
    Send(18, gop);
    Send(7, 0);
    for (int ms = 0; ms < 500; ms += 10) {
      machine::AdvanceClockMs(10);
      board_.RunDueEvents();
    }
  };
  runHalfASecondWithGop(3);
  EXPECT_EQ(core_.AccessUnits(0).size(), 9u);
  // Back to the first settings: their round was kept and is sent again without the
  // engine; a GOP never used before is encoded.
  const ULONG before = core_.state().streamPackets[0];
  runHalfASecondWithGop(6);
  EXPECT_GT(core_.state().streamPackets[0], before);
  EXPECT_EQ(core_.AccessUnits(0).size(), 9u);
  runHalfASecondWithGop(3);
  EXPECT_EQ(core_.AccessUnits(0).size(), 9u);
  runHalfASecondWithGop(4);
  EXPECT_EQ(core_.AccessUnits(0).size(), 13u);
}

// A full room lets its oldest go, the one announced but not yet taken among them: the
// host that comes back takes the newest.
TEST_F(DataPathTest, AFullRoomLetsTheOldestGo) {
  core_.SetResponseQueueLimit(2);
  for (ULONG i = 0; i < 5; ++i) core_.QueueTransfer(1, 0x00020000, Payload(4, i));
  EXPECT_EQ(core_.state().droppedResponses, 3u);
  EXPECT_EQ(core_.state().dropped[1], 3u);
  std::vector<ULONG> tags;
  for (ULONG type; (type = Take()) != 0;) {
    ASSERT_EQ(type, 1u);
    tags.push_back(Read(kRespTag));
    SetUpDma(2, 0x1000);
    ASSERT_TRUE(Chunk(4));
    EXPECT_EQ(host_[0], Payload(4, tags.back() - 1)[0]);
    Send(4, 0x00020000, 4, tags.back());
  }
  EXPECT_EQ(tags, (std::vector<ULONG>{4, 5}));
  EXPECT_TRUE(board_.Violations().empty());
}

// A host that falls behind loses each source's oldest, not a rare source's every packet:
// audio filling its room leaves the main stream's, and a command's answer always waits.
TEST_F(DataPathTest, EachSourceHasRoomOfItsOwn) {
  core_.SetResponseQueueLimit(2);
  for (ULONG i = 0; i < 6; ++i) core_.QueueTransfer(1, 0x80040000, Payload(4, i));  // audio
  EXPECT_EQ(core_.state().droppedResponses, 4u);                                    // two held
  core_.QueueTransfer(1, 0x00020000, Payload(4, 10));                               // main
  core_.QueueTransfer(1, 0x00020000, Payload(4, 11));
  core_.QueueTransfer(2, 0x00010000, Payload(4, 12));  // preview
  EXPECT_EQ(core_.state().droppedResponses, 4u);
  core_.QueueTransfer(1, 0x00020000, Payload(4, 13));  // main's room is full now
  EXPECT_EQ(core_.state().droppedResponses, 5u);
  EXPECT_EQ(core_.state().dropped[0], 0u);
  EXPECT_EQ(core_.state().dropped[1], 1u);
  EXPECT_EQ(core_.state().dropped[2], 0u);
  EXPECT_EQ(core_.state().dropped[3], 4u);
  Send(16, 0xFF);  // configure: its answer queues behind the data
  board_.RunDueEvents();
  EXPECT_EQ(core_.state().droppedResponses, 5u);
  // The sources take turns after the announced audio packet (the newest but one: the one
  // first announced gave it its place): preview, main, audio's newest, main's newest, and
  // the answer last, in its place behind the data.
  std::vector<ULONG> taken;
  for (ULONG type; (type = Take()) != 0;) {
    const ULONG word = Read(kRespWord), length = Read(kRespLength), tag = Read(kRespTag);
    taken.push_back(tag);
    if (type == 16) continue;
    const bool audio = word & 0x80000000u;
    SetUpDma((word >> 16) & 0xFF, audio ? 0 : 0x1000);
    ASSERT_TRUE(Chunk(length));
    if (type == 2)
      Send(3);
    else
      Send(4, word, length, tag);
  }
  EXPECT_EQ(taken, (std::vector<ULONG>{5, 9, 8, 6, 10, 0}));
  EXPECT_TRUE(board_.Violations().empty());
}

// The board's own room: a host that takes nothing for a second finds the newest four
// preview pictures and the newest 16 sound packets waiting, and what the board let go
// counted by source; the pictures it takes are those of the last four frame periods.
TEST_F(DataPathTest, AHostBackAfterASecondGetsTheNewestPictures) {
  core_.SetSignal(board::InputFormat::k720p30);
  const ULONG w = 320, h = 180;
  Send(19, 0x80000000u | 30 << 16 | 0x8000 | 30 << 8, w | h << 16, 0x0FFFFFFF, 0xFFFFFFFF);
  Send(7, 0x80000000);
  for (int ms = 0; ms < 1000; ms += 10) {
    machine::AdvanceClockMs(10);
    board_.RunDueEvents();
  }
  board::EncoderState s = core_.state();
  ASSERT_EQ(s.previewPictures, 30u);
  ASSERT_EQ(s.audioPackets, 148u);
  EXPECT_EQ(s.dropped[0], 30u - board::EncoderCore::kHeldPictures);
  EXPECT_EQ(s.dropped[3], 148u - board::EncoderCore::kHeldPackets);
  EXPECT_EQ(s.droppedResponses, s.dropped[0] + s.dropped[3]);
  // The host comes back: every picture it takes is one of the newest, in order.
  std::vector<std::vector<ULONG>> pictures;
  size_t packets = 0;
  for (ULONG type; (type = Take()) != 0;) {
    const ULONG word = Read(kRespWord), length = Read(kRespLength), tag = Read(kRespTag);
    if (type == 1) {
      SetUpDma(4, 0);
      ASSERT_TRUE(Chunk(length));
      Send(4, word, length, tag);
      ++packets;
      continue;
    }
    ASSERT_EQ(type, 2u);
    SetUpDma(1, 0x1000);
    std::vector<ULONG> words;
    const ULONG total = ((w + 15) / 16) * ((h + 15) / 16) * 96;
    while (words.size() < total) {
      const ULONG c = std::min<ULONG>(8160, total - (ULONG)words.size());
      ASSERT_TRUE(Chunk(c));
      words.insert(words.end(), host_, host_ + c);
    }
    Send(3);
    pictures.push_back(std::move(words));
  }
  EXPECT_EQ(packets, board::EncoderCore::kHeldPackets);
  ASSERT_EQ(pictures.size(), board::EncoderCore::kHeldPictures);
  for (size_t i = 0; i < pictures.size(); ++i) {
    const ULONG number = 30 - board::EncoderCore::kHeldPictures + (ULONG)i;
    EXPECT_EQ(pictures[i], board::TilePreview(board::TestPatternI420(w, h, number), w, h)) << "picture " << number;
  }
  EXPECT_TRUE(board_.Violations().empty());
}

// A board whose own thread comes to its ticks a second late (a busy host) does not make
// the second's pictures and sound after their time: the frames and packets whose time went
// by are counted, the frame counter moves past them, and what is made is the newest.
TEST_F(DataPathTest, ABoardLateByASecondMakesOnlyWhatIsStillDue) {
  core_.SetSignal(board::InputFormat::k720p30);
  const ULONG w = 320, h = 180;
  Send(19, 0x80000000u | 30 << 16 | 0x8000 | 30 << 8, w | h << 16, 0x0FFFFFFF, 0xFFFFFFFF);
  Send(7, 0x80000000);
  machine::AdvanceClockMs(1000);  // the thread runs its events only now
  board_.RunDueEvents();
  board::EncoderState s = core_.state();
  EXPECT_EQ(s.missedFrames, 30u - board::EncoderCore::kHeldPictures);
  EXPECT_EQ(s.previewPictures, board::EncoderCore::kHeldPictures);
  EXPECT_EQ(s.missedAudioPackets, 148u - board::EncoderCore::kHeldPackets);
  EXPECT_EQ(s.audioPackets, board::EncoderCore::kHeldPackets);
  EXPECT_EQ(s.droppedResponses, 0u);
  // Every picture made is one of the last frame periods', numbered by its time.
  std::vector<ULONG> numbers;
  for (ULONG type; (type = Take()) != 0;) {
    const ULONG word = Read(kRespWord), length = Read(kRespLength), tag = Read(kRespTag);
    if (type == 1) {
      SetUpDma(4, 0);
      ASSERT_TRUE(Chunk(length));
      Send(4, word, length, tag);
      continue;
    }
    SetUpDma(1, 0x1000);
    std::vector<ULONG> words;
    while (words.size() < length) {
      const ULONG c = std::min<ULONG>(8160, length - (ULONG)words.size());
      ASSERT_TRUE(Chunk(c));
      words.insert(words.end(), host_, host_ + c);
    }
    Send(3);
    for (ULONG n = 0; n < 30; ++n)
      if (words == board::TilePreview(board::TestPatternI420(w, h, n), w, h)) numbers.push_back(n);
  }
  EXPECT_EQ(numbers, (std::vector<ULONG>{26, 27, 28, 29}));
  // On time again: the next frame period brings the next picture.
  machine::AdvanceClockMs(34);
  board_.RunDueEvents();
  EXPECT_EQ(core_.state().previewPictures, board::EncoderCore::kHeldPictures + 1);
  EXPECT_EQ(core_.state().missedFrames, s.missedFrames);
  EXPECT_TRUE(board_.Violations().empty());
}

// What a late board did not make is placed by when it was due, whenever the board came to
// count it: of the second's frames (due every 1/30 s) and sound packets (every 6.75 ms)
// that went by unmade, those due before 0.2 s and before 0.5 s after the start are
// counted apart as well.
TEST_F(DataPathTest, WhatALateBoardDidNotMakeIsPlacedByWhenItWasDue) {
  core_.SetSignal(board::InputFormat::k720p30);
  const LONGLONG start = machine::InterruptTimeNow();
  core_.SetCountMarks({start + 2000000, start + 5000000});
  Send(19, 0x80000000u | 30 << 16 | 0x8000 | 30 << 8, 320 | 180 << 16, 0x0FFFFFFF, 0xFFFFFFFF);
  Send(7, 0x80000000);
  machine::AdvanceClockMs(1000);  // the thread runs its events only now
  board_.RunDueEvents();
  const board::EncoderState s = core_.state();
  ASSERT_EQ(s.missedFrames, 26u);         // due at 1/30 s to 26/30 s
  ASSERT_EQ(s.missedAudioPackets, 132u);  // due at 6.75 ms to 891 ms
  // Frames due at 1/30 s to 5/30 s, and to 14/30 s; packets to 29 x 6.75 ms, and to 74 x.
  EXPECT_EQ(s.missedFramesBefore[0], 5u);
  EXPECT_EQ(s.missedFramesBefore[1], 14u);
  EXPECT_EQ(s.missedAudioPacketsBefore[0], 29u);
  EXPECT_EQ(s.missedAudioPacketsBefore[1], 74u);
}

// A change of the signal's rate restarts the frame clock at the new rate: the frames
// before the change are not taken for late ones of the new rate.
TEST_F(DataPathTest, ASignalChangeRestartsTheFrameClock) {
  core_.SetSignal(board::InputFormat::k720p30);
  Send(19, 0x80000000u | 30 << 16 | 0x8000 | 30 << 8, 320 | 180 << 16, 0x0FFFFFFF, 0xFFFFFFFF);
  Send(7, 0x80000000);
  core_.SetResponseQueueLimit(1000);
  for (int ms = 0; ms < 1000; ms += 10) {
    machine::AdvanceClockMs(10);
    board_.RunDueEvents();
  }
  ASSERT_EQ(core_.state().frameNumber, 30u);
  core_.SetSignal(board::InputFormat::k720p60);
  for (int ms = 0; ms < 500; ms += 10) {
    machine::AdvanceClockMs(10);
    board_.RunDueEvents();
  }
  // Half a second at 60 frames, every one made.
  EXPECT_EQ(core_.state().missedFrames, 0u);
  EXPECT_GE(core_.state().frameNumber, 30u + 29);
  EXPECT_LE(core_.state().frameNumber, 30u + 31);
}

}  // namespace
