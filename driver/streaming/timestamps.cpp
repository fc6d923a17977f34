// The timestamp engine.
#include "driver/streaming/timestamps.h"

namespace {

// The remainder counts fractions of one 100 ns unit in steps of 10^-8, so reaching this value
// means one whole unit is owed to the next increment.
constexpr LONG kRemainderUnit = 100000000;  // 10^8

bool PixelRateExceeded(const SignalTiming& s) {
  return (ULONG)(s.nWidth * s.nHeight * s.nSignalFrameRate) > PIXEL_RATE_LIMIT;
}

}  // namespace

// The rate is in milli-frames per second: a 60 interlaced signal gives 30 * 1000 = 30000, halved
// again to 15000 when the pixel rate limit is exceeded.
LONGLONG SignalRate(const SignalTiming& s) {
  LONGLONG rate = (LONGLONG)(s.bInterlaced == 1 ? s.nFrameRate / 2 : s.nFrameRate) * 1000;
  if (PixelRateExceeded(s)) rate >>= 1;
  return rate;
}

namespace {

// The rate of the last window containing the interval (0: none).
LONGLONG SnapCandidate(ULONGLONG interval, ULONG bFractional, const TimestampRules& rules) {
  LONGLONG candidate = 0;
  // There is no break, so the last matching window wins: 166750 lies in both the 60000 and the
  // 59940 windows, and without the fractional filter it snaps to 59940.
  for (ULONG i = 0; i < rules.nWindows; i++) {
    const SnapWindow& w = rules.pWindows[i];
    if (interval < w.nFrom || interval > w.nTo) continue;
    if (rules.bFractionalFilter && w.bFractional != bFractional) continue;
    candidate = w.nRate;
  }
  return candidate;
}

// The hysteresis over a non-zero candidate: the rate to use.
LONGLONG HoldCandidate(PinContext* c, LONGLONG candidate) {
  // A new rate is adopted at once, with a count of 1.
  if (c->nSnappedRate == 0) {
    c->nSnappedRate = candidate;
    c->nSnapHoldCount = 1;
    return candidate;
  }
  if (candidate == c->nSnappedRate) {
    if (c->nSnapHoldCount < kStampSnapHoldMax) c->nSnapHoldCount++;
    return candidate;
  }
  // A differing candidate replaces the held rate only once the count has fallen to 1: from a count
  // of 5, the fifth differing candidate in a row switches.
  if (c->nSnapHoldCount == 1) {
    c->nSnappedRate = candidate;
    return candidate;
  }
  if (c->nSnapHoldCount > 1) c->nSnapHoldCount--;
  return c->nSnappedRate;
}

}  // namespace

LONGLONG ChooseVideoRate(PinContext* c, const SignalTiming& s, ULONGLONG interval, const TimestampRules& rules) {
  LONGLONG candidate = SnapCandidate(interval, s.bFractional, rules);
  const LONGLONG signalRate = SignalRate(s);
  // A snap above what the signal delivers is dropped; a signal rate of 0 sets no cap.
  if (signalRate > 0 && candidate > signalRate) candidate = 0;

  if (candidate) return HoldCandidate(c, candidate);
  // With no candidate, a rate held at least twice stays in use and keeps gaining hold.
  if (c->nSnapHoldCount >= 2 && c->nSnappedRate) {
    if (c->nSnapHoldCount < kStampSnapHoldMax) c->nSnapHoldCount++;
    return c->nSnappedRate;
  }

  LONGLONG rate = signalRate;
  // For example, 30000 * 1000 / 1001 gives 29970.
  if (s.bFractional == 1) rate = rate * 1000 / 1001;
  if (rate == 0) {
    // With no signal rate, 525 lines give 60000 and others 50000, halved for interlacing and for
    // the pixel limit, e.g. 525 interlaced fractional gives 29970.
    rate = (s.nStandard & STANDARD_525_MASK) ? 60000 : 50000;
    if (s.bInterlaced == 1) rate >>= 1;
    if (PixelRateExceeded(s)) rate >>= 1;
    if (s.bFractional == 1) rate = rate * 1000 / 1001;
  }
  return rate;
}

LONGLONG ChooseAudioRate(PinContext* c, ULONG nSampleFrequency) {
  if (c->nSnapHoldCount >= 2 && c->nSnappedRate) {
    if (c->nSnapHoldCount < kStampSnapHoldMax) c->nSnapHoldCount++;
    return c->nSnappedRate;
  }
  // A sample frequency of 0 falls back to 48000.
  return nSampleFrequency ? (LONGLONG)nSampleFrequency : 48000;
}

LONGLONG ChooseSnappedAudioRate(PinContext* c, ULONGLONG interval, ULONG nSampleFrequency,
                                const TimestampRules& rules) {
  const LONGLONG candidate = SnapCandidate(interval, 0, rules);
  if (candidate) return HoldCandidate(c, candidate);
  return ChooseAudioRate(c, nSampleFrequency);
}

