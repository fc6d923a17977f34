// Capture filter create and close.
#include "driver/streaming/capture_filter.h"

#include "driver/core/board_kinds.h"
#include "driver/streaming/templates.h"

namespace {

constexpr ULONG kFilterContextTag = MakePoolTag("QZVK");

// The range counts a video filter's capture pin offers on the boards of the edit list.
constexpr ULONG kUStreamRangeCount = 10;
constexpr ULONG kDefaultRangeCount = 58;

// The boards whose filters take the descriptor edits at create.
BOOLEAN IsEditListBoard(const PCI_IDENTITY* id) {
  return IsBoardKind(id, BOARD_KIND_D) || IsBoardKind(id, BOARD_KIND_F) || IsBoardKind(id, BOARD_KIND_G) ||
         IsBoardKind(id, BOARD_KIND_W) || IsBoardVariant(id, BOARD_VARIANT_P_CLONE_FOLLOWING);
}

// The boards whose audio filters keep the template's pins: the tiny class-2 variant of
// BOARD_KIND_G, whose single audio channel has no range choice to make.
BOOLEAN AudioPinsKeepTemplate(const PCI_IDENTITY* id) { return IsBoardVariant(id, BOARD_VARIANT_G_CLASS2_TINY); }

// Gives this filter its own copies of the filter descriptor and pin table in the object bag, then
// changes the first pin's range count. The DataRanges array itself is not copied.
void EditVideoDescriptor(PKSFILTER pKsFilter, const CDevice* pDevice) {
  if (!NT_SUCCESS(_KsEdit(pKsFilter->Bag, (PVOID*)&pKsFilter->Descriptor, sizeof(KSFILTER_DESCRIPTOR),
                          sizeof(KSFILTER_DESCRIPTOR), kVideoEditTag)))
    return;
  auto* desc = const_cast<KSFILTER_DESCRIPTOR*>(pKsFilter->Descriptor);
  // A template without pins keeps just the copied filter descriptor.
  if (!desc->PinDescriptors || !desc->PinDescriptorsCount) return;
  const ULONG bytes = desc->PinDescriptorsCount * desc->PinDescriptorSize;
  if (!NT_SUCCESS(_KsEdit(pKsFilter->Bag, (PVOID*)&desc->PinDescriptors, bytes, bytes, kVideoEditTag))) return;
  auto* first = const_cast<KSPIN_DESCRIPTOR_EX*>(desc->PinDescriptors);
  // The count is set to 10 when the device's UStream patch setting is on, and 58 otherwise. The
  // template's range array is still the one in use.
  if (first->PinDescriptor.DataRanges)
    first->PinDescriptor.DataRangesCount =
        pDevice->m_nAnalogVideoUStreamPatch.Load() ? kUStreamRangeCount : kDefaultRangeCount;
}

// Works like the video edit, but for the first audio pin; it limits that pin to one data range.
void EditAudioDescriptor(PKSFILTER pKsFilter, const CDevice* pDevice) {
  if (!NT_SUCCESS(_KsEdit(pKsFilter->Bag, (PVOID*)&pKsFilter->Descriptor, sizeof(KSFILTER_DESCRIPTOR),
                          sizeof(KSFILTER_DESCRIPTOR), kAudioEditTag)))
    return;
  // Only the filter descriptor is copied for this variant; its pin table stays the template's.
  if (AudioPinsKeepTemplate(pDevice->m_pPciIdentity)) return;
  auto* desc = const_cast<KSFILTER_DESCRIPTOR*>(pKsFilter->Descriptor);
  if (!desc->PinDescriptors || !desc->PinDescriptorsCount) return;
  const ULONG bytes = desc->PinDescriptorsCount * desc->PinDescriptorSize;
  if (!NT_SUCCESS(_KsEdit(pKsFilter->Bag, (PVOID*)&desc->PinDescriptors, bytes, bytes, kAudioEditTag))) return;
  auto* first = const_cast<KSPIN_DESCRIPTOR_EX*>(desc->PinDescriptors);
  if (!first->PinDescriptor.DataRanges) return;
  // The list is the template's: every audio filter of the driver sees the new first entry.
  if (pDevice->m_nCompanyBantrel.Load() >= 1)
    const_cast<PKSDATARANGE*>(first->PinDescriptor.DataRanges)[0] = &AudioRange44100.DataRange;
  // Only the first entry remains offered, whether or not it was replaced above.
  first->PinDescriptor.DataRangesCount = 1;
}

}  // namespace

