// What the property-page plug-in relies on of the custom set, line by line, through the
// I/O control as a program sends it: a 24-byte KSPROPERTY and a 4-byte value, answered
// with an HRESULT.
#include <gtest/gtest.h>

#include <vector>

#include "tests/driver/properties/custom_property_fixture.h"

namespace vorlix_test {
namespace {

// Sends every request as an application would, through the client's synchronous device control
// with IOCTL_KS_PROPERTY, so each result is an HRESULT-style LONG rather than an NTSTATUS.
class PluginContractTest : public CustomPropertyTest {
 protected:
  // Builds the KSPROPERTY from the custom set's GUID, the id and the get or set flag, then passes
  // the id and the call to AroundBracket and returns its result. The byte count is copied out only
  // when the caller gives a pointer, and it stays 0 if the call reports none.
  LONG Request(ULONG id, ULONG flags, ULONG* value, ULONG length = 4, ULONG* returned = nullptr) {
    KSPROPERTY p = {KSPROPSETID_CustomDevice, id, flags};
    ULONG r = 0;
    LONG hr = AroundBracket(id, [&] {
      return client_->SynchronousDeviceControl(filter_, IOCTL_KS_PROPERTY, &p, sizeof(p), value, length, &r);
    });
    if (returned) *returned = r;
    return hr;
  }
  // Seeds the value with 0xDEADBEEF so that a get which succeeds without writing shows up
  // unchanged, as the rows for ids 221 and 222 expect. Every get must succeed and report exactly 4
  // bytes.
  ULONG DoGet(ULONG id) {
    ULONG v = 0xDEADBEEF, returned = 0;
    EXPECT_EQ(Request(id, KSPROPERTY_TYPE_GET, &v, 4, &returned), ks::kSOk) << "get " << id;
    EXPECT_EQ(returned, 4u);
    return v;
  }
  // Sets always use the default 4-byte length and must succeed. A failure is labelled with its id.
  void DoSet(ULONG id, ULONG v) { EXPECT_EQ(Request(id, KSPROPERTY_TYPE_SET, &v), ks::kSOk) << "set " << id; }
};

// These are bit flags tested with &, so kBoth (3) counts as both kGet and kSet.
enum Dirs { kGet = 1, kSet = 2, kBoth = 3 };
// One row of the contract: which directions the id accepts, what to set, and what the device must
// hold and return afterwards.
struct Line {
  ULONG id;
  Dirs dirs;
  ULONG set;                    // the value a both-ways line sets
  ULONG (*expected)(CDevice*);  // what the get returns afterwards (or, get only, at all)
  ULONG (*stored)(CDevice*);    // the stored word, when the line says how it is stored
  // This value is compared with stored(d) only when stored is not null.
  ULONG storedValue;
};
// Captureless lambdas, so they convert to the plain function pointers in Line. V ignores the
// device. D reads a device word at the moment the row is checked, which is after its set.
#define V(x) [](CDevice*) -> ULONG { return x; }
#define D(expr) [](CDevice* d) -> ULONG { return expr; }

// Rows whose read-back differs from the value set show the conversions. Id 204 sets 0x800001FF,
// stores 0x880001FF and reads back 0x800001FF. Encoder ids 401 to 422 store the value with
// 0x08000000 added and read it back without it. Id 233 turns 1283x723 into 1280x722, and id 270
// turns 2 into 1. Set-only rows have a null expected function, and it is never called for them.
const Line kLines[] = {
    {0, kGet, 0, V(0x56781234), nullptr, 0},
    {2, kGet, 0, D(d->m_nBoardIndex.Load()), nullptr, 0},
    {6, kGet, 0, D(d->m_nSiliconTunerType.Load()), nullptr, 0},
    {9, kGet, 0, V(0x3), nullptr, 0},
    {201, kBoth, 3, V(0), D(d->m_nAnalogCrossbarVideoInput.Load()), 0},  // input 3 selects video 0 on this board
    {204, kBoth, 0x800001FF, V(0x800001FF), D(d->m_nAnalogVideoProcAmpGain[0].Load()), 0x880001FF},
    {208, kBoth, 60, V(60), D(d->m_nAnalogVideoFrameRate.Load()), 60},
    {209, kBoth, 1, V(1), D(d->m_nAnalogVideoScaleOutput.Load()), 1},
    {210, kBoth, 1920u << 16 | 1080, V(1920u << 16 | 1080), D(d->m_nAnalogVideoResolution.Load()), 1920u << 16 | 1080},
    {214, kBoth, 1, V(1), D(d->m_nAnalogVideo720Output.Load()), 1},
    {215, kBoth, 1, V(1), D(d->m_nAnalogVideoUStreamPatch.Load()), 1},
    {218, kBoth, 1, V(1), D(d->m_nAnalogVideoFlexibleFpsPatch.Load()), 1},
    {219, kBoth, 0x8800003F, V(0x8000003F), D(d->m_nAnalogVideoAutoPhaseType[0].Load()), 0x8800003F},
    {220, kBoth, 1, V(1), D(d->m_nAnalogVideoFlexibleResolutionPatch.Load()), 1},
    {221, kBoth, 7, V(0xDEADBEEF), nullptr, 0},  // the get leaves the buffer as it was
    {222, kBoth, 7, V(0xDEADBEEF), nullptr, 0},
    {223, kGet, 0, D(d->m_nAnalogVideoInterleaved.Load()), nullptr, 0},
    {224, kBoth, 6, V(6), D(d->m_nAnalogVideoVgaAspectRatio.Load()), 6},
    {225, kBoth, 1366, V(1366), D(d->m_nAnalogVideoVgaHActive.Load()), 1366},
    {230, kGet, 0,
     D(d->m_nCloneFilters.Load() ? d->m_nAnalogVideoDecoderStatus.Load() : d->m_nAnalogVideoDecoderStatus.Load() & 1),
     nullptr, 0},
    {231, kBoth, 0x21101, V(0x21101), D(d->m_nAnalogVideoColorRange.Load()), 0x21101},
    {232, kBoth, 0x12345, V(0x12345), D(d->m_nAnalogCrossbarVideoInputAutoScan.Load()), 0x12345},
    {233, kBoth, 1283u << 16 | 723, V(1280u << 16 | 722), D(d->m_nAnalogVideoCustomizedResolution.Load()),
     1280u << 16 | 722},
    {234, kBoth, 1, V(1), D(d->m_nAnalogVideoSog.Load()), 1},
    {238, kBoth, 1, V(1), D(d->m_nAnalogVideoSkypePatch.Load()), 1},
    {240, kBoth, 2, V(2), D(d->m_nAnalogVideoInputEq.Load()), 2},
    {241, kGet, 0, V(0), nullptr, 0},
    {242, kBoth, 3840u << 16 | 2160, V(3840u << 16 | 2160), D(d->m_nAnalogVideoMaximalResolution.Load()),
     3840u << 16 | 2160},
    {244, kBoth, 0x80000001, V(0x00000001), D(d->m_nAnalogVideoVerticalMirror[0].Load()), 0x80000001},
    {245, kBoth, 1, V(1), D(d->m_nAnalogVideoHorizontalMirror[0].Load()), 1},
    {248, kBoth, 5, V(5), D(d->m_nAnalogVideoInputBandwidth.Load()), 5},
    {251, kBoth, 300, V(300), D(d->m_nAnalogAudioVolume.Load()), 300},
    {253, kBoth, 44100, V(44100), D(d->m_nAnalogAudioSampleFrequency.Load()), 44100},
    {255, kBoth, 4, V(4), D(d->m_nAnalogCrossbarAudioInput.Load()), 4},
    {270, kBoth, 2, V(1), D(d->m_nSpecialCameraInput.Load()), 1},
    {271, kGet, 0, D(d->m_nAnalogVideoSdiSingalStatus.Load()), nullptr, 0},
    {272, kBoth, 1, V(1), D(d->m_nAnalogVideoDirectDMA.Load()), 1},
    {273, kBoth, 1, V(1), D(d->m_nAnalogVideoSubEncoderEnable.Load()), 1},
    {274, kGet, 0, V(30), nullptr, 0},
    {275, kBoth, 0x88000002, V(2), D(d->m_nAnalogVideoScaleType[0].Load()), 0x88000002},
    {276, kBoth, 1, V(1), D(d->m_nCompanyQuorin.Load()), 1},
    {277, kBoth, 1, V(1), D(d->m_nAnalogVideoHotPlugEnable.Load()), 1},
    {278, kBoth, 1, V(1), D(d->m_nAnalogVideoRGBColorConvertColorRange.Load()), 1},
    {279, kBoth, 1, V(1), D(d->m_nAnalogVideoHVSyncDelay.Load()), 1},
    {351, kGet, 0, D(d->m_nPreviewVideoFrameCounts[0].Load()), nullptr, 0},
    {361, kGet, 0, D(d->m_nPreviewAudioFrameCounts[0].Load()), nullptr, 0},
    {370, kGet, 0, V(0), nullptr, 0},
    {371, kGet, 0, V(0), nullptr, 0},
    {401, kBoth, 1280u << 12 | 720, V(1280u << 12 | 720), D(d->m_nEncoderVideoResolution[0].Load()),
     0x08000000u | 1280u << 12 | 720},
    {402, kBoth, 1, V(1), D(d->m_nEncoderVideoSkipFrameRate[0].Load()), 0x08000001},
    {403, kBoth, 6000000, V(6000000), D(d->m_nEncoderVideoBitRate[0].Load()), 0x08000000u | 6000000},
    {404, kBoth, 8000, V(8000), D(d->m_nAnalogVideoCompressionQuality[0].Load()), 0x08000000u | 8000},
    {405, kBoth, 60, V(60), D(d->m_nAnalogVideoCompressionKeyframeRate[0].Load()), 0x08000000u | 60},
    {406, kSet, 1, nullptr, D(d->m_nAnalogVideoCompressionOverrideKeyframe[0].Load()), 1},
    {407, kBoth, 2, V(2), D(d->m_nEncoderVideoBitRateMode[0].Load()), 0x08000002},
    {409, kBoth, 12000000, V(12000000), D(d->m_nEncoderVideoPeakBitRate[0].Load()), 0x08000000u | 12000000},
    {410, kBoth, 1000000, V(1000000), D(d->m_nEncoderVideoTroughQuality[0].Load()), 0x08000000u | 1000000},
    {411, kBoth, 2, V(2), D(d->m_nEncoderVideoBframesPerKeyframe[0].Load()), 0x08000002},
    {412, kBoth, 1, V(1), D(d->m_nEncoderVideoProfile[0].Load()), 0x08000001},
    {413, kBoth, 16u << 16 | 9, V(16u << 16 | 9), D(d->m_nEncoderVideoAspectRatio[0].Load()),
     0x08000000u | 16u << 16 | 9},
    {414, kBoth, 41, V(41), D(d->m_nEncoderVideoLevel[0].Load()), 0x08000029},
    {415, kBoth, 2, V(2), D(d->m_nEncoderVideoEntropy[0].Load()), 0x08000002},
    {422, kBoth, 15, V(15), D(d->m_nEncoderVideoAvgFrameRate[0].Load()), 0x0800000F},
    {430, kGet, 0, D(d->m_nEncoderVideoFrameCounts[0].Load()), nullptr, 0},
    {950, kSet, 5, nullptr, nullptr, 0},
    {951, kSet, 5, nullptr, nullptr, 0},
    {952, kBoth, 5, V(0), nullptr, 0},
    {953, kSet, 5, nullptr, nullptr, 0},
    {954, kSet, 5, nullptr, nullptr, 0},
    {955, kSet, 5, nullptr, nullptr, 0},
    {956, kBoth, 5, V(0), nullptr, 0},
};
#undef V
#undef D

// Seeds the words that get-only rows read (frame counts 11 and 12, decoder status 3), along with
// the resolution and frame rate, so those rows compare values other than defaults.
TEST_F(PluginContractTest, EveryLineThroughTheIoControl) {
  Start();
  CDevice* d = Dev();
  d->m_nAnalogVideoResolution.Store(1920u << 16u | 1080u);
  d->m_nAnalogVideoFrameRate.Store(60u);
  d->m_nPreviewVideoFrameCounts[0].Store(11u);
  d->m_nEncoderVideoFrameCounts[0].Store(12u);
  d->m_nAnalogVideoDecoderStatus.Store(3u);
  // For each row: any direction it lacks must be refused, then the set runs, then the stored word
  // is checked, then the get, so each get sees that row's own set.
  for (const Line& l : kLines) {
    SCOPED_TRACE(l.id);
    ULONG v = 0x5A5A5A5A;
    // A refused direction answers with the Win32 not-found error wrapped as an HRESULT.
    LONG refused = ks::HResultFromWin32(ks::kErrorNotFound);
    if (!(l.dirs & kGet)) {
      EXPECT_EQ(Request(l.id, KSPROPERTY_TYPE_GET, &v), refused);
    }
    if (!(l.dirs & kSet)) {
      EXPECT_EQ(Request(l.id, KSPROPERTY_TYPE_SET, &v), refused);
    }
    // Both refusals write into the same v, so this proves neither one touched it. A both-ways row
    // sends nothing before this point, so v is unchanged by construction.
    EXPECT_EQ(v, 0x5A5A5A5Au);  // a refusal leaves the caller's value alone
    if (l.dirs & kSet) DoSet(l.id, l.set);
    if (l.stored) {
      EXPECT_EQ(l.stored(d), l.storedValue);
    }
    if (l.dirs & kGet) {
      EXPECT_EQ(DoGet(l.id), l.expected(d));
    }
  }
}

// Id 12 is unknown to the set. A get with no buffer and length 0 answers more-data and reports the
// 4 bytes needed. Id 206 refuses a 4-byte buffer as too small and leaves the value untouched.
TEST_F(PluginContractTest, RefusalsAndTheSizeQueryAsAnApplicationSeesThem) {
  Start();
  ULONG v = 0x77, returned = 99;
  EXPECT_EQ(Request(12, KSPROPERTY_TYPE_GET, &v), ks::HResultFromWin32(ks::kErrorNotFound));
  EXPECT_EQ(v, 0x77u);
  EXPECT_EQ(Request(0, KSPROPERTY_TYPE_GET, nullptr, 0, &returned), ks::HResultFromWin32(ks::kErrorMoreData));
  EXPECT_EQ(returned, 4u);
  EXPECT_EQ(Request(206, KSPROPERTY_TYPE_GET, &v, 4), ks::HResultFromWin32(ks::kErrorInsufficientBuffer));
  EXPECT_EQ(v, 0x77u);
  // Sent directly rather than through Request, because Request always fills in the custom set's
  // GUID. With any other set the answer is set-not-found.
  KSPROPERTY p = {GUID_NULL, 0, KSPROPERTY_TYPE_GET};
  EXPECT_EQ(client_->SynchronousDeviceControl(filter_, IOCTL_KS_PROPERTY, &p, sizeof(p), &v, 4, &returned),
            ks::HResultFromWin32(ks::kErrorSetNotFound));
}

}  // namespace
}  // namespace vorlix_test
