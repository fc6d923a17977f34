// Device start through the Plug and Play harness: which filters a card gets by kind,
// variant and switches, the board-kind template edits (cumulative across cards), a start
// failing at each step with nothing left, and stop and start again.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/core/board_kinds.h"
#include "tests/support/board_identity.h"
#include "driver/core/device.h"
#include "driver/core/device_start.h"
#include "driver/core/driver_entry.h"
#include "driver/streaming/templates.h"
#include "platform/board/board.h"
#include "platform/kernel/machine.h"
#include "platform/kernel/registry_host.h"
#include "platform/ks/client.h"
#include "platform/ks/harness.h"
#include "platform/ks/host.h"
#include "platform/pci/host.h"

namespace {

namespace pk = platform::kernel;
namespace pci = platform::pci;
namespace ks = platform::ks;
using ks::GuidText;

using test_support::Setting;

// Fixture for every test below. It holds one PnP harness with the driver loaded and three parallel
// vectors: boards, slots and resources. Start(index) reads resources[index], so it relies on the
// harness handing out device indexes in the same order Plug pushes boards; a test that adds
// devices any other way breaks that pairing. The PCI slots stay plugged until TearDown, even for
// devices a test has already removed.
class DeviceStartTest : public ::testing::Test {
 protected:
  // Resets all of the platform's global state (machine, registry, PCI bus, armed KS faults) before
  // the harness is built. This keeps keys, slots or fault counters from an earlier test out of
  // this one. A failed Load stops the test here.
  void SetUp() override {
    pk::ResetMachine();
    pk::RegistryReset();
    pci::Reset();
    ks::ClearKsFaults();
    harness = std::make_unique<ks::PnpHarness>(DriverEntry);
    ASSERT_EQ(harness->Load(), STATUS_SUCCESS);
  }
  // Runs in this order: clear any armed faults so the unload itself cannot be failed by one,
  // unload while the slots still exist, and only then unplug. The empty PCI accounting check then
  // shows that every resource the driver claimed over the whole test was given back.
  void TearDown() override {
    ks::ClearKsFaults();
    pk::ClearPoolFaults();
    EXPECT_EQ(harness->Unload(), STATUS_SUCCESS);  // no pool left
    harness.reset();
    // Unplugs every slot this fixture plugged, including those of devices that were removed or
    // stopped earlier in the test.
    for (auto* s : slots) pci::Unplug(s);
    EXPECT_TRUE(pci::CurrentAccounting().empty());
    // Verifier failures gathered over the whole test are reported one by one, each in its
    // formatted text, as ordinary test failures.
    for (const auto& f : pk::TakeVerifierFailures()) ADD_FAILURE() << pk::FormatVerifierFailure(f);
    pci::Reset();
  }
  // Plugs a board in, adds it and writes its settings; returns its index.
  size_t Plug(const PCI_IDENTITY& id, std::vector<Setting> settings = {}, ULONG window1 = 0x400000) {
    // The board gets a first window of 0x10000 bytes and a second window of window1 bytes, 4 MB by
    // default. A kind-F board needs 0x800000 because of where its I2C controller lies.
    boards.push_back(
        std::make_unique<platform::board::GenericBoard>(platform::board::IdentityFrom(id), 0x10000, window1));
    // The slot pointer is kept for AddDevice now and for the unplug at teardown.
    slots.push_back(pci::PlugIn(*boards.back()));
    // Translated once per slot. Start passes this same list as both the raw and the translated
    // resources.
    resources.push_back(pci::TranslatedResources(*slots.back()));
    size_t index = 0;
    // A failed add is recorded as a failure, but Plug still goes on and returns whatever index was
    // written, 0 by default.
    EXPECT_EQ(harness->AddDevice(pci::BusData, slots.back(), &index), STATUS_SUCCESS);
    // The settings are written after AddDevice, once the device has a driver key, and before any
    // Start, so the start reads them.
    std::u16string key = pk::RegistryDriverKeyPath(harness->Device(index)->PhysicalDeviceObject->HostInstance);
    pk::RegistryCreateKey(key);
    for (const Setting& s : settings) pk::RegistrySetDword(key, s.name, s.value);
    return index;
  }
  // index must come from Plug, because resources[index] has to exist and belong to the same card.
  NTSTATUS Start(size_t index) { return harness->StartDevice(index, resources[index].get(), resources[index].get()); }
  // Copies each code unit of every factory's reference string into a char. This makes the result
  // directly comparable with GuidText output, in the order FactoriesOf returns the factories.
  std::vector<std::string> References(size_t index) {
    std::vector<std::string> refs;
    for (const auto& f : ks::FactoriesOf(harness->Device(index)))
      refs.push_back(std::string(f.ReferenceString.begin(), f.ReferenceString.end()));
    return refs;
  }

