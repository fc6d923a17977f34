// The timestamp engine the delivery routines share: the measured interval between two
// buffers is snapped to a standard rate, and the buffer's presentation time advances by
// that rate's duration from the previous one, with the fraction of the duration carried,
// the time kept near the clock and never going backwards. Integer arithmetic only.
//
// The engine is parameterised (snap windows, fractional filter, drift and miss limits,
// low-bit clearing, the reference offset) so the virtual camera's finishing can run it
// with its own rules; the rules themselves live in stamping_rules.h.
#pragma once

#include "driver/streaming/pin_context.h"
#include "driver/streaming/stamping_rules.h"
#include "platform/kernel/kernel.h"

// The input signal as the device last detected it.
struct SignalTiming {
  ULONG nFrameRate;   // frames (or fields when interlaced) per second
  ULONG bInterlaced;  // 1: the rate counts fields
  ULONG nStandard;    // KS analog video standard mask
  ULONG nWidth;       // signal width, height and frame rate for the pixel-rate rule
  ULONG nHeight;
  ULONG nSignalFrameRate;
  ULONG bFractional;  // 1: the rate is x 1000 / 1001
};

// Above this many pixels a second the board delivers every second frame only.
#define PIXEL_RATE_LIMIT 69120000u
// Standards with 525 lines (60 fields a second).
#define STANDARD_525_MASK 0xA07u

// The signal's rate in milli-frames per second (fields halved, the pixel-rate rule
// applied), 0 when the signal has none.
LONGLONG SignalRate(const SignalTiming& signal);

// Chooses the video rate for a buffer whose clock reading came `interval` after the
// previous one: the snapped rate with its hysteresis (state in the context), or the
// signal's own rate. Never 0.
LONGLONG ChooseVideoRate(PinContext* pContext, const SignalTiming& signal, ULONGLONG interval,
                         const TimestampRules& rules);

// Chooses the audio rate in hertz: the held rate once the hysteresis holds one, else the
// detected sample frequency, else 48,000. Never 0.
LONGLONG ChooseAudioRate(PinContext* pContext, ULONG nSampleFrequency);

// As ChooseAudioRate, with a candidate from the rules' windows (the last one containing
// `interval`) held through the video hysteresis first.
LONGLONG ChooseSnappedAudioRate(PinContext* pContext, ULONGLONG interval, ULONG nSampleFrequency,
                                const TimestampRules& rules);

// Stamps one buffer at clock reading `now` (the reference offset not yet added) with
// `rate`: updates the context's timestamp state and returns the header's time and
// duration.
VOID StampTime(PinContext* pContext, LONGLONG now, LONGLONG rate, const TimestampRules& rules, LONGLONG* pTime,
               LONGLONG* pDuration);

// The video tail of a pin whose buffers carry the video frame information (the video
// capture pin), or null: other kinds share the finishing routines without it.
VideoPinContext* VideoTailOf(PinContext* c);

// The discontinuity mark of the first buffer after a start or a flush: taken once.
BOOLEAN TakeResync(PinContext* c);

// Fills the frame information behind a video buffer's header (when the pin has the video
// tail and the header has room): the picture number given, else the pin's own count.
void WriteFrameInfo(VideoPinContext* v, PKSSTREAM_HEADER h, ULONGLONG nPictureNumber);

// Writes a buffer's time, duration and the two time flags over `flags`, or, without a
// clock, zeroes the time and duration and clears those flags.
void WriteStreamTimes(PKSSTREAM_HEADER h, BOOLEAN clocked, LONGLONG time, LONGLONG duration, ULONG flags);