VOID StampTime(PinContext* c, LONGLONG now, LONGLONG rate, const TimestampRules& rules, LONGLONG* pTime,
               LONGLONG* pDuration) {
  now += rules.nReferenceOffset;
  // A rate of 0 never comes from the choosers; a caller's own rate of 0 stamps with no
  // duration rather than dividing by it.
  const ULONGLONG r = rate > 0 ? (ULONGLONG)rate : 0;
  // For 29970: 10^10 / 29970 = 333667; for 48000 with the live audio rules: 3240000000 / 48000 =
  // 67500.
  const LONGLONG duration = r ? (LONGLONG)(rules.nDurationUnits / r) : 0;

  // The first buffer starts at the clock reading with no increment.
  const bool first = c->nLastClockTime == 0;
  LONGLONG increment = 0;
  if (first) {
    c->nLastPresentationTime = now;
    c->nTimeRemainder = 0;
  } else {
    // The fraction of the exact duration, in units of 10^-8 of 100 ns.
    if (r) c->nTimeRemainder += (LONG)(rules.nDurationUnits * 100000000ULL / r - (ULONGLONG)duration * 100000000ULL);
    if (c->nTimeRemainder >= kRemainderUnit) {
      c->nTimeRemainder -= kRemainderUnit;
      increment = duration + 1;
    } else {
      increment = duration;
    }
  }

  LONGLONG time = c->nLastPresentationTime + increment;
  const LONGLONG drift = time > now ? time - now : now - time;
  // For live 29970 video the limit is 333667 / 2 = 166833.
  const LONGLONG limit = rules.nDriftLimit ? rules.nDriftLimit : duration / 2;
  if (drift > limit) {
    // An off-clock time keeps its own pace for up to the miss limit of buffers in a row, and only
    // while within 100 ms; otherwise it jumps to the clock.
    if (c->nDriftCount < rules.nMissLimit && drift <= kStampHoldLimit) {
      c->nDriftCount++;
    } else {
      c->nDriftCount = 0;
      time = now;
      c->nTimeRemainder = 0;
    }
  } else {
    c->nDriftCount = 0;
  }
  if (rules.bFollowClock) {
    time = now;
    c->nTimeRemainder = 0;
    c->nDriftCount = 0;
  }

  // Times must rise: a non-rising time becomes the clock reading if that is later, else the last
  // time plus 1 ms.
  if (!first && time <= c->nLastPresentationTime) {
    time = now > c->nLastPresentationTime ? now : c->nLastPresentationTime + kStampStandStep;
    c->nTimeRemainder = 0;
    c->nDriftCount = 0;
  }

  c->nLastClockTime = now;
  // The stored time keeps its low bits; only the written copy has them cleared.
  c->nLastPresentationTime = time;
  *pDuration = duration;
  *pTime = rules.bClearLowBits ? (time & ~(LONGLONG)3) : time;
}

void WriteStreamTimes(PKSSTREAM_HEADER h, BOOLEAN clocked, LONGLONG time, LONGLONG duration, ULONG flags) {
  constexpr ULONG kTimeFlags = KSSTREAM_HEADER_OPTIONSF_TIMEVALID | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
  if (clocked) {
    h->PresentationTime.Time = time;
    h->Duration = duration;
    h->OptionsFlags = flags | kTimeFlags;
  } else {
    h->PresentationTime.Time = 0;
    h->Duration = 0;
    // Unclocked headers get zero times and the valid flags removed, so no time is read from them.
    h->OptionsFlags = flags & ~kTimeFlags;
  }
}

VideoPinContext* VideoTailOf(PinContext* c) {
  constexpr ULONG kVideoHeaderSize = sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO);
  // The encoder pin's headers have the same size: the context's kind decides.
  VideoPinContext* v = AsVideoPin(c);
  // Only a video context whose pin has a header of the exact video size gets the tail.
  return v && c->pKsPin && c->pKsPin->StreamHeaderSize == kVideoHeaderSize ? v : nullptr;
}

BOOLEAN TakeResync(PinContext* c) {
  BOOLEAN resync = c->bResync != 0;
  // Clearing here reports each resync once.
  c->bResync = 0;
  return resync;
}

void WriteFrameInfo(VideoPinContext* v, PKSSTREAM_HEADER h, ULONGLONG nPictureNumber) {
  if (!v || h->Size < sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO)) return;
  auto* info = reinterpret_cast<PKS_FRAME_INFO>(reinterpret_cast<PUCHAR>(h) + sizeof(KSSTREAM_HEADER));
  info->ExtendedHeaderSize = sizeof(KS_FRAME_INFO);
  info->dwFrameFlags = 0;
  // A picture number of 0 means the pin's own counter is used.
  info->PictureNumber = nPictureNumber ? (LONGLONG)nPictureNumber : v->nPictureNumber.Load();
  info->DropCount = 0;
}
