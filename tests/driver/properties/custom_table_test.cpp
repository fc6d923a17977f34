// The custom set as a whole: its 185 ids, each one's directions and value size through
// the request path, refusals before any handler runs, ids outside the set, and the flag
// and scope rules of the per-channel and device words.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "driver/streaming/templates.h"
#include "tests/driver/properties/custom_property_fixture.h"

namespace vorlix_test {
namespace {

// The ids by the property lists they come from.
std::set<ULONG> Range(ULONG first, ULONG last) {
  // Inclusive on both ends: Range(700, 710) yields the 11 ids 700 through 710, and a first above
  // last yields an empty set.
  std::set<ULONG> s;
  for (ULONG i = first; i <= last; i++) s.insert(i);
  return s;
}
// Returns the union of every part below. std::set drops an id listed twice, so an id left out or
// added here without a matching table row is caught by the size check against kCustomPropertyCount
// in the first test.
std::set<ULONG> AllIds() {
  std::set<ULONG> ids = {0, 1, 2, 5, 6, 8, 9, 10, 11};
  // The parts need not be in id order or disjoint; 4 and 890 sit in a later list, and the set
  // sorts them.
  for (auto part : {Range(700, 710),
                    std::set<ULONG>{200, 201},
                    Range(203, 212),
                    Range(214, 226),
                    Range(230, 242),
                    Range(244, 255),
                    Range(270, 279),
                    std::set<ULONG>{290, 370, 371},
                    Range(300, 304),
                    std::set<ULONG>{310, 350, 351, 360, 361},
                    Range(400, 415),
                    std::set<ULONG>{422, 423, 424, 430, 431, 450, 451, 452, 500, 600, 601, 602, 610, 611, 612, 4, 890},
                    Range(900, 907),
                    Range(910, 913),
                    std::set<ULONG>{915, 916, 917, 929, 930, 931, 940, 941, 942},
                    Range(920, 924),
                    Range(950, 967),
                    Range(970, 974),
                    std::set<ULONG>{980, 981, 982},
                    Range(990, 994),
                    std::set<ULONG>{995, 996}})
    ids.insert(part.begin(), part.end());
  // The set comes back in ascending order, so the loops over it visit ids from 0 upward.
  return ids;
}

// Ids whose row has a get handler and no set handler; the loops add 701 to 710 and 900 to 907. An
// id in neither this set nor kSetOnly has both handlers.
const std::set<ULONG> kGetOnly = [] {
  std::set<ULONG> s = {0,   2,   4,   5,   6,   8,   9,   11,  211, 223, 230, 239, 241, 271, 274,
                       300, 301, 302, 303, 304, 351, 361, 370, 371, 430, 431, 942, 981, 996};
  for (ULONG i = 701; i <= 710; i++) s.insert(i);
  for (ULONG i = 900; i <= 907; i++) s.insert(i);
  return s;
}();
// Ids whose row has a set handler and no get handler; a get on any of them is refused with
// STATUS_NOT_FOUND in the request-path test.
const std::set<ULONG> kSetOnly = [] {
  std::set<ULONG> s = {406, 601, 602, 700, 915, 916, 917, 929, 930, 931, 950, 951,
                       953, 954, 955, 959, 965, 966, 991, 992, 993, 994, 995};
  for (ULONG i = 920; i <= 924; i++) s.insert(i);
  for (ULONG i = 971; i <= 974; i++) s.insert(i);
  return s;
}();

// The value size in bytes a row demands. Ids 11 and 996 give 8, 206 and 207 give 12, the ids in
// k16 give 16, 995 gives 74, and every other id gives 4. For example, 310 gives 16 and 403 gives
// 4.
ULONG ExpectedMinData(ULONG id) {
  static const std::set<ULONG> k16 = {310, 423, 702, 704, 706, 708, 710, 890, 921, 922, 923, 924, 958, 960,
                                      961, 962, 963, 970, 971, 972, 973, 974, 981, 991, 992, 993, 994};
  if (id == 11) return 8;
  if (id == 206 || id == 207) return 12;
  if (k16.count(id)) return 16;
  if (id == 995) return 74;
  if (id == 996) return 8;
  return 4;
}

TEST(CustomTableTest, OneRowPerIdWithTheItemsKsSees) {
  const std::set<ULONG> ids = AllIds();
  // ASSERT rather than EXPECT, because the per-item checks below mean something only when the
  // table and the id list have the same size.
  ASSERT_EQ(ids.size(), kCustomPropertyCount);
  const KSPROPERTY_SET& set = CustomDevicePropertySet();
  EXPECT_EQ(*set.Set, KSPROPSETID_CustomDevice);
  ASSERT_EQ(set.PropertiesCount, kCustomPropertyCount);
  std::set<ULONG> seen;
  for (ULONG i = 0; i < set.PropertiesCount; i++) {
    const KSPROPERTY_ITEM& item = set.PropertyItem[i];
    SCOPED_TRACE(item.PropertyId);
    // insert reports false for an id already seen, so two rows with one id fail here.
    EXPECT_TRUE(seen.insert(item.PropertyId).second);
    EXPECT_TRUE(ids.count(item.PropertyId));
    EXPECT_EQ(item.MinData, ExpectedMinData(item.PropertyId));
    // MinProperty follows MinData except for 995 and 996, which take 24. For example, 995 has
    // MinData 74 but MinProperty 24, while 310 has 16 for both.
    ULONG minProperty = item.PropertyId >= 995 ? 24 : ExpectedMinData(item.PropertyId);
    EXPECT_EQ(item.MinProperty, minProperty);
    // Handler presence comes from the two direction sets. 406 is set-only, so its get handler must
    // be null; 0 is get-only, so its set handler must be null; 200 is in neither, so both are
    // present.
    EXPECT_EQ(item.GetPropertyHandler != nullptr, !kSetOnly.count(item.PropertyId));
    EXPECT_EQ(item.SetPropertyHandler != nullptr, !kGetOnly.count(item.PropertyId));
    // Every item is checked for no value list, no relations and no support handler.
    EXPECT_EQ(item.Values, nullptr);
    EXPECT_EQ(item.RelationsCount, 0u);
    EXPECT_EQ(item.SupportHandler, nullptr);
    // The lookup must find each item by its id; the dereference relies on it never returning null
    // for an id in the table.
    EXPECT_EQ(FindCustomPropertyRow(item.PropertyId)->id, item.PropertyId);
  }
  // Ids in the gaps between parts (3, 7, 202, 213, 243), ids past the end (12, 999, 1000) and the
  // largest ULONG have no row.
  for (ULONG id : {3u, 7u, 12u, 202u, 213u, 243u, 999u, 1000u, 0xFFFFFFFFu})
    EXPECT_EQ(FindCustomPropertyRow(id), nullptr);
  // Every row has a value name of its own, also rows that share a handler and an array.
  std::map<std::string, ULONG> names;
  for (ULONG id : ids) {
    const CustomPropertyRow* row = FindCustomPropertyRow(id);
    // emplace leaves the map unchanged when the name is already present, and at then points to the
    // earlier id, which the message reports.
    auto [at, fresh] = names.emplace(row->name, id);
    EXPECT_TRUE(fresh) << row->name << " names ids " << at->second << " and " << id;
  }
  // 431 shares its array with 430 (both use m_nEncoderVideoFrameCounts in kWordCases) yet has a
  // name of its own.
  EXPECT_STREQ(FindCustomPropertyRow(431)->name, "CustomEncoderVideoFrameCountsPropertyB");
}

TEST(CustomTableTest, TheCaptureFilterTemplatesCarryTheSet) {
  // The templates are filled here, so the tables are read only after this call.
  InitializeStreamingTemplates();
  const KSAUTOMATION_TABLE* tables[] = {&VideoFilterAutomation, &AudioFilterAutomation};
  for (const KSAUTOMATION_TABLE* t : tables) {
    ASSERT_GE(t->PropertySetsCount, 1u);
    // The custom set is the last set of each table, after any standard sets.
    const KSPROPERTY_SET& last = t->PropertySets[t->PropertySetsCount - 1];
    EXPECT_EQ(*last.Set, KSPROPSETID_CustomDevice);
    EXPECT_EQ(last.PropertiesCount, kCustomPropertyCount);
    // This is pointer equality: both templates point at the one item array of
    // CustomDevicePropertySet, not at a copy of it.
    EXPECT_EQ(last.PropertyItem, CustomDevicePropertySet().PropertyItem);
  }
  // The audio filter has one set, so the custom set is its only set; the video filter carries four
  // others before it.
  EXPECT_EQ(VideoFilterAutomation.PropertySetsCount, 5u);
  EXPECT_EQ(AudioFilterAutomation.PropertySetsCount, 1u);
}

// Every row through the request path: the directions it has succeed with MinData bytes,
// the others are refused; a buffer one byte short is refused and left as it was; a get
// with no buffer asks for the size.
TEST_F(CustomPropertyTest, EveryRowDirectionsAndSizes) {
  Start();
  for (ULONG id : AllIds()) {
    SCOPED_TRACE(id);
    ULONG minData = ExpectedMinData(id);
    // Eight extra bytes of 0xCD past MinData reveal any write beyond the value; before keeps the
    // untouched copy.
    std::vector<UCHAR> buffer(minData + 8, 0xCD), before;
    bool hasGet = !kSetOnly.count(id), hasSet = !kGetOnly.count(id);

    before = buffer;
    ULONG returned = 0;
    // A buffer one byte short, e.g. 7 bytes for id 11. A get-capable row answers
    // STATUS_BUFFER_TOO_SMALL and a set-only row answers STATUS_NOT_FOUND, so a missing direction
    // is reported ahead of the size.
    EXPECT_EQ(Get(filter_, id, buffer.data(), minData - 1, &returned),
              hasGet ? STATUS_BUFFER_TOO_SMALL : STATUS_NOT_FOUND);
    EXPECT_EQ(buffer, before);
    // A null buffer of length 0 is a size query, answered with STATUS_BUFFER_OVERFLOW and returned
    // set to MinData.
    EXPECT_EQ(Get(filter_, id, nullptr, 0, &returned), hasGet ? STATUS_BUFFER_OVERFLOW : STATUS_NOT_FOUND);
    if (hasGet) {
      EXPECT_EQ(returned, minData);
    }
    if (hasGet) {
      // A get writes nothing beyond MinData, and reports at most what the buffer holds.
      NTSTATUS s = Get(filter_, id, buffer.data(), minData, &returned);
      EXPECT_TRUE(s == STATUS_SUCCESS) << std::hex << s;
      EXPECT_LE(returned, minData);
      // The bytes from MinData on must still be 0xCD.
      EXPECT_TRUE(std::equal(buffer.begin() + minData, buffer.end(), before.begin() + minData));
    }

    // An all-zero value of exactly MinData bytes; the first Set sends it one byte short.
    std::vector<UCHAR> zero(minData, 0);
    EXPECT_EQ(Set(filter_, id, zero.data(), minData - 1), hasSet ? STATUS_BUFFER_TOO_SMALL : STATUS_NOT_FOUND);
    // Id 957 is checked only for the short-buffer refusal; no success is asserted for a zero value
    // on it.
    if (hasSet && id != 957) {
      EXPECT_EQ(Set(filter_, id, zero.data(), minData), STATUS_SUCCESS);
    }
  }
}

TEST_F(CustomPropertyTest, IdsOutsideTheSetAndMalformedRequestsAreRefused) {
  Start();
  // Each of 227, 256, 305, 603 and 711 is the first id past a part's range (226, 255, 304, 602,
  // 710), so an off-by-one bound in the lookup would show here.
  for (ULONG id : {3u, 7u, 12u, 202u, 213u, 227u, 243u, 256u, 305u, 603u, 711u, 999u, 1000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(id);
    ULONG v = 0x12345678;
    EXPECT_EQ(Get(filter_, id, &v, 4), STATUS_NOT_FOUND);
    // The sentinel must stay, because a refused get writes nothing.
    EXPECT_EQ(v, 0x12345678u);
    EXPECT_EQ(Set(filter_, id, &v, 4), STATUS_NOT_FOUND);
  }
  // A request shorter than the property header never reaches a handler.
  KSPROPERTY p = {KSPROPSETID_CustomDevice, 10, KSPROPERTY_TYPE_SET};
  ULONG v = 7, returned = 0;
  // A property part one byte shorter than KSPROPERTY is refused with STATUS_INVALID_BUFFER_SIZE.
  EXPECT_EQ(client_->DeviceIoControl(filter_, IOCTL_KS_PROPERTY, &p, sizeof(p) - 1, &v, 4, &returned),
            STATUS_INVALID_BUFFER_SIZE);
  // Id 10 is the row that sets m_nMunaulUsbPipeSelect (see the device-word table below). The word
  // still reads 0 after the set of 7, which shows its handler never ran.
  EXPECT_EQ(Dev()->m_nMunaulUsbPipeSelect.Load(), 0u);
  // Get and set at once is no request.
  p.Flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET;
  EXPECT_EQ(client_->DeviceIoControl(filter_, IOCTL_KS_PROPERTY, &p, sizeof(p), &v, 4, &returned),
            STATUS_INVALID_PARAMETER);
}

// ---- the flag and scope rules ------------------------------------------------------------

enum Rule { kFlagMask, kRawMask, kRawRaw, kFlagClear, kRawClear, kGetRaw };
// One per-channel word row. A set of 5 stores 0x08000005 under kFlagMask and kFlagClear, and plain
// 5 otherwise. A get of a stored 0x88000005 gives 5 under kFlagMask and kRawMask, 0x80000005 under
// kFlagClear and kRawClear, and the word unchanged under kRawRaw and kGetRaw. kGetRaw rows have no
// set.
struct WordCase {
  ULONG id;
  // Returns the first element of the row's array in the given device; the test indexes it with the
  // entry the scope selects.
  Shared<ULONG>* (*array)(CDevice*);
  int entries;  // 16, 32, 0 = entry 0 only, -32 = filter channel
  Rule rule;
};
// A captureless lambda converts to the function-pointer type of WordCase::array, and d->m names an
// array that decays to a pointer to its first entry.
#define ARRAY(m) [](CDevice* d) -> Shared<ULONG>* { return d->m; }
// Rows 430 and 431 address the same array, so each case must leave its entry at 0 for the next.
const WordCase kWordCases[] = {
    {200, ARRAY(m_nAnalogVideoDeinterlaceType), 16, kFlagMask},
    {204, ARRAY(m_nAnalogVideoProcAmpGain), 0, kFlagClear},
    {212, ARRAY(m_nAnalogVideoDemiseType), 16, kFlagMask},
    {217, ARRAY(m_nAnalogVideoDenoiseType), 16, kFlagMask},
    {219, ARRAY(m_nAnalogVideoAutoPhaseType), 0, kRawClear},
    {244, ARRAY(m_nAnalogVideoVerticalMirror), 16, kRawMask},
    {245, ARRAY(m_nAnalogVideoHorizontalMirror), 16, kRawMask},
    {246, ARRAY(m_nAnalogVideoSkipFrameRate), 16, kFlagMask},
    {247, ARRAY(m_nAnalogVideoAvgFrameRate), 16, kFlagMask},
    {249, ARRAY(m_nAnalogVideoRotate), 16, kFlagMask},
    {275, ARRAY(m_nAnalogVideoScaleType), 16, kRawMask},
    {350, ARRAY(m_nPreviewVideoResolution), 32, kFlagMask},
    {351, ARRAY(m_nPreviewVideoFrameCounts), 32, kGetRaw},
    {360, ARRAY(m_nPreviewAudioSampleFrequency), 32, kRawRaw},
    {361, ARRAY(m_nPreviewAudioFrameCounts), 32, kGetRaw},
    {400, ARRAY(m_nEncoderVideoFormat), 32, kFlagMask},
    {401, ARRAY(m_nEncoderVideoResolution), 32, kFlagMask},
    {402, ARRAY(m_nEncoderVideoSkipFrameRate), 32, kFlagMask},
    {403, ARRAY(m_nEncoderVideoBitRate), 32, kFlagMask},
    {404, ARRAY(m_nEncoderVideoQuality), 32, kFlagMask},
    {405, ARRAY(m_nEncoderVideoGop), 32, kFlagMask},
    {407, ARRAY(m_nEncoderVideoBitRateMode), 32, kFlagMask},
    {408, ARRAY(m_nEncoderVideoQPStep), 32, kFlagMask},
    {409, ARRAY(m_nEncoderVideoPeakBitRate), 32, kFlagMask},
    {410, ARRAY(m_nEncoderVideoTroughQuality), 32, kFlagMask},
    {411, ARRAY(m_nEncoderVideoBframesPerKeyframe), 32, kFlagMask},
    {412, ARRAY(m_nEncoderVideoProfile), 32, kFlagMask},
    {413, ARRAY(m_nEncoderVideoAspectRatio), 32, kFlagMask},
    {414, ARRAY(m_nEncoderVideoLevel), 32, kFlagMask},
    {415, ARRAY(m_nEncoderVideoEntropy), 32, kFlagMask},
    {422, ARRAY(m_nEncoderVideoAvgFrameRate), 32, kFlagMask},
    {430, ARRAY(m_nEncoderVideoFrameCounts), 32, kGetRaw},
    {431, ARRAY(m_nEncoderVideoFrameCounts), 32, kGetRaw},
    {450, ARRAY(m_nEncoderAudioFormat), 32, kFlagMask},
    {451, ARRAY(m_nEncoderAudioFrequency), 32, kFlagMask},
    {452, ARRAY(m_nEncoderAudioBitRate), 32, kFlagMask},
    {910, ARRAY(m_nMotionTemporalSensitivity), -32, kFlagMask},
    {911, ARRAY(m_nMotionSpatialSensitivity), -32, kFlagMask},
    {912, ARRAY(m_nMotionLevelSensitivity), -32, kFlagMask},
    {913, ARRAY(m_nMotionSpeed), -32, kFlagMask},
};

// The channel index of a filter: its channel, plus 4 from stream index 8 on (the H.264
// sub streams and above); stream index 7, the last main stream, keeps the channel.
TEST_F(CustomPropertyTest, ChannelIndexTurnsAtStreamIndexEight) {
  Start();
  CDevice* d = Dev();
  // All cases use channel 1. Stream indexes 0, 4 and 7 address entry 1, while 8, 11 and 15 address
  // 1 + 4 = 5.
  const struct { ULONG streamIndex, entry; } cases[] = {{0, 1}, {4, 1}, {7, 1}, {8, 5}, {11, 5}, {15, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.streamIndex);
    HANDLE f = Open(1, c.streamIndex);
    ASSERT_NE(f, nullptr);
    // The whole array is cleared first, so the only nonzero entry afterwards is the one this
    // iteration's set wrote.
    StoreZero(d->m_nEncoderVideoBitRate);
    Set(403, 4000000, f);
    for (ULONG entry = 0; entry < 32; entry++)
      EXPECT_EQ(d->m_nEncoderVideoBitRate[entry].Load(), entry == c.entry ? 0x08000000u | 4000000u : 0u) << entry;
    // The get returns the value without the added bit.
    EXPECT_EQ(Get(403, f), 4000000u);
  }
}

// Set 5 and get back through the sub-stream filter of channel 1: per-channel words land
// in entry 5, filter-channel words in entry 1, entry-0 words in entry 0.
TEST_F(CustomPropertyTest, FlagAndScopeRulesOfEveryChannelWord) {
  Start();
  // The sub-stream filter of channel 1 at stream index 8, which the previous test showed maps
  // per-channel words to entry 5.
  HANDLE sub = Open(1, 8);
  ASSERT_NE(sub, nullptr);
  for (const WordCase& c : kWordCases) {
    SCOPED_TRACE(c.id);
    Shared<ULONG>* a = c.array(Dev());
    // An entries count of 0 picks entry 0, a negative count picks the filter's channel 1, and any
    // other count picks entry 5. For example, 204 uses 0, 910 uses 1 and 403 uses 5.
    ULONG entry = c.entries == 0 ? 0 : c.entries < 0 ? 1 : 5;
    bool flagged = c.rule == kFlagMask || c.rule == kFlagClear;
    // kGetRaw rows have no set handler, so only the get half runs for them.
    if (c.rule != kGetRaw) {
      Set(c.id, 5, sub);
      EXPECT_EQ(a[entry].Load(), flagged ? 0x08000005u : 5u);
      // Entries 0, 1, 4 and 5 are where a wrong scope or a missing +4 would land. None of them
      // except the target may carry 5 in its low 16 bits.
      for (ULONG other : {0u, 1u, 4u, 5u})
        if (other != entry) {
          EXPECT_NE(a[other].Load() & 0xFFFF, 5u) << "entry " << other;
        }
    }
    // A word with both 0x80000000 and 0x08000000 set shows which high bits each rule's get keeps.
    a[entry].Store(0x88000005u);
    ULONG expected = c.rule == kFlagClear || c.rule == kRawClear ? 0x80000005u
                     : c.rule == kRawRaw || c.rule == kGetRaw    ? 0x88000005u
                                                                 : 5u;
    EXPECT_EQ(Get(c.id, sub), expected);
    // Reset to 0 so the next case starts from zero, even when it uses the same array, as 430 and
    // 431 do.
    a[entry].Store(0u);
  }
}

// Device scalars store and return the word as given, flag bits included.
TEST_F(CustomPropertyTest, DeviceWordsStoreAndReturnAsGiven) {
  Start();
  struct Case {
    ULONG id;
    Shared<ULONG>* (*word)(CDevice*);
  };
// Takes the address of a scalar member, unlike ARRAY, which names a whole array.
#define WORD(m) [](CDevice* d) -> Shared<ULONG>* { return &d->m; }
  const Case cases[] = {
      {10, WORD(m_nMunaulUsbPipeSelect)},
      {205, WORD(m_nAnalogVideoSwitchSpeed)},
      {208, WORD(m_nAnalogVideoFrameRate)},
      {209, WORD(m_nAnalogVideoScaleOutput)},
      {210, WORD(m_nAnalogVideoResolution)},
      {214, WORD(m_nAnalogVideo720Output)},
      {215, WORD(m_nAnalogVideoUStreamPatch)},
      {216, WORD(m_nAnalogVideoQueueBufferSize)},
      {218, WORD(m_nAnalogVideoFlexibleFpsPatch)},
      {220, WORD(m_nAnalogVideoFlexibleResolutionPatch)},
      {224, WORD(m_nAnalogVideoVgaAspectRatio)},
      {225, WORD(m_nAnalogVideoVgaHActive)},
      {226, WORD(m_nAnalogVideoPinTopology)},
      {231, WORD(m_nAnalogVideoColorRange)},
      {232, WORD(m_nAnalogCrossbarVideoInputAutoScan)},
      {234, WORD(m_nAnalogVideoSog)},
      {235, WORD(m_nAnalogVideoDviYCbCr)},
      {236, WORD(m_nAnalogVideoVbiLinesEnable)},
      {237, WORD(m_nAnalogVideoVbiLines)},
      {238, WORD(m_nAnalogVideoSkypePatch)},
      {240, WORD(m_nAnalogVideoInputEq)},
      {248, WORD(m_nAnalogVideoInputBandwidth)},
      {250, WORD(m_nAnalogAudioStereoSystem)},
      {251, WORD(m_nAnalogAudioVolume)},
      {252, WORD(m_nAnalogAudioPinTopology)},
      {253, WORD(m_nAnalogAudioSampleFrequency)},
      {254, WORD(m_nAnalogAudioPassThrough)},
      {272, WORD(m_nAnalogVideoDirectDMA)},
      {273, WORD(m_nAnalogVideoSubEncoderEnable)},
      {276, WORD(m_nCompanyQuorin)},
      {277, WORD(m_nAnalogVideoHotPlugEnable)},
      {278, WORD(m_nAnalogVideoRGBColorConvertColorRange)},
      {279, WORD(m_nAnalogVideoHVSyncDelay)},
      {290, WORD(m_nAnalogActiveSubChannelNumber)},
      {424, WORD(m_nEncoderVideoQueueBufferSize)},
      {500, WORD(m_nCloneFilters)},
      {600, WORD(m_nVirtualCaptureDevice)},
      {610, WORD(m_nAnalogVideoMultiSyncChannels)},
      {611, WORD(m_nAnalogVideoMultiSyncPositionX)},
      {612, WORD(m_nAnalogVideoMultiSyncPositionY)},
      {940, WORD(m_nGpioDirection)},
      {982, WORD(m_nDebugPrints)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Every other word gets 0x88000005, so the high bits must survive both the store and the get
    // unchanged.
    ULONG v = c.id == 940 ? 0x88000000u : 0x88000005u;  // 940 drives no user line
    Set(c.id, v);
    // The device word holds exactly what was set, with no bit added or cleared.
    EXPECT_EQ(c.word(Dev())->Load(), v);
    EXPECT_EQ(Get(c.id), v);
  }
  // Read-only device words return what the driver holds.
  struct ReadCase {
    ULONG id;
    Shared<ULONG>* (*word)(CDevice*);
  };
  // Get-only rows (all four are in kGetOnly); the test writes the value straight into the device
  // word.
  const ReadCase reads[] = {{6, WORD(m_nSiliconTunerType)},
                            {223, WORD(m_nAnalogVideoInterleaved)},
                            {239, WORD(m_nAnalogVideoConnections)},
                            {271, WORD(m_nAnalogVideoSdiSingalStatus)}};
#undef WORD
  for (const ReadCase& c : reads) {
    c.word(Dev())->Store(0x88000007u);
    // The get returns the stored word unchanged, high bits included.
    EXPECT_EQ(Get(c.id), 0x88000007u) << c.id;
  }
}

// A channel index outside the array its row addresses is refused: nothing read or written
// (a clamp would silently change another channel's setting).
TEST_F(CustomPropertyTest, IndexesOutsideTheArraysAreRefused) {
  Start();
  HANDLE ch16 = Open(16, 0);   // outside the 16-entry arrays only
  HANDLE ch28s = Open(28, 9);  // channel index 32: outside the 32-entry arrays
  HANDLE ch40 = Open(40, 0);   // outside every array
  ASSERT_TRUE(ch16 && ch28s && ch40);
  struct Case {
    HANDLE filter;
    ULONG id;
    NTSTATUS status;
  };
  // Channel 16 fails only the 16-entry rows (200, 275) and passes the 32-entry 403 and the
  // filter-channel 910. Channel 28 at stream index 9 gives per-channel index 32, which fails 403
  // and 423, while 910 uses channel 28 and passes. Channel 40 fails every indexed row, yet device
  // word 10 and entry-0 word 204 still succeed.
  const Case cases[] = {
      {ch16, 200, STATUS_INVALID_PARAMETER},
      {ch16, 275, STATUS_INVALID_PARAMETER},
      {ch16, 403, STATUS_SUCCESS},
      {ch16, 910, STATUS_SUCCESS},
      {ch28s, 403, STATUS_INVALID_PARAMETER},
      {ch28s, 423, STATUS_INVALID_PARAMETER},
      {ch28s, 910, STATUS_SUCCESS},
      {ch40, 910, STATUS_INVALID_PARAMETER},
      {ch40, 890, STATUS_INVALID_PARAMETER},
      {ch40, 921, STATUS_INVALID_PARAMETER},
      {ch40, 900, STATUS_INVALID_PARAMETER},
      {ch40, 970, STATUS_INVALID_PARAMETER},
      {ch40, 10, STATUS_SUCCESS},
      {ch40, 204, STATUS_SUCCESS},
  };
  // A heap snapshot of the device's settings, taken again before each set.
  auto before = std::make_unique<CDeviceSettings>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ULONG minData = ExpectedMinData(c.id);
    // The 0x5A fill lets the test check that a refused get leaves every byte; it is also the
    // pattern a set sends.
    std::vector<UCHAR> value(minData, 0x5A);
    const CustomPropertyRow* row = FindCustomPropertyRow(c.id);
    // Only the directions the row has are tried, so get-only and set-only rows run one half.
    if (row->get != CustomGet::None) {
      EXPECT_EQ(Get(c.filter, c.id, value.data(), minData), c.status);
      if (c.status != STATUS_SUCCESS) {
        EXPECT_EQ(value, std::vector<UCHAR>(minData, 0x5A));
      }
    }
    if (row->set != CustomSet::None) {
      *before = *static_cast<CDeviceSettings*>(Dev());
      EXPECT_EQ(Set(c.filter, c.id, value.data(), minData), c.status);
      if (c.status != STATUS_SUCCESS) {
        // A byte comparison of the whole settings block shows a refused set wrote nothing
        // anywhere, not just in the addressed array.
        EXPECT_EQ(std::memcmp(before.get(), static_cast<CDeviceSettings*>(Dev()), sizeof(CDeviceSettings)), 0);
      }
    }
  }
}

}  // namespace
}  // namespace vorlix_test
