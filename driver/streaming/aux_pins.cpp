// The VBI capture pin and the two auxiliary pins.
#include "driver/streaming/aux_pins.h"

#include "driver/core/device.h"
#include "driver/core/whole_word.h"
#include "driver/streaming/capture_filter.h"
#include "driver/streaming/capture_pin.h"
#include "driver/streaming/encoder_pin.h"
#include "driver/streaming/video_pin.h"

namespace {

// Capacities of the device's VBI and render pin tables. Create refuses a pin once its table is
// full.
constexpr ULONG kVbiPinEntries = 8;
constexpr ULONG kRenderPinEntries = 4;
// Every VBI pin uses stream index 3.
constexpr ULONG kVbiStreamIndex = 3;
// Framing for VBI pins is 8 frames of the format's buffer size.
constexpr ULONG kVbiFrames = 8;
// Stream header size given to pins whose subformat is RAW8.
constexpr ULONG kVbiStreamHeaderBytes = 144;
// Sample sizes that Create recognises. Only these give a pin a sample buffer.
constexpr ULONG kVbiSampleSizes[] = {17280, 18720, 23040, 24480, 25920};
// These equal VIDEO_STANDARDS_525 and VIDEO_STANDARDS_625, the 525-line and 625-line classes of
// the standard masks.
constexpr ULONG kStandards525 = 0xA07;
constexpr ULONG kStandards625 = 0x1FF5F0;
// The only AvgTimePerFrame values (in 100 ns units) the auxiliary video pin accepts, matched
// exactly. For example, 400000 is 40 ms, or 25 frames per second.
constexpr LONGLONG kAuxFrameIntervals[] = {333330, 333333, 333340, 333667, 400000};
// Process accepts only frames with exactly this extent.
constexpr ULONG kAuxStreamFrameBytes = 16;

const KS_DATAFORMAT_VBIINFOHEADER* VbiFormatOf(const KSDATAFORMAT* f) {
  // A format is read as a VBI header only when it is large enough to hold one.
  if (!f || f->FormatSize < sizeof(KS_DATAFORMAT_VBIINFOHEADER)) return nullptr;
  return reinterpret_cast<const KS_DATAFORMAT_VBIINFOHEADER*>(f);
}

const KS_DATAFORMAT_VIDEOINFOHEADER* VideoFormatOf(const KSDATAFORMAT* f) {
  // A format is read as a video info header only when it is large enough to hold one.
  if (!f || f->FormatSize < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) return nullptr;
  return reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(f);
}

BOOLEAN SameFormatGuids(const KSDATARANGE* r, const KSDATAFORMAT* f) {
  // All three GUIDs must match; a match on the subformat alone is not enough.
  return r->MajorFormat == f->MajorFormat && r->SubFormat == f->SubFormat && r->Specifier == f->Specifier;
}

PUCHAR AllocateWorkBuffer(ULONG bytes) {
  return static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, bytes, kPinWorkBufferTag));
}

}  // namespace

// ---- VBI capture pin ----------------------------------------------------------------

