// The video capture pin's dispatch routines.
#include "driver/streaming/video_pin.h"

#include "driver/core/board_kinds.h"
#include "driver/hardware/monitor.h"
#include "driver/streaming/capture_filter.h"
#include "driver/streaming/capture_pin.h"

namespace {

// FormatGroupOf compares biCompression with these two codes, and only when biBitCount is 24; any
// other pairing counts as raw.
constexpr ULONG kFourCCH264 = MakeFourCC("H264");
constexpr ULONG kFourCCX264 = MakeFourCC("X264");

// Standards with 525 lines, and with 625 lines.
constexpr ULONG kStandards525 = 0xA07;
constexpr ULONG kStandards625 = 0x1FF5F0;

// Above this many pixels per second the board delivers every other frame.
constexpr ULONG kPixelRateLimit = 69120000;

// The queue depths SetDataFormat falls back on when the device's configured count for raw or
// encoded video reads 0.
constexpr ULONG kDefaultVideoFrames = 10;
constexpr ULONG kDefaultEncodedFrames = 16;
// The fixed encoded frame size SetDataFormat uses when the device's m_nCompanyVek word is at least
// 1, in place of the width x height x 3 / 2 estimate.
constexpr ULONG kVekEncodedFrameBytes = 0x80004;

// The slot of the virtual camera's video pin.
constexpr ULONG kVirtualVideoBaseSlot = 8;
// The number of entries in m_pVideoPin, taken from the array itself; Create and Close check every
// slot index against it before indexing.
constexpr ULONG kVideoPinSlots = sizeof(CDevice::m_pVideoPin) / sizeof(PKSPIN);

// The subsystem byte that marks the five-channel variant of BOARD_KIND_F; the encoded
// rate rule tests it alone, on any board.
UCHAR FiveChannelMarker() {
  PCI_IDENTITY id{};
  BoardVariantIdentity(BOARD_VARIANT_F_FIVE_CHANNEL, &id);
  return id.nSubsystemVendorIdLow.Load();
}

// A filter's close saves the settings meanwhile, without the pin mutex: the per-channel
// words are shared. An index past the family's channels is left alone.
template <typename T, size_t N>
void WriteWord(Shared<T> (&words)[N], ULONG index, T value) {
  // N is the array's own length, so an out-of-range index writes nothing and reports nothing;
  // callers pass a channel base, or base + 4 for X264.
  if (index < N) words[index].Store(value);
}

// A plain byte-by-byte comparison with no padding rules; IntersectHandler uses it so the caller's
// ConfigCaps must match the descriptor's exactly. n of 0 compares equal.
BOOLEAN BytesEqual(const void* a, const void* b, ULONG n) {
  const auto* x = static_cast<const UCHAR*>(a);
  const auto* y = static_cast<const UCHAR*>(b);
  for (ULONG i = 0; i < n; i++)
    if (x[i] != y[i]) return FALSE;
  return TRUE;
}

// Refuses a missing format or one shorter than the video format structure, so callers can read
// VideoInfoHeader without reading past FormatSize.
const KS_DATAFORMAT_VIDEOINFOHEADER* VideoFormatOf(const KSDATAFORMAT* f) {
  if (!f || f->FormatSize < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) return nullptr;
  return reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(f);
}

}  // namespace

// The group is added to a slot base in Create, so it chooses which of a channel's pin slots the
// pin takes. For example, 24-bit H264 is H264, but 16-bit with the H264 code is raw.
VideoFormatGroup FormatGroupOf(USHORT biBitCount, ULONG biCompression) {
  if (biBitCount == 24 && biCompression == kFourCCH264) return VIDEO_GROUP_H264;
  if (biBitCount == 24 && biCompression == kFourCCX264) return VIDEO_GROUP_X264;
  return VIDEO_GROUP_RAW;
}

