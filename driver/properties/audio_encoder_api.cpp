// The audio nodes log and answer fixed values. The encoder-API parameters are channel
// 0's rate-control words of the custom set, stored without the set-by-application flag:
// they reach the encoder at its next full bring-up, not on a running stream, and the
// peak word is sent in no command at all.
#include "driver/properties/audio_encoder_api.h"

#include "driver/properties/standard_request.h"

namespace {

// VARIANT type codes placed in the KSPROPERTY_VALUES type identifiers below: VT_I4 marks a signed
// 32-bit value (the mode) and VT_UI4 an unsigned one (the two bit rates).
constexpr ULONG VT_I4 = 3;
constexpr ULONG VT_UI4 = 19;

// A step of 1 across 100000 to 12000000. The peak and the bit-rate descriptions share this one
// range, so changing it changes both.
const KSPROPERTY_STEPPING_LONG kBitRateSteps = {1, 0, {{100000, 12000000}}};
// Each default is published as a single-value member carrying KSPROPERTY_MEMBER_FLAG_DEFAULT. The
// peak default of 6000000 is the rule's high value for the 4000000 bit-rate default (3 * 4000000 /
// 2), so the two defaults already satisfy PeakBitRateFor in mode 2.
const ULONG kPeakDefault = 6000000;
const ULONG kBitRateDefault = 4000000;
// The three mode values. PeakBitRateFor treats 1 and 2 specially; 0, or any other value, leaves
// the peak as stored.
const LONG kModes[3] = {0, 1, 2};
const LONG kModeDefault = 0;

// Each list is a stepped range or value list followed by its one-value default. The member count
// of 2 in the KSPROPERTY_VALUES below must match the length of these arrays.
const KSPROPERTY_MEMBERSLIST kPeakMembers[2] = {
    {{KSPROPERTY_MEMBER_STEPPEDRANGES, sizeof(KSPROPERTY_STEPPING_LONG), 1, 0}, &kBitRateSteps},
    {{KSPROPERTY_MEMBER_VALUES, sizeof(ULONG), 1, KSPROPERTY_MEMBER_FLAG_DEFAULT}, &kPeakDefault},
};
const KSPROPERTY_MEMBERSLIST kBitRateMembers[2] = {
    {{KSPROPERTY_MEMBER_STEPPEDRANGES, sizeof(KSPROPERTY_STEPPING_LONG), 1, 0}, &kBitRateSteps},
    {{KSPROPERTY_MEMBER_VALUES, sizeof(ULONG), 1, KSPROPERTY_MEMBER_FLAG_DEFAULT}, &kBitRateDefault},
};
// The mode list gives discrete values rather than a range: three values, then the default 0.
const KSPROPERTY_MEMBERSLIST kModeMembers[2] = {
    {{KSPROPERTY_MEMBER_VALUES, sizeof(LONG), 3, 0}, kModes},
    {{KSPROPERTY_MEMBER_VALUES, sizeof(LONG), 1, KSPROPERTY_MEMBER_FLAG_DEFAULT}, &kModeDefault},
};

// The device of an encoder-API request.
NTSTATUS EncoderWord(PIRP pIrp, CDevice** ppDevice) {
  *ppDevice = DeviceOfRequest(pIrp);
  // Without a device the handlers return STATUS_DEVICE_NOT_CONNECTED before touching any member
  // array.
  return *ppDevice ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED;
}

}  // namespace

// Basic-support descriptions for the three encoder-API properties, each pointing at its two-entry
// member list.
const KSPROPERTY_VALUES EncoderPeakBitRateValues = {{KSPROPTYPESETID_General, VT_UI4, 0}, 2, kPeakMembers};
const KSPROPERTY_VALUES EncoderBitRateValues = {{KSPROPTYPESETID_General, VT_UI4, 0}, 2, kBitRateMembers};
const KSPROPERTY_VALUES EncoderBitRateModeValues = {{KSPROPTYPESETID_General, VT_I4, 0}, 2, kModeMembers};

// ---- audio nodes ----------------------------------------------------------------------------

NTSTATUS CAnalogWaveInFilter::OnGetWaveInProperty(PIRP pIrp, PKSIDENTIFIER pRequest, PVOID pData) {
  DbgPrint("CAnalogWaveInFilter::OnGetWaveInProperty( ID = %d )\n", (int)pRequest->Id);
  switch (pRequest->Id) {
    case KSPROPERTY_AUDIO_VOLUMELEVEL:
      // The request is reread as a KSNODEPROPERTY_AUDIO_CHANNEL only to log the channel. Every
      // channel gets a level of 0.
      DbgPrint("CAnalogWaveInFilter::OnGetWaveInProperty( KSPROPERTY_AUDIO_VOLUMELEVEL (%d) )\n",
               (int)reinterpret_cast<PKSNODEPROPERTY_AUDIO_CHANNEL>(pRequest)->Channel);
      *static_cast<LONG*>(pData) = 0;
      return STATUS_SUCCESS;
    // CPU resources are always answered with 0.
    case KSPROPERTY_AUDIO_CPU_RESOURCES:
      DbgPrint("CAnalogWaveInFilter::OnGetWaveInProperty( KSPROPERTY_AUDIO_CPU_RESOURCES () )\n");
      *static_cast<ULONG*>(pData) = 0;
      return STATUS_SUCCESS;
    default:
      // Any other id on this node is refused, and the output buffer is left untouched.
      return STATUS_NOT_SUPPORTED;
  }
}

