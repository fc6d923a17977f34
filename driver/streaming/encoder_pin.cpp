// The encoder output pin's dispatch routines.
#include "driver/streaming/encoder_pin.h"

#include "driver/core/device.h"
#include "driver/streaming/capture_filter.h"
#include "driver/streaming/capture_pin.h"

namespace {

// The device's encoder pin table has four slots, so at most four encoder pins are open at once.
constexpr ULONG kEncoderPinEntries = 4;
constexpr ULONG kEncoderStreamIndex = 4;  // the H.264 main stream of channel index 0
constexpr ULONG kEncoderBlockBytes = 0x8000;

}  // namespace

// Shifts every entry one slot toward the end, dropping the last, and puts the new pin in slot 0;
// with four slots, [A,B,C,null] becomes [P,A,B,C]. nEntries must not be zero.
void PushFrontPin(PKSPIN* pTable, ULONG nEntries, PKSPIN pKsPin) {
  for (ULONG i = nEntries - 1; i > 0; i--) pTable[i] = pTable[i - 1];
  pTable[0] = pKsPin;
}

// Shifts every entry one slot toward the front and clears the last, so slot 0 leaves the table
// whichever pin is passed elsewhere; [P,A,B,C] becomes [A,B,C,null].
void PopFrontPin(PKSPIN* pTable, ULONG nEntries) {
  for (ULONG i = 0; i + 1 < nEntries; i++) pTable[i] = pTable[i + 1];
  pTable[nEntries - 1] = nullptr;
}

// TRUE only when no slot holds null.
BOOLEAN PinTableFull(PKSPIN const* pTable, ULONG nEntries) {
  for (ULONG i = 0; i < nEntries; i++)
    if (!pTable[i]) return FALSE;
  return TRUE;
}

NTSTATUS CEncoderPin::Create(PKSPIN pKsPin, PIRP pIrp) {
  PinOwner owner;
  if (!NT_SUCCESS(FindPinOwner(pIrp, FALSE, &owner))) return STATUS_DEVICE_NOT_CONNECTED;
  CDevice* dev = owner.pDevice;
  // With all four slots taken, creation fails before anything is allocated.
  if (PinTableFull(dev->m_pEncoderPin, kEncoderPinEntries)) return STATUS_INSUFFICIENT_RESOURCES;
  auto* ctx =
      static_cast<EncoderPinContext*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(EncoderPinContext), kPinContextTag));
  if (!ctx) return STATUS_INSUFFICIENT_RESOURCES;
  // Zeroing gives every field not set below, including the transfer state, a zero start.
  RtlZeroMemory(static_cast<PVOID>(ctx), sizeof(*ctx));
  ctx->nContextKind = PIN_CONTEXT_ENCODER;
  ctx->pKsDeviceCopy = ctx->pKsDevice = owner.pKsDevice;
  ctx->pKsFilterCopy = ctx->pKsFilter = owner.pKsFilter;
  ctx->pKsPinCopy = ctx->pKsPin = pKsPin;
  // The pin runs on without a work buffer.
  ctx->pWorkBuffer = static_cast<PUCHAR>(
      ExAllocatePoolWithTag(NonPagedPoolCacheAligned, ENCODER_WORK_BUFFER_BYTES, kPinWorkBufferTag));
  // The first buffer delivered is flagged as a data discontinuity.
  ctx->bResync = 1;
  ctx->nStreamIndex = kEncoderStreamIndex;
  ctx->nParam = kEncoderBlockBytes;
  // The H.264 delivery writes the frame information after the stream header.
  pKsPin->StreamHeaderSize = sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO);
  pKsPin->Context = ctx;
  // The newest pin always takes slot 0.
  PushFrontPin(dev->m_pEncoderPin, kEncoderPinEntries, pKsPin);
  return STATUS_SUCCESS;
}

NTSTATUS CEncoderPin::Close(PKSPIN pKsPin, PIRP pIrp) {
  auto* ctx = static_cast<EncoderPinContext*>(pKsPin->Context);
  // A pin whose context is already gone, as after an earlier close, has nothing to free.
  if (!ctx) return STATUS_SUCCESS;
  if (ctx->pWorkBuffer) ExFreePool(ctx->pWorkBuffer);
  PopFrontPin(DeviceOf(ctx->pKsDevice)->m_pEncoderPin, kEncoderPinEntries);
  ExFreePool(ctx);
  pKsPin->Context = nullptr;
  return STATUS_SUCCESS;
}

// The base transition runs first and its status is returned whatever happens after. Any state but
// run clears the transfer state and sets resync, so the next run starts discontinuous.
NTSTATUS CEncoderPin::SetDeviceState(PKSPIN pKsPin, KSSTATE ToState, KSSTATE FromState) {
  const NTSTATUS status = CCapturePin::SetDeviceState(pKsPin, ToState, FromState);
  auto* ctx = static_cast<EncoderPinContext*>(pKsPin->Context);
  if (ctx && ToState != KSSTATE_RUN) {
    ctx->bResync = 1;
    // The encoder's transfer state is three words.
    for (int i = 0; i < 3; i++) ctx->aTransferState[i] = 0;
    ctx->nTransferFlag = 0;
    ctx->nLastPresentationTime = 0;
  }
  return status;
}

NTSTATUS CEncoderPin::IntersectHandler(PVOID pContext, PIRP pIrp, PKSP_PIN pPin, PKSDATARANGE pCallerRange,
                                       PKSDATARANGE pDescriptorRange, ULONG nBufferSize, PVOID pData,
                                       PULONG pDataSize) {
  // Only a range equal in all four fields matches; the answer is the caller's range copied as a
  // plain KSDATAFORMAT.
  if (!pCallerRange || !pDescriptorRange || pCallerRange->MajorFormat != pDescriptorRange->MajorFormat ||
      pCallerRange->SubFormat != pDescriptorRange->SubFormat ||
      pCallerRange->Specifier != pDescriptorRange->Specifier ||
      pCallerRange->FormatSize != pDescriptorRange->FormatSize)
    return STATUS_NO_MATCH;
  *pDataSize = sizeof(KSDATAFORMAT);
  // A zero-size buffer is a size query: the needed size is already written and reported with
  // STATUS_BUFFER_OVERFLOW.
  if (nBufferSize == 0) return STATUS_BUFFER_OVERFLOW;
  if (nBufferSize < sizeof(KSDATAFORMAT)) return STATUS_BUFFER_TOO_SMALL;
  RtlCopyMemory(pData, pCallerRange, sizeof(KSDATAFORMAT));
  return STATUS_SUCCESS;
}