// Width is tested before height, so 352x576 gives 0x02020202 even though 576 is in the height
// list; 720x480 gives 0, and 1920x1080 gives 0x01010101.
ULONG SwitchResolutionWord(LONG biWidth, LONG biHeight) {
  if (biWidth == 320 || biWidth == 352 || biWidth == 360) return 0x02020202;
  if (biHeight == 360 || biHeight == 396 || biHeight == 405 || biHeight == 480 || biHeight == 576) return 0;
  return 0x01010101;
}

// The divider is S / R rounded to nearest, minus 1, tagged as set by the application. For example,
// S=60000, R=30000 gives (60000+15000)/30000 = 2, so the divider is 1; S=59940, R=25000 gives
// 72440/25000 = 2, so it is also 1. A requested rate at or above the source gives divider 0.
ULONG ComputeSkipDividerWord(ULONG S, ULONG R) {
  // A rate of 0 would divide by zero; nothing usable was asked for, so nothing is skipped.
  if (R == 0 || S <= R) return SETTINGS_WORD_SET_BY_APPLICATION;
  const ULONGLONG divider = ((ULONGLONG)S + R / 2) / R - 1;
  return (ULONG)divider | SETTINGS_WORD_SET_BY_APPLICATION;
}

// Returns the rate the board delivers, in milli-frames per second, so it can be compared with
// RequestedFrameRate. 0 is returned only when the input shows no rate and its standard matches
// neither mask.
ULONG SourceFrameRate(const CDevice* pDevice, BOOLEAN bEncoded) {
  const PCI_IDENTITY* id = pDevice->m_pPciIdentity;
  // The monitor thread publishes the input's words while a pin is created: they are taken
  // from one detection.
  const PublishedSignal signal = SignalOf(pDevice);
  const ULONG rate = signal.nFrameRate;
  const ULONG standard = signal.nStandard;
  ULONG S = rate * 1000;
  // An interlaced rate counts fields; halving gives frames, so 60 becomes 30000.
  if (signal.bInterleaved == 1) S >>= 1;
  const BOOLEAN kindL = IsBoardKind(id, BOARD_KIND_L), kindM = IsBoardKind(id, BOARD_KIND_M);
  // When the m_nCompanyPexton word is set, kind L and M boards halve only rates above 30, and the
  // pixel-rate rule is skipped.
  if ((kindL || kindM) && pDevice->m_nCompanyPexton.Load()) {
    if (rate > 30) S >>= 1;
  } else if (kindL || IsFixedRateModelOfKindM(id)) {
    // Fixed-rate models deliver what they are set to.
  } else {
    // nResolution packs the width in its high 16 bits and the height in its low 16. For example,
    // 1920x1080 at 60 is 124,416,000 pixels a second, over the limit, so S halves to 30000.
    const ULONG width = signal.nResolution >> 16, height = signal.nResolution & 0xFFFF;
    if (rate * width * height > kPixelRateLimit) S >>= 1;
  }
  // A return to full power rewrites the subsystem bytes meanwhile: the byte is read whole.
  if (bEncoded && id && id->nSubsystemVendorIdLow.Load() == FiveChannelMarker()) {
    if (standard & kStandards525) S = 29970;
    if (standard & kStandards625) S = 25000;
  }
  // This is the fallback when the signal gives no rate, or a rate of 0 after halving.
  if (S == 0) {
    if (standard & kStandards525) S = 29970;
    if (standard & kStandards625) S = 25000;
  }
  return S;
}

// AvgTimePerFrame counts 100 ns units, so 10^10 divided by it gives milli-frames per second. For
// example, 333333 gives 30000 and 400000 gives 25000. The 525-line fallback here is 30000, not the
// source's 29970.
ULONG RequestedFrameRate(LONGLONG nAvgTimePerFrame, ULONG nStandard) {
  ULONG R = 0;
  if (nAvgTimePerFrame != 0) R = (ULONG)(10000000000ull / (ULONGLONG)nAvgTimePerFrame);
  if (R == 0) {
    if (nStandard & kStandards525) R = 30000;
    if (nStandard & kStandards625) R = 25000;
  }
  return R;
}

