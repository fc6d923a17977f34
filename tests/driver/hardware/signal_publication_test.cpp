// The input format the monitor publishes, read as one detection. The monitor stores a
// detection's words under the device's publish lock; every reader of more than one of them
// takes them together under the same lock. The tests stop the writer between two words
// while a reader runs: a writer or a reader that leaves the lock out shows a mix of two
// formats (or a reader that never waited for the lock), deterministically.
#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "driver/hardware/monitor.h"
#include "driver/properties/custom_device.h"
#include "driver/streaming/video_pin.h"
#include "tests/driver/hardware/lifecycle_test_fixture.h"
#include "tests/driver/streaming/frame_finishing_fixture.h"

namespace vorlix_test {
namespace {

// Every published word: the device's, then the state block's.
using Words = std::array<ULONG, 12>;
Words WordsOf(const CDevice* d) {
  auto load = [](const Shared<ULONG>& w) { return w.Load(); };
  const BoardState* b = d->m_pBoardState;
  return {load(d->m_nAnalogVideoResolution),
          load(d->m_nAnalogVideoFrameRate),
          load(d->m_nAnalogVideoInterleaved),
          load(d->m_nAnalogVideoDecoderStandard),
          load(d->m_nAnalogVideoDecoderStatus),
          load(d->m_nAnalogAudioSampleFrequency),
          load(b->nSignalWidth),
          load(b->nSignalHeight),
          load(b->nSignalFrameRate),
          load(b->bSignalFractional),
          load(b->bSignalInterlaced),
          load(b->nSignalAudioRate)};
}

// ---- the writer -------------------------------------------------------------------------------

// The test holds the publish lock, as a reader does, while the monitor detects a new input
// format: the monitor waits for the lock, and until it gets it the reader sees the old
// format whole. The test leaves the machine while it holds the lock, so that the clock
// jumps over the monitor's passes to its next detection.
TEST_F(LifecycleTest, TheMonitorPublishesADetectionWholeUnderThePublishLock) {
  Start();
  CDevice* d = Dev();
  Pass(100);
  ASSERT_EQ(d->m_nAnalogVideoResolution.Load(), 1920u << 16 | 1080);
  const Words before = WordsOf(d);
  // The lock is taken before the test leaves the machine: the clock cannot jump to the
  // next detection before it is held.
  KIRQL irql;
  KeAcquireSpinLock(&d->m_PublishLock, &irql);
  board_.encoder().SetSignal(board::InputFormat::k720p50);
  scope_.reset();
  // Until the monitor waits on the lock, or writes a word under it.
  while (!machine::SpinLockHasSleeper(&d->m_PublishLock) && WordsOf(d) == before) std::this_thread::yield();
  EXPECT_EQ(WordsOf(d), before);
  EXPECT_TRUE(machine::SpinLockHasSleeper(&d->m_PublishLock));
  KeReleaseSpinLock(&d->m_PublishLock, irql);
  scope_.emplace();

  Pass(100);
  const Words after = WordsOf(d);
  EXPECT_EQ(after[0], 1280u << 16 | 720);
  for (size_t i : {1u, 3u, 6u, 7u, 8u}) EXPECT_NE(after[i], before[i]) << "word " << i;
}

// ---- the readers ------------------------------------------------------------------------------

// A format as the monitor publishes it, in the order it stores the words.
struct Format {
  ULONG width, height, rate, fractional, interlaced;  // height and rate per field
  ULONG standard;
};
const Format k1080p30 = {1920, 1080, 30, 0, 0, 0x1};
const Format k576i50 = {720, 288, 50, 1, 1, 0x10};
constexpr int kAllWords = 12;

// Stores the first `count` words of `f` as the monitor's detection does.
void Publish(CDevice* d, BoardState* s, const Format& f, int count = kAllWords) {
  const ULONG words[kAllWords] = {f.width,      f.height, f.rate,     f.fractional,
                                  f.interlaced, 48000,    f.standard, f.width << 16 | f.height,
                                  f.rate,       48000,    1,          f.interlaced};
  Shared<ULONG>* places[kAllWords] = {&s->nSignalWidth,
                                      &s->nSignalHeight,
                                      &s->nSignalFrameRate,
                                      &s->bSignalFractional,
                                      &s->bSignalInterlaced,
                                      &s->nSignalAudioRate,
                                      &d->m_nAnalogVideoDecoderStandard,
                                      &d->m_nAnalogVideoResolution,
                                      &d->m_nAnalogVideoFrameRate,
                                      &d->m_nAnalogAudioSampleFrequency,
                                      &d->m_nAnalogVideoDecoderStatus,
                                      &d->m_nAnalogVideoInterleaved};
  for (int i = 0; i < count; i++) places[i]->Store(words[i]);
}

// A device without a board, its state block the test's.
class SignalReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { device_->m_pBoardState = state_.get(); }
  void TearDown() override { device_->m_pBoardState = nullptr; }

