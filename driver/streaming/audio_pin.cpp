// The audio capture pin's dispatch routines.
#include "driver/streaming/audio_pin.h"

#include "driver/core/board_kinds.h"
#include "driver/core/device.h"
#include "driver/streaming/capture_filter.h"
#include "driver/streaming/capture_pin.h"
#include "driver/streaming/video_pin.h"

namespace {

// Slot used by the pin of a virtual-audio filter, but only while the device's virtual capture flag
// is set. Create still refuses it unless it is below kAudioPinSlots.
constexpr ULONG kVirtualAudioSlot = 8;
// The slot count comes from the declared length of CDevice::m_pAudioPin, so the bounds checks in
// Create and Close follow that array.
constexpr ULONG kAudioPinSlots = sizeof(CDevice::m_pAudioPin) / sizeof(PKSPIN);
// Pin framing set by SetDataFormat is 25 frames of exactly 65536 bytes each. The frame size is
// also the cap on the per-block size chosen in Create.
constexpr ULONG kAudioFrames = 25;
constexpr ULONG kAudioFrameBytes = 65536;

// The wave format of a connection format, or null when the format is too short for one.
const WAVEFORMATEX* WaveFormatOf(const KSDATAFORMAT* f) {
  // The wave format is read directly after the KSDATAFORMAT header, so a format shorter than
  // AUDIO_FORMAT_BYTES cannot hold one.
  if (!f || f->FormatSize < AUDIO_FORMAT_BYTES) return nullptr;
  return reinterpret_cast<const WAVEFORMATEX*>(reinterpret_cast<const UCHAR*>(f) + sizeof(KSDATAFORMAT));
}

const KSDATARANGE_AUDIO* AudioRangeOf(const KSDATARANGE* r) {
  // The channel, frequency and bit fields are only read from a range at least as large as an audio
  // range.
  if (!r || r->FormatSize < sizeof(KSDATARANGE_AUDIO)) return nullptr;
  return reinterpret_cast<const KSDATARANGE_AUDIO*>(r);
}

}  // namespace