  // Replaced by a fresh one in the every-row test and reset in TearDown after Unload.
  std::unique_ptr<ks::PnpHarness> harness;
  std::vector<std::unique_ptr<platform::board::GenericBoard>> boards;
  std::vector<pci::Slot*> slots;
  std::vector<pci::ResourceList> resources;
  // Lists and opens filters as an application would, so tests can check what a started, stopped or
  // failed device shows from outside.
  ks::KsClient client;
};

using test_support::Kind;
using test_support::Variant;
// The variant's subsystem bytes on the first pair of `kind` (a variant listed for several kinds).
PCI_IDENTITY Variant(BoardVariant v, BoardKind kind) {
  // Takes the variant's identity, including its subsystem bytes, and swaps in the device id of
  // kind's first identity. For example, Variant(BOARD_VARIANT_NO_FRAME_BUFFER, BOARD_KIND_B) puts
  // those bytes on a B identity.
  PCI_IDENTITY id = Variant(v);
  id.nDeviceId = Kind(kind).nDeviceId;
  return id;
}
PCI_IDENTITY WithDevice(PCI_IDENTITY id, USHORT deviceId) {
  id.nDeviceId = deviceId;
  return id;
}
PCI_IDENTITY WithBytes(PCI_IDENTITY id, UCHAR low, UCHAR high) {
  id.nSubsystemVendorIdLow.Store(low);
  id.nSubsystemVendorIdHigh.Store(high);
  return id;
}
// Keeps the low subsystem byte and replaces only the high one.
PCI_IDENTITY WithHigh(PCI_IDENTITY id, UCHAR high) { return WithBytes(id, id.nSubsystemVendorIdLow.Load(), high); }
// V, A and T give the GUID text that a factory's reference string carries, for a video channel, an
// audio channel or a template type.
std::string V(int channel) { return GuidText(VideoChannelGuids[channel]); }
std::string A(int channel) { return GuidText(AudioChannelGuids[channel]); }
std::string T(UCHAR type) { return GuidText(TemplateReferenceGuid(type)); }
// Gives the video references for channels 0 to count-1 in order. For example, Video(2) is {V(0),
// V(1)}; Video(0) is empty.
std::vector<std::string> Video(int count) {
  std::vector<std::string> refs;
  for (int c = 0; c < count; c++) refs.push_back(V(c));
  return refs;
}
std::vector<std::string> Audio(int count) {
  std::vector<std::string> refs;
  for (int c = 0; c < count; c++) refs.push_back(A(c));
  return refs;
}
// Appends b to a copy of a, so a list of video references followed by audio ones reads in factory
// creation order.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each row plugs one card, starts it and compares its factory references in creation order. Video
// factories come before audio ones and template factories last, except on the virtual row, where
// each real channel is followed by its virtual one.
TEST_F(DeviceStartTest, FiltersByKindVariantAndSwitches) {
  struct Case {
    const char* name;
    PCI_IDENTITY id;
    std::vector<Setting> settings;
    std::vector<std::string> refs;  // in creation order
    // Defaults to success. Every failing row also expects no references at all.
    NTSTATUS status = STATUS_SUCCESS;
  };
  // v1 and a1 are channel 0's video and audio GUIDs. vv1 and va1 are entries 0 and 4 of
  // VirtualCaptureGuids, which the virtual-capture row expects right after the real video and the
  // real audio reference respectively.
  const std::string v1 = V(0), a1 = A(0);
  const std::string vv1 = GuidText(VirtualCaptureGuids[0]), va1 = GuidText(VirtualCaptureGuids[4]);
  const Case cases[] = {
      {"encoder", Kind(BOARD_KIND_ENCODER), {}, {v1, a1}},
      {"encoder, virtual", Kind(BOARD_KIND_ENCODER), {{u"CustomVirtualCaptureDeviceProperty", 1}}, {v1, vv1, a1, va1}},
      {"encoder, crossbar", Kind(BOARD_KIND_ENCODER), {{u"CustomCrossbarEnableProperty", 1}}, {v1, a1, T(0x04)}},
      {"encoder, no audio", Kind(BOARD_KIND_ENCODER), {{u"CustomCompanyMarplinProperty", 1}}, {v1}},
      {"A", Kind(BOARD_KIND_A), {}, {v1}},
      {"B", Kind(BOARD_KIND_B), {}, {a1}},
      {"C no frame buffer: no audio",
       Variant(BOARD_VARIANT_NO_FRAME_BUFFER),
       {},
       {V(0), V(1), V(2), V(3), V(4), V(5), V(6), V(7)}},
      {"C four channels", Variant(BOARD_VARIANT_C_FOUR_CHANNEL), {}, {V(0), V(1), V(2), V(3), A(0), A(1), A(2), A(3)}},
      {"D clones 3", Kind(BOARD_KIND_D), {{u"CustomCloneFiltersProperty", 3}}, {V(0), V(1), V(2), A(0), A(1), A(2)}},
      {"D clones 9",
       Kind(BOARD_KIND_D),
       {{u"CustomCloneFiltersProperty", 9}},
       {V(0), V(1), V(2), V(3), A(0), A(1), A(2), A(3)}},
      {"D never bounce",
       Variant(BOARD_VARIANT_D_NEVER_BOUNCE),
       {{u"CustomCloneFiltersProperty", 3}},
       {},
       STATUS_UNSUCCESSFUL},
      {"F five", Variant(BOARD_VARIANT_F_FIVE_CHANNEL), {}, {V(0), V(1), V(2), V(3), V(4), A(0), A(1), A(2), A(3)}},
      // The five-channel marker is the low subsystem byte: the high one plays no part, not
      // even one whose low nibble names a single-input class.
      {"F five, a high byte beside the marker",
       WithHigh(Variant(BOARD_VARIANT_F_FIVE_CHANNEL), 0x5A),
       {},
       Concat(Video(5), Audio(4))},
      {"F five, a single-input class's high byte beside the marker",
       WithHigh(Variant(BOARD_VARIANT_F_FIVE_CHANNEL), 0x31),
       {},
       Concat(Video(5), Audio(4))},
      {"F, the marker in the high byte: four",
       WithBytes(Kind(BOARD_KIND_F), 0x00, Variant(BOARD_VARIANT_F_FIVE_CHANNEL).nSubsystemVendorIdLow.Load()),
       {},
       Concat(Video(4), Audio(4))},
      {"I: templates, crossbar", Kind(BOARD_KIND_I), {}, {T(0x02), T(0x03), T(0x04)}},
      {"N: tuner front end", Kind(BOARD_KIND_N), {}, {T(0x02), T(0x03), T(0x04), T(0x05), T(0x06)}},
      {"N without audio", Variant(BOARD_VARIANT_N_NO_AUDIO), {}, {T(0x02), T(0x04), T(0x05), T(0x06)}},
      {"Q", Kind(BOARD_KIND_Q), {}, {}, STATUS_UNSUCCESSFUL},
      // Rows that tell identities and subsystem classes of one kind apart.
      {"B no frame buffer: no audio",
       Variant(BOARD_VARIANT_NO_FRAME_BUFFER, BOARD_KIND_B),
       {},
       {},
       STATUS_UNSUCCESSFUL},
      {"C, another identity, four-channel bytes: eight",
       WithDevice(Variant(BOARD_VARIANT_C_FOUR_CHANNEL), 0x0C01),
       {},
       {V(0), V(1), V(2), V(3), V(4), V(5), V(6), V(7), A(0), A(1), A(2), A(3), A(4), A(5), A(6), A(7)}},
      {"E first identity", Kind(BOARD_KIND_E), {}, {V(0), V(1), V(2), V(3), A(0), A(1), A(2), A(3)}},
      {"E second identity: no audio", Variant(BOARD_VARIANT_E_SECOND), {}, {V(0), V(1), V(2), V(3)}},
      {"E second identity, tuner bit 1",
       Variant(BOARD_VARIANT_E_SECOND),
       {{u"CustomSiliconTunerTypeProperty", 0x02}},
       Concat({V(0), V(1), V(2), V(3)}, Audio(16))},
      {"E second identity, tuner bits 1 and 5",
       Variant(BOARD_VARIANT_E_SECOND),
       {{u"CustomSiliconTunerTypeProperty", 0x22}},
       {V(0), V(1), V(2), V(3), A(0), A(1), A(2), A(3)}},
      {"E first identity, tuner bit 1: unchanged",
       Kind(BOARD_KIND_E),
       {{u"CustomSiliconTunerTypeProperty", 0x02}},
       {V(0), V(1), V(2), V(3), A(0), A(1), A(2), A(3)}},
      {"F single input", Variant(BOARD_VARIANT_F_SINGLE_INPUT), {}, {V(0), A(0)}},
      {"F single input, second class, clones 3",
       WithBytes(Kind(BOARD_KIND_F), 0x00, 0x72),
       {{u"CustomCloneFiltersProperty", 3}},
       {V(0), V(1), V(2), A(0), A(1), A(2)}},
      {"F, clones 2", Kind(BOARD_KIND_F), {{u"CustomCloneFiltersProperty", 2}}, Concat(Video(8), Audio(8))},
      {"G class 1", Kind(BOARD_KIND_G), {}, Concat(Video(8), Audio(8))},
      {"G class 1, four channels",
       Variant(BOARD_VARIANT_G_CLASS1_FOUR_CHANNEL),
       {},
       {V(0), V(1), V(2), V(3), A(0), A(1), A(2), A(3)}},
      {"G class 2, clones 7",
       Variant(BOARD_VARIANT_G_CLASS2),
       {{u"CustomCloneFiltersProperty", 7}},
       Concat(Video(4), Audio(4))},
      {"G tiny, one-stream identity: no audio", Variant(BOARD_VARIANT_G_CLASS2_TINY), {}, {V(0)}},
      {"G tiny, first three-stream identity: no audio",
       WithDevice(Variant(BOARD_VARIANT_G_CLASS2_TINY), Variant(BOARD_VARIANT_G_THREE_STREAM).nDeviceId),
       {},
       {V(0)}},
      {"G tiny, second three-stream identity: audio",
       WithDevice(Variant(BOARD_VARIANT_G_CLASS2_TINY), Variant(BOARD_VARIANT_G_TINY_KEEPS_AUDIO).nDeviceId),
       {},
       {V(0), A(0)}},
      {"H", Kind(BOARD_KIND_H), {}, {V(0), V(1), V(2), V(3), A(0), A(1), A(2), A(3)}},
      {"H eight", Variant(BOARD_VARIANT_H_EIGHT_CHANNEL), {}, Concat(Video(8), Audio(8))},
      {"J: templates, crossbar", Kind(BOARD_KIND_J), {}, {T(0x02), T(0x03), T(0x04)}},
      {"K", Kind(BOARD_KIND_K), {}, {v1, a1}},
      {"P", Kind(BOARD_KIND_P), {{u"CustomCloneFiltersProperty", 3}}, {v1, a1}},
      {"P clone-following, clones 3",
       Variant(BOARD_VARIANT_P_CLONE_FOLLOWING),
       {{u"CustomCloneFiltersProperty", 3}},
       {V(0), V(1), V(2), A(0), A(1), A(2)}},
      {"P without audio", Variant(BOARD_VARIANT_P_NO_AUDIO), {}, {v1}},
      {"an unknown identity", WithDevice(Kind(BOARD_KIND_A), 0x0999), {}, {}, STATUS_UNSUCCESSFUL},
  };
  // Each row is a separate card on the same loaded driver.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Channel numbers would otherwise continue from the previous row's card, as the next test
    // shows. The reset is why every row can expect its references to start at V(0) and A(0).
    ResetDeviceStartCounters();
    size_t index = Plug(c.id, c.settings);
    EXPECT_EQ(Start(index), c.status);
    EXPECT_EQ(References(index), c.refs);
    // Removing the device drops its factories before the next row. Its board and slot stay plugged
    // until TearDown.
    harness->RemoveDevice(index);
  }
}

