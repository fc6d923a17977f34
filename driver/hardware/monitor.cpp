// The monitor thread and the two frame clocks.
#include "driver/hardware/monitor.h"

#include "driver/core/device.h"
#include "driver/core/whole_word.h"
#include "driver/hardware/board_state.h"
#include "driver/hardware/encoder.h"
#include "driver/hardware/lifecycle.h"
#include "driver/hardware/mailbox.h"
#include "driver/hardware/receiver.h"
#include "driver/hardware/registers.h"

namespace {

// 10,000 units of 100 ns make one millisecond.
constexpr LONGLONG kMs = 10000;
// The KS analog video standards the detection reports.
constexpr ULONG kStandardNtscM = 0x00000001;
constexpr ULONG kStandardPalB = 0x00000010;

void Sleep100ns(LONGLONG units) {
  LARGE_INTEGER interval;
  interval.QuadPart = -units;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

void Send(CDevice* d, ULONG command, ULONG a1 = 0) {
  VENDOR_COMMAND c = {command, a1, 0, 0, 0, 0, 0, 0, 0};
  VORLIX_SendVendorCommand(d, &c);
}

// nGpioBOutput shadows the port, so the other lines keep their levels and only the audio select
// bit changes.
void SetAudioSelect(CDevice* d, bool high) {
  BoardState* s = d->m_pBoardState;
  ULONG output = high ? (s->nGpioBOutput | GPIO_B_AUDIO_SELECT) : (s->nGpioBOutput & ~GPIO_B_AUDIO_SELECT);
  VORLIX_WriteRegister(d, REG_GPIO_B_OUTPUT / 4, output, 4);
  s->nGpioBOutput = output;
}

// ---- the monitor's passes ------------------------------------------------------------------

void StopEncoderStreams(CDevice* d) {
  Send(d, VENDOR_CMD_STOP, VENDOR_PATH_PREVIEW);
  VENDOR_COMMAND off = VENDOR_PREVIEW_OFF;
  VORLIX_SendVendorCommand(d, &off);
  Send(d, VENDOR_CMD_STOP, 0);
  Send(d, VENDOR_CMD_STOP, VENDOR_STREAM_SUB);
}

// The published format is zeroed under the publish lock so that readers never see half of it. The
// board state's signal fields are kept, so a signal returning in the same format does not set
// bFormatChanged.
void NoSignal(CDevice* d) {
  KIRQL irql;
  KeAcquireSpinLock(&d->m_PublishLock, &irql);
  d->m_nAnalogVideoResolution.Store(0u);
  d->m_nAnalogVideoFrameRate.Store(0u);
  d->m_nAnalogVideoInterleaved.Store(0u);
  d->m_nAnalogAudioSampleFrequency.Store(0u);
  d->m_nAnalogVideoDecoderStatus.Store(0u);
  KeReleaseSpinLock(&d->m_PublishLock, irql);
}

bool SdHeight(ULONG h) { return h == 240 || h == 288 || h == 480 || h == 576; }

void Detect(CDevice* d) {
  BoardState* s = d->m_pBoardState;
  SDI_FORMAT f = {};
  if (!VORLIX_DetectSdiMode(d, &f)) {
    NoSignal(d);
    return;
  }
  DbgPrint("GV7601_SDI_MODE_DETECT( %d \xA1\xD1 %d \xA1\xD1 %d \xA1\xD1 %d )\n", d->m_nDeviceInstanceNumber, f.nWidth,
           f.nHeight, f.nFrameRate);
  // The delivery path and the signal properties read these on other threads: every word
  // is stored whole, and the format goes out as one under the publish lock. (This thread
  // is their only writer, so its own reads need neither.)
  KIRQL irql;
  KeAcquireSpinLock(&d->m_PublishLock, &irql);
  if (f.nWidth != s->nSignalWidth.Load() || f.nHeight != s->nSignalHeight.Load() ||
      f.nFrameRate != s->nSignalFrameRate.Load() || f.bFractional != s->bSignalFractional.Load()) {
    s->nSignalWidth.Store(f.nWidth);
    s->nSignalHeight.Store(f.nHeight);
    s->nSignalFrameRate.Store(f.nFrameRate);
    s->bSignalFractional.Store(f.bFractional);
    // The interlaced flag is set only for heights 240, 288 and 540; a 480-line or 1080-line signal
    // counts as progressive here.
    s->bSignalInterlaced.Store((f.nHeight == 240 || f.nHeight == 288 || f.nHeight == 540) ? 1u : 0u);
    s->nSignalAudioRate.Store(48000u);
    s->bFormatChanged = 1;
  }
  ULONG r = f.nFrameRate;
  // Above 50 or in 26 to 30 gives NTSC M, anything else gives PAL B: for example, 60 and 30 give
  // NTSC, while 50, 25 and 24 give PAL.
  d->m_nAnalogVideoDecoderStandard.Store((r > 50 || (r > 25 && r <= 30)) ? kStandardNtscM : kStandardPalB);
  d->m_nAnalogVideoResolution.Store(s->nSignalWidth.Load() << 16 | s->nSignalHeight.Load());
  d->m_nAnalogVideoFrameRate.Store(s->nSignalFrameRate.Load());
  d->m_nAnalogAudioSampleFrequency.Store(48000u);
  d->m_nAnalogVideoDecoderStatus.Store(1u);
  d->m_nAnalogVideoInterleaved.Store(s->bSignalInterlaced.Load());
  KeReleaseSpinLock(&d->m_PublishLock, irql);
  // The HD select line is cleared for the four SD heights and set for any other, such as 720 or
  // 1080.
  ULONG output =
      SdHeight(s->nSignalHeight.Load()) ? (s->nGpioAOutput & ~GPIO_A_HD_SELECT) : (s->nGpioAOutput | GPIO_A_HD_SELECT);
  VORLIX_WriteRegister(d, REG_GPIO_A_OUTPUT / 4, output, 4);
  Sleep100ns(100);
  s->nGpioAOutput = output;
}

// The audio input chosen, told to the encoder after the line was pulsed.
void AnnounceAudio(CDevice* d) {
  Sleep100ns(100 * kMs);
  VORLIX_AudioSelectPulse(d);
  Send(d, VENDOR_CMD_AUDIO_INPUT);
}

// statusBefore is taken before this pass's Detect, so the audio is announced only on the pass
// where the status rises from 0 to 1. A format change stops the streams and reruns the bring-up.
// The flag is cleared first, so a failed bring-up is not retried until the format changes again.
void StreamingPass(CDevice* d, ULONG statusBefore) {
  BoardState* s = d->m_pBoardState;
  VORLIX_ApplySettings(d);
  if (d->m_nAnalogVideoDecoderStatus.Load() == 1 && statusBefore == 0) AnnounceAudio(d);
  if (s->bFormatChanged) {
    s->bFormatChanged = 0;
    StopEncoderStreams(d);
    Sleep100ns(100 * kMs);
    if (VORLIX_EncoderBringUp(d, FALSE, TRUE)) {
      AnnounceAudio(d);
      VORLIX_ApplySettings(d);
    }
  }
  VORLIX_WriteLocalTime(d);
}

void Watchdog(CDevice* d, ULONG pass) {
  ULONG duration = d->m_nSoftwareWatchdogDuration.Load();
  // Bit 31 marks a duration waiting to be written; the low byte is the duration itself.
  if (duration & 0x80000000u) {
    VORLIX_WriteMcuRegister(d, MCU_REG_WDT_DURATION, (UCHAR)(duration & 0xFF));
    // Only the pending mark goes; a new duration set meanwhile keeps its own.
    d->m_nSoftwareWatchdogDuration.FetchAnd(~0x80000000u);
  }
  ULONG control = d->m_nWatchdogControl.load();
  // With control bit 0 set, the board is kicked only when bit 31 requests it, and the word then
  // falls back to 1. Otherwise a kick goes out every 50th pass, so at least about five seconds
  // apart given the 100 ms sleep between passes.
  if (control & 1) {
    if (control & 0x80000000u) {
      VORLIX_WriteMcuRegister(d, MCU_REG_WDT_KICK, MCU_WDT_MAGIC);
      d->m_nWatchdogControl = 1;
    }
  } else if (pass % 50 == 0) {
    VORLIX_WriteMcuRegister(d, MCU_REG_WDT_KICK, MCU_WDT_MAGIC);
  }
}

void MonitorPass(CDevice* d, ULONG pass) {
  ULONG statusBefore = d->m_nAnalogVideoDecoderStatus.Load();
  // Detection runs on every fifth pass, about every 500 ms. The acquire load pairs with the
  // release store of entry 8 made by stream power-up.
  if (pass % 5 == 0) Detect(d);
  if (d->m_nDigitalCaptureStreamReference.load() != 0 && d->m_nStreamRunState[8].Load(__ATOMIC_ACQUIRE) == 1)
    StreamingPass(d, statusBefore);
  Watchdog(d, pass);
}

// ---- the frame clocks ------------------------------------------------------------------------

// The performance counter in 100 ns units.
LONGLONG Now() {
  LARGE_INTEGER frequency;
  LARGE_INTEGER count = KeQueryPerformanceCounter(&frequency);
  ULONGLONG c = (ULONGLONG)count.QuadPart, f = (ULONGLONG)frequency.QuadPart;
  if (f == 0) return (LONGLONG)c;
  // The count is split into whole seconds and a remainder so that the multiplication by 10^7
  // cannot overflow. For example, f = 10,000,000 and c = 25,000,000 give 2 x 10^7 + 5,000,000 =
  // 25,000,000.
  return (LONGLONG)(c / f * 10000000ull + c % f * 10000000ull / f);
}

// Queues DPC object 0 with a tick when the interrupt gate is open, as the interrupt
// routine would; a tick that cannot go out leaves its flag for the next one.
void Tick(CDevice* d, ULONG flag, ULONG status) {
  d->m_nStreamRunState[3].FetchOr(flag);
  KIRQL irql;
  KeAcquireSpinLock(&d->m_DpcLock, &irql);
  ULONG open = 1;
  // Only the caller that swaps the gate from 1 to 0 queues the DPC. If the DPC was already queued,
  // the insert fails and the gate is reopened. The status is passed as both DPC arguments.
  if (d->m_nIsrGate.compare_exchange_strong(open, 0)) {
    PVOID word = reinterpret_cast<PVOID>((ULONG_PTR)status);
    if (!KeInsertQueueDpc(&d->m_aDpc[0], word, word)) d->m_nIsrGate = 1;
  }
  KeReleaseSpinLock(&d->m_DpcLock, irql);
}

// Drift-free timing: the issued time advances by whole periods from t0, the fraction of
// a period carried in units of 10^-8.
struct Timing {
  LONGLONG t0 = 0;
  LONGLONG issued = 0;
  LONGLONG fraction = 0;
  void Reset() { t0 = issued = fraction = 0; }
  // One pass: TRUE when a tick is due (and counted).
  bool Due(LONGLONG period, LONGLONG fractionStep) {
    LONGLONG now = Now();
    if (t0 == 0) {
      t0 = now;
      issued = fraction = 0;
    }
    // A clock that has fallen behind issues one tick per call, not a burst, catching up over the
    // following 1 ms passes.
    if (now - t0 - issued < period) return false;
    issued += period;
    fraction += fractionStep;
    // For example, at rate 30000 the step is 33,333,333: the fourth tick carries one unit into
    // issued, so over time the average period stays exact.
    if (fraction >= 100000000) {
      fraction -= 100000000;
      issued += 1;
    }
    return true;
  }
};

void RaisePriority() { KeSetPriorityThread(KeGetCurrentThread(), VORLIX_THREAD_PRIORITY); }

}  // namespace

PublishedSignal SignalOf(const CDevice* Device) {
  PublishedSignal s = {};
  PKSPIN_LOCK lock = const_cast<PKSPIN_LOCK>(&Device->m_PublishLock);
  KIRQL irql;
  KeAcquireSpinLock(lock, &irql);
  s.nResolution = Device->m_nAnalogVideoResolution.Load();
  s.nFrameRate = Device->m_nAnalogVideoFrameRate.Load();
  s.bInterleaved = Device->m_nAnalogVideoInterleaved.Load();
  s.nStandard = Device->m_nAnalogVideoDecoderStandard.Load();
  s.nStatus = Device->m_nAnalogVideoDecoderStatus.Load();
  if (const BoardState* b = Device->m_pBoardState) {
    s.nWidth = b->nSignalWidth.Load();
    s.nHeight = b->nSignalHeight.Load();
    s.nSignalFrameRate = b->nSignalFrameRate.Load();
    s.bFractional = b->bSignalFractional.Load();
    s.nColorimetry = b->nSignalColorimetry.Load();
    s.nRange = b->nSignalRange.Load();
  }
  KeReleaseSpinLock(lock, irql);
  return s;
}

VOID VORLIX_AudioSelectPulse(CDevice* Device) {
  ULONG input = Device->m_nAnalogCrossbarAudioInput.Load();
  // An input above 1 changes nothing. Otherwise the line goes to the opposite level for 100 ms,
  // then to the chosen one: input 0 drives it high, then low.
  if (input > 1 || !Device->m_pBoardState) return;
  SetAudioSelect(Device, input == 0);
  Sleep100ns(100 * kMs);
  SetAudioSelect(Device, input == 1);
}

ULONG VORLIX_AudioClockRate(ULONG SampleRate) {
  // Only 44100 and 32000 pass through; any other value, 0 and 96000 among them, gives 48000.
  return (SampleRate == 44100 || SampleRate == 32000) ? SampleRate : 48000;
}

VOID VORLIX_MonitorThread(PVOID Context) {
  CDevice* d = static_cast<CDevice*>(Context);
  RaisePriority();
  // A stop requested before the thread began running ends it here, before any pass.
  if (d->m_bMonitorThreadStop) return;
  // Other board kinds have none of the encoder board's buses or receiver: their monitor
  // only keeps time.
  bool drives = VORLIX_IsEncoderBoard(d) && d->m_pBoardState;
  for (ULONG pass = 0;; ++pass) {
    if (drives) MonitorPass(d, pass);
    Sleep100ns(100 * kMs);
    if (d->m_bMonitorThreadStop) return;
  }
}

VOID VORLIX_VideoClockThread(PVOID Context) {
  CDevice* d = static_cast<CDevice*>(Context);
  RaisePriority();
  BoardState* s = d->m_pBoardState;
  Timing timing;
  timing.t0 = Now();
  // The video clock stands in only while there is no signal (decoder status 0). The board state
  // pointer is read once, when the thread starts.
  while (!d->m_bFrameClockStop[0]) {
    bool active = d->m_nDigitalCaptureStreamReference.load() != 0 && d->m_nAnalogVideoDecoderStatus.Load() == 0 &&
                  d->m_nStreamRunState[8].Load(__ATOMIC_ACQUIRE) >= 1 && s;
    if (!active) {
      Sleep100ns(10 * kMs);
      timing.Reset();
      continue;
    }
    // For example, 30 frames give 30000; marked fractional, 29970; this gives a period of 333,667
    // units and a step of 33,366. A rate of 0 falls back to 30000, a period of 333,333 units (33.3
    // ms).
    ULONGLONG rate = (ULONGLONG)s->nClockFrameRate.Load() * 1000;
    if (s->bClockHighRate.Load() == 1) rate /= 2;
    if (s->bClockFractional.Load() == 1) rate = rate * 1000 / 1001;
    if (rate == 0) rate = 30000;
    LONGLONG period = (LONGLONG)(10000000000ull / rate);
    LONGLONG step = (LONGLONG)(1000000000000000000ull / rate) - period * 100000000;
    if (timing.Due(period, step)) Tick(d, 1, TICK_VIDEO);
    Sleep100ns(1 * kMs);
  }
}

VOID VORLIX_AudioClockThread(PVOID Context) {
  CDevice* d = static_cast<CDevice*>(Context);
  RaisePriority();
  BoardState* s = d->m_pBoardState;
  Timing timing;
  timing.t0 = Now();
  ULONG missedWithoutSignal = 0, missedWithSignal = 0;
  while (!d->m_bFrameClockStop[1]) {
    bool on = d->m_nDigitalCaptureStreamReference.load() != 0 && d->m_nAnalogCrossbarAudioInput.Load() == 0 &&
              d->m_nStreamRunState[8].Load(__ATOMIC_ACQUIRE) >= 1 && s;
    bool ticking = false;
    if (on) {
      ULONG& missed = d->m_nAnalogVideoDecoderStatus.Load() == 1 ? missedWithSignal : missedWithoutSignal;
      if (d->m_nStreamRunState[1].Exchange(0u) != 0)
        missed = 0;
      else
        ++missed;
      ticking = missed >= 100;
    }
    if (!ticking) {
      Sleep100ns(10 * kMs);
      timing.t0 = timing.issued = 0;
      continue;
    }
    ULONGLONG rate = VORLIX_AudioClockRate(s->nClockAudioRate.Load());
    // 3.24 x 10^9 / rate is the time of 324 samples: 48000 gives exactly 67,500 units (6.75 ms)
    // with a step of 0, while 44100 gives 73,469 units with a step of 38,775,510.
    LONGLONG period = (LONGLONG)(3240000000ull / rate);
    LONGLONG step = (LONGLONG)(324000000000000000ull / rate) - period * 100000000;
    if (timing.Due(period, step)) Tick(d, 2, TICK_AUDIO);
    Sleep100ns(1 * kMs);
  }
}
