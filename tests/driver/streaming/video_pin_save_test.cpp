// A video pin's create resets device-wide switch settings while another filter's close
// saves the settings: the pin mutex orders the two, so every save writes the switch set
// of one create, never a mix, and the sanitised build sees no race between them.
#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

#include "driver/streaming/video_pin.h"
#include "tests/driver/streaming/streaming_fixture.h"

namespace {

using namespace streaming_test;

class VideoPinSave : public StreamingTest {
 protected:
  void SetUp() override {
    StreamingTest::SetUp();
    if (HasFatalFailure()) return;
    StartBoard(Kind(BOARD_KIND_ENCODER));
    HoldMonitor();
  }
  // A format of the video filter's capture pin whose size resets the switch resolution
  // words to `word`.
  std::optional<KS_DATAFORMAT_VIDEOINFOHEADER> FormatFor(ULONG word) {
    const KSPIN_DESCRIPTOR& pin = client->ListFilters(KSCATEGORY_VIDEO)[0].Descriptor->PinDescriptors[0].PinDescriptor;
    for (ULONG i = 0; i < pin.DataRangesCount; i++) {
      auto* r = reinterpret_cast<const KS_DATARANGE_VIDEO*>(pin.DataRanges[i]);
      const KS_BITMAPINFOHEADER& b = r->VideoInfoHeader.bmiHeader;
      if (FormatGroupOf(b.biBitCount, b.biCompression) != VIDEO_GROUP_RAW) continue;
      if (SwitchResolutionWord(b.biWidth, b.biHeight) != word) continue;
      KS_DATAFORMAT_VIDEOINFOHEADER f{};
      std::memcpy(&f.DataFormat, &r->DataRange, sizeof(KSDATAFORMAT));
      f.DataFormat.FormatSize = sizeof(f);
      f.VideoInfoHeader = r->VideoInfoHeader;
      f.VideoInfoHeader.AvgTimePerFrame = 333333;
      return f;
    }
    return std::nullopt;
  }
  std::optional<ULONG> Stored(std::u16string_view name) {
    auto v = pk::RegistryGetValue(key, name);
    if (!v || v->data.size() != 4) return std::nullopt;
    ULONG d;
    std::memcpy(&d, v->data.data(), 4);
    return d;
  }
};

TEST_F(VideoPinSave, PinsCreatedOnOneFilterWhileAnotherCloses) {
  // Two sizes with different switch words, and something in the tables a create resets.
  std::optional<KS_DATAFORMAT_VIDEOINFOHEADER> small = FormatFor(0x02020202), large = FormatFor(0x01010101);
  ASSERT_TRUE(small && large);
  CDevice* dev = Dev();
  for (int i = 0; i < 3; i++) dev->m_nAnalogVideoSwitchChannelTable[i].Store(0x03030303u);
  dev->m_nAnalogVideoSwitchLockMask.Store(15u);

  // The pins' application, with a client of its own, keeps its video filter open.
  ks::KsClient pins;
  HANDLE video = nullptr;
  ASSERT_EQ(pins.OpenFilter(pins.ListFilters(KSCATEGORY_VIDEO)[0], &video), STATUS_SUCCESS);
  std::atomic<int> created{0};
  std::atomic<bool> done{false}, failed{false};
  std::thread creator([&] {
    for (int n = 0; !done.load() || n < 2; n++) {
      const KS_DATAFORMAT_VIDEOINFOHEADER& f = n & 1 ? *large : *small;
      HANDLE pin = nullptr;
      if (pins.CreatePin(video, 0, &f.DataFormat, &pin) != STATUS_SUCCESS) {
        failed = true;
        return;
      }
      pins.Close(pin);
      created.fetch_add(1);
    }
  });

  // Another filter of the board opens and closes; each close saves the settings.
  while (created.load() == 0 && !failed.load()) std::this_thread::yield();
  for (int round = 0; round < 40 && !failed.load(); round++) {
    HANDLE audio = nullptr;
    ASSERT_EQ(Open(KSCATEGORY_AUDIO, 0, &audio), STATUS_SUCCESS);
    ASSERT_EQ(client->Close(audio), STATUS_SUCCESS);
    // The save is the only one running: what it wrote is the set one create left.
    auto a = Stored(u"CustomAnalogVideoSwitchResolutionTablePropertyA");
    auto b = Stored(u"CustomAnalogVideoSwitchResolutionTablePropertyB");
    auto c = Stored(u"CustomAnalogVideoSwitchResolutionTablePropertyC");
    ASSERT_TRUE(a && b && c);
    EXPECT_TRUE(*a == *b && *b == *c) << std::hex << *a << " " << *b << " " << *c;
    EXPECT_TRUE(*a == 0x02020202u || *a == 0x01010101u) << std::hex << *a;
    EXPECT_EQ(Stored(u"CustomAnalogVideoSwitchLockMaskProperty"), 1u);
    EXPECT_EQ(Stored(u"CustomAnalogVideoSwitchChannelTablePropertyC"), 0u);
  }
  done = true;
  creator.join();
  EXPECT_FALSE(failed.load()) << "a pin create failed";
  EXPECT_GE(created.load(), 2);
  ASSERT_EQ(pins.Close(video), STATUS_SUCCESS);
}

}  // namespace