// Two kind-C cards, each with eight video and eight audio channels. Numbering runs on across
// cards: c0 takes 0 to 7 and c1 takes 8 to 15. References(c1)[8] is A(8) because c1's eight video
// references come first. The client sees 16 video, 16 audio and 32 capture filters, since every
// factory is also listed under capture.
TEST_F(DeviceStartTest, ChannelsContinueAcrossCardsAndRestartsAndShowThroughTheClient) {
  size_t c0 = Plug(Kind(BOARD_KIND_C)), c1 = Plug(Kind(BOARD_KIND_C));
  ASSERT_EQ(Start(c0), STATUS_SUCCESS);
  ASSERT_EQ(Start(c1), STATUS_SUCCESS);
  EXPECT_EQ(References(c0).front(), V(0));
  EXPECT_EQ(References(c1).front(), V(8));
  EXPECT_EQ(References(c1)[8], A(8));
  auto video = client.ListFilters(KSCATEGORY_VIDEO);
  ASSERT_EQ(video.size(), 16u);
  EXPECT_EQ(GuidText(video[15].ReferenceGuid), V(15));
  // Each channel has its own descriptor copy, and channel 15's filter points at entry 15 of
  // VideoFilterCopies.
  EXPECT_EQ(video[15].Descriptor, &VideoFilterCopies[15]);
  EXPECT_EQ(client.ListFilters(KSCATEGORY_AUDIO).size(), 16u);
  EXPECT_EQ(client.ListFilters(KSCATEGORY_CAPTURE).size(), 32u);
  // The second card is instance 1. Its medium id is its functional device object's pointer value
  // cut to a ULONG.
  CDevice* d1 = DeviceOf(harness->Device(c1));
  EXPECT_EQ(d1->m_nDeviceInstanceNumber, 1u);
  EXPECT_EQ(d1->m_nMediumId, (ULONG)(ULONG_PTR)harness->Device(c1)->FunctionalDeviceObject);

  // Stop and start again: the factories go and come back with new numbers.
  ASSERT_EQ(harness->StopDevice(c0), STATUS_SUCCESS);
  // A stop drops every factory and frees the board state block.
  EXPECT_TRUE(References(c0).empty());
  EXPECT_EQ(DeviceOf(harness->Device(c0))->m_pBoardState, nullptr);
  // The restart does not reuse channels 0 to 7. It takes the next free range, 16 to 23, so
  // NextVideoChannel becomes 24 (16 + 8), and the device becomes instance 2 after instances 0 and
  // 1.
  ASSERT_EQ(Start(c0), STATUS_SUCCESS);
  EXPECT_EQ(References(c0).front(), V(16));
  EXPECT_EQ(DeviceOf(harness->Device(c0))->m_nDeviceInstance, 2u);
  EXPECT_EQ(NextVideoChannel, 24u);
}

// What a start finds left by the last run (or by nothing) and clears, record by record; a
// stop and a new start clear them again.
TEST_F(DeviceStartTest, StartClearsTheRunTimeRecords) {
  size_t index = Plug(Kind(BOARD_KIND_A));
  CDevice* d = DeviceOf(harness->Device(index));
  // Writes a non-reset pattern into every record the start must clear. The frame-clock stop flags
  // get 0, because their reset value is 1. Each check below can therefore tell a reset record from
  // a leftover one.
  auto scribble = [d] {
    d->m_nDigitalCaptureStreamReference = 3;
    d->m_nDigitalCaptureStreamPowerReference.Store(3u);
    d->m_nWatchdogControl = 0x80000001;
    d->m_nBoardIndex.Store(7u);
    d->m_bMonitorThreadStop = 0;
    d->m_bFrameClockStop[0] = d->m_bFrameClockStop[1] = 0;
    // Fills the pointer arrays with 0x5A bytes rather than null, so a start that skipped them
    // leaves non-zero bytes.
    std::memset(d->m_pVideoPin, 0x5A, sizeof d->m_pVideoPin);
    std::memset(d->m_pEncoderPin, 0x5A, sizeof d->m_pEncoderPin);
    std::memset(d->m_szOsdText, 'x', sizeof d->m_szOsdText);
    std::memset(static_cast<void*>(d->m_bOsdTextChanged), 1, sizeof d->m_bOsdTextChanged);
    std::memset(static_cast<void*>(d->m_nOsdTextSlot), 0x0F, sizeof d->m_nOsdTextSlot);
    std::memset(static_cast<void*>(d->m_nOsdPictureSlot), 0x03, sizeof d->m_nOsdPictureSlot);
    std::memset(static_cast<void*>(d->m_nOsdTextParam), 0x11, sizeof d->m_nOsdTextParam);
    std::memset(static_cast<void*>(d->m_aOsdPicture), 0x22, sizeof d->m_aOsdPicture);
    std::memset(d->m_szOsdPicture, 'y', sizeof d->m_szOsdPicture);
    std::memset(static_cast<void*>(d->m_bOsdPictureChanged), 1, sizeof d->m_bOsdPictureChanged);
    std::memset(static_cast<void*>(d->m_aChannelAuxRecord), 0x33, sizeof d->m_aChannelAuxRecord);
    std::memset(static_cast<void*>(d->m_aChannelStatus), 0x44, sizeof d->m_aChannelStatus);
    std::memset(d->m_nDeinterlaceRingIndex, 0x55, sizeof d->m_nDeinterlaceRingIndex);
    // Marks only one element, the last one of ring 3. bytesAre checks the whole two-dimensional
    // array, so a clear that stopped early would still be caught.
    d->m_DeinterlaceRing[3][63].bValid = 1;
    // Any non-null pointer works here; the device's own address is simply one at hand.
    d->m_DeinterlaceOutput[3][15].pBuffer = reinterpret_cast<PUCHAR>(d);
    std::memset(static_cast<void*>(d->m_nDebugStatus), 0x66, sizeof d->m_nDebugStatus);
    d->m_nDebugOptions.Store(0x77u);
    std::memset(static_cast<void*>(d->m_aDebugAddress), 0x88, sizeof d->m_aDebugAddress);
  };
  // Compares each byte, as an unsigned char, with value. value must therefore lie in 0 to 255:
  // 0xFF matches a byte of all ones, while -1 would never match.
  auto bytesAre = [](const void* p, size_t size, int value) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < size; i++)
      if (b[i] != value) return false;
    return true;
  };
  // Round 0 scribbles before the first start. Round 1 stops the device first, then scribbles, so
  // the records are also checked on the stop-then-start path.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round ? "started again" : "first start");
    if (round) {
      ASSERT_EQ(harness->StopDevice(index), STATUS_SUCCESS);
    }
    scribble();
    ASSERT_EQ(Start(index), STATUS_SUCCESS);
    EXPECT_EQ(d->m_nDigitalCaptureStreamReference.load(), 0u);
    EXPECT_EQ(d->m_nDigitalCaptureStreamPowerReference.Load(), 0u);
    EXPECT_EQ(d->m_nWatchdogControl.load(), 0u);
    EXPECT_EQ(d->m_nBoardIndex.Load(), 0u);
    // The frame-clock stop flags are reset to 1, not 0.
    EXPECT_EQ(d->m_bFrameClockStop[0].load(), 1u);
    EXPECT_EQ(d->m_bFrameClockStop[1].load(), 1u);
    EXPECT_TRUE(bytesAre(d->m_pVideoPin, sizeof d->m_pVideoPin, 0));
    EXPECT_TRUE(bytesAre(d->m_pEncoderPin, sizeof d->m_pEncoderPin, 0));
    EXPECT_TRUE(bytesAre(d->m_szOsdText, sizeof d->m_szOsdText, 0));
    EXPECT_TRUE(bytesAre(d->m_bOsdTextChanged, sizeof d->m_bOsdTextChanged, 0));
    EXPECT_TRUE(bytesAre(d->m_nOsdTextSlot, sizeof d->m_nOsdTextSlot, 0));
    EXPECT_TRUE(bytesAre(d->m_nOsdPictureSlot, sizeof d->m_nOsdPictureSlot, 0));
    // Parameter A of every text slot 0, B, C and D all ones.
    EXPECT_TRUE(bytesAre(d->m_nOsdTextParam[0], sizeof d->m_nOsdTextParam[0], 0));
    // m_nOsdTextParam is indexed by parameter first. Rows 1 to 3 must be all 0xFF bytes, while row
    // 0 was checked for zeros just above.
    for (int p = 1; p < 4; p++)
      EXPECT_TRUE(bytesAre(d->m_nOsdTextParam[p], sizeof d->m_nOsdTextParam[p], 0xFF)) << "parameter " << p;
    EXPECT_TRUE(bytesAre(d->m_aOsdPicture, sizeof d->m_aOsdPicture, 0));
    EXPECT_TRUE(bytesAre(d->m_szOsdPicture, sizeof d->m_szOsdPicture, 0));
    EXPECT_TRUE(bytesAre(d->m_bOsdPictureChanged, sizeof d->m_bOsdPictureChanged, 0));
    EXPECT_TRUE(bytesAre(d->m_aChannelAuxRecord, sizeof d->m_aChannelAuxRecord, 0));
    EXPECT_TRUE(bytesAre(d->m_aChannelStatus, sizeof d->m_aChannelStatus, 0));
    EXPECT_TRUE(bytesAre(d->m_nDeinterlaceRingIndex, sizeof d->m_nDeinterlaceRingIndex, 0));
    EXPECT_TRUE(bytesAre(d->m_DeinterlaceRing, sizeof d->m_DeinterlaceRing, 0));
    EXPECT_TRUE(bytesAre(d->m_DeinterlaceOutput, sizeof d->m_DeinterlaceOutput, 0));
    EXPECT_TRUE(bytesAre(d->m_nDebugStatus, sizeof d->m_nDebugStatus, 0));
    EXPECT_EQ(d->m_nDebugOptions.Load(), 0u);
    EXPECT_TRUE(bytesAre(d->m_aDebugAddress, sizeof d->m_aDebugAddress, 0));
  }
}

