// Words one path changes while another runs on its own thread: the switch words (set by
// the custom set and reset by a video pin's creation) and the crossbar inputs against a
// filter's close saving the settings, the deinterlacer's method
// against the frame path, the OSD text lines' change marks against the encoder's settings
// pass, the GPIO words against the bring-up and the clone-filter count against a filter's
// creation. Each change goes in the way the driver makes it (the custom set, or a whole
// store where the set would take the monitor's bracket the test holds) while a second
// thread runs the path that reads the word, over and over. Under the thread sanitizer any
// of those accesses made piecemeal on either side is a reported race; everywhere, both
// sides run and the last change is what the word holds at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "driver/hardware/encoder.h"
#include "driver/streaming/capture_filter.h"
#include "tests/driver/properties/custom_property_fixture.h"
#include "tests/support/video_format.h"

namespace vorlix_test {
namespace {

class SharedWordsTest : public CustomPropertyTest {
 protected:
  void SetUp() override {
    CustomPropertyTest::SetUp();
    // Real time, the driver's sleeps shortened: a bring-up's waits take microseconds.
    machine::UseRealClock();
    machine::SetDelayScale(0.01);
  }
};

struct Case {
  const char* what;
  // The k-th change, on the test's thread.
  std::function<void(ULONG k)> change;
  // One run of the path that reads the word, on the other thread.
  std::function<void(CDevice*)> use;
  // What the word holds after the last change.
  std::function<ULONG(CDevice*)> word;
  ULONG last;
};

// A blank 64 x 48 YV12 picture for the frame path.
constexpr ULONG kWidth = 64, kHeight = 48, kPictureBytes = kWidth * kHeight * 3 / 2;

TEST_F(SharedWordsTest, EachWordChangesWhileTheThreadThatReadsItRuns) {
  constexpr ULONG kChanges = 200;
  const Case cases[] = {
      {"the switch words, while a filter's close saves the settings",
       [this](ULONG k) {
         Set(203, k % 3);
         const ULONG table[3] = {k & 3, (k + 1) & 3, (k + 2) & 3};
         EXPECT_EQ(Set(filter_, 206, table, sizeof table), STATUS_SUCCESS);
       },
       [](CDevice* d) { EXPECT_EQ(d->SaveSettings(), STATUS_SUCCESS); },
       [](CDevice* d) { return d->m_nAnalogVideoSwitchChannelTable[0].Load(); }, (kChanges - 1) & 3},
      {"the switch words, as a video pin's creation resets them, while a filter's close saves the settings",
       [this](ULONG) {
         auto list = client_->ListFilters(KSCATEGORY_VIDEO);
         ASSERT_FALSE(list.empty());
         const auto* range = reinterpret_cast<const KS_DATARANGE_VIDEO*>(
             list[0].Descriptor->PinDescriptors[0].PinDescriptor.DataRanges[0]);
         const KS_DATAFORMAT_VIDEOINFOHEADER format = VideoFormatFromRange(*range, 333333);
         HANDLE filter = nullptr, pin = nullptr;
         ASSERT_EQ(client_->OpenFilter(list[0], &filter), STATUS_SUCCESS);
         EXPECT_EQ(client_->CreatePin(filter, 0, &format.DataFormat, &pin), STATUS_SUCCESS);
         if (pin) {
           EXPECT_EQ(client_->Close(pin), STATUS_SUCCESS);
         }
         EXPECT_EQ(client_->Close(filter), STATUS_SUCCESS);
       },
       [](CDevice* d) { EXPECT_EQ(d->SaveSettings(), STATUS_SUCCESS); },
       [](CDevice* d) { return d->m_nAnalogVideoSplit.Load(); }, 1u},
      {"the crossbar inputs, while a filter's close saves the settings", [this](ULONG k) { Set(201, k % 2); },
       [](CDevice* d) { EXPECT_EQ(d->SaveSettings(), STATUS_SUCCESS); },
       [](CDevice* d) { return d->m_nAnalogCrossbarVideoInput.Load(); }, (kChanges - 1) % 2},
      {"the deinterlacer's method, while the frame path deinterlaces a picture", [this](ULONG k) { Set(200, k % 4); },
       [](CDevice* d) {
         static std::vector<UCHAR> picture(kPictureBytes, 0x80);
         EXPECT_EQ(d->DeinterlaceYv12(0, kWidth, kHeight, picture.data(), kPictureBytes), 1u);
       },
       [](CDevice* d) { return d->m_nAnalogVideoDeinterlaceType[0].Load() & 0xFFFF; }, (kChanges - 1) % 4},
      {"the OSD text lines' change marks, while the encoder's settings pass sends the lines",
       [this](ULONG k) {
         Set(920, k % 3);
         Set(929, k);
       },
       [](CDevice* d) { EXPECT_EQ(VORLIX_ApplySettings(d), 1u); },
       [](CDevice* d) { return d->m_nOsdTextParam[0][0][(kChanges - 1) % 3].Load(); }, kChanges - 1},
      {"the GPIO words, while the bring-up programs the lines",
       [this](ULONG k) {
         Dev()->m_nGpioDirection.Store(k & 0xF);
         Dev()->m_nGpioData.Store(~k & 0xF);
       },
       [](CDevice* d) { VORLIX_EncoderBringUp(d, FALSE, FALSE); }, [](CDevice* d) { return d->m_nGpioData.Load(); },
       ~(kChanges - 1) & 0xF},
      {"the clone-filter count, while a filter is created", [this](ULONG k) { Set(500, k % 5); },
       [](CDevice* d) {
         BOOLEAN edit = FALSE;
         (void)CCaptureFilter::MapChannelIndex(d, 1, FALSE, &edit);
       },
       [](CDevice* d) { return d->m_nCloneFilters.Load(); }, (kChanges - 1) % 5},
  };
  Start();
  ASSERT_FALSE(HasFatalFailure());
  CDevice* d = Dev();
  d->m_nOsdTextEnable.Store(1u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> done{false};
    std::atomic<ULONG> uses{0};
    std::thread user([&] {
      // At least one run after the last change, so both sides overlap to the end.
      do {
        c.use(d);
        uses++;
      } while (!done.load());
      c.use(d);
    });
    for (ULONG k = 0; k < kChanges; k++) c.change(k);
    done = true;
    user.join();
    EXPECT_GT(uses.load(), 0u);
    EXPECT_EQ(c.word(d), c.last);
  }
}

}  // namespace
}  // namespace vorlix_test