// _KsEdit gives the pin its own copy of the descriptor, and then of its framing, in the pin's bag,
// so the edits reach only this pin. Returns the first framing item, or null when either edit fails
// or the descriptor has no framing.
PKS_FRAMING_ITEM EditPinFraming(PKSPIN pKsPin) {
  if (!NT_SUCCESS(_KsEdit(pKsPin->Bag, (PVOID*)&pKsPin->Descriptor, sizeof(KSPIN_DESCRIPTOR_EX),
                          sizeof(KSPIN_DESCRIPTOR_EX), kVideoEditTag)))
    return nullptr;
  auto* desc = const_cast<KSPIN_DESCRIPTOR_EX*>(pKsPin->Descriptor);
  if (!desc->AllocatorFraming) return nullptr;
  if (!NT_SUCCESS(_KsEdit(pKsPin->Bag, (PVOID*)&desc->AllocatorFraming, sizeof(KSALLOCATOR_FRAMING_EX),
                          sizeof(KSALLOCATOR_FRAMING_EX), kVideoEditTag)))
    return nullptr;
  return &const_cast<KSALLOCATOR_FRAMING_EX*>(desc->AllocatorFraming)->FramingItem[0];
}

// Under the pin mutex, picks slot = base + group and registers the pin there. It then fills a
// zeroed context from the format and writes the channel's settings words. The work buffer is
// checked only after the mutex is released, because Close takes it.
NTSTATUS CVideoCapturePin::Create(PKSPIN pKsPin, PIRP pIrp) {
  // KS runs SetDataFormat first, which refuses short formats; this is the second look.
  const KS_DATAFORMAT_VIDEOINFOHEADER* format = VideoFormatOf(pKsPin->ConnectionFormat);
  if (!format) return STATUS_NO_MATCH;
  const KS_BITMAPINFOHEADER& bmi = format->VideoInfoHeader.bmiHeader;
  const LONG biWidth = bmi.biWidth, biHeight = bmi.biHeight;
  const USHORT biBitCount = bmi.biBitCount;
  const ULONG biCompression = bmi.biCompression;
  const LONGLONG avgTimePerFrame = format->VideoInfoHeader.AvgTimePerFrame;

  PinOwner owner;
  if (!NT_SUCCESS(FindPinOwner(pIrp, TRUE, &owner))) return STATUS_DEVICE_NOT_CONNECTED;
  CDevice* dev = owner.pDevice;
  FilterContext* fc = owner.pFilterContext;

  ExAcquireFastMutex(&dev->m_PinMutex);
  const VideoFormatGroup group = FormatGroupOf(biBitCount, biCompression);
  const BOOLEAN isVirtual = fc->nKind == FILTER_KIND_VIRTUAL_VIDEO && dev->m_nVirtualCaptureDevice.Load() != 0;
  ULONG base = isVirtual ? kVirtualVideoBaseSlot : fc->nChannel;
  if (dev->m_nInstancesPossible.Load()) {
    base = 4;
    // base stays 4 until a free slot turns up, so the loop stops at the lowest s whose slot for
    // this group is empty.
    for (ULONG s = 0; s < 4 && base == 4; s++)
      if (!dev->m_pVideoPin[s + group]) base = s;
    if (base == 4) {
      ExReleaseFastMutex(&dev->m_PinMutex);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  const ULONG slot = base + group;
  // Refuses both an out-of-range slot and one that already holds a pin.
  if (base >= kVideoPinSlots || slot >= kVideoPinSlots || dev->m_pVideoPin[slot]) {
    ExReleaseFastMutex(&dev->m_PinMutex);
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  auto* ctx =
      static_cast<VideoPinContext*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(VideoPinContext), kPinContextTag));
  if (!ctx) {
    ExReleaseFastMutex(&dev->m_PinMutex);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Every context field not set below starts at 0.
  RtlZeroMemory(static_cast<PVOID>(ctx), sizeof(*ctx));
  ctx->nContextKind = PIN_CONTEXT_VIDEO;
  ctx->pKsDeviceCopy = ctx->pKsDevice = owner.pKsDevice;
  ctx->pKsFilterCopy = ctx->pKsFilter = owner.pKsFilter;
  ctx->pKsPinCopy = ctx->pKsPin = pKsPin;
  // The transfer geometry is fixed at 16 bits a pixel, whatever the format's bit count. For
  // example, 720x480 gives nMaxFrameBytes 691200, and nParam gets that plus 32.
  ctx->nTransferWidth = ctx->nWidth = ctx->nStride = (ULONG)biWidth;
  ctx->nTransferHeight = ctx->nHeight = (ULONG)biHeight;
  ctx->nTransferBitCount = 16;
  ctx->nMaxFrameBytes = (ULONG)biWidth * (ULONG)biHeight * 16 / 8;
  ctx->nCompression = biCompression;
  ctx->nBitCount = biBitCount;
  // nFrameBytes follows the format's own bit count: 720x480 at 12 bits gives 518400.
  ctx->nFrameBytes.Store((ULONG)biWidth * (ULONG)biHeight * biBitCount / 8);
  ctx->nAvgTimePerFrame = avgTimePerFrame;
  ctx->pWorkBuffer =
      static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, VIDEO_WORK_BUFFER_BYTES, kPinWorkBufferTag));
  // Set so that the first buffer delivered is marked as a discontinuity.
  ctx->bResync = 1;
  ctx->nParam = ctx->nMaxFrameBytes + 32;

  // The header room includes KS_FRAME_INFO so each video buffer can carry frame information after
  // its KSSTREAM_HEADER.
  pKsPin->StreamHeaderSize = sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO);
  pKsPin->Context = ctx;
  dev->m_pVideoPin[slot] = pKsPin;
  ctx->nStreamIndex = slot;
  fc->nStreamIndex = slot;

  dev->m_nAnalogVideoSplit.Store(1u);
  dev->m_nAnalogVideoSwitchLockMask.Store(1u);
  const ULONG switchWord = SwitchResolutionWord(biWidth, biHeight);
  for (int i = 0; i < 3; i++) {
    dev->m_nAnalogVideoSwitchChannelTable[i].Store(0u);
    dev->m_nAnalogVideoSwitchResolutionTable[i].Store(switchWord);
  }

  // A virtual pin has no stream on the board: the per-channel words of its slot belong to
  // the board's own channel of that number, so they are left alone.
  if (!isVirtual) {
    // The width sits 12 bits up, ORed with the height: 1920x1080 gives 0x780438 plus the
    // application flag.
    const ULONG sizeWord = (ULONG)biWidth << 12 | (ULONG)biHeight | SETTINGS_WORD_SET_BY_APPLICATION;
    const BOOLEAN encoded = group != VIDEO_GROUP_RAW;
    if (!encoded && (biBitCount == 12 || biBitCount == 16 || biBitCount == 24 || biBitCount == 32))
      WriteWord(dev->m_nPreviewVideoResolution, base, sizeWord);
    // X264 uses index base + 4, so a channel's H264 and X264 streams keep separate encoder words.
    const ULONG i = group == VIDEO_GROUP_X264 ? base + 4 : base;
    if (!encoded) {
      WriteWord(dev->m_nAnalogVideoAvgFrameRate, i, (ULONG)0);
    } else {
      WriteWord(dev->m_nEncoderVideoAvgFrameRate, i, (ULONG)0);
      WriteWord(dev->m_nEncoderVideoResolution, i, sizeWord);
    }
    // The source rate and the requested rate together give the skip divider stored for this
    // stream.
    const ULONG S = SourceFrameRate(dev, encoded);
    const ULONG R = RequestedFrameRate(avgTimePerFrame, dev->m_nAnalogVideoDecoderStandard.Load());
    const ULONG divider = ComputeSkipDividerWord(S, R);
    if (!encoded)
      WriteWord(dev->m_nAnalogVideoSkipFrameRate, i, divider);
    else
      WriteWord(dev->m_nEncoderVideoSkipFrameRate, i, divider);
  }
  ExReleaseFastMutex(&dev->m_PinMutex);

  // Close takes the mutex, clears the slot registered above and frees the context.
  if (!ctx->pWorkBuffer) {
    Close(pKsPin, pIrp);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CVideoCapturePin::Close(PKSPIN pKsPin, PIRP pIrp) {
  auto* ctx = static_cast<VideoPinContext*>(pKsPin->Context);
  // A pin whose Create failed before Context was set has nothing to release.
  if (!ctx) return STATUS_SUCCESS;
  CDevice* dev = DeviceOf(ctx->pKsDevice);
  ExAcquireFastMutex(&dev->m_PinMutex);
  if (ctx->pWorkBuffer) ExFreePool(ctx->pWorkBuffer);
  // The slot is cleared only if it still names this pin.
  if (ctx->nStreamIndex < kVideoPinSlots && dev->m_pVideoPin[ctx->nStreamIndex] == pKsPin)
    dev->m_pVideoPin[ctx->nStreamIndex] = nullptr;
  ExFreePool(ctx);
  pKsPin->Context = nullptr;
  ExReleaseFastMutex(&dev->m_PinMutex);
  return STATUS_SUCCESS;
}

// While the pin is not stopped, only the row pitch and orientation are taken, and the call always
// returns STATUS_INVALID_DEVICE_STATE. While stopped, the format must match the chosen range
// exactly, and the pin's framing is then sized to one frame.
NTSTATUS CVideoCapturePin::SetDataFormat(PKSPIN pKsPin, PKSDATAFORMAT pOldFormat, PKSMULTIPLE_ITEM pOldAttributeList,
                                         const KSDATARANGE* pDataRange, const KSATTRIBUTE_LIST* pAttributeRange) {
  const KS_DATAFORMAT_VIDEOINFOHEADER* format = VideoFormatOf(pKsPin->ConnectionFormat);
  if (!format) return STATUS_NO_MATCH;
  const KS_VIDEOINFOHEADER& vih = format->VideoInfoHeader;

  if (pKsPin->DeviceState != KSSTATE_STOP) {
    // A renderer downstream tells the pin its row pitch and orientation by offering the
    // same picture in a wider (or flipped) buffer; the format itself stays.
    auto* ctx = static_cast<VideoPinContext*>(pKsPin->Context);
    // Both rectangles must cover exactly the current picture. A negative biHeight marks rows
    // stored top-down.
    if (ctx && vih.bmiHeader.biWidth >= (LONG)ctx->nWidth) {
      const KS_RECT full = {0, 0, (LONG)ctx->nWidth, (LONG)ctx->nHeight};
      auto same = [&](const KS_RECT& r) {
        return r.left == full.left && r.top == full.top && r.right == full.right && r.bottom == full.bottom;
      };
      if (same(vih.rcSource) && same(vih.rcTarget)) {
        ctx->nStride = (ULONG)vih.bmiHeader.biWidth;
        ctx->bTopDown = vih.bmiHeader.biHeight < 0;
      }
    }
    return STATUS_INVALID_DEVICE_STATE;
  }

  if (!pDataRange || pDataRange->FormatSize < sizeof(KS_DATARANGE_VIDEO)) return STATUS_NO_MATCH;
  const auto* range = reinterpret_cast<const KS_DATARANGE_VIDEO*>(pDataRange);
  const KS_BITMAPINFOHEADER& want = range->VideoInfoHeader.bmiHeader;
  const KS_BITMAPINFOHEADER& got = vih.bmiHeader;
  if (pDataRange->MajorFormat != format->DataFormat.MajorFormat ||
      pDataRange->SubFormat != format->DataFormat.SubFormat || pDataRange->Specifier != format->DataFormat.Specifier ||
      want.biWidth != got.biWidth || want.biHeight != got.biHeight || want.biSizeImage != got.biSizeImage ||
      want.biCompression != got.biCompression || range->VideoInfoHeader.AvgTimePerFrame == 0)
    return STATUS_NO_MATCH;

  PKS_FRAMING_ITEM item = EditPinFraming(pKsPin);
  if (!item) return STATUS_UNSUCCESSFUL;
  CDevice* dev = DeviceOf(KsGetDevice(pKsPin));
  // Each count read once: the custom set may change it meanwhile.
  const ULONG videoFrames = dev ? dev->m_nAnalogVideoQueueBufferSize.Load() : 0;
  // Raw frames use the configured queue depth, or 10 when it reads 0.
  item->Frames = videoFrames ? videoFrames : kDefaultVideoFrames;
  ULONG size = got.biSizeImage;
  // A 24-bit compressed format is encoded. Without the Vek word set its frame size is width x
  // height x 3 / 2 (1920x1080 gives 3110400), and the queue depth comes from the encoder count, or
  // 16 when that reads 0.
  if (got.biBitCount == 24 && got.biCompression != 0) {
    size = dev && dev->m_nCompanyVek.Load() >= 1 ? kVekEncodedFrameBytes
                                                 : (ULONG)((LONGLONG)got.biWidth * got.biHeight * 3 / 2);
    const ULONG encodedFrames = dev ? dev->m_nEncoderVideoQueueBufferSize.Load() : 0;
    item->Frames = encodedFrames ? encodedFrames : kDefaultEncodedFrames;
  }
  // The minimum and maximum are both the one size, so every buffer holds exactly one frame.
  item->PhysicalRange = {size, size, 0};
  item->FramingRange.Range = {size, size, 0};
  return STATUS_SUCCESS;
}

NTSTATUS CVideoCapturePin::SetDeviceState(PKSPIN pKsPin, KSSTATE ToState, KSSTATE FromState) {
  // The shared state change runs first; this pin's state is then adjusted whatever status it
  // returned.
  const NTSTATUS status = CCapturePin::SetDeviceState(pKsPin, ToState, FromState);
  auto* ctx = static_cast<VideoPinContext*>(pKsPin->Context);
  if (!ctx) return status;
  // Every transition other than to run clears the transfer and time state and sets the resync mark
  // again, so the next run starts stamping afresh.
  if (ToState != KSSTATE_RUN) {
    // The virtual camera's push writes the time state under the pin mutex. A device
    // already removed has no mutex and no push left to race with: the pin's own state is
    // still reset.
    CDevice* dev = DeviceOfPin(ctx);
    if (dev) ExAcquireFastMutex(&dev->m_PinMutex);
    RtlZeroMemory(ctx->aTransferState, sizeof(ctx->aTransferState));
    ctx->nTransferFlag = 0;
    ctx->nLastPresentationTime = 0;
    ctx->nLastClockTime = 0;
    ctx->bResync = 1;
    if (dev) ExReleaseFastMutex(&dev->m_PinMutex);
  }
  // The picture number and drop count restart only when the pin comes up from stop or acquire, so
  // a pause after a run keeps them.
  if (ToState == KSSTATE_PAUSE && (FromState == KSSTATE_STOP || FromState == KSSTATE_ACQUIRE)) {
    ctx->nPictureNumber.Store(0u);
    ctx->nDropCount.Store(0u);
  }
  return status;
}

// The formats intersect only when every field compared here is equal, and the resulting format is
// built from the caller's own range. A buffer size of 0 only asks for the size, through
// STATUS_BUFFER_OVERFLOW.
NTSTATUS CVideoCapturePin::IntersectHandler(PVOID pContext, PIRP pIrp, PKSP_PIN pPin, PKSDATARANGE pCallerRange,
                                            PKSDATARANGE pDescriptorRange, ULONG nBufferSize, PVOID pData,
                                            PULONG pDataSize) {
  if (!pCallerRange || !pDescriptorRange || pDescriptorRange->FormatSize < sizeof(KS_DATARANGE_VIDEO) ||
      pCallerRange->FormatSize < pDescriptorRange->FormatSize)
    return STATUS_NO_MATCH;
  const auto* caller = reinterpret_cast<const KS_DATARANGE_VIDEO*>(pCallerRange);
  const auto* mine = reinterpret_cast<const KS_DATARANGE_VIDEO*>(pDescriptorRange);
  const KS_BITMAPINFOHEADER& cb = caller->VideoInfoHeader.bmiHeader;
  const KS_BITMAPINFOHEADER& mb = mine->VideoInfoHeader.bmiHeader;
  if (pCallerRange->MajorFormat != pDescriptorRange->MajorFormat ||
      pCallerRange->SubFormat != pDescriptorRange->SubFormat ||
      pCallerRange->Specifier != pDescriptorRange->Specifier ||
      !BytesEqual(&caller->ConfigCaps, &mine->ConfigCaps, sizeof(KS_VIDEO_STREAM_CONFIG_CAPS)) ||
      caller->bFixedSizeSamples != mine->bFixedSizeSamples ||
      caller->bTemporalCompression != mine->bTemporalCompression ||
      caller->StreamDescriptionFlags != mine->StreamDescriptionFlags ||
      caller->MemoryAllocationFlags != mine->MemoryAllocationFlags || cb.biWidth != mb.biWidth ||
      cb.biHeight != mb.biHeight || cb.biCompression != mb.biCompression || cb.biBitCount != mb.biBitCount ||
      caller->VideoInfoHeader.AvgTimePerFrame == 0)
    return STATUS_NO_MATCH;
  // The caller's bitmap header (biSize bytes, palette or masks included) is copied whole:
  // it must be a header and lie inside the caller's range.
  constexpr ULONG kBitmapOffset = offsetof(KS_DATARANGE_VIDEO, VideoInfoHeader.bmiHeader);
  if (cb.biSize < sizeof(KS_BITMAPINFOHEADER) || cb.biSize > pCallerRange->FormatSize - kBitmapOffset)
    return STATUS_NO_MATCH;

  const ULONG size = cb.biSize + sizeof(KSDATAFORMAT) + offsetof(KS_VIDEOINFOHEADER, bmiHeader);  // biSize + 112
  *pDataSize = size;
  // *pDataSize is already set, so both size failures still tell the caller how many bytes to
  // supply.
  if (nBufferSize == 0) return STATUS_BUFFER_OVERFLOW;
  if (nBufferSize < size) return STATUS_BUFFER_TOO_SMALL;

  auto* out = static_cast<PUCHAR>(pData);
  RtlCopyMemory(out, pCallerRange, sizeof(KSDATAFORMAT));
  RtlCopyMemory(out + sizeof(KSDATAFORMAT), &caller->VideoInfoHeader,
                cb.biSize + offsetof(KS_VIDEOINFOHEADER, bmiHeader));
  auto* format = reinterpret_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(out);
  KS_BITMAPINFOHEADER& bmi = format->VideoInfoHeader.bmiHeader;
  // The image size is recomputed with rows padded to 4 bytes. For example, 640x480 at 24 bits
  // gives (15360 + 31) / 32 = 480 words, or 1920 bytes a row, and 921600 in all. A top-down height
  // counts by its magnitude.
  const LONGLONG height = bmi.biHeight < 0 ? -(LONGLONG)bmi.biHeight : bmi.biHeight;
  const ULONGLONG rowBytes = (((ULONGLONG)bmi.biBitCount * (ULONGLONG)(ULONG)bmi.biWidth + 31) / 32) * 4;
  bmi.biSizeImage = (ULONG)(rowBytes * (ULONGLONG)height);
  format->DataFormat.SampleSize = bmi.biSizeImage;
  format->DataFormat.FormatSize = size;
  return STATUS_SUCCESS;
}