// A kind-N card registers three pinless filters: a 7-pin crossbar (pins 0 to 4 in, 5 and 6 out), a
// tuner and a TV audio filter. Every medium, including the null-set ones, carries the device's
// m_nMediumId as its Id.
TEST_F(DeviceStartTest, PinlessFrontEndPinsAndMediums) {
  size_t n = Plug(Kind(BOARD_KIND_N));
  ASSERT_EQ(Start(n), STATUS_SUCCESS);
  const ULONG medium = DeviceOf(harness->Device(n))->m_nMediumId;
  auto crossbar = client.ListPinlessFilters(KSCATEGORY_CROSSBAR);
  ASSERT_EQ(crossbar.size(), 1u);
  ASSERT_EQ(crossbar[0].Mediums.size(), 7u);
  EXPECT_EQ(crossbar[0].PinDirections, (std::vector<BOOL>{FALSE, FALSE, FALSE, FALSE, FALSE, TRUE, TRUE}));
  EXPECT_EQ(crossbar[0].Mediums[0].Set, GUID_NULL);
  EXPECT_EQ(crossbar[0].Mediums[2].Set, MediumSetGuid(MEDIUM_TUNER_VIDEO_OUT));
  EXPECT_EQ(crossbar[0].Mediums[4].Set, MediumSetGuid(MEDIUM_TVAUDIO_OUT));
  EXPECT_EQ(crossbar[0].Mediums[6].Set, MediumSetGuid(MEDIUM_CROSSBAR_AUDIO_OUT));
  for (const auto& m : crossbar[0].Mediums) EXPECT_EQ(m.Id, medium);
  auto tuner = client.ListPinlessFilters(KSCATEGORY_TVTUNER);
  ASSERT_EQ(tuner.size(), 1u);
  EXPECT_EQ(tuner[0].Mediums[1].Set, MediumSetGuid(MEDIUM_TUNER_AUDIO_OUT));
  auto tvaudio = client.ListPinlessFilters(KSCATEGORY_TVAUDIO);
  ASSERT_EQ(tvaudio.size(), 1u);
  EXPECT_EQ(tvaudio[0].PinDirections, (std::vector<BOOL>{FALSE, TRUE}));
  // Per-channel copies with the direct-sound patch carry their own bridge pin.
  size_t e = Plug(Kind(BOARD_KIND_ENCODER), {{u"CustomAnalogAudioDirectSoundPatchProperty", 1}});
  // Started after the N card, so channel numbering continues from the one audio channel N took.
  ASSERT_EQ(Start(e), STATUS_SUCCESS);
  const ULONG c = DeviceOf(harness->Device(e))->m_nFirstAudioChannel;
  EXPECT_EQ(c, 1u);  // after the N card's one audio channel
  // With the patch, channel c's filter copy has its own pin array, AudioPinCopies[c]. Pin 1 is the
  // bridge pin, whose category is channel c's bridge GUID. The copy still shares the AudioNodes
  // node table and has three connections.
  const KSFILTER_DESCRIPTOR& audio = AudioFilterCopies[c];
  ASSERT_EQ(audio.PinDescriptors, AudioPinCopies[c]);
  EXPECT_EQ(*audio.PinDescriptors[1].PinDescriptor.Category, BridgePinChannelGuids[c]);
  EXPECT_EQ(GuidText(*audio.PinDescriptors[1].PinDescriptor.Name), "{6F814BE9-9AF6-43CF-9249-C0340201021E}");
  EXPECT_EQ(audio.ConnectionsCount, 3u);
  EXPECT_EQ(audio.NodeDescriptors, AudioNodes);
}

