// The standard video sets of the video capture filter and its capture pin, sent the way
// an application sends them: the item table's refusals, picture controls with their flag
// and published values, the frame-interval list, the decoder standard with its range
// rewrite, compression on H.264 and raw filters, and the pin's frame counters.
#include "driver/properties/standard_video.h"

#include "driver/hardware/board_state.h"
#include "tests/driver/properties/standard_fixture.h"
#include "tests/support/shared_words.h"

namespace props_test {
namespace {

// Adds two helpers to the shared standard-set fixture. Raw sends a request with any record size
// and any data size, so each size check can be missed by exactly one byte. PinRanges reads pin 0's
// data ranges back the way an application sees them after a standard change has rewritten them.
class StandardVideoTest : public StandardSetTest {
 protected:
  // A request of PropertyLength bytes (a zeroed record) with a value buffer of
  // DataLength bytes.
  NTSTATUS Raw(const ks::PropertyTarget& target, const GUID& set, ULONG id, ULONG flags, ULONG propertyLength,
               ULONG dataLength, ULONG* returned = nullptr) {
    // The record is sent as the KSPROPERTY header plus zeroed extra bytes. With the 24-byte
    // KSPROPERTY header, a 40-byte record sends 16 extra bytes. A length at or below the header
    // size sends none.
    std::vector<uint8_t> extra(propertyLength > sizeof(KSPROPERTY) ? propertyLength - sizeof(KSPROPERTY) : 0);
    // The spare byte keeps the vector non-empty. A zero dataLength still sends no buffer at all,
    // which is how a size query is made.
    std::vector<uint8_t> data(dataLength + 1);
    ULONG r = 0;
    NTSTATUS s = client.Property(target, set, id, flags, extra.data(), (ULONG)extra.size(),
                                 dataLength ? data.data() : nullptr, dataLength, &r);
    // The byte count is handed back only when the caller asks for it, so most checks compare the
    // status alone.
    if (returned) *returned = r;
    return s;
  }
  // Pin 0's ranges as the filter lists them to an application.
  std::vector<KS_DATARANGE_VIDEO> PinRanges(HANDLE filter) {
    // The pin id and the reserved word follow the KSPROPERTY header, as in a KSP_PIN request. Both
    // are zero, which selects pin 0.
    ULONG pinId[2] = {0, 0};
    ULONG needed = 0;
    // The first call carries no buffer, so it must answer STATUS_BUFFER_OVERFLOW with the full
    // list size in needed. The second call then fetches exactly that many bytes.
    EXPECT_EQ(client.Property({filter}, KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, KSPROPERTY_TYPE_GET, pinId,
                              sizeof(pinId), nullptr, 0, &needed),
              STATUS_BUFFER_OVERFLOW);
    std::vector<uint8_t> bytes(needed);
    ULONG got = 0;
    EXPECT_EQ(client.Property({filter}, KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, KSPROPERTY_TYPE_GET, pinId,
                              sizeof(pinId), bytes.data(), needed, &got),
              STATUS_SUCCESS);
    std::vector<KS_DATARANGE_VIDEO> ranges;
    KSMULTIPLE_ITEM head;
    // The reply starts with a KSMULTIPLE_ITEM (Size, Count), and the ranges follow back to back.
    std::memcpy(&head, bytes.data(), sizeof(head));
    size_t at = sizeof(head);
    for (ULONG i = 0; i < head.Count; i++) {
      KS_DATARANGE_VIDEO r{};
      KSDATARANGE h;
      std::memcpy(&h, bytes.data() + at, sizeof(h));
      // Only the bytes the range declares are copied, and never more than a KS_DATARANGE_VIDEO. A
      // shorter range leaves the rest of r zeroed, and a longer one is cut off.
      std::memcpy(&r, bytes.data() + at, std::min<size_t>(h.FormatSize, sizeof(r)));
      ranges.push_back(r);
      // Each range starts on an 8-byte boundary. A FormatSize of 100 advances at by (100 + 7) & ~7
      // = 104.
      at += (h.FormatSize + 7) & ~7u;
    }
    return ranges;
  }
};

std::string Describe(const KS_DATARANGE_VIDEO& r) {
  char text[64];
  snprintf(text, sizeof(text), "%.4s %dx%d std %X",
           reinterpret_cast<const char*>(&r.VideoInfoHeader.bmiHeader.biCompression),
           (int)r.VideoInfoHeader.bmiHeader.biWidth, (int)r.VideoInfoHeader.bmiHeader.biHeight,
           (unsigned)r.ConfigCaps.VideoStandard);
  return text;
}

// ---- the item table ----------------------------------------------------------------------------

TEST_F(StandardVideoTest, ItemsRefuseMissingDirectionsAndShortBuffersBeforeAnyHandler) {
  // The filter handle serves the filter-side items. The capture pin created on it serves the two
  // rows marked onPin.
  CDevice* d = StartBoard(Kind(BOARD_KIND_ENCODER));
  HANDLE f = OpenVideo(4, 0);
  HANDLE pin = CreateCapturePin(f);
  // One row per listed item: its set and id, which directions are listed, the smallest record and
  // data sizes accepted, and whether the item lives on the pin. A minData of 0 marks the
  // variable-size frame-rate list, so the data-size checks are skipped for it.
  struct Item {
    const GUID* set;
    ULONG id;
    bool get, put;
    ULONG minProperty, minData;
    bool onPin = false;
  };
  const Item items[] = {
      {&PROPSETID_VIDCAP_VIDEOPROCAMP, 0, true, true, 40, 40},
      {&PROPSETID_VIDCAP_VIDEOPROCAMP, 4, true, true, 40, 40},
      {&PROPSETID_VIDCAP_VIDEOCONTROL, 0, true, false, 32, 32},
      {&PROPSETID_VIDCAP_VIDEOCONTROL, 1, true, false, 56, 56},
      {&PROPSETID_VIDCAP_VIDEOCONTROL, 2, true, false, 40, 0},
      {&PROPSETID_VIDCAP_VIDEOCONTROL, 3, true, true, 32, 32},
      {&PROPSETID_VIDCAP_VIDEODECODER, 0, true, false, 40, 40},
      {&PROPSETID_VIDCAP_VIDEODECODER, 1, true, true, 32, 32},
      {&PROPSETID_VIDCAP_VIDEODECODER, 2, true, false, 32, 32},
      {&PROPSETID_VIDCAP_VIDEODECODER, 3, true, true, 32, 32},
      {&PROPSETID_VIDCAP_VIDEODECODER, 4, true, true, 32, 32},
      {&PROPSETID_VIDCAP_VIDEOCOMPRESSION, 0, true, false, 48, 48},
      {&PROPSETID_VIDCAP_VIDEOCOMPRESSION, 1, true, true, 32, 32},
      {&PROPSETID_VIDCAP_VIDEOCOMPRESSION, 5, true, true, 32, 32},
      {&PROPSETID_VIDCAP_DROPPEDFRAMES, 0, true, false, 48, 48, true},
      {&PROPSETID_VIDCAP_VIDEOCOMPRESSION, 4, true, true, 32, 32, true},
  };
  // The stored decoder standard is read before and after the loop. Any request that reached the
  // standard's set handler despite a refusal would change it.
  const ULONG standard = d->m_nAnalogVideoDecoderStandard.Load();
  for (const Item& it : items) {
    SCOPED_TRACE(testing::Message() << ks::GuidText(*it.set) << " id " << it.id);
    ks::PropertyTarget t{it.onPin ? pin : f};
    // The 99 must be overwritten by the size query. This proves the byte count comes from the
    // handler side and not from an untouched local.
    ULONG returned = 99;
    // A direction that is not listed is refused with STATUS_NOT_FOUND even when both sizes are
    // large enough. The direction check therefore does not depend on the sizes.
    if (!it.put) {
      EXPECT_EQ(Raw(t, *it.set, it.id, KSPROPERTY_TYPE_SET, it.minProperty, it.minData), STATUS_NOT_FOUND);
    }
    if (!it.get) {
      EXPECT_EQ(Raw(t, *it.set, it.id, KSPROPERTY_TYPE_GET, it.minProperty, it.minData), STATUS_NOT_FOUND);
    }
    // A record one byte under the minimum is refused for GET on every row, including rows whose
    // data size is 0.
    EXPECT_EQ(Raw(t, *it.set, it.id, KSPROPERTY_TYPE_GET, it.minProperty - 1, it.minData), STATUS_INVALID_BUFFER_SIZE);
    if (it.minData) {
      // There are three data-side outcomes. One byte short gives STATUS_BUFFER_TOO_SMALL. No
      // buffer at all gives STATUS_BUFFER_OVERFLOW and reports minData as the needed size. The
      // same short-data refusal holds for SET on rows that allow it.
      EXPECT_EQ(Raw(t, *it.set, it.id, KSPROPERTY_TYPE_GET, it.minProperty, it.minData - 1), STATUS_BUFFER_TOO_SMALL);
      EXPECT_EQ(Raw(t, *it.set, it.id, KSPROPERTY_TYPE_GET, it.minProperty, 0, &returned), STATUS_BUFFER_OVERFLOW);
      EXPECT_EQ(returned, it.minData);  // the size query
      if (it.put) {
        EXPECT_EQ(Raw(t, *it.set, it.id, KSPROPERTY_TYPE_SET, it.minProperty, it.minData - 1), STATUS_BUFFER_TOO_SMALL);
      }
    }
  }
  // Ids outside the lists, and the picture controls the set does not offer.
  EXPECT_EQ(Raw({f}, PROPSETID_VIDCAP_VIDEOPROCAMP, 5, KSPROPERTY_TYPE_GET, 40, 40), STATUS_NOT_FOUND);
  EXPECT_EQ(Raw({f}, PROPSETID_VIDCAP_VIDEOCONTROL, 4, KSPROPERTY_TYPE_GET, 40, 40), STATUS_NOT_FOUND);
  EXPECT_EQ(Raw({f}, PROPSETID_VIDCAP_VIDEODECODER, 5, KSPROPERTY_TYPE_GET, 40, 40), STATUS_NOT_FOUND);
  EXPECT_EQ(Raw({f}, PROPSETID_VIDCAP_VIDEOCOMPRESSION, 6, KSPROPERTY_TYPE_GET, 48, 48), STATUS_NOT_FOUND);
  // The dropped-frames set exists only on the pin, and the proc-amp set only on the filter. A set
  // asked of the wrong object is unknown as a whole (STATUS_PROPSET_NOT_FOUND), not just a missing
  // id.
  EXPECT_EQ(Raw({f}, PROPSETID_VIDCAP_DROPPEDFRAMES, 0, KSPROPERTY_TYPE_GET, 48, 48), STATUS_PROPSET_NOT_FOUND);
  EXPECT_EQ(Raw({pin}, PROPSETID_VIDCAP_VIDEOPROCAMP, 0, KSPROPERTY_TYPE_GET, 40, 40), STATUS_PROPSET_NOT_FOUND);
  // Id 5 of compression is listed but not served.
  EXPECT_EQ(Raw({f}, PROPSETID_VIDCAP_VIDEOCOMPRESSION, 5, KSPROPERTY_TYPE_SET, 32, 32), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(d->m_nAnalogVideoDecoderStandard.Load(), standard);
}

// ---- picture controls --------------------------------------------------------------------------

int g_applyCalls = 0;
// Replaces the proc-amp apply step through VideoProcAmpApplyHook and only counts calls. A count
// that stays the same across a set shows the value went to storage without being applied.
NTSTATUS CountApply(CDevice*, ULONG, ULONG) {
  g_applyCalls++;
  return STATUS_SUCCESS;
}

TEST_F(StandardVideoTest, ProcAmpStoresFlaggedPerChannelAndAppliesOnlyChanges) {
  CDevice* d = StartBoard(Kind(BOARD_KIND_ENCODER));
  HANDLE f = OpenVideo(0, 3);
  // Indexed by proc-amp id 0 to 4 in this order. Each member is a per-channel array, and the
  // filter opened on channel 3 touches only element [3].
  Shared<ULONG>* members[5] = {d->m_nAnalogVideoProcAmpBrightness, d->m_nAnalogVideoProcAmpContrast,
                               d->m_nAnalogVideoProcAmpHue, d->m_nAnalogVideoProcAmpSaturation,
                               d->m_nAnalogVideoProcAmpSharpness};
  g_applyCalls = 0;
  VideoProcAmpApplyHook = CountApply;
  for (ULONG id = 0; id < 5; id++) {
    SCOPED_TRACE(id);
    members[id][3].Store(0x88000010u);  // bit 31 and the flag are never returned
    KSPROPERTY_VIDEOPROCAMP_S v;
    // The 0xEE fill means the Flags and Capabilities checks below see values the handler wrote,
    // not leftovers of a zeroed struct.
    std::memset(&v, 0xEE, sizeof(v));
    ASSERT_EQ(Get(f, PROPSETID_VIDCAP_VIDEOPROCAMP, id, &v), STATUS_SUCCESS);
    EXPECT_EQ(v.Value, 0x10);
    EXPECT_EQ(v.Flags, 0u);
    EXPECT_EQ(v.Capabilities, 0u);
    // Values 200 to 204 all differ from the stored 0x10, so every id is a change and reaches the
    // apply hook once. That gives the total of 5 checked after the loop.
    v.Value = 200 + (LONG)id;
    ASSERT_EQ(Set(f, PROPSETID_VIDCAP_VIDEOPROCAMP, id, &v), STATUS_SUCCESS);
    // The stored word is the new value with 0x08000000 set. For id 2 that is 202 | 0x08000000 =
    // 0x080000CA.
    EXPECT_EQ(members[id][3].Load(), (200 + id) | 0x08000000u);
    EXPECT_EQ(members[id][2].Load(), members[id][4].Load());  // other channels untouched
  }
  EXPECT_EQ(g_applyCalls, 5);
  // The same value again: stored with the flag again, not applied.
  d->m_nAnalogVideoProcAmpBrightness[3].Store(200u);
  KSPROPERTY_VIDEOPROCAMP_S v{};
  v.Value = 200;
  ASSERT_EQ(Set(f, PROPSETID_VIDCAP_VIDEOPROCAMP, 0, &v), STATUS_SUCCESS);
  // 200 is 0xC8, so the stored word becomes 0x080000C8 even though no apply happened. The
  // comparison that skips the apply looks at the value without the flag, since the old stored word
  // was plain 200.
  EXPECT_EQ(d->m_nAnalogVideoProcAmpBrightness[3].Load(), 0x080000C8u);
  EXPECT_EQ(g_applyCalls, 5);
  // The no-op hook is put back so the counter hook does not outlive this test.
  VideoProcAmpApplyHook = VideoProcAmpApplyNothing;

  // A channel outside the 16-entry arrays is refused and nothing moves.
  HANDLE far = OpenVideo(0, 16);
  // All 16 brightness entries are snapshotted so a stray write to any channel shows, not just one
  // at the refused index.
  std::vector<ULONG> before = test_support::LoadAll(d->m_nAnalogVideoProcAmpBrightness, 16);
  v.Value = 77;
  EXPECT_EQ(Set(far, PROPSETID_VIDCAP_VIDEOPROCAMP, 0, &v), STATUS_INVALID_PARAMETER);
  std::memset(&v, 0xEE, sizeof(v));
  EXPECT_EQ(Get(far, PROPSETID_VIDCAP_VIDEOPROCAMP, 0, &v), STATUS_INVALID_PARAMETER);
  // A refused GET leaves the caller's value bytes as they were.
  EXPECT_EQ(v.Value, (LONG)0xEEEEEEEE);
  EXPECT_EQ(test_support::LoadAll(d->m_nAnalogVideoProcAmpBrightness, 16), before);
}

TEST_F(StandardVideoTest, ProcAmpPublishesItsRangeAndTheBoardFamilysDefaults) {
  StartBoard(Kind(BOARD_KIND_I));  // ProcAmp set 1: contrast 105, sharpness 16
  HANDLE f = OpenVideo(0, 0);
  // The defaults expected per id in proc-amp order: 128 for brightness, hue and saturation on this
  // board family, with the contrast and sharpness named above.
  const LONG expected[5] = {128, 105, 128, 128, 16};
  for (ULONG id = 0; id < 5; id++) {
    SCOPED_TRACE(id);
    // The reply layout is a KSPROPERTY_DESCRIPTION (40 bytes), a members header (16) with one
    // stepped LONG range (16), then a members header (16) with the default LONG (4). That totals
    // 92 bytes, which the static_assert pins.
    struct {
      KSPROPERTY_DESCRIPTION d;
      KSPROPERTY_MEMBERSHEADER rangeHeader;
      KSPROPERTY_STEPPING_LONG range;
      KSPROPERTY_MEMBERSHEADER defaultHeader;
      LONG value;
    } answer{};
    static_assert(sizeof(answer) == 92);
    KSPROPERTY_VIDEOPROCAMP_S request{};
    ULONG returned = 0;
    // Only the 16 bytes after the 24-byte KSPROPERTY header are sent. The whole record is then 40
    // bytes, the proc-amp minimum in the item table.
    ASSERT_EQ(client.Property({f}, PROPSETID_VIDCAP_VIDEOPROCAMP, id, KSPROPERTY_TYPE_BASICSUPPORT,
                              reinterpret_cast<uint8_t*>(&request) + 24, 16, &answer, sizeof(answer), &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(returned, 92u);
    EXPECT_EQ(answer.d.AccessFlags, (ULONG)(KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET));
    EXPECT_EQ(answer.d.MembersListCount, 2u);
    EXPECT_EQ(answer.rangeHeader.MembersFlags, (ULONG)KSPROPERTY_MEMBER_STEPPEDRANGES);
    EXPECT_EQ(answer.range.SteppingDelta, 1u);
    EXPECT_EQ(answer.range.Bounds.SignedMinimum, 0);
    EXPECT_EQ(answer.range.Bounds.SignedMaximum, 255);
    EXPECT_EQ(answer.defaultHeader.Flags, (ULONG)KSPROPERTY_MEMBER_FLAG_DEFAULT);
    EXPECT_EQ(answer.value, expected[id]);
  }
}

// The signal members below are the encoder board's monitor's to write: these tests run on
// a board whose monitor only keeps time.

// ---- video control ----------------------------------------------------------------------------------

TEST_F(StandardVideoTest, VideoControlEchoesTheRequestAndAnswersTheStandardsInterval) {
  CDevice* d = StartBoard(Kind(BOARD_KIND_N));
  HANDLE f = OpenVideo(0, 0);
  KSPROPERTY_VIDEOCONTROL_CAPS_S caps{};
  caps.StreamIndex = 3;
  // The all-ones caps field must come back as 0. StreamIndex must come back unchanged, so the
  // handler rewrites the one field and echoes the rest.
  caps.VideoControlCaps = 0xFFFFFFFF;
  ASSERT_EQ(Get(f, PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_CAPS, &caps), STATUS_SUCCESS);
  EXPECT_EQ(caps.StreamIndex, 3u);
  EXPECT_EQ(caps.VideoControlCaps, 0u);

  // Intervals are in 100 ns units. The 525-line standards answer 166833 and the 625-line standard
  // answers 200000 (20 ms). A standard of 0 also answers 200000, so an unset standard falls to the
  // 625 value.
  for (auto [standard, interval] : {std::pair<ULONG, LONGLONG>{KS_AnalogVideo_NTSC_M, 166833},
                                    {KS_AnalogVideo_PAL_M, 166833},
                                    {KS_AnalogVideo_PAL_B, 200000},
                                    {0, 200000}}) {
    d->m_nAnalogVideoDecoderStandard.Store(standard);
    KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE_S r{};
    // StreamIndex, RangeIndex and Dimensions are odd values that must survive untouched. Only the
    // two rate fields are filled in.
    r.StreamIndex = 1;
    r.RangeIndex = 5;
    r.Dimensions = {720, 480};
    ASSERT_EQ(Get(f, PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_ACTUAL_FRAME_RATE, &r), STATUS_SUCCESS);
    EXPECT_EQ(r.StreamIndex, 1u);
    EXPECT_EQ(r.RangeIndex, 5u);
    EXPECT_EQ(r.Dimensions.cx, 720);
    EXPECT_EQ(r.CurrentActualFrameRate, interval) << standard;
    EXPECT_EQ(r.CurrentMaxAvailableFrameRate, interval);
  }

  KSPROPERTY_VIDEOCONTROL_MODE_S mode{};
  mode.StreamIndex = 2;
  mode.Mode = 7;
  ASSERT_EQ(Get(f, PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_MODE, &mode), STATUS_SUCCESS);
  EXPECT_EQ(mode.Mode, 0);
  EXPECT_EQ(mode.StreamIndex, 2u);
  mode.Mode = 5;
  // A mode SET is accepted, but the next GET still reads 0. The mode is answered as a constant
  // rather than stored.
  EXPECT_EQ(Set(f, PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_MODE, &mode), STATUS_SUCCESS);
  EXPECT_EQ(Get(f, PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_MODE, &mode), STATUS_SUCCESS);
  EXPECT_EQ(mode.Mode, 0);  // nothing stored
}

// One frame-rate list case holds the input signal (rate, interleaved, size), the decoder standard
// and lock status, the board state's fractional flag, and three switches. It also holds an
// optional subsystem byte that swaps in another board identity. Last come the expected entry count
// and the entries expected at each end of the list.
struct RateCase {
  const char* name;
  ULONG rate, interleaved, width, height;
  ULONG standard, status, fractional;
  ULONG vaplet, flexible, pexton;
  UCHAR subsystemLow;  // non-zero: an L (0xA_) or M (0xB_) identity with this byte
  ULONG count;
  std::vector<LONGLONG> head;  // the first entries
  std::vector<LONGLONG> tail;  // the last entries
};

TEST_F(StandardVideoTest, FrameRateListFromTheSignalTheBoardAndTheSwitches) {
  CDevice* d = StartBoard(Kind(BOARD_KIND_N));
  HANDLE f = OpenVideo(0, 0);
  // The loop writes the fractional flag through the board state, so the state must exist.
  ASSERT_NE(d->m_pBoardState, nullptr);
  // name, rate, interleaved, width, height, standard, locked, fractional, vaplet, flexible, pexton,
  // subsystem byte, count, first entries, last entries
  const RateCase cases[] = {
      {"1080p60 halved", 60, 0, 1920, 1080, 0, 0, 0, 0, 0, 0, 0, 30, {9666666, 9333333}, {333333, 166666}},
      {"1080p30", 30, 0, 1920, 1080, 0, 0, 0, 0, 0, 0, 0, 30, {10000000, 9666666}, {666666, 333333}},
      {"1200p30, exactly the limit", 30, 0, 1920, 1200, 0, 0, 0, 0, 0, 0, 0, 30, {10000000}, {333333}},
      {"1200p30, 8 columns over", 30, 0, 1928, 1200, 0, 0, 0, 0, 0, 0, 0, 15, {9333333}, {666666, 333333}},
      {"50 fields", 50, 1, 1920, 540, 0, 0, 0, 0, 0, 0, 0, 25, {10000000, 9600000}, {400000}},
      {"25 interlaced", 25, 1, 720, 288, 0, 0, 0, 0, 0, 0, 0, 13, {10400000}, {800000}},
      {"no signal 625", 0, 0, 0, 0, KS_AnalogVideo_PAL_B, 0, 0, 0, 0, 0, 0, 25, {10000000}, {400000}},
      {"no signal 525", 0, 0, 0, 0, KS_AnalogVideo_NTSC_M, 0, 0, 0, 0, 0, 0, 30, {10010010}, {333667}},
      {"both classes: 625 wins",
       0,
       0,
       0,
       0,
       KS_AnalogVideo_NTSC_M | KS_AnalogVideo_PAL_B,
       0,
       0,
       0,
       0,
       0,
       0,
       25,
       {10000000},
       {}},
      {"fractional 720p60", 60, 0, 1280, 720, 0, 1, 1, 0, 0, 0, 0, 60, {10010010}, {166833}},
      {"fraction only while locked", 60, 0, 1280, 720, 0, 0, 1, 0, 0, 0, 0, 60, {}, {166666}},
      {"vaplet", 30, 0, 1920, 1080, 0, 0, 0, 1, 0, 0, 0, 1, {333333}, {}},
      {"flexible", 30, 0, 1920, 1080, 0, 0, 0, 0, 1, 0, 0, 30, {10000000, 5000000}, {333333}},
      {"L: never halved", 60, 0, 1920, 1080, 0, 0, 0, 0, 0, 0, 0xA0, 60, {}, {166666}},
      {"L with the switch", 60, 0, 1920, 1080, 0, 0, 0, 0, 0, 1, 0xA0, 30, {}, {166666}},
      {"L with the switch at 30", 30, 0, 3840, 2160, 0, 0, 0, 0, 0, 1, 0xA0, 30, {}, {333333}},
      {"M fixed-rate model", 60, 0, 1920, 1080, 0, 0, 0, 0, 0, 0, 0xB3, 60, {}, {}},
      {"M other model", 60, 0, 1920, 1080, 0, 0, 0, 0, 0, 0, 0xBC, 30, {}, {}},
      {"standard 0, no signal: empty", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, {}},
  };
  PCI_IDENTITY* own = d->m_pPciIdentity;
  for (const RateCase& c : cases) {
    SCOPED_TRACE(c.name);
    PCI_IDENTITY other{};
    if (c.subsystemLow) {
      // The high nibble of the row's byte picks the identity: 0xA gives BOARD_KIND_L and 0xB gives
      // BOARD_KIND_M. For example, 0xB3 >> 4 = 0xB. The byte then replaces that identity's low
      // subsystem vendor byte.
      BoardKindIdentity((c.subsystemLow >> 4) == 0xA ? BOARD_KIND_L : BOARD_KIND_M, &other);
      other.nSubsystemVendorIdLow.Store(c.subsystemLow);
      d->m_pPciIdentity = &other;
    }
    d->m_nAnalogVideoFrameRate.Store(c.rate);
    d->m_nAnalogVideoInterleaved.Store(c.interleaved);
    // The resolution word packs width into the high 16 bits and height into the low 16 bits.
    // 1920x1080 becomes 0x07800438.
    d->m_nAnalogVideoResolution.Store(c.width << 16 | c.height);
    d->m_nAnalogVideoDecoderStandard.Store(c.standard);
    d->m_nAnalogVideoDecoderStatus.Store(c.status);
    d->m_pBoardState->bSignalFractional.Store(c.fractional);
    d->m_nCompanyVaplet.Store(c.vaplet);
    d->m_nAnalogVideoFlexibleFpsPatch.Store(c.flexible);
    d->m_nCompanyPexton.Store(c.pexton);

    KSPROPERTY_VIDEOCONTROL_FRAME_RATES_S request{};
    // The reply is an 8-byte KSMULTIPLE_ITEM head plus one 8-byte LONGLONG per entry. 30 entries
    // need 248 bytes, and an empty list needs 8.
    const ULONG size = 8 + 8 * c.count;
    ULONG returned = 0;
    // The size query.
    EXPECT_EQ(
        client.Property({f}, PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_FRAME_RATES, KSPROPERTY_TYPE_GET,
                        reinterpret_cast<uint8_t*>(&request) + 24, 16, nullptr, 0, &returned),
        STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(returned, size);
    // A buffer one byte short gets the size and nothing else.
    std::vector<uint8_t> bytes(size + 64, 0xAB);
    EXPECT_EQ(
        client.Property({f}, PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_FRAME_RATES, KSPROPERTY_TYPE_GET,
                        reinterpret_cast<uint8_t*>(&request) + 24, 16, bytes.data(), size - 1, &returned),
        STATUS_BUFFER_TOO_SMALL);
    // A short buffer gets no partial list. Every byte, including the head, keeps its 0xAB.
    EXPECT_EQ(bytes, std::vector<uint8_t>(size + 64, 0xAB));
    // The list, and nothing past it.
    ASSERT_EQ(
        client.Property({f}, PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_FRAME_RATES, KSPROPERTY_TYPE_GET,
                        reinterpret_cast<uint8_t*>(&request) + 24, 16, bytes.data(), size + 64, &returned),
        STATUS_SUCCESS);
    EXPECT_EQ(returned, size);
    KSMULTIPLE_ITEM head;
    std::memcpy(&head, bytes.data(), 8);
    EXPECT_EQ(head.Size, size);
    ASSERT_EQ(head.Count, c.count);
    std::vector<LONGLONG> list(c.count);
    if (c.count) std::memcpy(list.data(), bytes.data() + 8, 8 * c.count);
    for (size_t i = 0; i < c.head.size(); i++) EXPECT_EQ(list[i], c.head[i]) << "entry " << i;
    for (size_t i = 0; i < c.tail.size(); i++)
      EXPECT_EQ(list[c.count - c.tail.size() + i], c.tail[i]) << "entry " << c.count - c.tail.size() + i;
    // The whole list runs from the longest interval to the shortest, with equal neighbours
    // allowed.
    for (size_t i = 1; i < list.size(); i++) EXPECT_GE(list[i - 1], list[i]) << "longest interval first";
    // The byte right after the list still holds 0xAB, so nothing was written past the reported
    // size.
    EXPECT_EQ(bytes[size], 0xAB);
    d->m_pPciIdentity = own;
  }
}

// With the one-entry switch and no rate at all (no signal, a standard in neither class)
// the size query still answers the one-entry size; the list that follows is empty, with
// no division by the missing rate.
TEST_F(StandardVideoTest, OneEntryFrameRateSizeQueryWithoutAnyRate) {
  CDevice* d = StartBoard(Kind(BOARD_KIND_N));
  HANDLE f = OpenVideo(0, 0);
  d->m_nCompanyVaplet.Store(1u);
  d->m_nAnalogVideoFrameRate.Store(0u);
  d->m_nAnalogVideoResolution.Store(0u);
  d->m_nAnalogVideoDecoderStandard.Store(0u);
  KSPROPERTY_VIDEOCONTROL_FRAME_RATES_S request{};
  ULONG returned = 0;
  EXPECT_EQ(client.Property({f}, PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_FRAME_RATES,
                            KSPROPERTY_TYPE_GET, reinterpret_cast<uint8_t*>(&request) + 24, 16, nullptr, 0, &returned),
            STATUS_BUFFER_OVERFLOW);
  // One entry needs 8 + 8 = 16 bytes. That size is promised before the handler knows there is no
  // rate to put in the entry.
  EXPECT_EQ(returned, 16u);
  std::vector<uint8_t> bytes(16, 0xAB);
  EXPECT_EQ(
      client.Property({f}, PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_FRAME_RATES, KSPROPERTY_TYPE_GET,
                      reinterpret_cast<uint8_t*>(&request) + 24, 16, bytes.data(), 16, &returned),
      STATUS_SUCCESS);
  // The fill answers with only the 8-byte head and a Count of 0.
  EXPECT_EQ(returned, 8u);
  KSMULTIPLE_ITEM head;
  std::memcpy(&head, bytes.data(), 8);
  EXPECT_EQ(head.Size, 8u);
  EXPECT_EQ(head.Count, 0u);
  // With a rate the one entry is there, and both sizes agree.
  d->m_nAnalogVideoDecoderStandard.Store((ULONG)KS_AnalogVideo_PAL_B);
  EXPECT_EQ(client.Property({f}, PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_FRAME_RATES,
                            KSPROPERTY_TYPE_GET, reinterpret_cast<uint8_t*>(&request) + 24, 16, nullptr, 0, &returned),
            STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(returned, 16u);
  EXPECT_EQ(
      client.Property({f}, PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_FRAME_RATES, KSPROPERTY_TYPE_GET,
                      reinterpret_cast<uint8_t*>(&request) + 24, 16, bytes.data(), 16, &returned),
      STATUS_SUCCESS);
  EXPECT_EQ(returned, 16u);
  LONGLONG entry = 0;
  std::memcpy(&entry, bytes.data() + 8, 8);
  // The single entry is the shortest interval of the 625-line list: 400000, the last entry of the
  // "no signal 625" row.
  EXPECT_EQ(entry, 400000);
}

// Every rule that halves a fast signal's rate asks the same question of the board: the
// effective rate (custom id 274) and the offered frame-rate list must agree on every
// BOARD_KIND_M subsystem byte, and exactly the seven fixed-rate models keep the full rate.
TEST_F(StandardVideoTest, EffectiveRateAndFrameRateListAgreeOnEveryKindMByte) {
  CDevice* d = StartBoard(Kind(BOARD_KIND_N));
  HANDLE f = OpenVideo(0, 0);
  PCI_IDENTITY* own = d->m_pPciIdentity;
  // The subsystem bytes expected to keep a fast signal's full rate. Every other byte from 0xB0 to
  // 0xBF is expected to halve it.
  const std::vector<UCHAR> fixedRate = {0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7};
  struct Signal {
    ULONG rate, interleaved, width, height;
    ULONG full, halved;  // the rate a fixed-rate model delivers, and any other model
  };
  // A fixed-rate model keeps 1080p60 at 60 and 2160p30 at 30. Any other model halves these to 30
  // and 15. 1080p30 stays at 30 on every model.
  const Signal signals[] = {{60, 0, 1920, 1080, 60, 30}, {30, 0, 3840, 2160, 30, 15}, {30, 0, 1920, 1080, 30, 30}};
  // All switches and the lock status are cleared so the model byte is the only thing that decides
  // halving.
  d->m_nCompanyPexton.Store(0u);
  d->m_nCompanyVaplet.Store(0u);
  d->m_nAnalogVideoFlexibleFpsPatch.Store(0u);
  d->m_nAnalogVideoDecoderStatus.Store(0u);
  for (ULONG byte = 0xB0; byte <= 0xBF; byte++) {
    PCI_IDENTITY other{};
    BoardKindIdentity(BOARD_KIND_M, &other);
    other.nSubsystemVendorIdLow.Store((UCHAR)byte);
    // Each byte from 0xB0 to 0xBF must still identify as kind M. Otherwise the loop would be
    // testing the wrong rule.
    ASSERT_TRUE(IsBoardKind(&other, BOARD_KIND_M));
    d->m_pPciIdentity = &other;
    const bool fixed = std::find(fixedRate.begin(), fixedRate.end(), (UCHAR)byte) != fixedRate.end();
    EXPECT_EQ(IsFixedRateModelOfKindM(&other), fixed) << std::hex << byte;
    for (const Signal& s : signals) {
      SCOPED_TRACE(testing::Message() << std::hex << "byte " << byte << std::dec << " " << s.width << "x" << s.height
                                      << "@" << s.rate);
      d->m_nAnalogVideoFrameRate.Store(s.rate);
      d->m_nAnalogVideoInterleaved.Store(s.interleaved);
      d->m_nAnalogVideoResolution.Store(s.width << 16 | s.height);
      ULONG effective = 0, returned = 0;
      ASSERT_EQ(client.GetProperty({f}, KSPROPSETID_CustomDevice, 274, &effective, sizeof(effective), &returned),
                STATUS_SUCCESS);
      KSPROPERTY_VIDEOCONTROL_FRAME_RATES_S request{};
      std::vector<uint8_t> bytes(8 + 8 * 64);
      ASSERT_EQ(
          client.Property({f}, PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_FRAME_RATES, KSPROPERTY_TYPE_GET,
                          reinterpret_cast<uint8_t*>(&request) + 24, 16, bytes.data(), (ULONG)bytes.size(), &returned),
          STATUS_SUCCESS);
      KSMULTIPLE_ITEM head;
      std::memcpy(&head, bytes.data(), 8);
      EXPECT_EQ(effective, fixed ? s.full : s.halved);
      // The entry count equals the effective rate. For example, a halved 1080p60 gives 30 entries
      // where custom id 274 gives 30.
      EXPECT_EQ(head.Count, effective) << "the list offers as many rates as frames a second delivered";
    }
  }
  d->m_pPciIdentity = own;
}

// ---- video decoder ----------------------------------------------------------------------------------

TEST_F(StandardVideoTest, DecoderCapsStandardRestrictionsAndStatus) {
  CDevice* d = StartBoard(Kind(BOARD_KIND_N));
  HANDLE f = OpenVideo(0, 0);
  PCI_IDENTITY* own = d->m_pPciIdentity;
  // A kind-R identity swapped in when a row's r field is set. The board's own identity is put back
  // for the other rows and after the loop.
  PCI_IDENTITY kindR = Kind(BOARD_KIND_R);
  struct Restriction {
    const char* name;
    bool r;
    ULONG ntscOnly, palOnly;
    ULONG supported;
    // STANDARD sets: value -> status, stored
    std::vector<std::tuple<ULONG, NTSTATUS, ULONG>> sets;
  };
  // The "any" caps, 0x1FFFF7, equal the NTSC-only caps 0xA07 OR'ed with the PAL-only caps
  // 0x1FF5F0, and those two masks share no bits. Kind R and the PAL-only switch narrow the caps to
  // the PAL mask, and the NTSC-only switch narrows them to 0xA07. A request of 0 becomes 0x10
  // under the PAL mask and 0x1 under the NTSC mask.
  const Restriction cases[] = {
      {"any",
       false,
       0,
       0,
       0x1FFFF7,
       {{0x10, STATUS_SUCCESS, 0x10}, {0x1, STATUS_SUCCESS, 0x1}, {0, STATUS_SUCCESS, 0}, {0x8, STATUS_SUCCESS, 0x8}}},
      {"R",
       true,
       0,
       0,
       0x1FF5F0,
       {{0x1, STATUS_INVALID_PARAMETER, 0x99}, {0, STATUS_SUCCESS, 0x10}, {0x20, STATUS_SUCCESS, 0x20}}},
      {"NTSC only", false, 1, 0, 0xA07, {{0x10, STATUS_INVALID_PARAMETER, 0x99}, {0, STATUS_SUCCESS, 0x1}}},
      {"PAL only", false, 0, 1, 0x1FF5F0, {{0x200, STATUS_INVALID_PARAMETER, 0x99}, {0, STATUS_SUCCESS, 0x10}}},
      // NTSC-only turns 0 into NTSC M, which PAL-only then refuses.
      {"both switches: PAL wins the caps", false, 1, 1, 0x1FF5F0, {{0, STATUS_INVALID_PARAMETER, 0x99}}},
  };
  for (const Restriction& c : cases) {
    SCOPED_TRACE(c.name);
    d->m_pPciIdentity = c.r ? &kindR : own;
    d->m_nAnalogVideoDecoderStandardNtscOnly.Store(c.ntscOnly);
    d->m_nAnalogVideoDecoderStandardPalOnly.Store(c.palOnly);
    KSPROPERTY_VIDEODECODER_CAPS_S caps{};
    ASSERT_EQ(Get(f, PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_CAPS, &caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.StandardsSupported, c.supported);
    EXPECT_EQ(caps.Capabilities, 4u);
    EXPECT_EQ(caps.SettlingTime, 10u);
    EXPECT_EQ(caps.HSyncPerVSync, 6u);
    for (auto [value, status, stored] : c.sets) {
      // 0x99 is stored before each set, so a refused set shows as 0x99 still in place. An accepted
      // set shows the value it stored.
      d->m_nAnalogVideoDecoderStandard.Store(0x99u);
      KSPROPERTY_VIDEODECODER_S v{};
      v.Value = value;
      EXPECT_EQ(Set(f, PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STANDARD, &v), status) << value;
      EXPECT_EQ(d->m_nAnalogVideoDecoderStandard.Load(), stored) << value;
    }
  }
  d->m_pPciIdentity = own;
  d->m_nAnalogVideoDecoderStandardNtscOnly.Store(0u);
  d->m_nAnalogVideoDecoderStandardPalOnly.Store(0u);

  // With the lock status at 1, every answered status reports SignalLocked 1.
  d->m_nAnalogVideoDecoderStatus.Store(1u);
  // The lines come from the standard's class: 525 for 0x1, 0x2, 0x200 and 0x800, and 625 for the
  // others. The rest are refused: 0x11 (0x1 | 0x10) has bits of both classes, 0 has none, and 0x8
  // and 0x200000 lie outside 0x1FFFF7.
  for (auto [standard, lines] : {std::pair<ULONG, ULONG>{0x1, 525},
                                 {0x2, 525},
                                 {0x800, 525},
                                 {0x200, 525},
                                 {0x10, 625},
                                 {0x400, 625},
                                 {0x40000, 625},
                                 {0x100000, 625},
                                 {0x11, 0},
                                 {0, 0},
                                 {0x8, 0},
                                 {0x200000, 0}}) {
    d->m_nAnalogVideoDecoderStandard.Store(standard);
    KSPROPERTY_VIDEODECODER_STATUS_S s{};
    NTSTATUS status = Get(f, PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STATUS, &s);
    if (lines == 0) {
      EXPECT_EQ(status, STATUS_INVALID_PARAMETER) << standard;
      continue;
    }
    EXPECT_EQ(status, STATUS_SUCCESS) << standard;
    EXPECT_EQ(s.NumberOfLines, lines) << standard;
    EXPECT_EQ(s.SignalLocked, 1u);
  }

  // Output enable and VCR timing: stored and returned as they come.
  for (ULONG id : {KSPROPERTY_VIDEODECODER_OUTPUT_ENABLE, KSPROPERTY_VIDEODECODER_VCR_TIMING}) {
    KSPROPERTY_VIDEODECODER_S v{};
    v.Value = 0x88000005;
    ASSERT_EQ(Set(f, PROPSETID_VIDCAP_VIDEODECODER, id, &v), STATUS_SUCCESS);
    v.Value = 0;
    ASSERT_EQ(Get(f, PROPSETID_VIDCAP_VIDEODECODER, id, &v), STATUS_SUCCESS);
    EXPECT_EQ(v.Value, 0x88000005u);
  }
  EXPECT_EQ(d->m_nAnalogVideoDecoderOutputEnable.Load(), 0x88000005u);
  EXPECT_EQ(d->m_nAnalogVideoDecoderVCRTiming.Load(), 0x88000005u);
}

// On a BOARD_KIND_H card (the encoder board's variants, YV12 704 wide, without its
// monitor writing the standard as it follows the signal).
TEST_F(StandardVideoTest, StandardRewritesPinZerosRangesForEveryFilterOfTheList) {
  CDevice* d = StartBoard(Kind(BOARD_KIND_H));
  HANDLE f = OpenVideo(0, 0);
  HANDLE other = OpenVideo(4, 0);
  // The number of ranges before any change. Rewrites must keep it.
  const size_t listed = PinRanges(f).size();
  KSPROPERTY_VIDEODECODER_S v{};
  v.Value = KS_AnalogVideo_PAL_B;
  ASSERT_EQ(Set(f, PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STANDARD, &v), STATUS_SUCCESS);
  auto ranges = PinRanges(other);  // the list is shared: the other filter sees it
  ASSERT_EQ(ranges.size(), listed);
  // PAL B puts the 576-line range first, with the PAL mask and an interval of 200000. NTSC M below
  // swaps the two ranges and gives 166833.
  EXPECT_EQ(Describe(ranges[0]), "YV12 704x576 std 1FF5F0");
  EXPECT_EQ(Describe(ranges[1]), "YV12 704x480 std A07");
  EXPECT_EQ(ranges[0].VideoInfoHeader.AvgTimePerFrame, 200000);
  v.Value = KS_AnalogVideo_NTSC_M;
  ASSERT_EQ(Set(f, PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STANDARD, &v), STATUS_SUCCESS);
  ranges = PinRanges(f);
  EXPECT_EQ(Describe(ranges[0]), "YV12 704x480 std A07");
  EXPECT_EQ(Describe(ranges[1]), "YV12 704x576 std 1FF5F0");
  EXPECT_EQ(ranges[0].VideoInfoHeader.AvgTimePerFrame, 166833);
  // A query rewrites too.
  d->m_nAnalogVideoDecoderStandard.Store((ULONG)KS_AnalogVideo_SECAM_L);
  v.Value = 0;
  ASSERT_EQ(Get(f, PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STANDARD, &v), STATUS_SUCCESS);
  EXPECT_EQ(v.Value, (ULONG)KS_AnalogVideo_SECAM_L);
  EXPECT_EQ(Describe(PinRanges(f)[0]), "YV12 704x576 std 1FF5F0");
  // A standard in neither class leaves the entries.
  v.Value = 0x8;
  // 0x8 belongs to neither class. The set still succeeds, and the order left by SECAM L stays.
  ASSERT_EQ(Set(f, PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STANDARD, &v), STATUS_SUCCESS);
  EXPECT_EQ(Describe(PinRanges(f)[0]), "YV12 704x576 std 1FF5F0");
  // The templates themselves were never written: each filter edited its own copies.
  EXPECT_EQ(VideoCapturePinDescriptor.PinDescriptor.DataRangesCount, listed);
}

TEST_F(StandardVideoTest, RangeRewriteStopsWhenAnEditFails) {
  CDevice* d = StartBoard(Kind(BOARD_KIND_H));
  // The descriptor's first range pointer is compared after each failed rewrite. A partial rewrite
  // must never leave the shared template pointing elsewhere.
  const KSDATARANGE* first = VideoCapturePinDescriptor.PinDescriptor.DataRanges[0];
  for (int failing : {1, 2}) {
    SCOPED_TRACE(failing);
    HANDLE f = OpenVideo(0, 0);
    // The first, then the second, edit with this pool tag is made to fail. Either way the set
    // still succeeds and stores PAL B, but the rewrite goes no further.
    ks::FailNthKsEdit(failing, MakePoolTag("Vamp"));
    KSPROPERTY_VIDEODECODER_S v{};
    v.Value = KS_AnalogVideo_PAL_B;
    EXPECT_EQ(Set(f, PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STANDARD, &v), STATUS_SUCCESS);
    EXPECT_EQ(d->m_nAnalogVideoDecoderStandard.Load(), (ULONG)KS_AnalogVideo_PAL_B);
    EXPECT_EQ(VideoCapturePinDescriptor.PinDescriptor.DataRanges[0], first);
    // Injected failures are cleared before the filter is closed and the next pass opens a fresh
    // one, so each pass fails only its own edit.
    ks::ClearKsFaults();
    CloseFilter(f);
  }
}

TEST_F(StandardVideoTest, SevenEntryBoardsTakeTheStandardsVariantEverywhere) {
  StartBoard(Kind(BOARD_KIND_I));
  HANDLE f = OpenVideo(0, 0);
  // Before any set, the ranges start with the NTSC variant, 720x480 with 0xA07.
  ASSERT_EQ(Describe(PinRanges(f)[0]), "YUY2 720x480 std A07");
  KSPROPERTY_VIDEODECODER_S v{};
  v.Value = KS_AnalogVideo_PAL_I;
  ASSERT_EQ(Set(f, PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STANDARD, &v), STATUS_SUCCESS);
  std::vector<std::string> got;
  for (const auto& r : PinRanges(f)) got.push_back(Describe(r));
  // After PAL I, each of the seven ranges takes its 576-line or 288-line form with the PAL mask,
  // and the original order of widths is kept.
  EXPECT_EQ(got,
            (std::vector<std::string>{"YUY2 720x576 std 1FF5F0", "YUY2 704x576 std 1FF5F0", "YUY2 640x576 std 1FF5F0",
                                      "YUY2 360x288 std 1FF5F0", "YUY2 352x288 std 1FF5F0", "YUY2 320x288 std 1FF5F0",
                                      "YUY2 256x288 std 1FF5F0"}));
}

TEST_F(StandardVideoTest, RangeCountBoardsListTenOrFiftyEight) {
  // The board starts with CustomCloneFiltersProperty set to 3. Each count below is read after a
  // STANDARD query, since a query is what rewrites the ranges.
  CDevice* d = StartBoard(Kind(BOARD_KIND_D), {{u"CustomCloneFiltersProperty", 3}});
  HANDLE f = OpenVideo(0, 0);
  KSPROPERTY_VIDEODECODER_S v{};
  // With the switch at 1 the list holds 10 ranges. With it at 0 it holds 58.
  d->m_nAnalogVideoUStreamPatch.Store(1u);
  ASSERT_EQ(Get(f, PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STANDARD, &v), STATUS_SUCCESS);
  EXPECT_EQ(PinRanges(f).size(), 10u);
  d->m_nAnalogVideoUStreamPatch.Store(0u);
  ASSERT_EQ(Get(f, PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STANDARD, &v), STATUS_SUCCESS);
  EXPECT_EQ(PinRanges(f).size(), 58u);
}

// ---- video compression and dropped frames -----------------------------------------------------------------

TEST_F(StandardVideoTest, CompressionServesH264FiltersByTheirChannelIndex) {
  CDevice* d = StartBoard(Kind(BOARD_KIND_ENCODER));
  // The first argument selects the filter: 4 and 8 are the two H.264 filters and 0 is raw video.
  // All three are opened on channel 1. The loop below shows that the two H.264 filters land on
  // array indexes 1 and 5.
  HANDLE main1 = OpenVideo(4, 1), sub1 = OpenVideo(8, 1), raw = OpenVideo(0, 1);

  KSPROPERTY_VIDEOCOMPRESSION_GETINFO_S info;
  std::memset(&info, 0x5A, sizeof(info));
  ASSERT_EQ(Get(main1, PROPSETID_VIDCAP_VIDEOCOMPRESSION, KSPROPERTY_VIDEOCOMPRESSION_GETINFO, &info), STATUS_SUCCESS);
  EXPECT_EQ(info.DefaultKeyFrameRate, 15);
  EXPECT_EQ(info.DefaultPFrameRate, 3);
  EXPECT_EQ(info.DefaultQuality, 5000);
  EXPECT_EQ(info.Capabilities, 5);
  // GETINFO fills only the four checked fields. The 0x5A fill shows NumberOfQualitySettings is
  // never written.
  EXPECT_EQ(info.NumberOfQualitySettings, 0x5A5A5A5A);  // the caller's own bytes

  struct Case {
    HANDLE filter;
    ULONG index;
  };
  for (Case c : {Case{main1, 1}, Case{sub1, 5}}) {
    SCOPED_TRACE(c.index);
    KSPROPERTY_VIDEOCOMPRESSION_S v{};
    // Ids 1 to 3 store 31, 32 and 33 with 0x08000000 set. The key-frame rate, for example, becomes
    // 0x0800001F, and a GET returns 31 with the flag removed.
    for (ULONG id = 1; id <= 3; id++) {
      v.Value = 30 + (LONG)id;
      ASSERT_EQ(Set(c.filter, PROPSETID_VIDCAP_VIDEOCOMPRESSION, id, &v), STATUS_SUCCESS);
    }
    EXPECT_EQ(d->m_nAnalogVideoCompressionKeyframeRate[c.index].Load(), 31u | 0x08000000u);
    EXPECT_EQ(d->m_nAnalogVideoCompressionPfrmesPerKeyframe[c.index].Load(), 32u | 0x08000000u);
    EXPECT_EQ(d->m_nAnalogVideoCompressionQuality[c.index].Load(), 33u | 0x08000000u);
    v.Value = 0;
    ASSERT_EQ(Get(c.filter, PROPSETID_VIDCAP_VIDEOCOMPRESSION, 1, &v), STATUS_SUCCESS);
    EXPECT_EQ(v.Value, 31);
    // A key-frame rate of 0 is a key-frame request; the rate stays.
    v.Value = 0;
    ASSERT_EQ(Set(c.filter, PROPSETID_VIDCAP_VIDEOCOMPRESSION, 1, &v), STATUS_SUCCESS);
    EXPECT_EQ(d->m_nAnalogVideoCompressionOverrideKeyframe[c.index].Load(), 1u);
    EXPECT_EQ(d->m_nAnalogVideoCompressionKeyframeRate[c.index].Load(), 31u | 0x08000000u);
    // A pending request stays as it is; the value of the override is ignored.
    d->m_nAnalogVideoCompressionOverrideKeyframe[c.index].Store(2u);
    v.Value = 9;
    // Id 4 with a pending override of 2 leaves the 2 in place. The 9 sent is not stored anywhere
    // that is checked.
    ASSERT_EQ(Set(c.filter, PROPSETID_VIDCAP_VIDEOCOMPRESSION, 4, &v), STATUS_SUCCESS);
    EXPECT_EQ(d->m_nAnalogVideoCompressionOverrideKeyframe[c.index].Load(), 2u);
    EXPECT_EQ(Get(c.filter, PROPSETID_VIDCAP_VIDEOCOMPRESSION, 5, &v), STATUS_NOT_SUPPORTED);
  }

  // A raw-video filter: success, nothing written either way.
  std::vector<ULONG> before = test_support::LoadAll(d->m_nAnalogVideoCompressionKeyframeRate, 32);
  KSPROPERTY_VIDEOCOMPRESSION_S v;
  std::memset(&v, 0x5A, sizeof(v));
  EXPECT_EQ(Get(raw, PROPSETID_VIDCAP_VIDEOCOMPRESSION, 1, &v), STATUS_SUCCESS);
  // The raw filter's GET succeeds but leaves the 0x5A bytes in the value, and its SET writes
  // nothing.
  EXPECT_EQ(v.Value, 0x5A5A5A5A);
  v.Value = 44;
  EXPECT_EQ(Set(raw, PROPSETID_VIDCAP_VIDEOCOMPRESSION, 1, &v), STATUS_SUCCESS);
  EXPECT_EQ(test_support::LoadAll(d->m_nAnalogVideoCompressionKeyframeRate, 32), before);

  // An index beyond the 32-entry arrays is refused.
  HANDLE far = OpenVideo(8, 28);
  v.Value = 12;
  EXPECT_EQ(Set(far, PROPSETID_VIDCAP_VIDEOCOMPRESSION, 1, &v), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(test_support::LoadAll(d->m_nAnalogVideoCompressionKeyframeRate, 32), before);
}

TEST_F(StandardVideoTest, CapturePinAnswersDroppedFramesAndCompressionOfItsFilter) {
  CDevice* d = StartBoard(Kind(BOARD_KIND_ENCODER));
  HANDLE f = OpenVideo(4, 0);
  HANDLE pin = CreateCapturePin(f);
  // The pin context's counters are set directly, and the handler reports them. 704 × 480 × 12 / 8
  // = 506880 bytes per frame.
  g_pinContext.nPictureNumber.Store(1234u);
  g_pinContext.nDropCount.Store(0u);
  g_pinContext.nFrameBytes.Store(704u * 480 * 12 / 8);
  KSPROPERTY_DROPPEDFRAMES_CURRENT_S frames;
  // The 0x77 fill means each checked field must have been written by the handler.
  std::memset(&frames, 0x77, sizeof(frames));
  ASSERT_EQ(Get(pin, PROPSETID_VIDCAP_DROPPEDFRAMES, KSPROPERTY_DROPPEDFRAMES_CURRENT, &frames), STATUS_SUCCESS);
  EXPECT_EQ(frames.PictureNumber, 1234);
  EXPECT_EQ(frames.DropCount, 0);
  EXPECT_EQ(frames.AverageFrameSize, 506880u);

  KSPROPERTY_VIDEOCOMPRESSION_S v{};
  v.Value = 3;
  // The pin answers compression for its filter. The filter on channel 0 stores quality 3 with the
  // flag, 0x08000003, at index 0.
  ASSERT_EQ(Set(pin, PROPSETID_VIDCAP_VIDEOCOMPRESSION, KSPROPERTY_VIDEOCOMPRESSION_QUALITY, &v), STATUS_SUCCESS);
  EXPECT_EQ(d->m_nAnalogVideoCompressionQuality[0].Load(), 3u | 0x08000000u);
}

}  // namespace
}  // namespace props_test

namespace props_test {
namespace {

// Stop frees the identity record and the board state while a filter stays open: the
// handlers read neither afterwards (run under AddressSanitizer to see it).
TEST_F(StandardVideoTest, RequestsAfterStopReadNoFreedState) {
  CDevice* d = StartBoard(Kind(BOARD_KIND_ENCODER));
  HANDLE f = OpenVideo(4, 0);
  // The first range pointer is kept to show that no rewrite happens once the board is stopped.
  const KSDATARANGE* first = VideoCapturePinDescriptor.PinDescriptor.DataRanges[0];
  ReleaseMonitors();  // the stop ends the monitor itself
  // The encoder board is the most recently started device, so it is stopped by the last index.
  // Both pointers must then be null.
  ASSERT_EQ(harness->StopDevice(harness->DeviceCount() - 1), STATUS_SUCCESS);
  ASSERT_EQ(d->m_pPciIdentity, nullptr);
  ASSERT_EQ(d->m_pBoardState, nullptr);
  // Set once the monitor thread, which follows the signal into these, has stopped.
  d->m_nAnalogVideoFrameRate.Store(60u);
  d->m_nAnalogVideoResolution.Store(1920u << 16u | 1080u);
  d->m_nAnalogVideoDecoderStatus.Store(1u);

  std::vector<uint8_t> list(8 + 8 * 64);
  KSPROPERTY_VIDEOCONTROL_FRAME_RATES_S request{};
  ULONG returned = 0;
  EXPECT_EQ(
      client.Property({f}, PROPSETID_VIDCAP_VIDEOCONTROL, KSPROPERTY_VIDEOCONTROL_FRAME_RATES, KSPROPERTY_TYPE_GET,
                      reinterpret_cast<uint8_t*>(&request) + 24, 16, list.data(), (ULONG)list.size(), &returned),
      STATUS_SUCCESS);
  // 248 bytes is 8 + 8 × 30. A 1920x1080 signal at 60 is halved to 30 entries, and the fractional
  // flag, which lives in the freed board state, is not read.
  EXPECT_EQ(returned, 8u + 8 * 30);  // halved by the pixel rule; no fraction without the state
  KSPROPERTY_VIDEODECODER_CAPS_S caps{};
  EXPECT_EQ(Get(f, PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_CAPS, &caps), STATUS_SUCCESS);
  // Without an identity record the caps are the full union 0x1FFFF7, as for an unrestricted board.
  EXPECT_EQ(caps.StandardsSupported, 0x1FFFF7u);
  KSPROPERTY_VIDEODECODER_S v{};
  v.Value = KS_AnalogVideo_PAL_B;
  EXPECT_EQ(Set(f, PROPSETID_VIDCAP_VIDEODECODER, KSPROPERTY_VIDEODECODER_STANDARD, &v), STATUS_SUCCESS);
  // The standard is still stored, so the set handler works without the board state.
  EXPECT_EQ(d->m_nAnalogVideoDecoderStandard.Load(), (ULONG)KS_AnalogVideo_PAL_B);
  EXPECT_EQ(VideoCapturePinDescriptor.PinDescriptor.DataRanges[0], first);  // no board: no rewrite
}

}  // namespace
}  // namespace props_test