// Resolves the filter's reference GUID to a 1-based channel number, a filter kind and an audio
// flag. Video GUIDs are checked before audio GUIDs, and virtual-camera GUIDs are checked last. A
// null or unmatched GUID yields channel 0, capture kind, video.
CCaptureFilter::Identity CCaptureFilter::IdentifyReference(const GUID* pReference, BOOLEAN bVirtualCaptureDevice) {
  Identity r = {0, FILTER_KIND_CAPTURE, FALSE};
  if (!pReference) return r;
  const GUID& g = *pReference;
  if (g == VideoTemplateGuid) {
    r.nChannelNumber = 1;
    return r;
  }
  // The GUID at index n names channel n + 1, so VideoChannelGuids[2] gives channel 3.
  for (ULONG n = 0; n < MAX_CHANNELS; n++) {
    if (g == VideoChannelGuids[n]) {
      r.nChannelNumber = n + 1;
      return r;
    }
  }
  if (g == AudioTemplateGuid) {
    r.nChannelNumber = 1;
    r.bAudio = TRUE;
    return r;
  }
  for (ULONG n = 0; n < MAX_CHANNELS; n++) {
    if (g == AudioChannelGuids[n]) {
      r.nChannelNumber = n + 1;
      r.bAudio = TRUE;
      return r;
    }
  }
  // Virtual-camera GUIDs count only while the device's virtual capture setting is on; otherwise
  // they fall through as unknown.
  if (!bVirtualCaptureDevice) return r;
  const BOOLEAN audioHalf[2] = {FALSE, TRUE};
  for (BOOLEAN audio : audioHalf) {
    const UCHAR type = audio ? FILTER_TYPE_VIRTUAL_AUDIO : FILTER_TYPE_VIRTUAL_VIDEO;
    const ULONG kind = audio ? FILTER_KIND_VIRTUAL_AUDIO : FILTER_KIND_VIRTUAL_VIDEO;
    if (g == TemplateReferenceGuid(type)) return Identity{1, kind, audio};
    // Video uses VirtualCaptureGuids 0-3 and audio uses 4-7. Audio with b = 2 matches index 5 and
    // returns channel 2.
    for (ULONG b = 1; b <= 4; b++)
      if (g == VirtualCaptureGuids[(audio ? 4 : 0) + b - 1]) return Identity{b, kind, audio};
  }
  return r;
}

// Turns the 1-based channel into the board's filter slot by masking or taking a modulus. A board
// that matches no branch gets slot 0. Through pbEdit it also reports whether Create should edit
// the descriptor.
ULONG CCaptureFilter::MapChannelIndex(const CDevice* pDevice, ULONG c, BOOLEAN bAudio, BOOLEAN* pbEdit) {
  const PCI_IDENTITY* id = pDevice->m_pPciIdentity;
  // One reading: the custom set may change the count meanwhile.
  const ULONG cloneFilters = pDevice->m_nCloneFilters.Load();
  // min4 is only used where clones holds, so its value is 2 to 4 and the modulus is never zero.
  // For example, cloneFilters = 3 and c = 5 give c1 = 4 and index 4 % 3 = 1.
  const BOOLEAN clones = cloneFilters >= 2;
  const ULONG min4 = cloneFilters < 4 ? cloneFilters : 4;  // at least 2 with clones
  const ULONG c1 = c - 1;  // 0xFFFFFFFF for the encoder filter, whose GUID names no channel
  // The branches that clear this keep the template descriptor even on an edit-list board.
  BOOLEAN edit = TRUE;
  ULONG index = 0;
  if (IsBoardVariant(id, BOARD_VARIANT_E_SECOND) && (pDevice->m_nSiliconTunerType.Load() & 2) && bAudio) {
    index = c1 & 15;
    edit = FALSE;
  } else if (IsBoardVariant(id, BOARD_VARIANT_C_FOUR_CHANNEL)) {
    index = c1 & 3;
    edit = FALSE;
  } else if (IsBoardKind(id, BOARD_KIND_D) && clones) {
    index = c1 % min4;
  } else if (IsBoardVariant(id, BOARD_VARIANT_F_FIVE_CHANNEL)) {
    // Channel 6 gives c1 = 5 and index 0, so channels repeat every five.
    index = c1 % 5;
  } else if (IsBoardKind(id, BOARD_KIND_F) && !IsBoardVariant(id, BOARD_VARIANT_F_SINGLE_INPUT)) {
    // The eight-channel class: eight filters with clones, four without (as start gives them).
    index = clones ? c1 & 7 : c1 & 3;
  } else if (IsBoardVariant(id, BOARD_VARIANT_F_SINGLE_INPUT)) {
    index = clones ? c1 % min4 : 0;
  } else if (IsBoardKind(id, BOARD_KIND_G) && !IsBoardVariant(id, BOARD_VARIANT_G_CLASS2) &&
             !IsBoardVariant(id, BOARD_VARIANT_G_CLASS2_TINY)) {
    index = IsBoardVariant(id, BOARD_VARIANT_G_CLASS1_FOUR_CHANNEL) ? c1 & 3 : c1 & 7;
  } else if (IsBoardKind(id, BOARD_KIND_G)) {
    index = clones ? c1 % min4 : 0;
  } else if (IsBoardVariant(id, BOARD_VARIANT_H_EIGHT_CHANNEL)) {
    index = c1 & 7;
    edit = FALSE;
  } else if (IsBoardVariant(id, BOARD_VARIANT_P_CLONE_FOLLOWING)) {
    index = clones ? c1 % min4 : 0;
  }
  // Only a branch that left edit set and a board on the edit list together ask for edits.
  if (pbEdit) *pbEdit = edit && IsEditListBoard(id);
  return index;
}