// The pin and range templates are globals that each start edits in place, and nothing restores
// them between cards. Every expectation below therefore depends on which cards were started before
// it, in this order.
TEST_F(DeviceStartTest, TemplateEditsAccumulateAcrossCardsOfDifferentKinds) {
  // The encoder board changes nothing.
  size_t enc = Plug(Kind(BOARD_KIND_ENCODER));
  ASSERT_EQ(Start(enc), STATUS_SUCCESS);
  // The untouched template offers the 58 entries of the capture range block.
  EXPECT_EQ(VideoCapturePinDescriptor.PinDescriptor.DataRangesCount, 58u);
  EXPECT_EQ(VideoCapturePinDescriptor.PinDescriptor.DataRanges, RangeBlocks[RANGE_BLOCK_CAPTURE]);
  EXPECT_EQ(AudioCapturePinDescriptorMono.PinDescriptor.DataRanges[0], RangeBlocks[RANGE_BLOCK_AUDIO][RANGE_PCM_MONO]);
  // Kept so that, after H's start, the test can show that this earlier card's filter copy sees H's
  // edit through the shared pin template.
  const KSFILTER_DESCRIPTOR* encoderVideo = client.ListFilters(KSCATEGORY_VIDEO)[0].Descriptor;

  // H with the test-manager switch: one range, YV12 704 x 480 -- and the encoder card's
  // factory, on a copy of the same pin template, sees it too.
  size_t h = Plug(Kind(BOARD_KIND_H), {{u"CustomDriverTestManagerPlatformProperty", 1}});
  ASSERT_EQ(Start(h), STATUS_SUCCESS);
  // A reference to the global pin template, so every later check reads its current state after
  // each start.
  const KSPIN_DESCRIPTOR& pin = VideoCapturePinDescriptor.PinDescriptor;
  EXPECT_EQ(pin.DataRanges, AltVideoRangeList);
  EXPECT_EQ(pin.DataRangesCount, 1u);
  EXPECT_EQ(pin.DataRanges[0], FindVideoRange(VF_YV12, 704, 480, LINES_525, IC_FULL));
  EXPECT_EQ(pin.DataRanges[11], FindVideoRange(VF_X264, 352, 288, LINES_625, IC_FULL));
  // The encoder card's filter copy points at the same pin template: it offers one range now.
  EXPECT_EQ(encoderVideo->PinDescriptors[0].PinDescriptor.DataRangesCount, 1u);
  // The twin capture pin descriptor is edited to the same count.
  EXPECT_EQ(VideoCapturePinDescriptorTwin.PinDescriptor.DataRangesCount, 1u);
  // The value read is written back to the registry.
  std::u16string key = pk::RegistryDriverKeyPath(harness->Device(h)->PhysicalDeviceObject->HostInstance);
  // The test-manager setting read at start is written back under the device's driver key.
  ASSERT_TRUE(pk::RegistryGetValue(key, u"CustomDriverTestManagerPlatformProperty").has_value());

  // E (Castwell): the customer list replaces the kind's list, count 12.
  size_t e = Plug(Kind(BOARD_KIND_E), {{u"CustomCompanyCastwellProperty", 1}});
  // With the company switch, E installs its customer list of 12 entries, from YUY2 720x480 to YUY2
  // 320x288.
  ASSERT_EQ(Start(e), STATUS_SUCCESS);
  EXPECT_EQ(pin.DataRangesCount, 12u);
  EXPECT_EQ(pin.DataRanges[0], FindVideoRange(VF_YUY2, 720, 480, LINES_525, IC_FULL));
  EXPECT_EQ(pin.DataRanges[11], FindVideoRange(VF_YUY2, 320, 288, LINES_625, IC_FULL));

  // A (not large-frame): 52 entries of the alternative list, whose head E left edited.
  size_t a = Plug(Kind(BOARD_KIND_A));
  // A alone would show YV12 704x480 first (see the every-row test). Here, entry 0 is still the
  // YUY2 720x480 that E wrote into the shared alternative list. Entry 12 equals the unedited
  // VideoRangeTable[12].
  ASSERT_EQ(Start(a), STATUS_SUCCESS);
  EXPECT_EQ(pin.DataRangesCount, 52u);
  EXPECT_EQ(pin.DataRanges[0], FindVideoRange(VF_YUY2, 720, 480, LINES_525, IC_FULL));
  EXPECT_EQ(pin.DataRanges[12], VideoRangeTable[12]);

  // K: its second pin, 8 kHz mono on the audio pin, ProcAmp set 1; the large-frame A
  // after it keeps whatever list K installed.
  size_t k = Plug(Kind(BOARD_KIND_K));
  // K adds a second pin to the video capture filter and cuts the list to 7 entries, the last being
  // YUY2 256x240. It also points the mono audio pin at the 8 kHz, 8-bit range and installs ProcAmp
  // set 1.
  ASSERT_EQ(Start(k), STATUS_SUCCESS);
  EXPECT_EQ(VideoCaptureFilterDescriptor.PinDescriptorsCount, 2u);
  EXPECT_EQ(pin.DataRangesCount, 7u);
  EXPECT_EQ(pin.DataRanges[6], FindVideoRange(VF_YUY2, 256, 240, LINES_525, IC_FULL));
  EXPECT_EQ(AudioCapturePinDescriptorMono.PinDescriptor.DataRanges[0], &AudioRangeMono8Bit8k.DataRange);
  EXPECT_EQ(DeviceOf(harness->Device(k))->m_nProcAmpDefaultSet, 1u);
  size_t large = Plug(Variant(BOARD_VARIANT_A_LARGE_FRAME));
  // Alone, a large-frame A card shows the default 58-entry list. After K, the count stays 7, so
  // this start leaves the list as K set it.
  ASSERT_EQ(Start(large), STATUS_SUCCESS);
  EXPECT_EQ(pin.DataRangesCount, 7u);

  // J: stereo 48 kHz back in entry 0 of the audio list, ProcAmp set 2.
  size_t j = Plug(Kind(BOARD_KIND_J));
  ASSERT_EQ(Start(j), STATUS_SUCCESS);
  // Entry 0 of the alternative audio list, read as an audio range: J's start puts 2 channels and
  // 48 kHz there and installs ProcAmp set 2.
  auto* stereo = reinterpret_cast<KSDATARANGE_AUDIO*>(AltAudioRangeList[0]);
  EXPECT_EQ(stereo->MaximumChannels, 2u);
  EXPECT_EQ(stereo->MaximumSampleFrequency, 48000u);
  EXPECT_EQ(DeviceOf(harness->Device(j))->m_nProcAmpDefaultSet, 2u);
}

// Encoder cards with company switches: the number of categories on the video and on the audio
// factory, and the marked log lines the start prints. With no switch, the counts are 2 and 3. In
// the fourth row, the counts match the row with only the second switch, while the lines match the
// row with only the first.
TEST_F(DeviceStartTest, CategoryRulesAndTheirLogLines) {
  struct Case {
    std::vector<Setting> settings;
    ULONG videoCategories, audioCategories;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{}, 2, 3, {}},
      {{{u"CustomCompanyDovrickProperty", 1}}, 1, 1, {}},
      {{{u"CustomCompanyHembrookProperty", 1}},
       1,
       3,
       {"--------------------------------------> [HEMBROOK.VIDEO]",
        "--------------------------------------> [HEMBROOK.AUDIO]"}},
      {{{u"CustomCompanyOstravelProperty", 1}, {u"CustomCompanyHembrookProperty", 1}},
       1,
       3,
       {"--------------------------------------> [OSTRAVEL.VIDEO]",
        "--------------------------------------> [OSTRAVEL.AUDIO]"}},
      {{{u"CustomCompanyOstravelProperty", 1}},
       2,
       3,
       {"--------------------------------------> [OSTRAVEL.VIDEO]",
        "--------------------------------------> [OSTRAVEL.AUDIO]"}},
  };
  for (const Case& c : cases) {
    size_t index = Plug(Kind(BOARD_KIND_ENCODER), c.settings);
    // Cleared after Plug, so only lines printed by this start are read.
    pk::ClearDebugLog();
    ASSERT_EQ(Start(index), STATUS_SUCCESS);
    auto factories = ks::FactoriesOf(harness->Device(index));
    ASSERT_EQ(factories.size(), 2u);
    EXPECT_EQ(factories[0].Categories.size(), c.videoCategories);
    EXPECT_EQ(factories[1].Categories.size(), c.audioCategories);
    std::vector<std::string> marked;
    // rfind with position 0 is a starts-with test: only lines beginning with five dashes count.
    for (const auto& line : pk::DebugLogLines())
      if (line.rfind("-----", 0) == 0) marked.push_back(line);
    EXPECT_EQ(marked, c.lines);
    // Removed so each row's card is the only one with factories.
    harness->RemoveDevice(index);
  }
}

// A start that fails gives back the state block, the PCI resources and the interrupt, but
// keeps the factories made before the one that failed; the card's channel numbers stay
// free. (Four video factories come first, then four audio ones.)
TEST_F(DeviceStartTest, AFailedStartKeepsItsFactoriesReleasesTheRestAndKeepsTheChannelNumbers) {
  // On a four-channel C card the factories are made in the order V(0) to V(3), then A(0) to A(3).
  // A failure at the nth factory keeps the n-1 made before it. For example, failing the 8th keeps
  // Video(4) and Audio(3).
  struct Case {
    const char* name;
    std::function<void()> arm;
    NTSTATUS status;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"state block", [] { pk::FailAllocationsWithTag(MakePoolTag("Wdm "), 1); }, STATUS_INSUFFICIENT_RESOURCES, {}},
      {"first factory", [] { ks::FailNthFilterFactory(1); }, STATUS_INSUFFICIENT_RESOURCES, {}},
      {"third factory", [] { ks::FailNthFilterFactory(3); }, STATUS_INSUFFICIENT_RESOURCES, Video(2)},
      {"last factory", [] { ks::FailNthFilterFactory(8, STATUS_UNSUCCESSFUL); }, STATUS_UNSUCCESSFUL,
       Concat(Video(4), Audio(3))},
      {"PCI start pool", [] { pk::FailNthAllocation(1); }, STATUS_INSUFFICIENT_RESOURCES, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetDeviceStartCounters();
    size_t index = Plug(Variant(BOARD_VARIANT_C_FOUR_CHANNEL));
    // Taken after Plug and before arming, so the live-block comparison covers only what the failed
    // start allocated.
    auto pool = pk::PoolStats(0);
    c.arm();
    EXPECT_EQ(Start(index), c.status);
    // Faults are cleared before the checks and the removal, so that neither is failed by a
    // leftover armed fault.
    ks::ClearKsFaults();
    pk::ClearPoolFaults();
    EXPECT_EQ(References(index), c.kept);
    EXPECT_TRUE(pci::CurrentAccounting().empty());
    EXPECT_EQ(pk::PoolStats(0).liveBlocks, pool.liveBlocks);
    EXPECT_EQ(DeviceOf(harness->Device(index))->m_pBoardState, nullptr);
    // A failed start does not advance either channel counter, whatever step it failed at.
    EXPECT_EQ(NextVideoChannel, 0u);
    EXPECT_EQ(NextAudioChannel, 0u);
    // However early the start failed, the removal finds the pin mutex set up.
    harness->RemoveDevice(index);
    // Verifier findings from the removal are reported under their own "at removal:" prefix, so
    // they are not confused with the start's.
    for (const auto& f : pk::TakeVerifierFailures()) ADD_FAILURE() << "at removal: " << pk::FormatVerifierFailure(f);
  }
  // The next card starts at the same channel numbers.
  ResetDeviceStartCounters();
  // failed keeps V(0) and V(1). next is then given V(0) to V(3) and A(0) to A(3), so both devices
  // hold factories with the V(0) and V(1) reference strings.
  size_t failed = Plug(Variant(BOARD_VARIANT_C_FOUR_CHANNEL)), next = Plug(Variant(BOARD_VARIANT_C_FOUR_CHANNEL));
  ks::FailNthFilterFactory(3);
  EXPECT_EQ(Start(failed), STATUS_INSUFFICIENT_RESOURCES);
  ks::ClearKsFaults();
  ASSERT_EQ(Start(next), STATUS_SUCCESS);
  EXPECT_EQ(References(next), Concat(Video(4), Audio(4)));
  EXPECT_EQ(References(failed), Video(2));
}