NTSTATUS CVbiCapturePin::Create(PKSPIN pKsPin, PIRP pIrp) {
  // A pin without a connection format is refused before any lookup or allocation.
  const KSDATAFORMAT* format = pKsPin->ConnectionFormat;
  if (!format) return STATUS_NO_MATCH;
  PinOwner owner;
  if (!NT_SUCCESS(FindPinOwner(pIrp, FALSE, &owner))) return STATUS_DEVICE_NOT_CONNECTED;
  CDevice* dev = owner.pDevice;
  // Refuses the pin when the VBI table is full, before anything is allocated.
  if (PinTableFull(dev->m_pVbiPin, kVbiPinEntries)) return STATUS_INSUFFICIENT_RESOURCES;
  auto* ctx = static_cast<VbiPinContext*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(VbiPinContext), kPinContextTag));
  if (!ctx) return STATUS_INSUFFICIENT_RESOURCES;
  // Zeroing keeps nParam at 0 unless a known sample size sets it, and keeps the unused buffer
  // pointers null for Close.
  RtlZeroMemory(static_cast<PVOID>(ctx), sizeof(*ctx));
  ctx->nContextKind = PIN_CONTEXT_VBI;
  ctx->pKsDeviceCopy = ctx->pKsDevice = owner.pKsDevice;
  ctx->pKsFilterCopy = ctx->pKsFilter = owner.pKsFilter;
  ctx->pKsPinCopy = ctx->pKsPin = pKsPin;
  ctx->nSampleBytes = format->SampleSize;
  ctx->pVbiBuffer[0] = AllocateWorkBuffer(VIDEO_WORK_BUFFER_BYTES);
  ctx->pVbiBuffer[1] = AllocateWorkBuffer(VIDEO_WORK_BUFFER_BYTES);
  ctx->bVbiResync = 1;
  ctx->bResync = 1;
  ctx->nStreamIndex = kVbiStreamIndex;
  pKsPin->Context = ctx;
  // The pin is registered before the allocations are checked, so the failure path through Close
  // runs the matching PopFrontPin.
  PushFrontPin(dev->m_pVbiPin, kVbiPinEntries, pKsPin);
  if (format->SubFormat == KSDATAFORMAT_SUBTYPE_RAW8) pKsPin->StreamHeaderSize = kVbiStreamHeaderBytes;
  // nParam is set only on an exact match. For example, a sample size of 18720 gets an 18720-byte
  // sample buffer, while 20000 leaves nParam at 0 and allocates no buffer.
  for (ULONG size : kVbiSampleSizes)
    if (format->SampleSize == size) ctx->nParam = size;
  // Only the sample sizes of the known line layouts get a sample buffer.
  if (ctx->nParam) ctx->pSampleBuffer = AllocateWorkBuffer(ctx->nParam);
  // The sample buffer counts as missing only when one was wanted, but both VBI buffers are always
  // required.
  if ((ctx->nParam && !ctx->pSampleBuffer) || !ctx->pVbiBuffer[0] || !ctx->pVbiBuffer[1]) {
    Close(pKsPin, pIrp);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CVbiCapturePin::Close(PKSPIN pKsPin, PIRP pIrp) {
  auto* ctx = static_cast<VbiPinContext*>(pKsPin->Context);
  if (!ctx) return STATUS_SUCCESS;
  // Frees each buffer that was allocated and skips the null ones, so a partly failed Create is
  // undone as well.
  for (PUCHAR b : {ctx->pVbiBuffer[0], ctx->pVbiBuffer[1], ctx->pSampleBuffer})
    if (b) ExFreePool(b);
  PopFrontPin(DeviceOf(ctx->pKsDevice)->m_pVbiPin, kVbiPinEntries);
  ExFreePool(ctx);
  pKsPin->Context = nullptr;
  return STATUS_SUCCESS;
}

NTSTATUS CVbiCapturePin::SetDataFormat(PKSPIN pKsPin, PKSDATAFORMAT pOldFormat, PKSMULTIPLE_ITEM pOldAttributeList,
                                       const KSDATARANGE* pDataRange, const KSATTRIBUTE_LIST* pAttributeRange) {
  // The format may change only while the pin is stopped.
  if (pKsPin->DeviceState != KSSTATE_STOP) return STATUS_INVALID_DEVICE_STATE;
  const KS_DATAFORMAT_VBIINFOHEADER* format = VbiFormatOf(pKsPin->ConnectionFormat);
  if (!format || !pDataRange || pDataRange->FormatSize < sizeof(KS_DATARANGE_VIDEO_VBI)) return STATUS_NO_MATCH;
  const KS_VBIINFOHEADER& want = reinterpret_cast<const KS_DATARANGE_VIDEO_VBI*>(pDataRange)->VBIInfoHeader;
  const KS_VBIINFOHEADER& got = format->VBIInfoHeader;
  CDevice* dev = DeviceOf(KsGetDevice(pKsPin));
  // Without a device the standard is 0, so both line-class checks below are skipped.
  const ULONG standard = dev ? dev->m_nAnalogVideoDecoderStandard.Load() : 0;
  // The lines and sampling must equal the range's exactly. If the decoder's current standard has a
  // bit in one line class, the format's standard must also have a bit in that class. For example,
  // a decoder standard of 0x1 with a format standard of 0x10 fails, because 0x10 has no 525-line
  // bit.
  if (!SameFormatGuids(pDataRange, &format->DataFormat) || want.StartLine != got.StartLine ||
      want.EndLine != got.EndLine || want.SamplingFrequency != got.SamplingFrequency ||
      want.SamplesPerLine != got.SamplesPerLine ||
      ((standard & kStandards525) && !(got.VideoStandard & kStandards525)) ||
      ((standard & kStandards625) && !(got.VideoStandard & kStandards625)))
    return STATUS_NO_MATCH;
  PKS_FRAMING_ITEM item = EditPinFraming(pKsPin);
  if (!item) return STATUS_UNSUCCESSFUL;
  item->Frames = kVbiFrames;
  // Both the physical and the framing size equal the format's VBI buffer size.
  item->PhysicalRange = {got.BufferSize, got.BufferSize, 0};
  item->FramingRange.Range = {got.BufferSize, got.BufferSize, 0};
  return STATUS_SUCCESS;
}

NTSTATUS CVbiCapturePin::SetDeviceState(PKSPIN pKsPin, KSSTATE ToState, KSSTATE FromState) {
  const NTSTATUS status = CCapturePin::SetDeviceState(pKsPin, ToState, FromState);
  auto* ctx = static_cast<VbiPinContext*>(pKsPin->Context);
  if (!ctx) return status;
  // Every state other than run resets the transfer state and sets both resync flags.
  if (ToState != KSSTATE_RUN) {
    RtlZeroMemory(ctx->aTransferState, sizeof(ctx->aTransferState));
    ctx->aVbiTransferState = 0;
    ctx->nTransferFlag = 0;
    ctx->nLastPresentationTime = 0;
    ctx->bResync = 1;
    ctx->bVbiResync = 1;
  }
  // The frame and drop counts reset only when entering pause from stop or acquire, not when
  // pausing from run.
  if (ToState == KSSTATE_PAUSE && (FromState == KSSTATE_STOP || FromState == KSSTATE_ACQUIRE)) {
    ctx->nVbiFrameCount = 0;
    ctx->nVbiDropCount = 0;
  }
  return status;
}

// ---- auxiliary video pin ------------------------------------------------------------

NTSTATUS CAuxVideoPin::Create(PKSPIN pKsPin, PIRP pIrp) {
  const KS_DATAFORMAT_VIDEOINFOHEADER* format = VideoFormatOf(pKsPin->ConnectionFormat);
  if (!format) return STATUS_NO_MATCH;
  PinOwner owner;
  if (!NT_SUCCESS(FindPinOwner(pIrp, FALSE, &owner))) return STATUS_DEVICE_NOT_CONNECTED;
  CDevice* dev = owner.pDevice;
  // Refuses the pin when the render table is full, before anything is allocated.
  if (PinTableFull(dev->m_pRenderPin, kRenderPinEntries)) return STATUS_INSUFFICIENT_RESOURCES;
  auto* ctx =
      static_cast<AuxVideoContext*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(AuxVideoContext), kPinContextTag));
  if (!ctx) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(static_cast<PVOID>(ctx), sizeof(*ctx));
  const KS_BITMAPINFOHEADER& bmi = format->VideoInfoHeader.bmiHeader;
  ctx->nFourCC = bmi.biCompression;
  ctx->nWidth = (ULONG)bmi.biWidth;
  ctx->nHeight = (ULONG)bmi.biHeight;
  ctx->nBitCount = bmi.biBitCount;
  // Frame size is height × bit count × width / 8. For example, 720 × 480 at 16 bits gives 480 * 16
  // * 720 / 8 = 691200 bytes.
  ctx->nFrameBytes = ctx->nHeight * ctx->nBitCount * ctx->nWidth / 8;
  ctx->pKsDevice = owner.pKsDevice;
  ctx->pKsFilter = owner.pKsFilter;
  ctx->pKsPin = pKsPin;
  // Three FourCCs set the encoder format code to 0, 1 or 255. Any other FourCC leaves the previous
  // code in place.
  if (bmi.biCompression == MakeFourCC("CXF1"))
    dev->m_nEncoderVideoFormat[0].Store(0u);
  else if (bmi.biCompression == MakeFourCC("CXF2"))
    dev->m_nEncoderVideoFormat[0].Store(1u);
  else if (bmi.biCompression == MakeFourCC("NONE"))
    dev->m_nEncoderVideoFormat[0].Store(255u);
  // Only the width is recorded as the encoder resolution.
  dev->m_nEncoderVideoResolution[0].Store((ULONG)bmi.biWidth);
  pKsPin->Context = ctx;
  PushFrontPin(dev->m_pRenderPin, kRenderPinEntries, pKsPin);
  return STATUS_SUCCESS;
}