// Set accepts the same two ids as get but stores nothing. A volume level is only logged, so a
// later get still returns 0.
NTSTATUS CAnalogWaveInFilter::OnSetWaveInProperty(PIRP pIrp, PKSIDENTIFIER pRequest, PVOID pData) {
  DbgPrint("CAnalogWaveInFilter::OnSetWaveInProperty( ID = %d )\n", (int)pRequest->Id);
  switch (pRequest->Id) {
    case KSPROPERTY_AUDIO_VOLUMELEVEL:
      DbgPrint("CAnalogWaveInFilter::OnSetWaveInProperty( KSPROPERTY_AUDIO_VOLUMELEVEL (%d) (%d) )\n",
               (int)reinterpret_cast<PKSNODEPROPERTY_AUDIO_CHANNEL>(pRequest)->Channel,
               (int)*static_cast<LONG*>(pData));
      return STATUS_SUCCESS;
    case KSPROPERTY_AUDIO_CPU_RESOURCES:
      return STATUS_SUCCESS;
    default:
      return STATUS_NOT_SUPPORTED;
  }
}

// ---- encoder-API parameters -----------------------------------------------------------------

ULONG PeakBitRateFor(ULONG nBitRate, ULONG nMode, ULONG nPeak) {
  // 64-bit intermediates: the same as 32-bit arithmetic over the published range, and no
  // wrap-around for a bit rate far beyond it.
  const ULONG high = (ULONG)(3ull * nBitRate / 2);
  const ULONG low = (ULONG)(11ull * nBitRate / 10);
  // Mode 1 always replaces the peak. Mode 2 replaces it only when it lies outside [low, high]. The
  // replacement is low above 6000000 and high otherwise. Examples: bit rate 4000000, mode 2, peak
  // 7000000 gives high = 6000000, and 7000000 > high, so the result is 6000000. Bit rate 8000000
  // in mode 1 gives low = 8800000.
  if (nMode == 1 || (nMode == 2 && (nPeak > high || nPeak < low))) return nBitRate > 6000000 ? low : high;
  return nPeak;
}

// Recomputes channel 0's peak from the three stored channel-0 words, read exactly as stored.
void CDevice::ApplyPeakRule() {
  m_nEncoderVideoPeakBitRate[0].Store(PeakBitRateFor(
      m_nEncoderVideoBitRate[0].Load(), m_nEncoderVideoBitRateMode[0].Load(), m_nEncoderVideoPeakBitRate[0].Load()));
}

// Generates a get/set pair per member, both working on element 0. A set stores the raw value and
// then reruns the peak rule, so any of the three writes can rewrite the peak. Setting the peak to
// 9000000 while the mode is 1 and the bit rate is 4000000 leaves 6000000 stored.
#define ENCODER_API_HANDLERS(Name, member)                                                  \
  NTSTATUS CDevice::OnGet##Name##Property(PIRP pIrp, PKSIDENTIFIER pRequest, PVOID pData) { \
    CDevice* d;                                                                             \
    NTSTATUS status = EncoderWord(pIrp, &d);                                                \
    if (!NT_SUCCESS(status)) return status;                                                 \
    *static_cast<ULONG*>(pData) = d->member[0].Load();                                      \
    return STATUS_SUCCESS;                                                                  \
  }                                                                                         \
  NTSTATUS CDevice::OnSet##Name##Property(PIRP pIrp, PKSIDENTIFIER pRequest, PVOID pData) { \
    CDevice* d;                                                                             \
    NTSTATUS status = EncoderWord(pIrp, &d);                                                \
    if (!NT_SUCCESS(status)) return status;                                                 \
    d->member[0].Store(*static_cast<ULONG*>(pData));                                        \
    d->ApplyPeakRule();                                                                     \
    return STATUS_SUCCESS;                                                                  \
  }

// The three pairs are independent. Their order here does not matter because each set reapplies the
// whole rule.
ENCODER_API_HANDLERS(EncoderPeakBitRate, m_nEncoderVideoPeakBitRate)
ENCODER_API_HANDLERS(EncoderBitRateMode, m_nEncoderVideoBitRateMode)
ENCODER_API_HANDLERS(EncoderBitRate, m_nEncoderVideoBitRate)