NTSTATUS CCaptureFilter::Create(PKSFILTER pKsFilter, PIRP pIrp) {
  PKSDEVICE pKsDevice = pKsFilter ? KsGetDevice(pKsFilter) : nullptr;
  CDevice* pDevice = pKsDevice ? DeviceOf(pKsDevice) : nullptr;
  if (!pDevice) return STATUS_DEVICE_NOT_CONNECTED;

  auto* ctx =
      static_cast<FilterContext*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(FilterContext), kFilterContextTag));
  if (!ctx) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(ctx, sizeof(*ctx));
  ctx->pKsDevice = pKsDevice;
  ctx->pKsFilter = pKsFilter;
  // The context is attached before identification; every path after this point returns success, so
  // Close always finds it to free.
  pKsFilter->Context = ctx;

  // A filter without a descriptor identifies as channel 0 video capture and gets no edit below.
  const Identity who = IdentifyReference(pKsFilter->Descriptor ? pKsFilter->Descriptor->ReferenceGuid : nullptr,
                                         pDevice->m_nVirtualCaptureDevice.Load() != 0);
  ctx->nKind = who.nKind;
  BOOLEAN edit = FALSE;
  ctx->nChannel = MapChannelIndex(pDevice, who.nChannelNumber, who.bAudio, &edit);

  if (edit) {
    // Video edits need a named channel. Virtual audio filters are never edited, while virtual
    // video filters may be.
    if (!who.bAudio && who.nChannelNumber != 0)
      EditVideoDescriptor(pKsFilter, pDevice);
    else if (who.bAudio && who.nKind != FILTER_KIND_VIRTUAL_AUDIO)
      EditAudioDescriptor(pKsFilter, pDevice);
  }
  return STATUS_SUCCESS;
}

// Frees the context that Create attached.
NTSTATUS CCaptureFilter::Close(PKSFILTER pKsFilter, PIRP pIrp) {
  auto* ctx = static_cast<FilterContext*>(pKsFilter->Context);
  if (!ctx) return STATUS_SUCCESS;
  // Every filter close saves the device's settings.
  if (ctx->pKsDevice && DeviceOf(ctx->pKsDevice)) DeviceOf(ctx->pKsDevice)->SaveSettings();
  ExFreePool(ctx);
  // Clearing Context makes a second Close return at the null check.
  pKsFilter->Context = nullptr;
  return STATUS_SUCCESS;
}

// Walks from the IRP to filter, KS device, device and filter context, stopping at the first
// missing link with STATUS_DEVICE_NOT_CONNECTED.
NTSTATUS FindPinOwner(PIRP pIrp, BOOLEAN bNeedFilterContext, PinOwner* pOwner) {
  *pOwner = PinOwner{};
  pOwner->pKsFilter = KsGetFilterFromIrp(pIrp);
  if (!pOwner->pKsFilter) return STATUS_DEVICE_NOT_CONNECTED;
  pOwner->pKsDevice = KsGetDevice(pOwner->pKsFilter);
  if (!pOwner->pKsDevice) return STATUS_DEVICE_NOT_CONNECTED;
  pOwner->pDevice = DeviceOf(pOwner->pKsDevice);
  if (!pOwner->pDevice) return STATUS_DEVICE_NOT_CONNECTED;
  pOwner->pFilterContext = static_cast<FilterContext*>(pOwner->pKsFilter->Context);
  // A missing context fails only when the caller asked for it.
  if (bNeedFilterContext && !pOwner->pFilterContext) return STATUS_DEVICE_NOT_CONNECTED;
  return STATUS_SUCCESS;
}

// A pin counts as virtual capture only through its filter's context. A pin without a filter or
// context is not virtual.
BOOLEAN IsVirtualCapturePin(const PinContext* pContext) {
  if (!pContext || !pContext->pKsFilter) return FALSE;
  const auto* f = static_cast<const FilterContext*>(pContext->pKsFilter->Context);
  return f && (f->nKind == FILTER_KIND_VIRTUAL_VIDEO || f->nKind == FILTER_KIND_VIRTUAL_AUDIO);
}
