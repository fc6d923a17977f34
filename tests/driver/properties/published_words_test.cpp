// Words that other threads read while the monitor and the power path rewrite them. On the
// real clock, an encoder board goes through D3 and back again and again, each time with
// another identity in its EEPROM and another input signal (changed once more while it is
// up), while a second thread reads the board identity, the board index, the signal words
// and the effective frame rate through the property set. Under the thread sanitizer this shows any of those words
// written or read piecemeal; everywhere, no read shows a mix of two identities, and each
// round ends with the new identity and signal in place.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/driver/properties/custom_property_fixture.h"

namespace vorlix_test {
namespace {

class PublishedWordsTest : public CustomPropertyTest {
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
};

TEST_F(PublishedWordsTest, PowerCyclesAndSignalChangesWhileAnotherThreadReads) {
  Start();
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
  ASSERT_EQ(Get(0), identities[0].property);

  std::atomic<bool> stop{false};
  std::atomic<ULONG> reads{0};
  std::mutex mu;
  std::set<std::string> wrong;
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
      // The effective rate of one of the signals (30, 50, 30), or none between them: the
      // rate, size and interleaving of two signals give 60, 25 or 15.
      if (v[5] != 0 && v[5] != 30 && v[5] != 50) note("effective frame rate", v[5]);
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
    board_.encoder().SetSignal(second.format, second.fractional);
    ASSERT_TRUE(AwaitResolution(second.resolution));
    EXPECT_EQ(d->m_pBoardState->bSignalFractional.Load(), second.fractional ? 1u : 0u);
  }
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0u);
  EXPECT_TRUE(wrong.empty()) << *wrong.begin();
}

}  // namespace
}  // namespace vorlix_test
