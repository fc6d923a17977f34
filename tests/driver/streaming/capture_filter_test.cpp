// Capture filter create and close: what a reference GUID names, the channel-index mapping
// by board, the descriptor edits of the edit-list boards, and the settings save at close.
#include <cstring>

#include "tests/driver/streaming/streaming_fixture.h"

namespace {

using namespace streaming_test;

// Each case gives IdentifyReference a GUID and the virtual-device flag and states the channel
// number, kind and audio flag it must return. Template GUIDs give channel 1, and channel GUID n
// sits at array index n - 1. The encoder and crossbar templates give channel 0. A virtual capture
// GUID gives channel 0 and kind 0 when the virtual device is off.
TEST(CaptureFilterIdentity, ReferenceGuids) {
  struct Case {
    const char* name;
    GUID guid;
    BOOLEAN virtualDevice;
    ULONG channel, kind;
    BOOLEAN audio;
  };
  const Case cases[] = {
      {"video template", VideoTemplateGuid, FALSE, 1, 0, FALSE},
      {"video channel 10", VideoChannelGuids[9], FALSE, 10, 0, FALSE},
      {"video channel 128", VideoChannelGuids[127], FALSE, 128, 0, FALSE},
      {"audio template", AudioTemplateGuid, FALSE, 1, 0, TRUE},
      {"audio channel 100", AudioChannelGuids[99], FALSE, 100, 0, TRUE},
      {"encoder: nothing", EncoderTemplateGuid, TRUE, 0, 0, FALSE},
      {"crossbar: nothing", CrossbarTemplateGuid, TRUE, 0, 0, FALSE},
      {"virtual video 3", VirtualCaptureGuids[2], TRUE, 3, 10, FALSE},
      {"virtual video 3, device off", VirtualCaptureGuids[2], FALSE, 0, 0, FALSE},
      {"virtual audio 2", VirtualCaptureGuids[5], TRUE, 2, 11, TRUE},
      {"virtual video template", TemplateReferenceGuid(FILTER_TYPE_VIRTUAL_VIDEO), TRUE, 1, 10, FALSE},
      {"virtual audio template", TemplateReferenceGuid(FILTER_TYPE_VIRTUAL_AUDIO), TRUE, 1, 11, TRUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CCaptureFilter::Identity id = CCaptureFilter::IdentifyReference(&c.guid, c.virtualDevice);
    EXPECT_EQ(id.nChannelNumber, c.channel);
    EXPECT_EQ(id.nKind, c.kind);
    EXPECT_EQ(id.bAudio, c.audio);
  }
  // A null GUID does not fail here: it returns an identity with channel 0, like the GUIDs that
  // name nothing.
  EXPECT_EQ(CCaptureFilter::IdentifyReference(nullptr, TRUE).nChannelNumber, 0u);
}

// The tests set the device's members directly (its identity, clone count, tuner type),
// which the monitor thread reads on its passes: the fixture holds the monitor of the board
// it starts for the whole test.
class CaptureFilterTest : public StreamingTest {
 protected:
  // Only the first board started (index 0) has its monitor held, so the members these tests write
  // on that board's device are not read by its monitor pass mid-test.
  size_t StartBoard(const PCI_IDENTITY& id, std::vector<Setting> settings = {}) {
    const size_t index = StreamingTest::StartBoard(id, std::move(settings));
    if (index == 0) HoldMonitor();
    return index;
  }
};

// The identity is taken by value, so the result differs from the Kind/Variant entry only in the
// high subsystem vendor byte, and the shared tables stay unchanged.
PCI_IDENTITY WithHigh(PCI_IDENTITY id, UCHAR high) {
  id.nSubsystemVendorIdHigh.Store(high);
  return id;
}

// One started board serves every case. The device's PCI identity pointer, clone count and tuner
// type are swapped in before each call, so MapChannelIndex sees each board kind without a new
// start.
TEST_F(CaptureFilterTest, ChannelIndexByBoard) {
  StartBoard(Kind(BOARD_KIND_ENCODER));
  CDevice* dev = Dev();
  // The device's own identity is kept so it can be put back after the loop. The identity used per
  // case is a loop local whose address is only good for one iteration.
  PPCI_IDENTITY own = dev->m_pPciIdentity;
  struct Case {
    const char* name;
    PCI_IDENTITY id;
    ULONG clones, tuner;
    BOOLEAN audio;
    std::vector<ULONG> channels, indexes;
    BOOLEAN edit;
  };
  // The channels and indexes vectors are parallel: channels[i] must map to indexes[i]. In "D
  // clones 3", channels 1 to 3 give 0 to 2 and channel 4, one past the clone count, gives 0. The
  // last field is the edit flag every call of that case must report.
  const Case cases[] = {
      {"encoder", Kind(BOARD_KIND_ENCODER), 0, 0, FALSE, {1, 2, 0}, {0, 0, 0}, FALSE},
      {"D clones 3", Kind(BOARD_KIND_D), 3, 0, FALSE, {1, 2, 3, 4}, {0, 1, 2, 0}, TRUE},
      {"D clones 9", Kind(BOARD_KIND_D), 9, 0, FALSE, {1, 2, 3, 4, 5}, {0, 1, 2, 3, 0}, TRUE},
      {"D no clones", Kind(BOARD_KIND_D), 1, 0, FALSE, {1, 2}, {0, 0}, TRUE},
      {"F five", Variant(BOARD_VARIANT_F_FIVE_CHANNEL), 0, 0, FALSE, {3, 6, 0}, {2, 0, 0}, TRUE},
      // The marker is the low subsystem byte, whatever the high one holds.
      {"F five, a high byte",
       WithHigh(Variant(BOARD_VARIANT_F_FIVE_CHANNEL), 0x5A),
       0,
       0,
       FALSE,
       {3, 6, 0},
       {2, 0, 0},
       TRUE},
      {"F five, a single-input class's high byte, clones 3",
       WithHigh(Variant(BOARD_VARIANT_F_FIVE_CHANNEL), 0x31),
       3,
       0,
       FALSE,
       {5, 6},
       {4, 0},
       TRUE},
      {"F, the marker in the high byte",
       WithHigh(Kind(BOARD_KIND_F), Variant(BOARD_VARIANT_F_FIVE_CHANNEL).nSubsystemVendorIdLow.Load()),
       0,
       0,
       FALSE,
       {6},
       {1},
       TRUE},
      {"F eight-channel class, clones", Kind(BOARD_KIND_F), 2, 0, FALSE, {8, 9}, {7, 0}, TRUE},
      {"F eight-channel class", Kind(BOARD_KIND_F), 0, 0, FALSE, {6, 4}, {1, 3}, TRUE},
      {"F single input, clones 3", Variant(BOARD_VARIANT_F_SINGLE_INPUT), 3, 0, FALSE, {3, 4}, {2, 0}, TRUE},
      {"F single input", Variant(BOARD_VARIANT_F_SINGLE_INPUT), 0, 0, FALSE, {3}, {0}, TRUE},
      {"G class 1", Kind(BOARD_KIND_G), 0, 0, FALSE, {0, 9, 8}, {7, 0, 7}, TRUE},
      {"G class 1 four channels", Variant(BOARD_VARIANT_G_CLASS1_FOUR_CHANNEL), 0, 0, FALSE, {6}, {1}, TRUE},
      {"G class 2", Variant(BOARD_VARIANT_G_CLASS2), 0, 0, FALSE, {2}, {0}, TRUE},
      {"G class 2, clones 2", Variant(BOARD_VARIANT_G_CLASS2), 2, 0, FALSE, {2, 3}, {1, 0}, TRUE},
      {"H eight", Variant(BOARD_VARIANT_H_EIGHT_CHANNEL), 0, 0, FALSE, {10}, {1}, FALSE},
      {"H", Kind(BOARD_KIND_H), 0, 0, FALSE, {10}, {0}, FALSE},
      {"E second, tuner bit 1, audio", Variant(BOARD_VARIANT_E_SECOND), 0, 2, TRUE, {16, 17}, {15, 0}, FALSE},
      {"E second, tuner bit 1, video", Variant(BOARD_VARIANT_E_SECOND), 0, 2, FALSE, {16}, {0}, FALSE},
      {"C four", Variant(BOARD_VARIANT_C_FOUR_CHANNEL), 0, 0, TRUE, {6}, {1}, FALSE},
      {"P clone-following, clones 2", Variant(BOARD_VARIANT_P_CLONE_FOLLOWING), 2, 0, FALSE, {3, 2}, {0, 1}, TRUE},
      {"P clone-following", Variant(BOARD_VARIANT_P_CLONE_FOLLOWING), 0, 0, FALSE, {3}, {0}, TRUE},
      {"W", Kind(BOARD_KIND_W), 0, 0, FALSE, {5}, {0}, TRUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PCI_IDENTITY id = c.id;
    dev->m_pPciIdentity = &id;
    dev->m_nCloneFilters.Store(c.clones);
    dev->m_nSiliconTunerType.Store(c.tuner);
    for (size_t i = 0; i < c.channels.size(); i++) {
      // The flag is seeded with 2, neither TRUE nor FALSE, so the check below only passes if
      // MapChannelIndex wrote it on every call.
      BOOLEAN edit = 2;
      EXPECT_EQ(CCaptureFilter::MapChannelIndex(dev, c.channels[i], c.audio, &edit), c.indexes[i]) << c.channels[i];
      EXPECT_EQ(edit, c.edit);
    }
  }
  dev->m_pPciIdentity = own;
}

// Setting CustomVirtualCaptureDeviceProperty gives each category a second filter, the virtual one,
// opened here as n = 1 with kind 10 for video and 11 for audio. The plain filters keep kind 0.
TEST_F(CaptureFilterTest, EncoderBoardFiltersAndSettingsSaveAtClose) {
  StartBoard(Kind(BOARD_KIND_ENCODER), {{u"CustomVirtualCaptureDeviceProperty", 1}});
  struct Case {
    const GUID* category;
    size_t n;
    ULONG kind;
  };
  // Video, virtual video; audio, virtual audio.
  const Case cases[] = {
      {&KSCATEGORY_VIDEO, 0, 0}, {&KSCATEGORY_VIDEO, 1, 10}, {&KSCATEGORY_AUDIO, 0, 0}, {&KSCATEGORY_AUDIO, 1, 11}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    HANDLE h = nullptr;
    PKSFILTER f = nullptr;
    ASSERT_EQ(Open(*c.category, c.n, &h, &f), STATUS_SUCCESS);
    ASSERT_NE(f, nullptr);
    FilterContext* ctx = Ctx(f);
    EXPECT_EQ(ctx->nChannel, 0u);
    EXPECT_EQ(ctx->nKind, c.kind);
    EXPECT_EQ(ctx->nStreamIndex, 0u);
    EXPECT_EQ(ctx->pKsFilter, f);
    EXPECT_EQ(ctx->pKsDevice, harness->Device(0));
    // The encoder board is not on the edit list: the filter keeps the factory's descriptor.
    EXPECT_EQ(f->Descriptor, client->ListFilters(*c.category)[c.n].Descriptor);

    // Close writes the settings back.
    pk::RegistryDeleteValue(key, u"CustomCloneFiltersProperty");
    // The stored value was deleted just above and the count set to 7, so the 7 read back after
    // close can only have been written by close.
    Dev()->m_nCloneFilters.Store(7u);
    // The live block count for the filter context tag is taken before close, and close must free
    // exactly one block.
    const int64_t contexts = pk::PoolStats(MakePoolTag("QZVK")).liveBlocks;
    ASSERT_EQ(client->Close(h), STATUS_SUCCESS);
    auto saved = pk::RegistryGetValue(key, u"CustomCloneFiltersProperty");
    ASSERT_TRUE(saved.has_value());
    ULONG word = 0;
    // Only the first ULONG of the stored value is compared with the clone count.
    std::memcpy(&word, saved->data.data(), sizeof(word));
    EXPECT_EQ(word, 7u);
    EXPECT_EQ(pk::PoolStats(MakePoolTag("QZVK")).liveBlocks, contexts - 1);
  }
}

// Both failure paths must leave the count of live context blocks as it was before the first open.
TEST_F(CaptureFilterTest, CreateFailures) {
  StartBoard(Kind(BOARD_KIND_ENCODER));
  const int64_t contexts = pk::PoolStats(MakePoolTag("QZVK")).liveBlocks;
  HANDLE h = nullptr;
  // Only the first allocation carrying the context tag fails, so the create must report
  // STATUS_INSUFFICIENT_RESOURCES.
  pk::FailNthAllocation(1, MakePoolTag("QZVK"));
  EXPECT_EQ(Open(KSCATEGORY_VIDEO, 0, &h), STATUS_INSUFFICIENT_RESOURCES);
  // A KS device without a device object.
  PKSDEVICE ksDevice = harness->Device(0);
  PVOID own = ksDevice->Context;
  // With no device context, create returns STATUS_DEVICE_NOT_CONNECTED. The context is put back
  // right after, so teardown sees the device again.
  ksDevice->Context = nullptr;
  EXPECT_EQ(Open(KSCATEGORY_VIDEO, 0, &h), STATUS_DEVICE_NOT_CONNECTED);
  ksDevice->Context = own;
  EXPECT_EQ(pk::PoolStats(MakePoolTag("QZVK")).liveBlocks, contexts);
}

// On an edit-list board, each filter gets its own descriptor and pin descriptors, both in its
// object bag, with 58 ranges. The shared template's range count stays untouched, which the check
// after the loop confirms.
TEST_F(CaptureFilterTest, EditListBoardsEditTheirCopies) {
  // BOARD_KIND_D with two clone filters: channels 1 and 2 are indexes 0 and 1.
  StartBoard(Kind(BOARD_KIND_D), {{u"CustomCloneFiltersProperty", 2}, {u"CustomCompanyBantrelProperty", 1}});
  const ULONG templateCount = VideoCapturePinDescriptor.PinDescriptor.DataRangesCount;
  HANDLE v0 = nullptr, v1 = nullptr;
  PKSFILTER f0 = nullptr, f1 = nullptr;
  ASSERT_EQ(Open(KSCATEGORY_VIDEO, 0, &v0, &f0), STATUS_SUCCESS);
  ASSERT_EQ(Open(KSCATEGORY_VIDEO, 1, &v1, &f1), STATUS_SUCCESS);
  EXPECT_EQ(Ctx(f0)->nChannel, 0u);
  EXPECT_EQ(Ctx(f1)->nChannel, 1u);
  for (PKSFILTER f : {f0, f1}) {
    EXPECT_TRUE(ks::ObjectBagContains(f->Bag, f->Descriptor));
    EXPECT_TRUE(ks::ObjectBagContains(f->Bag, f->Descriptor->PinDescriptors));
    EXPECT_EQ(f->Descriptor->PinDescriptors[0].PinDescriptor.DataRangesCount, 58u);
  }
  EXPECT_EQ(VideoCapturePinDescriptor.PinDescriptor.DataRangesCount, templateCount);
  // The per-filter copies are counted under the "Vamp" tag for video and "Aamp" for audio. Both
  // counts must fall to zero once the client is released.
  EXPECT_GT(pk::PoolStats(MakePoolTag("Vamp")).liveBlocks, 0);

  // Audio: the first range of the shared list becomes the 44.1 kHz one, one range offered.
  HANDLE a0 = nullptr;
  PKSFILTER fa = nullptr;
  ASSERT_EQ(Open(KSCATEGORY_AUDIO, 0, &a0, &fa), STATUS_SUCCESS);
  EXPECT_TRUE(ks::ObjectBagContains(fa->Bag, fa->Descriptor));
  const KSPIN_DESCRIPTOR& pin = fa->Descriptor->PinDescriptors[0].PinDescriptor;
  EXPECT_EQ(pin.DataRangesCount, 1u);
  EXPECT_EQ(pin.DataRanges[0], &AudioRange44100.DataRange);
  // Unlike the video copies, the first range of the shared mono pin descriptor itself now points
  // at the 44.1 kHz range.
  EXPECT_EQ(AudioCapturePinDescriptorMono.PinDescriptor.DataRanges[0], &AudioRange44100.DataRange);
  EXPECT_GT(pk::PoolStats(MakePoolTag("Aamp")).liveBlocks, 0);
  client.reset();
  EXPECT_EQ(pk::PoolStats(MakePoolTag("Vamp")).liveBlocks, 0);
  EXPECT_EQ(pk::PoolStats(MakePoolTag("Aamp")).liveBlocks, 0);
}

// With the UStream patch set, a G class 2 board's video pin offers 10 data ranges.
TEST_F(CaptureFilterTest, UStreamPatchOffersTenRanges) {
  StartBoard(Variant(BOARD_VARIANT_G_CLASS2), {{u"CustomAnalogVideoUStreamPatchProperty", 1}});
  HANDLE h = nullptr;
  PKSFILTER f = nullptr;
  ASSERT_EQ(Open(KSCATEGORY_VIDEO, 0, &h, &f), STATUS_SUCCESS);
  EXPECT_EQ(f->Descriptor->PinDescriptors[0].PinDescriptor.DataRangesCount, 10u);
}

// When one of the filter's KS edits fails, create still succeeds. Failing the first edit leaves
// the factory descriptor in place. Failing the second keeps the filter copy but leaves the pins
// the factory's, with nothing placed in the bag.
TEST_F(CaptureFilterTest, FailedEditStopsTheEditsButNotCreate) {
  StartBoard(Kind(BOARD_KIND_D), {{u"CustomCloneFiltersProperty", 2}});
  const KSFILTER_DESCRIPTOR* factory = client->ListFilters(KSCATEGORY_VIDEO)[0].Descriptor;
  struct Case {
    uint64_t failing;  // which edit of the filter fails
    bool filterCopied;
  };
  for (const Case& c : {Case{1, false}, Case{2, true}}) {
    SCOPED_TRACE(c.failing);
    ks::FailNthKsEdit(c.failing);
    HANDLE h = nullptr;
    PKSFILTER f = nullptr;
    ASSERT_EQ(Open(KSCATEGORY_VIDEO, 0, &h, &f), STATUS_SUCCESS);
    // The descriptor differs from the factory's only when the filter copy itself succeeded.
    EXPECT_EQ(f->Descriptor != factory, c.filterCopied);
    // The pins stayed the template's, and nothing was written into it.
    EXPECT_EQ(f->Descriptor->PinDescriptors, factory->PinDescriptors);
    EXPECT_FALSE(ks::ObjectBagContains(f->Bag, f->Descriptor->PinDescriptors));
    ASSERT_EQ(client->Close(h), STATUS_SUCCESS);
    // The injected fault is cleared before the next case arms its own.
    ks::ClearKsFaults();
  }
}

}  // namespace
