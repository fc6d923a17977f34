// Words that other threads read while the monitor and the power path rewrite them. On the
// real clock, an encoder board goes through D3 and back again and again, each time with
// another identity in its EEPROM and another input signal (changed once more while it is
// up), while a second thread reads the board identity, the board index, the signal words
// and the effective frame rate through the property set. Under the thread sanitizer this
// shows any of those words written or read piecemeal; everywhere, no read shows a mix of
// two identities or of two detections, and each round ends with the new identity and
// signal in place.
//
// The detection reads the receiver's mode register bit by bit and takes whatever the line
// carries: an input that changes during that read is seen as a mode made of the old
// value's high bits and the new one's low bits, and the monitor publishes it as it read
// it until its next detection. So what a reader may see is judged against the detections
// the monitor logged, not against the test's signals; one run makes each change land
// inside a detection to show that such a mode goes by without a fault.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "driver/core/whole_word.h"

#include "tests/driver/properties/custom_property_fixture.h"

namespace vorlix_test {
namespace {

// Where the test's change of signal while the board is up lands: wherever the monitor
// happens to be, or inside its next detection, after the first six bits of the mode
// register have been read.
enum class ChangeLands { kWherever, kInsideADetection };
void PrintTo(ChangeLands c, std::ostream* os) {
  *os << (c == ChangeLands::kWherever ? "wherever it lands" : "inside a detection");
}

// A detection as the monitor logged it: width, height, rate.
using Detection = std::tuple<ULONG, ULONG, ULONG>;
std::set<Detection> LoggedDetections() {
  std::set<Detection> found;
  for (const std::string& line : machine::DebugLogLines()) {
    unsigned instance, w, h, r;
    if (std::sscanf(line.c_str(), "GV7601_SDI_MODE_DETECT( %u \xA1\xD1 %u \xA1\xD1 %u \xA1\xD1 %u )", &instance, &w, &h,
                    &r) == 4)
      found.insert({w, h, r});
  }
  return found;
}

class PublishedWordsTest : public CustomPropertyTest, public ::testing::WithParamInterface<ChangeLands> {
 protected:
  void SetUp() override {
    CustomPropertyTest::SetUp();
    // Real time, with the driver's sleeps shortened: a monitor pass every millisecond,
    // a power cycle in some tens of milliseconds.
    machine::UseRealClock();
    machine::SetDelayScale(0.01);
  }
  // Waits (real time, bounded) until the monitor has published `resolution`.
  bool AwaitResolution(ULONG resolution) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Dev()->m_nAnalogVideoResolution.Load() != resolution) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Waits (real time, bounded) until the monitor has logged a detection.
  bool AwaitLoggedDetection() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (LoggedDetections().empty()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // The effective frame rate the property reports while `detection` is published, as the
  // monitor publishes it. The monitor must be held.
  ULONG EffectiveRateOf(const Detection& detection) {
    auto [w, h, r] = detection;
    CDevice* d = Dev();
    d->m_nAnalogVideoResolution.Store(w << 16 | h);
    d->m_nAnalogVideoFrameRate.Store(r);
    d->m_nAnalogVideoInterleaved.Store((h == 240 || h == 288 || h == 540) ? 1u : 0u);
    d->m_nAnalogVideoDecoderStatus.Store(1u);
    return Get(274);
  }
};

TEST_P(PublishedWordsTest, PowerCyclesAndSignalChangesWhileAnotherThreadReads) {
  const bool inside = GetParam() == ChangeLands::kInsideADetection;
  Start();  // the log is cleared from here on
  ReleaseMonitor();
  CDevice* d = Dev();
  const ULONG boardIndex = slot_->busNumber() & 0xF;
  struct Identity {
    UCHAR record[4];  // subsystem vendor low, high, subsystem id low, high
    ULONG property;
  };
  const Identity identities[2] = {{{0x34, 0x12, 0x78, 0x56}, 0x56781234u}, {{0xCB, 0xA9, 0x21, 0x43}, 0x4321A9CBu}};
  struct Signal {
    board::InputFormat format;
    bool fractional;
    ULONG resolution;
  };
  const Signal signals[3] = {{board::InputFormat::k1080p30, true, 1920u << 16 | 1080},
                             {board::InputFormat::k720p50, false, 1280u << 16 | 720},
                             {board::InputFormat::k1080i60, true, 1920u << 16 | 540}};
  ASSERT_TRUE(AwaitResolution(signals[0].resolution));
  // What a reader finds published from here on has been logged.
  ASSERT_TRUE(AwaitLoggedDetection());
  ASSERT_EQ(Get(0), identities[0].property);

  std::atomic<bool> stop{false};
  std::atomic<ULONG> reads{0};
  std::mutex mu;
  std::set<std::string> wrong;
  std::set<ULONG> effectiveRates;
  std::thread reader([&] {
    auto note = [&](const char* what, ULONG v) {
      std::lock_guard<std::mutex> l(mu);
      wrong.insert(std::string(what) + " " + std::to_string(v));
    };
    while (!stop.load()) {
      ULONG v[6] = {};
      const ULONG ids[6] = {0, 2, 241, 370, 371, 274};
      for (int i = 0; i < 6; i++)
        if (client_->GetProperty({filter_}, KSPROPSETID_CustomDevice, ids[i], &v[i], 4) != STATUS_SUCCESS)
          note("request failed", ids[i]);
      if (v[0] != identities[0].property && v[0] != identities[1].property) note("identity", v[0]);
      if (v[1] != boardIndex) note("board index", v[1]);
      if (v[2] > 1) note("fractional", v[2]);
      // Judged after the run, against the detections the monitor published.
      {
        std::lock_guard<std::mutex> l(mu);
        effectiveRates.insert(v[5]);
      }
      reads++;
    }
  });

  for (int round = 1; round <= 6; round++) {
    SCOPED_TRACE(round);
    const Identity& id = identities[round % 2];
    const Signal& first = signals[round % 3];
    const Signal& second = signals[(round + 1) % 3];
    ASSERT_EQ(harness_->SetDevicePower(*index_, PowerDeviceD3), STATUS_SUCCESS);
    board_.SetBoardIdentityRecord(id.record[0], id.record[1], id.record[2], id.record[3]);
    board_.encoder().SetSignal(first.format, first.fractional);
    ASSERT_EQ(harness_->SetDevicePower(*index_, PowerDeviceD0), STATUS_SUCCESS);
    ASSERT_TRUE(AwaitResolution(first.resolution));
    EXPECT_EQ(CustomBoardIdentity(d), id.property);
    EXPECT_EQ(d->m_pBoardState->bSignalFractional.Load(), first.fractional ? 1u : 0u);
    // The signal changes again while the board is up.
    if (inside)
      board_.encoder().SetSignalDuringRead(6, 6, second.format, second.fractional);
    else
      board_.encoder().SetSignal(second.format, second.fractional);
    ASSERT_TRUE(AwaitResolution(second.resolution));
    EXPECT_EQ(d->m_pBoardState->bSignalFractional.Load(), second.fractional ? 1u : 0u);
  }
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0u);
  EXPECT_TRUE(wrong.empty()) << *wrong.begin();

  // Every effective rate read is that of one whole detection the monitor published, or
  // none (no signal): the rate, size and interleaving of two detections in one read give
  // another (those of 1080p30 and 720p50 give 25, of 720p50 and 1080i60 give 60 or 15).
  const std::set<Detection> detections = LoggedDetections();
  HoldMonitor();
  std::set<ULONG> published = {0};
  for (const Detection& detection : detections) published.insert(EffectiveRateOf(detection));
  for (ULONG rate : effectiveRates)
    EXPECT_TRUE(published.count(rate)) << "effective frame rate " << rate << " of no detection";
  if (inside) {
    // The change from 1080p30 (mode 0x0B) to 720p50 (0x24) after six bits of the mode
    // register: the detection read 0x08, 1280 x 720 at 24, which no signal of the test has.
    EXPECT_TRUE(detections.count({1280, 720, 24}));
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, PublishedWordsTest,
                         ::testing::Values(ChangeLands::kWherever, ChangeLands::kInsideADetection),
                         [](const ::testing::TestParamInfo<ChangeLands>& info) {
                           return info.param == ChangeLands::kWherever ? "WhereverTheyLand" : "InsideADetection";
                         });

}  // namespace
}  // namespace vorlix_test