NTSTATUS CAuxVideoPin::Close(PKSPIN pKsPin, PIRP pIrp) {
  auto* ctx = static_cast<AuxVideoContext*>(pKsPin->Context);
  if (!ctx) return STATUS_SUCCESS;
  PopFrontPin(DeviceOf(ctx->pKsDevice)->m_pRenderPin, kRenderPinEntries);
  ExFreePool(ctx);
  pKsPin->Context = nullptr;
  return STATUS_SUCCESS;
}

NTSTATUS CAuxVideoPin::SetDataFormat(PKSPIN pKsPin, PKSDATAFORMAT pOldFormat, PKSMULTIPLE_ITEM pOldAttributeList,
                                     const KSDATARANGE* pDataRange, const KSATTRIBUTE_LIST* pAttributeRange) {
  // The format may change only while the pin is stopped.
  if (pKsPin->DeviceState != KSSTATE_STOP) return STATUS_INVALID_DEVICE_STATE;
  const KS_DATAFORMAT_VIDEOINFOHEADER* format = VideoFormatOf(pKsPin->ConnectionFormat);
  if (!format || !pDataRange || pDataRange->FormatSize < sizeof(KS_DATARANGE_VIDEO)) return STATUS_NO_MATCH;
  const KS_BITMAPINFOHEADER& want = reinterpret_cast<const KS_DATARANGE_VIDEO*>(pDataRange)->VideoInfoHeader.bmiHeader;
  const KS_BITMAPINFOHEADER& got = format->VideoInfoHeader.bmiHeader;
  // Width, height, image size and compression must equal the range's. The frame interval is then
  // checked separately against the accepted list.
  if (!SameFormatGuids(pDataRange, &format->DataFormat) || want.biWidth != got.biWidth ||
      want.biHeight != got.biHeight || want.biSizeImage != got.biSizeImage || want.biCompression != got.biCompression)
    return STATUS_NO_MATCH;
  for (LONGLONG interval : kAuxFrameIntervals)
    if (format->VideoInfoHeader.AvgTimePerFrame == interval) return STATUS_SUCCESS;
  return STATUS_NO_MATCH;
}