// A device stopped after a good run whose next start fails offers applications nothing:
// the factories that start kept are neither listed under any category nor opened, as on a
// device whose first start failed.
TEST_F(DeviceStartTest, AStoppedDeviceWhoseNextStartFailsOffersNoFilter) {
  // failingFactory is the 1-based factory the restart fails at; kept is how many factories the
  // failed restart leaves (one fewer).
  struct Case {
    const char* name;
    uint64_t failingFactory;
    size_t kept;
  };
  const Case cases[] = {{"third factory", 3, 2}, {"last factory", 8, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetDeviceStartCounters();
    size_t index = Plug(Variant(BOARD_VARIANT_C_FOUR_CHANNEL));
    ASSERT_EQ(Start(index), STATUS_SUCCESS);
    // The first, good start shows all eight filters (four video, four audio) under the capture
    // category.
    ASSERT_EQ(client.ListFilters(KSCATEGORY_CAPTURE).size(), 8u);
    ASSERT_EQ(harness->StopDevice(index), STATUS_SUCCESS);
    ks::FailNthFilterFactory(c.failingFactory);
    EXPECT_EQ(Start(index), STATUS_INSUFFICIENT_RESOURCES);
    ks::ClearKsFaults();
    const auto kept = ks::FactoriesOf(harness->Device(index));
    ASSERT_EQ(kept.size(), c.kept);
    // No factory of this device is listed under any of the three categories, although FactoriesOf
    // still returns the kept ones.
    for (const GUID& category : {KSCATEGORY_CAPTURE, KSCATEGORY_VIDEO, KSCATEGORY_AUDIO})
      EXPECT_TRUE(client.ListFilters(category).empty()) << GuidText(category);
    // Asked for by name, as an application that kept a link from the last run would.
    for (const auto& f : kept) {
      for (const GUID& category : f.Categories) {
        // A listing built by hand from a kept factory's reference string, device and descriptor,
        // tried once for each category that factory carries. Each open must fail with
        // STATUS_OBJECT_NAME_NOT_FOUND.
        const ks::FilterListing named{u"", category, GUID_NULL, f.ReferenceString, harness->Device(index),
                                      f.Descriptor};
        HANDLE h = nullptr;
        EXPECT_EQ(client.OpenFilter(named, &h), STATUS_OBJECT_NAME_NOT_FOUND) << GuidText(category);
      }
    }
    harness->RemoveDevice(index);
  }
}

TEST_F(DeviceStartTest, ChannelIndexesPast127AreRefused) {
  // A kind-C card wants eight video channels, here 126 to 133. Only 126 and 127 fit below the
  // limit, so the start is refused after those two factories, and the counter stays at 126.
  NextVideoChannel = 126;
  size_t index = Plug(Kind(BOARD_KIND_C));
  EXPECT_EQ(Start(index), STATUS_INSUFFICIENT_RESOURCES);
  // The two channels below the end keep their factories, as any failed start does.
  EXPECT_EQ(References(index), (std::vector<std::string>{V(126), V(127)}));
  EXPECT_EQ(NextVideoChannel, 126u);
  // The copies next door are untouched.
  EXPECT_EQ(VirtualCaptureFilterCopies[0][0].ReferenceGuid, nullptr);
}

// The three channel-mapping rules, as one trace of (board index, channel number) -> the
// descriptor index, with the log line each rule prints.
TEST_F(DeviceStartTest, ChannelMappingRules) {
  // Two P boards, one per mapping pattern. Then four A and four B boards with consecutive device
  // ids, 0x0A10 to 0x0A13 and 0x0B10 to 0x0B13, each with the company switch that selects the
  // device-id rule.
  size_t slot = Plug(Variant(BOARD_VARIANT_P_SLOT_PATTERN)), quad = Plug(Variant(BOARD_VARIANT_P_QUAD_PATTERN));
  std::vector<size_t> aQuad, bQuad;
  for (USHORT dev = 0x0A10; dev <= 0x0A13; dev++)
    aQuad.push_back(Plug(WithDevice(Variant(BOARD_VARIANT_A_QUAD), dev), {{u"CustomCompanyPendrakeProperty", 1}}));
  for (USHORT dev = 0x0B10; dev <= 0x0B13; dev++)
    bQuad.push_back(Plug(WithDevice(Variant(BOARD_VARIANT_B_QUAD), dev), {{u"CustomCompanyPendrakeProperty", 1}}));
  // Relies on the harness indexes matching the order in which the boards were plugged.
  for (size_t i = 0; i < boards.size(); i++) ASSERT_EQ(Start(i), STATUS_SUCCESS) << i;
  // Reset after all the starts, so the trace and the log hold only what MapChannel does.
  ResetDeviceStartCounters();
  pk::ClearDebugLog();
  std::vector<std::string> trace;
  // Stores the board index on the device before each call, because MapChannel reads it. Each
  // result is recorded as "n, v or a, @board index -> result". For example, "40v@5->0" means video
  // channel 40 on board index 5 maps to 0.
  auto map = [&](size_t index, ULONG boardIndex, ULONG n, BOOLEAN audio) {
    CDevice* d = DeviceOf(harness->Device(index));
    d->m_nBoardIndex.Store(boardIndex);
    trace.push_back(std::to_string(n) + (audio ? "a" : "v") + "@" + std::to_string(boardIndex) + "->" +
                    std::to_string(d->MapChannel(n, audio)));
  };
  // Slot pattern: a board index keeps the slot it first took; a full table maps n to n.
  map(slot, 5, 40, FALSE);
  // Board index 9 takes slot 1, since board index 5 already holds slot 0.
  map(slot, 9, 41, FALSE);
  // Board index 5's audio gets the same slot 0 as its video: a slot belongs to a board index,
  // whether the stream is video or audio.
  map(slot, 5, 42, TRUE);
  // Fills every empty slot (0xFFFFFFFF) with 1000, so no slot is left free.
  for (ULONG& s : BoardIndexSlots)
    if (s == 0xFFFFFFFF) s = 1000;
  // With the table full, board index 11 finds no slot and n is returned unchanged: 43 -> 43.
  map(slot, 11, 43, FALSE);
  // Quad pattern: low two bits 1, 2, 3, 0 give positions 0, 1, 2, 3 of n's group of four.
  for (ULONG boardIndex = 4; boardIndex < 8; boardIndex++) map(quad, boardIndex, 13, FALSE);
  // Pendrake: the quad members' position from the device id, video on kind A, audio on kind B.
  for (size_t i = 0; i < 4; i++) map(aQuad[i], 0, 21, FALSE);
  // Audio on a kind-A member is not moved: 21 stays 21. In the same way, video on a kind-B member
  // stays 21.
  map(aQuad[2], 0, 21, TRUE);
  for (size_t i = 0; i < 4; i++) map(bQuad[i], 0, 21, TRUE);
  map(bQuad[2], 0, 21, FALSE);
  // Only the slot rule (1604) and the quad rule (1605) print a line. The device-id rule prints
  // nothing.
  EXPECT_EQ(trace,
            (std::vector<std::string>{"40v@5->0", "41v@9->1", "42a@5->0", "43v@11->43", "13v@4->15", "13v@5->12",
                                      "13v@6->13", "13v@7->14", "21v@0->20", "21v@0->21", "21v@0->22", "21v@0->23",
                                      "21a@0->21", "21a@0->20", "21a@0->21", "21a@0->22", "21a@0->23", "21v@0->21"}));
  // The line has no line end of its own: the prints run together.
  EXPECT_EQ(pk::DebugLogText(),
            "1604 (5 -> 0)1604 (9 -> 1)1604 (5 -> 0)1604 (11 -> 43)"
            "1605 (4 -> 15)1605 (5 -> 12)1605 (6 -> 13)1605 (7 -> 14)");
}

// Stop writes every persisted setting back, with no filter ever opened or closed.
TEST_F(DeviceStartTest, StopSavesTheSettings) {
  // The switch-speed setting of 3 is read at start. The test then changes the in-memory value and
  // checks that the stop writes the new one back.
  size_t index = Plug(Kind(BOARD_KIND_C), {{u"CustomAnalogVideoSwitchSpeedProperty", 3}});
  ASSERT_EQ(Start(index), STATUS_SUCCESS);
  CDevice* d = DeviceOf(harness->Device(index));
  EXPECT_EQ(d->m_nAnalogVideoSwitchSpeed.Load(), 3u);
  d->m_nAnalogVideoSwitchSpeed.Store(77u);
  const std::u16string key = pk::RegistryDriverKeyPath(harness->Device(index)->PhysicalDeviceObject->HostInstance);
  auto before = pk::RegistryGetValue(key, u"CustomAnalogVideoSwitchSpeedProperty");
  ASSERT_TRUE(before);
  ASSERT_EQ(harness->StopDevice(index), STATUS_SUCCESS);
  auto after = pk::RegistryGetValue(key, u"CustomAnalogVideoSwitchSpeedProperty");
  ASSERT_TRUE(after);
  ULONG value = 0;
  // The saved value must be exactly four bytes, a ULONG-sized DWORD, before it is copied out.
  ASSERT_EQ(after->data.size(), sizeof(value));
  std::memcpy(&value, after->data.data(), sizeof(value));
  EXPECT_EQ(value, 77u);
}

// Every board-kind row of the template edits, each on a freshly loaded driver (so no row
// inherits another's edits): the capture pin's range list and count with its first and
// last entries, the mono audio pin's list, the video filter's pin count and the ProcAmp
// set the card installs.
std::string DescribeRange(const KSDATARANGE* r) {
  // Tells a range's kind by its FormatSize. A video range prints its compression code, low byte
  // first, with its width and height, for example "YV12 704x480". An audio range prints channels,
  // bits and frequency, for example "1/16/48000". Anything else prints "size N". Text longer than
  // the 64-byte buffer is cut off by snprintf.
  char text[64];
  if (r->FormatSize == sizeof(KS_DATARANGE_VIDEO)) {
    const auto* v = reinterpret_cast<const KS_DATARANGE_VIDEO*>(r);
    const ULONG c = v->VideoInfoHeader.bmiHeader.biCompression;
    std::snprintf(text, sizeof text, "%c%c%c%c %ldx%ld", (char)c, (char)(c >> 8), (char)(c >> 16), (char)(c >> 24),
                  (long)v->VideoInfoHeader.bmiHeader.biWidth, (long)v->VideoInfoHeader.bmiHeader.biHeight);
  } else if (r->FormatSize == sizeof(KSDATARANGE_AUDIO)) {
    const auto* a = reinterpret_cast<const KSDATARANGE_AUDIO*>(r);
    std::snprintf(text, sizeof text, "%lu/%lu/%lu", (unsigned long)a->MaximumChannels,
                  (unsigned long)a->MaximumBitsPerSample, (unsigned long)a->MaximumSampleFrequency);
  } else {
    std::snprintf(text, sizeof text, "size %lu", (unsigned long)r->FormatSize);
  }
  return text;
}

// Reads the global templates as they stand after the last start, plus the ProcAmp set of d alone.
// A result looks like "video default 58 YV12 704x480..X264 1280x720; audio default 1/16/48000;
// pins 1; procamp 0". It reads entry DataRangesCount-1, so the video list must not be empty.
std::string DescribeTemplates(const CDevice* d) {
  const KSPIN_DESCRIPTOR& video = VideoCapturePinDescriptor.PinDescriptor;
  const KSPIN_DESCRIPTOR& audio = AudioCapturePinDescriptorMono.PinDescriptor;
  std::string out = "video ";
  out += video.DataRanges == AltVideoRangeList ? "alt " : "default ";
  out += std::to_string(video.DataRangesCount) + " " + DescribeRange(video.DataRanges[0]) + ".." +
         DescribeRange(video.DataRanges[video.DataRangesCount - 1]);
  out += "; audio ";
  out += audio.DataRanges == AltAudioRangeList ? "alt" : "default";
  for (ULONG i = 0; i < audio.DataRangesCount; i++) out += " " + DescribeRange(audio.DataRanges[i]);
  out += "; pins " + std::to_string(VideoCaptureFilterDescriptor.PinDescriptorsCount);
  out += "; procamp " + std::to_string(d->m_nProcAmpDefaultSet);
  return out;
}

TEST_F(DeviceStartTest, EveryBoardKindRowOfTheTemplateEdits) {
  struct Case {
    const char* name;
    PCI_IDENTITY id;
    std::vector<Setting> settings;
    std::optional<ULONG> fWord;  // a BOARD_KIND_F board's EEPROM identity word
    std::string expected;
  };
  // Pieces shared by many rows. plain is the untouched 58-entry video list, mono the untouched
  // audio list, and ntsc7 and pal7 the two 7-entry alternative lists.
  const std::string mono = "audio default 1/16/48000";
  const std::string plain = "video default 58 YV12 704x480..X264 1280x720; ";
  const std::string ntsc7 = "video alt 7 YUY2 720x480..YUY2 256x240; ";
  const std::string pal7 = "video alt 7 YUY2 720x576..YUY2 256x288; ";
  const Case cases[] = {
      {"encoder", Kind(BOARD_KIND_ENCODER), {}, {}, plain + mono + "; pins 1; procamp 0"},
      {"I", Kind(BOARD_KIND_I), {}, {}, ntsc7 + "audio alt 2/16/48000; pins 1; procamp 1"},
      {"I, PAL-only identity",
       Variant(BOARD_VARIANT_I_PAL_ONLY),
       {},
       {},
       pal7 + "audio alt 2/16/48000; pins 1; procamp 1"},
      {"J", Kind(BOARD_KIND_J), {}, {}, ntsc7 + "audio alt 2/16/48000; pins 1; procamp 2"},
      {"K", Kind(BOARD_KIND_K), {}, {}, ntsc7 + "audio alt 1/8/8000; pins 2; procamp 1"},
      {"A", Kind(BOARD_KIND_A), {}, {}, "video alt 52 YV12 704x480..X264 480x270; " + mono + "; pins 1; procamp 0"},
      {"A large frame", Variant(BOARD_VARIANT_A_LARGE_FRAME), {}, {}, plain + mono + "; pins 1; procamp 0"},
      {"B", Kind(BOARD_KIND_B), {}, {}, plain + mono + "; pins 1; procamp 0"},
      {"B stereo", Variant(BOARD_VARIANT_B_STEREO), {}, {}, plain + "audio alt 2/16/48000; pins 1; procamp 0"},
      {"E first",
       Kind(BOARD_KIND_E),
       {},
       {},
       "video alt 10 UYVY 704x480..XVID 704x288; " + mono + "; pins 1; procamp 0"},
      {"E second",
       Variant(BOARD_VARIANT_E_SECOND),
       {},
       {},
       "video alt 24 UYVY 704x480..H264 320x288; " + mono + "; pins 1; procamp 0"},
      {"H", Kind(BOARD_KIND_H), {}, {}, "video alt 12 YV12 704x480..X264 352x288; " + mono + "; pins 1; procamp 0"},
      {"C, set 2", Variant(BOARD_VARIANT_C_PROCAMP_SET2), {}, {}, plain + mono + "; pins 1; procamp 2"},
      {"C, set 3", Variant(BOARD_VARIANT_C_PROCAMP_SET3), {}, {}, plain + mono + "; pins 1; procamp 3"},
      {"C, Pellucine",
       Variant(BOARD_VARIANT_C_PROCAMP_IDENTITY),
       {{u"CustomCompanyPellucineProperty", 1}},
       {},
       plain + "audio alt 1/16/48000 2/16/48000 size 256 size 256 size 64 size 64 XVID 704x480; pins 1; procamp 0"},
      {"C, Pellucine elsewhere",
       Kind(BOARD_KIND_A),
       {{u"CustomCompanyPellucineProperty", 1}},
       {},
       "video alt 52 YV12 704x480..X264 480x270; " + mono + "; pins 1; procamp 0"},
      {"F, high contrast", Kind(BOARD_KIND_F), {}, BOARD_F_WORD_HIGH_CONTRAST, plain + mono + "; pins 1; procamp 2"},
      {"F, audio class 1",
       Kind(BOARD_KIND_F),
       {},
       BOARD_F_AUDIO_CLASS1_B | 0x00F0FFFF,
       plain + "audio alt 1/16/16000 2/16/16000; pins 1; procamp 0"},
      {"F, audio class 2",
       Kind(BOARD_KIND_F),
       {},
       BOARD_F_AUDIO_CLASS2_A | 0x0FF0FFFF,
       plain + "audio alt 1/16/16000 2/16/48000; pins 1; procamp 0"},
      {"F, no word", Kind(BOARD_KIND_F), {}, {}, plain + mono + "; pins 1; procamp 0"},
      {"Castwell over E",
       Kind(BOARD_KIND_E),
       {{u"CustomCompanyCastwellProperty", 1}},
       {},
       "video alt 12 YUY2 720x480..YUY2 320x288; " + mono + "; pins 1; procamp 0"},
      {"test manager on H",
       Kind(BOARD_KIND_H),
       {{u"CustomDriverTestManagerPlatformProperty", 1}},
       {},
       "video alt 1 YV12 704x480..YV12 704x480; " + mono + "; pins 1; procamp 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh driver (the templates as loaded) and a registry holding this case's settings alone.
    ASSERT_EQ(harness->Unload(), STATUS_SUCCESS);
    pk::RegistryReset();
    harness = std::make_unique<ks::PnpHarness>(DriverEntry);
    ASSERT_EQ(harness->Load(), STATUS_SUCCESS);
    for (auto* slot : slots) pci::Unplug(slot);
    slots.clear();
    resources.clear();
    boards.clear();
    // The F board's I2C controller lies past the first 4 MB of window 1.
    size_t index = Plug(c.id, c.settings, IsBoardKind(&c.id, BOARD_KIND_F) ? 0x800000 : 0x400000);
    // Only rows with a word get a working controller. The no-word F row shows the defaults.
    if (c.fWord) boards.back()->EnableI2cController(*c.fWord);
    ASSERT_EQ(Start(index), STATUS_SUCCESS);
    EXPECT_EQ(DescribeTemplates(DeviceOf(harness->Device(index))), c.expected);
    if (IsBoardKind(&c.id, BOARD_KIND_F)) {
      // The probe that wakes the controller comes first, in this order.
      auto writes = boards.back()->Writes(1);
      ASSERT_GE(writes.size(), 4u);
      using Writes = std::vector<std::pair<ULONG, ULONG>>;
      const Writes probe = {{0x200000, 1}, {0x200008, 301}, {0x300000, 1}, {0x300008, 1997}};
      EXPECT_EQ(Writes(writes.begin(), writes.begin() + 4), probe);
    }
    harness->RemoveDevice(index);
  }
}

// The pinless filters a card declares, pin by pin: direction, medium code (or null) and
// the medium's Id and Flags, for the 5-pin crossbar on a kind that registers it and on a
// card whose switch asks for it, and the 7-pin crossbar, tuner and TV audio of kind N.
std::string DescribePinless(const ks::PinlessListing& f, ULONG mediumId) {
  // Prints one entry per pin: "in:" or "out:", then "null" for a GUID_NULL set or "0" and the
  // medium code for codes 0, 1, 2, 3, 4 and 7 (code 2 prints "02"), and "?" otherwise. An Id other
  // than the device's medium id is appended with "/id", and non-zero flags with "/flags". Each
  // entry ends with a space.
  std::string out;
  for (size_t i = 0; i < f.Mediums.size(); i++) {
    const KSPIN_MEDIUM& m = f.Mediums[i];
    out += f.PinDirections[i] ? "out:" : "in:";
    if (m.Set == GUID_NULL) {
      out += "null";
    } else {
      bool known = false;
      for (ULONG code : {0x00u, 0x01u, 0x02u, 0x03u, 0x04u, 0x07u})
        if (m.Set == MediumSetGuid(code)) {
          out += "0" + std::to_string(code);
          known = true;
        }
      if (!known) out += "?";
    }
    if (m.Id != mediumId) out += "/id " + std::to_string(m.Id);
    if (m.Flags) out += "/flags " + std::to_string(m.Flags);
    out += " ";
  }
  return out;
}

TEST_F(DeviceStartTest, PinlessFiltersDeclareTheirPinsAndMediums) {
  struct Case {
    const char* name;
    PCI_IDENTITY id;
    std::vector<Setting> settings;
    std::vector<std::pair<const GUID*, std::string>> expected;
  };
  // The 5-pin crossbar: three inputs with null sets, then outputs with codes 00 and 01. All carry
  // the device's medium id and no flags.
  const std::string five = "in:null in:null in:null out:00 out:01 ";
  const Case cases[] = {
      {"I", Kind(BOARD_KIND_I), {}, {{&KSCATEGORY_CROSSBAR, five}}},
      {"J", Kind(BOARD_KIND_J), {}, {{&KSCATEGORY_CROSSBAR, five}}},
      {"encoder, crossbar switch",
       Kind(BOARD_KIND_ENCODER),
       {{u"CustomCrossbarEnableProperty", 1}},
       {{&KSCATEGORY_CROSSBAR, five}}},
      {"N, crossbar switch",
       Kind(BOARD_KIND_N),
       {{u"CustomCrossbarEnableProperty", 1}},
       {{&KSCATEGORY_CROSSBAR, five}}},
      {"N",
       Kind(BOARD_KIND_N),
       {},
       {{&KSCATEGORY_CROSSBAR, "in:null in:null in:02 in:null in:04 out:00 out:01 "},
        {&KSCATEGORY_TVTUNER, "out:02 out:03 "},
        {&KSCATEGORY_TVAUDIO, "in:03 out:04 "}}},
      {"encoder", Kind(BOARD_KIND_ENCODER), {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t index = Plug(c.id, c.settings);
    ASSERT_EQ(Start(index), STATUS_SUCCESS);
    const ULONG medium = DeviceOf(harness->Device(index))->m_nMediumId;
    std::vector<std::pair<const GUID*, std::string>> found;
    // Keeps only the filters whose device is this row's card, since earlier rows' cards are still
    // added, only stopped.
    for (const GUID* category : {&KSCATEGORY_CROSSBAR, &KSCATEGORY_TVTUNER, &KSCATEGORY_TVAUDIO})
      for (const auto& f : client.ListPinlessFilters(*category))
        if (f.Device == harness->Device(index)) found.push_back({category, DescribePinless(f, medium)});
    EXPECT_EQ(found, c.expected);
    // One factory per declared filter, on the front end's descriptors.
    size_t frontEnd = 0;
    for (const auto& f : ks::FactoriesOf(harness->Device(index)))
      if (f.Descriptor == &CrossbarFilterDescriptor || f.Descriptor == &TvTunerFilterDescriptor ||
          f.Descriptor == &TvAudioFilterDescriptor)
        frontEnd++;
    EXPECT_EQ(frontEnd, c.expected.size());
    // Stopped, not removed, so the device stays added until TearDown unloads the driver.
    ASSERT_EQ(harness->StopDevice(index), STATUS_SUCCESS);
  }
}

}  // namespace