  // Reads with `read` across a detection the writer stopped after `words` words, and
  // expects the reader to have waited for the lock and then read the new format whole.
  // The two formats must read differently, or the reader could not tell them apart.
  template <class Read>
  void ExpectOneDetection(Read read, int words) {
    CDevice* d = device_.get();
    Publish(d, state_.get(), k1080p30);
    const auto old = read();
    Publish(d, state_.get(), k576i50);
    const auto fresh = read();
    ASSERT_NE(old, fresh);
    Publish(d, state_.get(), k1080p30);

    KIRQL irql;
    KeAcquireSpinLock(&d->m_PublishLock, &irql);
    Publish(d, state_.get(), k576i50, words);
    std::atomic<bool> done{false};
    decltype(read()) seen{};
    std::thread reader([&] {
      seen = read();
      done = true;
    });
    while (!done && !machine::SpinLockHasSleeper(&d->m_PublishLock)) std::this_thread::yield();
    const bool waited = !done;
    Publish(d, state_.get(), k576i50);
    KeReleaseSpinLock(&d->m_PublishLock, irql);
    reader.join();
    EXPECT_TRUE(waited) << "the reader did not wait for the writer stopped after " << words << " words";
    EXPECT_EQ(seen, fresh);
  }

  frame_finishing_test::Device device_;
  std::unique_ptr<BoardState> state_ = std::make_unique<BoardState>();
};

// Where the writer stops: after the state block's words, after the first device words, and
// before the last one.
const int kStops[] = {6, 8, 11};

TEST_F(SignalReaderTest, SignalOfTakesOneDetection) {
  for (int stop : kStops) {
    SCOPED_TRACE(stop);
    ExpectOneDetection(
        [&] {
          const PublishedSignal p = SignalOf(device_.get());
          return std::array<ULONG, 11>{p.nResolution, p.nFrameRate,   p.bInterleaved, p.nStandard,
                                       p.nStatus,     p.nWidth,       p.nHeight,      p.nSignalFrameRate,
                                       p.bFractional, p.nColorimetry, p.nRange};
        },
        stop);
  }
}

TEST_F(SignalReaderTest, EveryReaderOfSeveralWordsTakesOneDetection) {
  CDevice* d = device_.get();
  // A fresh pin for every buffer, so that each stamp starts from the signal alone.
  auto stamp = [this](bool live) {
    frame_finishing_test::VideoPin pin(device_, live ? 0 : VIRTUAL_VIDEO_STREAM_INDEX, 64, 4, 16);
    pin.clock.now = 10000000;
    std::vector<UCHAR> buffer(64 * 4 * 2);
    frame_finishing_test::VideoHeader h{};
    h.header.Size = sizeof(h);
    h.header.FrameExtent = (ULONG)buffer.size();
    h.header.Data = buffer.data();
    if (live)
      CCapturePin::DeliverVideoFrame(&pin.c, buffer.data(), 0, 0, buffer.data(), (ULONG)buffer.size(), 0, 0, &h.header);
    else
      CCapturePin::FillVideoFrame(&pin.c, buffer.data(), 0, 0, buffer.data(), (ULONG)buffer.size(), 0, 0, &h.header);
    return std::array<LONGLONG, 2>{h.header.PresentationTime.Time, h.header.Duration};
  };
  for (int stop : kStops) {
    SCOPED_TRACE(stop);
    {
      SCOPED_TRACE("effective frame rate (274)");
      ExpectOneDetection([d] { return CustomEffectiveFrameRate(d); }, stop);
    }
    {
      SCOPED_TRACE("fractional-rate word (241)");
      ExpectOneDetection(
          [d] {
            ULONG v = 0;
            CustomRequest r{};
            r.data = reinterpret_cast<PUCHAR>(&v);
            r.dataLength = sizeof(v);
            r.row = FindCustomPropertyRow(241);
            r.device = d;
            r.get = true;
            OnGetCustomAnalogVideoSignalWordProperty(r);
            return v;
          },
          stop);
    }
    {
      SCOPED_TRACE("source frame rate");
      ExpectOneDetection([d] { return SourceFrameRate(d, FALSE); }, stop);
    }
    {
      SCOPED_TRACE("frame rate list");
      ExpectOneDetection(
          [d] {
            std::vector<LONGLONG> list(64);
            list.resize(d->BuildFrameRateList(list.data(), (ULONG)list.size()));
            return list;
          },
          stop);
    }
    {
      SCOPED_TRACE("virtual video timestamps");
      ExpectOneDetection([&] { return stamp(false); }, stop);
    }
    {
      SCOPED_TRACE("live video timestamps");
      ExpectOneDetection([&] { return stamp(true); }, stop);
    }
  }
}

}  // namespace
}  // namespace vorlix_test
