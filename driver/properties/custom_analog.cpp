// Analog video and audio properties with rules of their own: the crossbar inputs, the
// input multiplexer's split count and switch tables, the signal words, the resolution
// limits and the effective frame rate.
#include "driver/hardware/board_state.h"
#include "driver/hardware/lifecycle.h"
#include "driver/hardware/monitor.h"
#include "driver/properties/custom_device.h"

namespace {

// Four byte entries, least significant first.
constexpr ULONG Entries(UCHAR b0, UCHAR b1, UCHAR b2, UCHAR b3) {
  return (ULONG)b0 | (ULONG)b1 << 8 | (ULONG)b2 << 16 | (ULONG)b3 << 24;
}

Shared<ULONG>* RowWords(CustomRequest& r) {
  return &Shared<ULONG>::At(static_cast<CDeviceSettings*>(r.device), r.row->member);
}

}  // namespace

bool CustomIsFixedRateModel(const CDevice* d) { return IsFixedRateModelOfKindM(d->m_pPciIdentity); }

NTSTATUS OnSetAnalogCrossbarVideoInputProperty(CustomRequest& r) {
  CDevice* d = r.device;
  ULONG v = r.Word();
  d->m_nAnalogCrossbarVideoInputAutoScan.Store(0u);
  d->m_nAnalogCrossbarVideoInput.Store(v);
  // The audio input is only chosen here; the next audio routing applies it.
  if (CustomIsBoardKind(d, BOARD_KIND_I) || CustomIsBoardKind(d, BOARD_KIND_J)) {
    if (v == 0 || v == 1) {
      d->m_nAnalogCrossbarAudioInput.Store(2u);
    } else if (v == 2) {
      d->m_nAnalogCrossbarVideoInput.Store(0u);
      d->m_nAnalogCrossbarAudioInput.Store(2u);
    }
  } else {
    if (v == 0 || v == 1) {
      d->m_nAnalogCrossbarAudioInput.Store(3u);
    } else if (v == 2) {
      d->m_nAnalogCrossbarAudioInput.Store(4u);
    } else if (v == 3) {
      d->m_nAnalogCrossbarVideoInput.Store(0u);
      d->m_nAnalogCrossbarAudioInput.Store(3u);
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS OnSetCustomAnalogVideoSplitProperty(CustomRequest& r) {
  CDevice* d = r.device;
  ULONG v = r.Word();
  d->m_nAnalogVideoSplit.Store(v);
  if (v == 0) return STATUS_SUCCESS;
  ULONG a, b, c, mask;
  if (v == 1) {
    a = b = c = 0;
    mask = 1;
  } else if (v == 2) {
    a = b = c = Entries(0, 1, 0, 1);
    mask = 3;
  } else if (v == 3) {
    a = Entries(0, 1, 2, 0);
    b = Entries(1, 2, 0, 1);
    c = Entries(2, 0, 1, 2);
    mask = 7;
  } else {
    a = b = c = Entries(0, 1, 2, 3);
    mask = 15;
  }
  d->m_nAnalogVideoSwitchChannelTable[0].Store(a);
  d->m_nAnalogVideoSwitchChannelTable[1].Store(b);
  d->m_nAnalogVideoSwitchChannelTable[2].Store(c);
  d->m_nAnalogVideoSwitchLockMask.Store(mask);
  return STATUS_SUCCESS;
}

NTSTATUS OnGetCustomAnalogVideoSwitchTableProperty(CustomRequest& r) {
  Shared<ULONG>* t = RowWords(r);
  for (ULONG k = 0; k < 3; k++) r.PutWord(t[k].Load(), k);
  return STATUS_SUCCESS;
}

NTSTATUS OnSetCustomAnalogVideoSwitchChannelTableProperty(CustomRequest& r) {
  CDevice* d = r.device;
  ULONG mask = 0;
  for (ULONG k = 0; k < 3; k++) {
    ULONG t = r.Word(k);
    d->m_nAnalogVideoSwitchChannelTable[k].Store(t);
    for (ULONG b = 0; b < 4; b++) {
      ULONG input = (t >> (8 * b)) & 0xFF;
      if (input < 4) mask |= 1u << input;
    }
  }
  d->m_nAnalogVideoSwitchLockMask.Store(mask);
  // Inputs the table no longer serves lose their signal bit.
  d->m_nAnalogVideoDecoderStatus.FetchAnd(mask);
  return STATUS_SUCCESS;
}

NTSTATUS OnSetCustomAnalogVideoSwitchResolutionTableProperty(CustomRequest& r) {
  for (ULONG k = 0; k < 3; k++) r.device->m_nAnalogVideoSwitchResolutionTable[k].Store(r.Word(k));
  return STATUS_SUCCESS;
}

NTSTATUS OnGetAnalogVideoDecoderStatusProperty(CustomRequest& r) {
  CDevice* d = r.device;
  ULONG status = d->m_nAnalogVideoDecoderStatus.Load();
  r.PutWord(d->m_nCloneFilters.Load() ? status : (status >> (r.filterChannel % 32)) & 1);
  return STATUS_SUCCESS;
}

// Ids 233 and 242: width a multiple of 8, height even, and neither 0.
NTSTATUS OnSetCustomAnalogVideoResolutionLimitProperty(CustomRequest& r) {
  ULONG v = r.Word();
  ULONG width = (v >> 16) & ~7u;
  ULONG height = (v & 0xFFFF) & ~1u;
  if (width && height) (*RowWords(r)).Store(width << 16 | height);
  return STATUS_SUCCESS;
}

// Ids 241, 370, 371: the receiver's fractional-rate, colorimetry or colour-range word
// while input 0 alone has signal.
NTSTATUS OnGetCustomAnalogVideoSignalWordProperty(CustomRequest& r) {
  CDevice* d = r.device;
  // The status and the word of one detection, not of two.
  const PublishedSignal s = SignalOf(d);
  ULONG v = 0;
  if (d->m_pBoardState && s.nStatus == 1) {
    const ULONG words[3] = {s.bFractional, s.nColorimetry, s.nRange};
    v = words[r.row->arg];
  }
  r.PutWord(v);
  return STATUS_SUCCESS;
}

NTSTATUS OnSetAnalogCrossbarAudioInputProperty(CustomRequest& r) {
  CDevice* d = r.device;
  d->m_nAnalogCrossbarAudioInput.Store(r.Word());
  // The routing stops the monitor thread around the board access: only on a started
  // encoder board at full power, where the bracket is open. Elsewhere the stored input
  // is applied at the next audio routing.
  if (CustomBoardReachable(d)) VORLIX_SetAudioInput(d, r.Word(), d->m_nAnalogCrossbarAudioOutput.Load());
  return STATUS_SUCCESS;
}

NTSTATUS OnGetCustomSpecialCameraInputProperty(CustomRequest& r) {
  ULONG v = r.device->m_nSpecialCameraInput.Load();
  r.PutWord(v > 1 ? 1 : v);
  return STATUS_SUCCESS;
}
NTSTATUS OnSetCustomSpecialCameraInputProperty(CustomRequest& r) {
  ULONG v = r.Word();
  r.device->m_nSpecialCameraInput.Store(v > 1 ? 1 : v);
  return STATUS_SUCCESS;
}

ULONG CustomEffectiveFrameRate(const CDevice* d) {
  // The rate, size and interleaving of one detection.
  const PublishedSignal s = SignalOf(d);
  ULONG rate = s.nFrameRate;
  ULONG a = s.nResolution >> 16, b = s.nResolution & 0xFFFF;
  if (s.bInterleaved) {
    rate /= 2;
    a *= 2;
  }
  bool l = CustomIsBoardKind(d, BOARD_KIND_L), m = CustomIsBoardKind(d, BOARD_KIND_M);
  if ((l || m) && d->m_nCompanyPexton.Load()) return rate > 30 ? rate / 2 : rate;
  if (l || CustomIsFixedRateModel(d)) return rate;
  // 1920 x 1200 x 30 pixels a second is what the board delivers at full rate.
  if (a * b * rate > 69120000u) rate /= 2;
  return rate;
}

NTSTATUS OnGetCustomAnalogVideoEffectiveFrameRateProperty(CustomRequest& r) {
  r.PutWord(CustomEffectiveFrameRate(r.device));
  return STATUS_SUCCESS;
}
