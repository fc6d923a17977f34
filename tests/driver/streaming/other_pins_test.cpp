// The audio capture pin, the encoder output pin and the three pin types no filter of the
// build lists (VBI, auxiliary video, auxiliary stream), through KS: slots and counting
// tables, format acceptance and framing, intersections, state resets (an audio pin's
// without its device too), and client formats that must be refused without being read
// past their end.
#include <cstring>

#include "driver/streaming/audio_pin.h"
#include "driver/streaming/aux_pins.h"
#include "driver/streaming/encoder_pin.h"
#include "tests/driver/streaming/streaming_fixture.h"

namespace {

using namespace streaming_test;

// ---- audio ------------------------------------------------------------------------------

struct WaveFormatBytes {
  // Holds a KSDATAFORMAT header followed directly by a WAVEFORMATEX, AUDIO_FORMAT_BYTES in all;
  // Format() reads the start of the array as that header.
  uint8_t bytes[AUDIO_FORMAT_BYTES];
  const KSDATAFORMAT* Format() const { return reinterpret_cast<const KSDATAFORMAT*>(bytes); }
};

// Builds a PCM audio format from a pin's range: the range's header supplies the GUIDs, FormatSize
// is set to the full AUDIO_FORMAT_BYTES, and the wave fields are filled from the arguments. For
// example, 2 channels at 16 bits and 48000 Hz give nBlockAlign 4 and nAvgBytesPerSec 192000.
WaveFormatBytes Wave(const KSDATARANGE* range, USHORT channels, ULONG rate, USHORT bits) {
  WaveFormatBytes w{};
  KSDATAFORMAT head;
  // Only a header's worth of the range is copied, so any audio limits the range carries past the
  // header are left out of the format.
  std::memcpy(&head, range, sizeof(head));
  head.FormatSize = AUDIO_FORMAT_BYTES;
  std::memcpy(w.bytes, &head, sizeof(head));
  WAVEFORMATEX wave{};
  wave.wFormatTag = WAVE_FORMAT_PCM;
  wave.nChannels = channels;
  wave.nSamplesPerSec = rate;
  wave.wBitsPerSample = bits;
  // Integer division: 1 channel at 17 bits gives 17 / 8 = 2, so an odd width still yields a
  // plausible block size and only the bit count itself can make the format wrong.
  wave.nBlockAlign = (USHORT)(channels * bits / 8);
  wave.nAvgBytesPerSec = wave.nBlockAlign * rate;
  std::memcpy(w.bytes + sizeof(KSDATAFORMAT), &wave, sizeof(wave));
  return w;
}

// Starts an encoder board with two audio filters and holds the monitor, so pin contexts and device
// totals change only through the calls each test makes.
class AudioPinTest : public StreamingTest {
 protected:
  void SetUp() override {
    StreamingTest::SetUp();
    if (HasFatalFailure()) return;
    StartBoard(Kind(BOARD_KIND_ENCODER), {{u"CustomVirtualCaptureDeviceProperty", 1}});
    CountAStreamAlready();
    HoldMonitor();  // its signal detection logs every 500 ms
  }
  // Filter 0: channel 0's (mono) audio filter; filter 1: the virtual (stereo) one.
  const KSDATARANGE* Range(size_t filter) {
    // The first data range of pin 0 on the given audio filter, as the filter itself advertises it.
    return client->ListFilters(KSCATEGORY_AUDIO)[filter].Descriptor->PinDescriptors[0].PinDescriptor.DataRanges[0];
  }
  NTSTATUS Pin(size_t filter, const KSDATAFORMAT* format, HANDLE* pin) {
    HANDLE h = nullptr;
    NTSTATUS status = Open(KSCATEGORY_AUDIO, filter, &h);
    // When opening the filter fails, that status is returned unchanged, so a test sees the first
    // failure on the way to a pin.
    return NT_SUCCESS(status) ? client->CreatePin(h, 0, format, pin) : status;
  }
  // Null when the slot is empty, which lets tests confirm that a close or a refused creation left
  // the slot free.
  AudioPinContext* Ctx(ULONG slot) {
    PKSPIN p = Dev()->m_pAudioPin[slot];
    return p ? static_cast<AudioPinContext*>(p->Context) : nullptr;
  }
};

// Each case opens one pin and checks the slot it lands in, the context copied from its format, and
// the framing it reports. Mono on channel 0 goes to slot 0 with stream index 12 and param 512;
// stereo on the virtual filter goes to slot 8 with index 20 and param 1024.
TEST_F(AudioPinTest, SlotsBlockSizesAndFraming) {
  struct Case {
    const char* name;
    size_t filter;
    USHORT channels;
    ULONG slot, streamIndex, param;
  };
  const Case cases[] = {
      {"mono, channel 0", 0, 1, 0, 12, 512},
      {"stereo, virtual", 1, 2, 8, 20, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WaveFormatBytes w = Wave(Range(c.filter), c.channels, 48000, 16);
    HANDLE pin = nullptr;
    ASSERT_EQ(Pin(c.filter, w.Format(), &pin), STATUS_SUCCESS);
    AudioPinContext* ctx = Ctx(c.slot);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->nStreamIndex, c.streamIndex);
    EXPECT_EQ(ctx->nParam, c.param);
    EXPECT_EQ(ctx->nChannels, c.channels);
    EXPECT_EQ(ctx->nSamplesPerSec, 48000u);
    EXPECT_EQ(ctx->nBitsPerSample, 16u);
    EXPECT_EQ(ctx->bResync, 1);
    EXPECT_NE(ctx->pWorkBuffer, nullptr);
    KSALLOCATOR_FRAMING_EX framing{};
    ASSERT_EQ(client->AllocatorFraming(pin, &framing), STATUS_SUCCESS);
    EXPECT_EQ(framing.FramingItem[0].Frames, 25u);
    EXPECT_EQ(framing.FramingItem[0].FramingRange.Range.MinFrameSize, 65536u);
    EXPECT_EQ(framing.FramingItem[0].FramingRange.Range.MaxFrameSize, 65536u);
    // The shared AudioMonoFraming table still reads 960 after the pin reports 65536-byte frames,
    // so creating a pin leaves that table unchanged.
    EXPECT_EQ(AudioMonoFraming.FramingItem[0].FramingRange.Range.MaxFrameSize, 960u);
    ASSERT_EQ(client->Close(pin), STATUS_SUCCESS);
    // Closing the pin clears its slot again, so the next case starts from an empty table.
    EXPECT_EQ(Dev()->m_pAudioPin[c.slot], nullptr);
  }
}

// With the DirectSound patch value at 1, pin creation logs its channels, bits and rate in that
// order. A second pin on the same filter is refused until m_nInstancesPossible is set to 1; it
// then lands in slot 1 with stream index 13, one above slot 0's 12.
TEST_F(AudioPinTest, SlotRulesAndDirectSoundLine) {
  WaveFormatBytes mono = Wave(Range(0), 1, 48000, 16);
  HANDLE a = nullptr, b = nullptr;
  Dev()->m_nAnalogAudioDirectSoundPatch.Store(1u);
  pk::ClearDebugLog();
  ASSERT_EQ(Pin(0, mono.Format(), &a), STATUS_SUCCESS);
  EXPECT_EQ(pk::DebugLogText(), "[DIRECTSOUND][ 1, 16, 48000 ]");
  EXPECT_EQ(Pin(0, mono.Format(), &b), STATUS_INSUFFICIENT_RESOURCES);
  Dev()->m_nInstancesPossible.Store(1u);
  ASSERT_EQ(Pin(0, mono.Format(), &b), STATUS_SUCCESS);
  EXPECT_EQ(Ctx(1)->nStreamIndex, 13u);
}

// Every malformed format is refused with STATUS_NO_MATCH, no slot is taken, and no block allocated
// under the pool tag outlives the failed attempts.
TEST_F(AudioPinTest, FormatFaultsAreRefused) {
  struct Case {
    const char* name;
    USHORT channels;
    ULONG rate;
    USHORT bits;
    ULONG formatSize;
  };
  const Case cases[] = {
      {"stereo on the mono range", 2, 48000, 16, AUDIO_FORMAT_BYTES},
      {"no channels", 0, 48000, 16, AUDIO_FORMAT_BYTES},
      {"zero rate", 1, 0, 16, AUDIO_FORMAT_BYTES},
      {"rate above the range", 1, 96000, 16, AUDIO_FORMAT_BYTES},
      {"zero bits", 1, 48000, 0, AUDIO_FORMAT_BYTES},
      {"odd bits", 1, 48000, 17, AUDIO_FORMAT_BYTES},
      {"short: the header only", 1, 48000, 16, sizeof(KSDATAFORMAT)},
      {"short by one byte", 1, 48000, 16, AUDIO_FORMAT_BYTES - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WaveFormatBytes w = Wave(Range(0), c.channels, c.rate, c.bits);
    // The vector holds exactly formatSize bytes, so in the two short cases any read past the
    // declared size would run off the end of the buffer rather than land on valid wave fields.
    std::vector<uint8_t> bytes(w.bytes, w.bytes + c.formatSize);
    // FormatSize is made to match the truncated length, so the pin has to judge the format by the
    // size it declares.
    reinterpret_cast<KSDATAFORMAT*>(bytes.data())->FormatSize = c.formatSize;
    HANDLE pin = nullptr;
    EXPECT_EQ(Pin(0, reinterpret_cast<const KSDATAFORMAT*>(bytes.data()), &pin), STATUS_NO_MATCH);
    EXPECT_EQ(Dev()->m_pAudioPin[0], nullptr);
  }
  EXPECT_EQ(pk::PoolStats(MakePoolTag("Vamp")).liveBlocks, 0);
}

// SetDataFormat with the same format succeeds while the pin is stopped but fails with
// STATUS_INVALID_DEVICE_STATE once the pin runs.
TEST_F(AudioPinTest, FormatChangeWhileRunningIsRefused) {
  WaveFormatBytes mono = Wave(Range(0), 1, 48000, 16);
  HANDLE pin = nullptr;
  ASSERT_EQ(Pin(0, mono.Format(), &pin), STATUS_SUCCESS);
  EXPECT_EQ(client->SetDataFormat(pin, mono.Format()), STATUS_SUCCESS);
  ReleaseMonitor();
  ASSERT_EQ(client->SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(client->SetDataFormat(pin, mono.Format()), STATUS_INVALID_DEVICE_STATE);
}

// Stale values are planted in the pin's context and the device's totals; the move to PAUSE must
// return every one of them to its starting value, with bResync set back to 1.
TEST_F(AudioPinTest, StateChangesResetCountersAndTimestamps) {
  WaveFormatBytes mono = Wave(Range(0), 1, 48000, 16);
  HANDLE pin = nullptr;
  ASSERT_EQ(Pin(0, mono.Format(), &pin), STATUS_SUCCESS);
  AudioPinContext* ctx = Ctx(0);
  CDevice* dev = Dev();
  ctx->nPacketNumber.Store(7u);
  ctx->nAudioDropCount.Store(1u);
  ctx->nSnappedRate = 48000;
  ctx->nTimeRemainder = 5;
  ctx->bResync = 0;
  dev->m_nAnalogAudioTotalOutputBytes.Store(100u);
  dev->m_nAnalogVideoTotalOutputFrames.Store(3u);
  ReleaseMonitor();
  ASSERT_EQ(client->SetState(pin, KSSTATE_PAUSE), STATUS_SUCCESS);
  EXPECT_EQ(ctx->nPacketNumber.Load(), 0);
  EXPECT_EQ(ctx->nAudioDropCount.Load(), 0);
  EXPECT_EQ(ctx->nSnappedRate, 0);
  EXPECT_EQ(ctx->nTimeRemainder, 0);
  EXPECT_EQ(ctx->bResync, 1);
  EXPECT_EQ(dev->m_nAnalogAudioTotalOutputBytes.Load(), 0u);
  EXPECT_EQ(dev->m_nAnalogVideoTotalOutputFrames.Load(), 0u);
}

// A pin whose device has already gone (its KS device holds no context any more) still
// steps down and resets its own time state; no device mutex or totals are left to touch.
TEST_F(AudioPinTest, StepDownWithoutADeviceResetsThePinAlone) {
  WaveFormatBytes mono = Wave(Range(0), 1, 48000, 16);
  HANDLE pin = nullptr;
  ASSERT_EQ(Pin(0, mono.Format(), &pin), STATUS_SUCCESS);
  PKSPIN ksPin = Dev()->m_pAudioPin[0];
  AudioPinContext* ctx = Ctx(0);
  KSDEVICE gone{};  // what Remove leaves: no context
  PKSDEVICE own = ctx->pKsDevice;
  // An empty KSDEVICE has no context, so SetDeviceState finds no device and can only reset the
  // pin's own fields.
  ctx->pKsDevice = &gone;
  ctx->aTransferState[0] = 9;
  ctx->nSnappedRate = 48000;
  ctx->nTimeRemainder = 5;
  ctx->bResync = 0;
  // Called directly with the KS argument order (pin, to-state, from-state), which makes this a
  // step down from ACQUIRE to STOP.
  EXPECT_EQ(CAudioCapturePin::SetDeviceState(ksPin, KSSTATE_STOP, KSSTATE_ACQUIRE), STATUS_SUCCESS);
  // The real device is put back before the checks, so the later close and teardown run against it.
  ctx->pKsDevice = own;
  EXPECT_EQ(ctx->aTransferState[0], 0u);
  EXPECT_EQ(ctx->nSnappedRate, 0);
  EXPECT_EQ(ctx->nTimeRemainder, 0);
  EXPECT_EQ(ctx->bResync, 1);
}

// The caller's range is a wider copy of the stereo filter's range: up to 8 channels, 8 to 32 bits
// and 8000 to 96000 Hz. The result must be the filter's own stereo 16-bit 48000 Hz format.
TEST_F(AudioPinTest, Intersection) {
  HANDLE filter = nullptr;
  ASSERT_EQ(Open(KSCATEGORY_AUDIO, 1, &filter), STATUS_SUCCESS);  // the stereo one
  KSDATARANGE_AUDIO caller{};
  std::memcpy(&caller, Range(1), sizeof(caller));
  caller.MaximumChannels = 8;
  caller.MinimumBitsPerSample = 8;
  caller.MaximumBitsPerSample = 32;
  caller.MinimumSampleFrequency = 8000;
  caller.MaximumSampleFrequency = 96000;
  std::vector<uint8_t> format;
  ASSERT_EQ(client->Intersect(filter, 0, {&caller.DataRange}, &format), STATUS_SUCCESS);
  // 82 bytes is the 64-byte KSDATAFORMAT plus the 18-byte WAVEFORMATEX, with cbSize 0 and nothing
  // after it.
  ASSERT_EQ(format.size(), 82u);
  KSDATAFORMAT head;
  std::memcpy(&head, format.data(), sizeof(head));
  EXPECT_EQ(head.FormatSize, 82u);
  WAVEFORMATEX wave;
  std::memcpy(&wave, format.data() + sizeof(KSDATAFORMAT), sizeof(wave));
  EXPECT_EQ(wave.wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(wave.nChannels, 2);
  EXPECT_EQ(wave.wBitsPerSample, 16);
  EXPECT_EQ(wave.nSamplesPerSec, 48000u);
  EXPECT_EQ(wave.nBlockAlign, 4);
  EXPECT_EQ(wave.nAvgBytesPerSec, 192000u);
  EXPECT_EQ(wave.cbSize, 0);
  // The intersection's result creates a pin.
  HANDLE pin = nullptr;
  EXPECT_EQ(client->CreatePin(filter, 0, reinterpret_cast<const KSDATAFORMAT*>(format.data()), &pin), STATUS_SUCCESS);

  struct Case {
    const char* name;
    void (*edit)(KSDATARANGE_AUDIO*);
  };
  // Each edit narrows the caller's range until it no longer overlaps the filter's 2 channels, 16
  // bits and 48000 Hz. The last edit declares a bare KSDATARANGE without audio fields. Every one
  // of them must fail to match.
  const Case cases[] = {
      {"fewer channels", [](KSDATARANGE_AUDIO* r) { r->MaximumChannels = 1; }},
      {"rates below", [](KSDATARANGE_AUDIO* r) { r->MaximumSampleFrequency = 44100; }},
      {"rates above", [](KSDATARANGE_AUDIO* r) { r->MinimumSampleFrequency = 96000; }},
      {"bits below", [](KSDATARANGE_AUDIO* r) { r->MaximumBitsPerSample = 8; }},
      {"a plain range", [](KSDATARANGE_AUDIO* r) { r->DataRange.FormatSize = sizeof(KSDATARANGE); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KSDATARANGE_AUDIO r = caller;
    c.edit(&r);
    EXPECT_EQ(client->Intersect(filter, 0, {&r.DataRange}, &format), STATUS_NO_MATCH);
  }
  ULONG size = 0;
  uint8_t out[82];
  PKSDATARANGE mine = const_cast<PKSDATARANGE>(Range(1));
  // A zero-length buffer is a size query: the handler answers STATUS_BUFFER_OVERFLOW and reports
  // the 82 bytes it needs in size.
  EXPECT_EQ(CAudioCapturePin::IntersectHandler(nullptr, nullptr, nullptr, &caller.DataRange, mine, 0, out, &size),
            STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(size, 82u);
  // One byte short of 82 is a real buffer that is too small, which is a different status from the
  // size query.
  EXPECT_EQ(CAudioCapturePin::IntersectHandler(nullptr, nullptr, nullptr, &caller.DataRange, mine, 81, out, &size),
            STATUS_BUFFER_TOO_SMALL);
}

// ---- encoder output pin ---------------------------------------------------------------

class EncoderPinTest : public StreamingTest {
 protected:
  // Registers the encoder filter on device 0 and keeps its pin's first range, which Pin also uses
  // unchanged as the format to create with.
  void SetUp() override {
    StreamingTest::SetUp();
    if (HasFatalFailure()) return;
    StartBoard(Kind(BOARD_KIND_ENCODER));
    CountAStreamAlready();
    // No board asks for the encoder filter; this one is offered by hand.
    ASSERT_EQ(KsCreateFilterFactory(harness->Device(0)->FunctionalDeviceObject, &EncoderFilterDescriptor, nullptr,
                                    nullptr, 0, nullptr, nullptr, nullptr),
              STATUS_SUCCESS);
    range = EncoderFilterDescriptor.PinDescriptors[0].PinDescriptor.DataRanges[0];
  }
  NTSTATUS Pin(HANDLE* pin) {
    HANDLE h = nullptr;
    NTSTATUS status = Open(KSCATEGORY_ENCODER, 0, &h);
    return NT_SUCCESS(status) ? client->CreatePin(h, 0, range, pin) : status;
  }
  const KSDATARANGE* range = nullptr;
};

// After each creation, the context in slot 0 shows stream index 4, param 0x8000 and a 128-byte
// stream header. From the second pin on, that pin's own slot is filled too. A fifth pin is
// refused.
TEST_F(EncoderPinTest, FourPinsCountedAtTheFront) {
  HANDLE pins[4] = {};
  for (int i = 0; i < 4; i++) {
    ASSERT_EQ(Pin(&pins[i]), STATUS_SUCCESS) << i;
    PKSPIN front = Dev()->m_pEncoderPin[0];
    auto* ctx = static_cast<EncoderPinContext*>(front->Context);
    EXPECT_EQ(ctx->nStreamIndex, 4u);
    EXPECT_EQ(ctx->nParam, 0x8000u);
    EXPECT_EQ(front->StreamHeaderSize, 128u);  // the H.264 delivery writes the frame information
    if (i) {
      EXPECT_NE(Dev()->m_pEncoderPin[i], nullptr);
    }
  }
  HANDLE fifth = nullptr;
  EXPECT_EQ(Pin(&fifth), STATUS_INSUFFICIENT_RESOURCES);
  ASSERT_EQ(client->Close(pins[1]), STATUS_SUCCESS);
  // Closing the second pin leaves slot 3 empty rather than slot 1, so the table stays packed from
  // the front.
  EXPECT_EQ(Dev()->m_pEncoderPin[3], nullptr);
  EXPECT_EQ(Pin(&fifth), STATUS_SUCCESS);
  // A missing work buffer is tolerated.
  ASSERT_EQ(client->Close(fifth), STATUS_SUCCESS);
  // Makes the first allocation under that pool tag fail, so the new pin has no work buffer;
  // creating it and pausing it must still succeed.
  pk::FailNthAllocation(1, MakePoolTag("Wdm "));
  EXPECT_EQ(Pin(&fifth), STATUS_SUCCESS);
  ASSERT_EQ(client->SetState(fifth, KSSTATE_PAUSE), STATUS_SUCCESS);
}

// The encoder's intersection returns its 64-byte range, byte for byte, as the format. A range that
// declares itself longer (72 bytes) does not match, and a 63-byte buffer is reported as too small
// along with the 64 bytes it needs.
TEST_F(EncoderPinTest, Intersection) {
  HANDLE filter = nullptr;
  ASSERT_EQ(Open(KSCATEGORY_ENCODER, 0, &filter), STATUS_SUCCESS);
  std::vector<uint8_t> format;
  ASSERT_EQ(client->Intersect(filter, 0, {range}, &format), STATUS_SUCCESS);
  ASSERT_EQ(format.size(), 64u);
  EXPECT_EQ(std::memcmp(format.data(), range, 64), 0);
  uint8_t longer[72] = {};
  std::memcpy(longer, range, sizeof(KSDATARANGE));
  reinterpret_cast<KSDATARANGE*>(longer)->FormatSize = sizeof(longer);
  EXPECT_EQ(client->Intersect(filter, 0, {reinterpret_cast<const KSDATARANGE*>(longer)}, &format), STATUS_NO_MATCH);
  ULONG size = 0;
  EXPECT_EQ(CEncoderPin::IntersectHandler(nullptr, nullptr, nullptr, const_cast<PKSDATARANGE>(range),
                                          const_cast<PKSDATARANGE>(range), 63, format.data(), &size),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 64u);
}

// ---- VBI and auxiliary pins, on a filter made for the test ------------------------------

class AuxPinTest : public StreamingTest {
 protected:
  // Builds a three-pin capture filter: VBI on the 625-line range, auxiliary video on the first
  // video range, and the auxiliary stream on the encoder output range. It then registers the
  // filter and opens it as the second video-category filter.
  void SetUp() override {
    StreamingTest::SetUp();
    if (HasFatalFailure()) return;
    StartBoard(Kind(BOARD_KIND_ENCODER));
    CountAStreamAlready();
    HoldMonitor();  // it sets the device's standard from the signal
    vbiRanges[0] = RangeBlocks[RANGE_BLOCK_CAPTURE][RANGE_VBI_625];
    videoRanges[0] = VideoRangeTable[0];
    streamRanges[0] = RangeBlocks[RANGE_BLOCK_CAPTURE][RANGE_ENCODER_OUTPUT_1];
    const ULONG flags = KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING | KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY;
    auto pin = [&](const KSPIN_DISPATCH* d, PKSDATARANGE* ranges, ULONG possible) {
      KSPIN_DESCRIPTOR_EX p{};
      p.Dispatch = d;
      p.PinDescriptor.DataRangesCount = 1;
      p.PinDescriptor.DataRanges = ranges;
      p.PinDescriptor.DataFlow = KSPIN_DATAFLOW_OUT;
      p.PinDescriptor.Communication = KSPIN_COMMUNICATION_BOTH;
      p.Flags = flags;
      p.InstancesPossible = possible;
      p.AllocatorFraming = &VideoCaptureFraming;
      return p;
    };
    // The VBI descriptor allows 9 instances and auxiliary video allows 5, yet the tests below are
    // refused at the ninth and fifth pins, so those refusals come from the pins' own slot limits
    // rather than these counts.
    pins[0] = pin(&CVbiCapturePinDispatch[0], vbiRanges, 9);
    pins[1] = pin(&CAuxVideoPinDispatch, videoRanges, 5);
    pins[2] = pin(&CAuxStreamPinDispatch, streamRanges, 1);
    filter = VideoCaptureFilterDescriptor;
    filter.PinDescriptorsCount = 3;
    filter.PinDescriptors = pins;
    filter.ReferenceGuid = &VideoChannelGuids[5];
    ASSERT_EQ(KsCreateFilterFactory(harness->Device(0)->FunctionalDeviceObject, &filter, nullptr, nullptr, 0, nullptr,
                                    nullptr, nullptr),
              STATUS_SUCCESS);
    ASSERT_EQ(Open(KSCATEGORY_VIDEO, 1, &handle), STATUS_SUCCESS);
  }
  // A full VBI format taken from the range: its header, with FormatSize covering the whole struct,
  // plus its VBIInfoHeader unchanged.
  KS_DATAFORMAT_VBIINFOHEADER Vbi() {
    auto* r = reinterpret_cast<const KS_DATARANGE_VIDEO_VBI*>(vbiRanges[0]);
    KS_DATAFORMAT_VBIINFOHEADER f{};
    std::memcpy(&f.DataFormat, &r->DataRange, sizeof(KSDATAFORMAT));
    f.DataFormat.FormatSize = sizeof(f);
    f.VBIInfoHeader = r->VBIInfoHeader;
    return f;
  }
  // A video format taken from the range's header and VIDEOINFOHEADER, with only AvgTimePerFrame
  // replaced.
  KS_DATAFORMAT_VIDEOINFOHEADER Video(LONGLONG avg) {
    auto* r = reinterpret_cast<const KS_DATARANGE_VIDEO*>(videoRanges[0]);
    KS_DATAFORMAT_VIDEOINFOHEADER f{};
    std::memcpy(&f.DataFormat, &r->DataRange, sizeof(KSDATAFORMAT));
    f.DataFormat.FormatSize = sizeof(f);
    f.VideoInfoHeader = r->VideoInfoHeader;
    f.VideoInfoHeader.AvgTimePerFrame = avg;
    return f;
  }

  PKSDATARANGE vbiRanges[1], videoRanges[1], streamRanges[1];
  KSPIN_DESCRIPTOR_EX pins[3];
  KSFILTER_DESCRIPTOR filter;
  HANDLE handle = nullptr;
};

TEST_F(AuxPinTest, VbiPin) {
  CDevice* dev = Dev();
  KS_DATAFORMAT_VBIINFOHEADER f = Vbi();
  HANDLE pin = nullptr;
  // The device's 525-line standard needs a 525-line format.
  dev->m_nAnalogVideoDecoderStandard.Store(0x1u);
  EXPECT_EQ(client->CreatePin(handle, 0, &f.DataFormat, &pin), STATUS_NO_MATCH);
  // With the standard set to 0x10, the unedited 625-line format is accepted by the loop below.
  dev->m_nAnalogVideoDecoderStandard.Store(0x10u);
  KS_DATAFORMAT_VBIINFOHEADER shortFormat = f;
  // The declared size is cut to 40 bytes past the header, shorter than a full VBI info header, so
  // the pin must refuse it.
  shortFormat.DataFormat.FormatSize = sizeof(KSDATAFORMAT) + 40;
  EXPECT_EQ(client->CreatePin(handle, 0, &shortFormat.DataFormat, &pin), STATUS_NO_MATCH);
  KS_DATAFORMAT_VBIINFOHEADER otherLines = f;
  // A line range that differs from the range's by one line is also refused; the lines must match
  // exactly.
  otherLines.VBIInfoHeader.EndLine++;
  EXPECT_EQ(client->CreatePin(handle, 0, &otherLines.DataFormat, &pin), STATUS_NO_MATCH);

  HANDLE pins[8] = {};
  // Eight VBI pins fit; the ninth is refused with STATUS_INSUFFICIENT_RESOURCES.
  for (int i = 0; i < 8; i++) ASSERT_EQ(client->CreatePin(handle, 0, &f.DataFormat, &pins[i]), STATUS_SUCCESS) << i;
  EXPECT_EQ(client->CreatePin(handle, 0, &f.DataFormat, &pin), STATUS_INSUFFICIENT_RESOURCES);
  PKSPIN front = dev->m_pVbiPin[0];
  auto* ctx = static_cast<VbiPinContext*>(front->Context);
  EXPECT_EQ(ctx->nStreamIndex, 3u);
  EXPECT_EQ(ctx->nSampleBytes, f.DataFormat.SampleSize);
  EXPECT_EQ(ctx->bVbiResync, 1);
  // A 144-byte stream header is expected only for the RAW8 subtype; any other subtype uses none.
  EXPECT_EQ(front->StreamHeaderSize, f.DataFormat.SubFormat == KSDATAFORMAT_SUBTYPE_RAW8 ? 144u : 0u);
  KSALLOCATOR_FRAMING_EX framing{};
  ASSERT_EQ(client->AllocatorFraming(pins[0], &framing), STATUS_SUCCESS);
  // Framing asks for 8 frames, each as large as the VBI info header's BufferSize.
  EXPECT_EQ(framing.FramingItem[0].Frames, 8u);
  EXPECT_EQ(framing.FramingItem[0].FramingRange.Range.MaxFrameSize, f.VBIInfoHeader.BufferSize);
  ctx->nVbiFrameCount = 3;
  ReleaseMonitor();
  // Pausing the last pin clears the frame count held in slot 0's context, which was planted at 3
  // just above.
  ASSERT_EQ(client->SetState(pins[7], KSSTATE_PAUSE), STATUS_SUCCESS);
  EXPECT_EQ(static_cast<VbiPinContext*>(dev->m_pVbiPin[0]->Context)->nVbiFrameCount, 0);
  ASSERT_EQ(client->Close(pins[7]), STATUS_SUCCESS);
  EXPECT_EQ(dev->m_pVbiPin[7], nullptr);
}

TEST_F(AuxPinTest, AuxVideoPin) {
  CDevice* dev = Dev();
  HANDLE pin = nullptr;
  // A format whose frame time is 333334 is refused. The same format with 333667 is accepted in the
  // loop below.
  KS_DATAFORMAT_VIDEOINFOHEADER odd = Video(333334);
  EXPECT_EQ(client->CreatePin(handle, 1, &odd.DataFormat, &pin), STATUS_NO_MATCH);
  dev->m_nEncoderVideoFormat[0].Store(7u);
  KS_DATAFORMAT_VIDEOINFOHEADER f = Video(333667);
  HANDLE pins[4] = {};
  // Four auxiliary video pins fit and the fifth is refused, even though the descriptor allows 5.
  for (int i = 0; i < 4; i++) ASSERT_EQ(client->CreatePin(handle, 1, &f.DataFormat, &pins[i]), STATUS_SUCCESS) << i;
  EXPECT_EQ(client->CreatePin(handle, 1, &f.DataFormat, &pin), STATUS_INSUFFICIENT_RESOURCES);
  auto* ctx = static_cast<AuxVideoContext*>(dev->m_pRenderPin[0]->Context);
  const KS_BITMAPINFOHEADER& bmi = f.VideoInfoHeader.bmiHeader;
  EXPECT_EQ(ctx->nFourCC, bmi.biCompression);
  // The frame size is height × bit count × width / 8, computed from the format's bitmap header.
  EXPECT_EQ(ctx->nFrameBytes, (ULONG)(bmi.biHeight * bmi.biBitCount * bmi.biWidth / 8));
  // Creating the pin writes the bitmap width into the encoder's resolution for channel 0.
  EXPECT_EQ(dev->m_nEncoderVideoResolution[0].Load(), (ULONG)bmi.biWidth);
  EXPECT_EQ(dev->m_nEncoderVideoFormat[0].Load(), 7u);  // not one of the three codes
  // Once the pin is running, a format change is refused just as it is for the audio pin.
  ASSERT_EQ(client->SetState(pins[0], KSSTATE_RUN), STATUS_SUCCESS);
  EXPECT_EQ(client->SetDataFormat(pins[0], &f.DataFormat), STATUS_INVALID_DEVICE_STATE);
}

// Buffers submitted to the auxiliary stream pin come back in order, each reporting zero bytes
// used. Both buffers keep their fill bytes, so the pin completes frames without writing into them.
TEST_F(AuxPinTest, AuxStreamPinConsumesFramesUnread) {
  HANDLE pin = nullptr;
  ASSERT_EQ(client->CreatePin(handle, 2, streamRanges[0], &pin), STATUS_SUCCESS);
  ASSERT_EQ(client->SetState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  uint8_t small[16], large[32];
  std::memset(small, 0xAB, sizeof(small));
  std::memset(large, 0xCD, sizeof(large));
  ASSERT_EQ(client->Submit(pin, small, sizeof(small), 1), STATUS_SUCCESS);
  ASSERT_EQ(client->Submit(pin, large, sizeof(large), 2), STATUS_SUCCESS);
  for (uint64_t tag : {1, 2}) {
    ks::CompletedFrame done;
    ASSERT_TRUE(client->Collect(pin, &done, 60000)) << tag;  // only a hang takes this long
    EXPECT_EQ(done.Tag, tag);
    EXPECT_EQ(done.Header.DataUsed, 0u);
  }
  EXPECT_EQ(small[0], 0xAB);
  EXPECT_EQ(large[31], 0xCD);
}

}  // namespace