// ---- auxiliary stream pin -----------------------------------------------------------

NTSTATUS CAuxStreamPin::Create(PKSPIN pKsPin, PIRP pIrp) {
  PinOwner owner;
  if (!NT_SUCCESS(FindPinOwner(pIrp, FALSE, &owner))) return STATUS_DEVICE_NOT_CONNECTED;
  auto* ctx =
      static_cast<AuxStreamContext*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(AuxStreamContext), kPinContextTag));
  if (!ctx) return STATUS_INSUFFICIENT_RESOURCES;
  // Only these three fields are set in the new context.
  ctx->pKsDevice = owner.pKsDevice;
  ctx->pKsFilter = owner.pKsFilter;
  ctx->pKsPin = pKsPin;
  pKsPin->Context = ctx;
  return STATUS_SUCCESS;
}

NTSTATUS CAuxStreamPin::Close(PKSPIN pKsPin, PIRP pIrp) {
  // Frees whatever context Create stored, then clears the pointer.
  if (pKsPin->Context) ExFreePool(pKsPin->Context);
  pKsPin->Context = nullptr;
  return STATUS_SUCCESS;
}

NTSTATUS CAuxStreamPin::Process(PKSPIN pKsPin) {
  // With no leading-edge frame, nothing is consumed.
  PKSSTREAM_POINTER edge = KsPinGetLeadingEdgeStreamPointer(pKsPin, KSSTREAM_POINTER_STATE_LOCKED);
  if (!edge) return STATUS_UNSUCCESSFUL;
  const PKSSTREAM_HEADER header = edge->StreamHeader;
  const NTSTATUS status =
      header && header->FrameExtent == kAuxStreamFrameBytes && header->Data ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
  KsStreamPointerUnlock(edge, FALSE);
  KsStreamPointerAdvance(edge);
  return status;
}