// Picks a slot and fills the context under the pin mutex. The work buffer's failure is handled
// only after the mutex is released, because Close takes that mutex itself. By then the context and
// slot are already set, so Close frees both and clears the slot.
NTSTATUS CAudioCapturePin::Create(PKSPIN pKsPin, PIRP pIrp) {
  // KS runs SetDataFormat first, which refuses short formats; this is the second look.
  const WAVEFORMATEX* wave = WaveFormatOf(pKsPin->ConnectionFormat);
  if (!wave) return STATUS_NO_MATCH;
  PinOwner owner;
  if (!NT_SUCCESS(FindPinOwner(pIrp, TRUE, &owner))) return STATUS_DEVICE_NOT_CONNECTED;
  CDevice* dev = owner.pDevice;
  FilterContext* fc = owner.pFilterContext;

  ExAcquireFastMutex(&dev->m_PinMutex);
  // Otherwise the slot is the filter's channel. For example, channel 2 gives slot 2 and stream
  // index 2 + STREAM_INDEX_FIRST_AUDIO.
  ULONG slot =
      fc->nKind == FILTER_KIND_VIRTUAL_AUDIO && dev->m_nVirtualCaptureDevice.Load() ? kVirtualAudioSlot : fc->nChannel;
  // When several instances are possible, the channel is ignored and the first empty entry among
  // 0-3 is taken. The value 4 means none has been found yet, and it also ends the loop at the
  // first empty entry.
  if (dev->m_nInstancesPossible.Load()) {
    slot = 4;
    for (ULONG s = 0; s < 4 && slot == 4; s++)
      if (!dev->m_pAudioPin[s]) slot = s;
    if (slot == 4) {
      ExReleaseFastMutex(&dev->m_PinMutex);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  // Refuses a slot past the array and a slot already held, so each slot holds at most one pin.
  if (slot >= kAudioPinSlots || dev->m_pAudioPin[slot]) {
    ExReleaseFastMutex(&dev->m_PinMutex);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  auto* ctx =
      static_cast<AudioPinContext*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(AudioPinContext), kPinContextTag));
  if (!ctx) {
    ExReleaseFastMutex(&dev->m_PinMutex);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Zeroing leaves every field not set below at zero, including the transfer state and the
  // counters.
  RtlZeroMemory(static_cast<PVOID>(ctx), sizeof(*ctx));
  ctx->nContextKind = PIN_CONTEXT_AUDIO;
  if (dev->m_nAnalogAudioDirectSoundPatch.Load())
    DbgPrint("[DIRECTSOUND][ %d, %d, %d ]", wave->nChannels, wave->wBitsPerSample, wave->nSamplesPerSec);
  ctx->pKsDeviceCopy = ctx->pKsDevice = owner.pKsDevice;
  ctx->pKsFilterCopy = ctx->pKsFilter = owner.pKsFilter;
  ctx->pKsPinCopy = ctx->pKsPin = pKsPin;
  ctx->nChannels = wave->nChannels;
  ctx->nBitsPerSample = wave->wBitsPerSample;
  ctx->nSamplesPerSec = wave->nSamplesPerSec;
  ctx->pWorkBuffer =
      static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, AUDIO_WORK_BUFFER_BYTES, kPinWorkBufferTag));
  // Starts with the resync flag set, matching what SetDeviceState sets on every state other than
  // run.
  ctx->bResync = 1;
  pKsPin->Context = ctx;
  // The stream index is derived from the slot, and Close recovers the slot by subtracting
  // STREAM_INDEX_FIRST_AUDIO.
  dev->m_pAudioPin[slot] = pKsPin;
  ctx->nStreamIndex = slot + STREAM_INDEX_FIRST_AUDIO;

  // The default is 1024 for stereo and 512 for any other channel count. On the two board kinds
  // below, a 48000 Hz stereo 16-bit format has a byte rate of 192000, so 192000 / 20 = 9600
  // replaces the default.
  ctx->nParam = wave->nChannels == 2 ? 1024 : 512;
  if (IsBoardKind(dev->m_pPciIdentity, BOARD_KIND_I) || IsBoardKind(dev->m_pPciIdentity, BOARD_KIND_J)) {
    // 50 ms of audio per block, as the format states its byte rate; a rate that gives no
    // block, or a block no buffer could hold, keeps the default.
    const ULONG block = wave->nAvgBytesPerSec / 20;
    // A byte rate below 20 gives a block of 0, and a rate of 1310740 or more gives a block above
    // 65536. Both keep the default.
    if (block != 0 && block <= kAudioFrameBytes) ctx->nParam = block;
  }
  ExReleaseFastMutex(&dev->m_PinMutex);

  if (!ctx->pWorkBuffer) {
    Close(pKsPin, pIrp);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CAudioCapturePin::Close(PKSPIN pKsPin, PIRP pIrp) {
  auto* ctx = static_cast<AudioPinContext*>(pKsPin->Context);
  // A pin with no context returns success, so a Close after a failed or repeated teardown does
  // nothing.
  if (!ctx) return STATUS_SUCCESS;
  CDevice* dev = DeviceOf(ctx->pKsDevice);
  ExAcquireFastMutex(&dev->m_PinMutex);
  if (ctx->pWorkBuffer) ExFreePool(ctx->pWorkBuffer);
  const ULONG slot = ctx->nStreamIndex - STREAM_INDEX_FIRST_AUDIO;
  // Clears the slot only if it still holds this pin, so a slot already taken by another pin is
  // left alone.
  if (slot < kAudioPinSlots && dev->m_pAudioPin[slot] == pKsPin) dev->m_pAudioPin[slot] = nullptr;
  ExFreePool(ctx);
  pKsPin->Context = nullptr;
  ExReleaseFastMutex(&dev->m_PinMutex);
  return STATUS_SUCCESS;
}

NTSTATUS CAudioCapturePin::SetDataFormat(PKSPIN pKsPin, PKSDATAFORMAT pOldFormat, PKSMULTIPLE_ITEM pOldAttributeList,
                                         const KSDATARANGE* pDataRange, const KSATTRIBUTE_LIST* pAttributeRange) {
  // The format may change only while the pin is stopped.
  if (pKsPin->DeviceState != KSSTATE_STOP) return STATUS_INVALID_DEVICE_STATE;
  const KSDATAFORMAT* format = pKsPin->ConnectionFormat;
  const WAVEFORMATEX* wave = WaveFormatOf(format);
  const KSDATARANGE_AUDIO* range = AudioRangeOf(pDataRange);
  if (!wave || !range) return STATUS_NO_MATCH;
  // The channel count must equal the range's maximum exactly. The rate and bit depth may lie
  // anywhere within the range, bounds included.
  if (pDataRange->MajorFormat != format->MajorFormat || pDataRange->SubFormat != format->SubFormat ||
      pDataRange->Specifier != format->Specifier || wave->nChannels != range->MaximumChannels ||
      wave->nSamplesPerSec < range->MinimumSampleFrequency || wave->nSamplesPerSec > range->MaximumSampleFrequency ||
      wave->wBitsPerSample < range->MinimumBitsPerSample || wave->wBitsPerSample > range->MaximumBitsPerSample)
    return STATUS_NO_MATCH;
  // Without an editable framing item the format is refused.
  PKS_FRAMING_ITEM item = EditPinFraming(pKsPin);
  if (!item) return STATUS_UNSUCCESSFUL;
  item->Frames = kAudioFrames;
  item->PhysicalRange = {kAudioFrameBytes, kAudioFrameBytes, 0};
  item->FramingRange.Range = {kAudioFrameBytes, kAudioFrameBytes, 0};
  return STATUS_SUCCESS;
}

NTSTATUS CAudioCapturePin::SetDeviceState(PKSPIN pKsPin, KSSTATE ToState, KSSTATE FromState) {
  // The base transition runs first, and its status is what the method returns, whatever the reset
  // below does.
  const NTSTATUS status = CCapturePin::SetDeviceState(pKsPin, ToState, FromState);
  auto* ctx = static_cast<AudioPinContext*>(pKsPin->Context);
  if (!ctx) return status;
  // Every state other than run resets the transfer and timing state, so the next run starts fresh.
  if (ToState != KSSTATE_RUN) {
    // The virtual camera's push writes the carry (the first transfer word) and the time
    // state under the pin mutex: they are reset under it. A device already removed has
    // no mutex, no push and no totals left: the pin's own state is still reset.
    CDevice* dev = DeviceOfPin(ctx);
    if (dev) ExAcquireFastMutex(&dev->m_PinMutex);
    RtlZeroMemory(ctx->aTransferState, sizeof(ctx->aTransferState));
    ctx->nTransferFlag = 0;
    ctx->nLastPresentationTime = 0;
    ctx->nTimeRemainder = 0;
    ctx->nSnappedRate = 0;
    ctx->nSnapHoldCount = 0;
    ctx->nDriftCount = 0;
    ctx->bResync = 1;
    if (dev) {
      ExReleaseFastMutex(&dev->m_PinMutex);
      // The device totals are stored atomically after the mutex is released.
      dev->m_nAnalogVideoTotalOutputFrames.Store(0u);
      dev->m_nAnalogAudioTotalOutputFrames.Store(0u);
      dev->m_nAnalogAudioTotalOutputBytes.Store(0u);
    }
  }
  // The packet number and drop count reset only when entering pause from stop or acquire. Pausing
  // a running pin keeps them.
  if (ToState == KSSTATE_PAUSE && (FromState == KSSTATE_STOP || FromState == KSSTATE_ACQUIRE)) {
    ctx->nPacketNumber.Store(0u);
    ctx->nAudioDropCount.Store(0u);
  }
  return status;
}

NTSTATUS CAudioCapturePin::IntersectHandler(PVOID pContext, PIRP pIrp, PKSP_PIN pPin, PKSDATARANGE pCallerRange,
                                            PKSDATARANGE pDescriptorRange, ULONG nBufferSize, PVOID pData,
                                            PULONG pDataSize) {
  const KSDATARANGE_AUDIO* caller = AudioRangeOf(pCallerRange);
  const KSDATARANGE_AUDIO* mine = AudioRangeOf(pDescriptorRange);
  // A match needs the same range size and GUIDs, at least as many caller channels as the pin
  // offers, and overlapping frequency and bit-depth ranges.
  if (!caller || !mine || pCallerRange->FormatSize != pDescriptorRange->FormatSize ||
      pCallerRange->MajorFormat != pDescriptorRange->MajorFormat ||
      pCallerRange->SubFormat != pDescriptorRange->SubFormat ||
      pCallerRange->Specifier != pDescriptorRange->Specifier || caller->MaximumChannels < mine->MaximumChannels ||
      caller->MaximumSampleFrequency < mine->MinimumSampleFrequency ||
      caller->MinimumSampleFrequency > mine->MaximumSampleFrequency ||
      caller->MaximumBitsPerSample < mine->MinimumBitsPerSample ||
      caller->MinimumBitsPerSample > mine->MaximumBitsPerSample)
    return STATUS_NO_MATCH;
  *pDataSize = AUDIO_FORMAT_BYTES;
  // The needed size is written before either size check, so a zero-length query gets overflow with
  // the size, while a nonzero but short buffer gets too-small.
  if (nBufferSize == 0) return STATUS_BUFFER_OVERFLOW;
  if (nBufferSize < AUDIO_FORMAT_BYTES) return STATUS_BUFFER_TOO_SMALL;

  auto* out = static_cast<PUCHAR>(pData);
  KSDATAFORMAT head;
  // The header's GUIDs come from the caller's range, and its size is set to the full format.
  RtlCopyMemory(&head, pCallerRange, sizeof(head));
  head.FormatSize = AUDIO_FORMAT_BYTES;
  RtlCopyMemory(out, &head, sizeof(head));
  WAVEFORMATEX wave{};
  wave.wFormatTag = WAVE_FORMAT_PCM;
  // Each field takes the lower of the two maxima. For example, 2 channels at 48000 Hz and 16 bits
  // give a block align of 16 * 2 / 8 = 4 and a byte rate of 4 * 48000 = 192000.
  wave.nChannels =
      (USHORT)(caller->MaximumChannels < mine->MaximumChannels ? caller->MaximumChannels : mine->MaximumChannels);
  wave.nSamplesPerSec = caller->MaximumSampleFrequency < mine->MaximumSampleFrequency ? caller->MaximumSampleFrequency
                                                                                      : mine->MaximumSampleFrequency;
  wave.wBitsPerSample =
      (USHORT)(caller->MaximumBitsPerSample < mine->MaximumBitsPerSample ? caller->MaximumBitsPerSample
                                                                         : mine->MaximumBitsPerSample);
  wave.cbSize = 0;
  wave.nBlockAlign = (USHORT)(wave.wBitsPerSample * wave.nChannels / 8);
  wave.nAvgBytesPerSec = wave.nBlockAlign * wave.nSamplesPerSec;
  RtlCopyMemory(out + sizeof(KSDATAFORMAT), &wave, sizeof(wave));
  return STATUS_SUCCESS;
}
