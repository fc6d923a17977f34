// The rules the driver stamps its buffers' times by, in one place: the timestamp engine
// (timestamps.cpp) stamps by them, and whoever judges a pin's times by how the driver made
// them (the capture job's account of each pin) reads these same values, so a change here
// moves both. Plain constants and tables: no code, no allocation.
#pragma once

#include "platform/kernel/ntdef.h"

// One snap window: intervals from nFrom to nTo (100 ns units, both inclusive) whose
// signal has the fractional flag bFractional snap to nRate (milli-frames per second).
struct SnapWindow {
  ULONGLONG nFrom;
  ULONGLONG nTo;
  ULONG bFractional;
  LONGLONG nRate;
};

// How one kind of stream is stamped.
struct TimestampRules {
  const SnapWindow* pWindows;  // tested in order, the last match wins
  ULONG nWindows;
  BOOLEAN bFractionalFilter;  // a window matches only a signal with its fractional flag
  LONGLONG nDriftLimit;       // 0: half the duration
  LONGLONG nMissLimit;        // offsets above the limit tolerated in a row before a resync
  BOOLEAN bClearLowBits;      // the header's time has its two lowest bits cleared
  LONGLONG nReferenceOffset;  // added to every clock reading
  ULONGLONG nDurationUnits;   // duration = nDurationUnits / rate (rate in milli-units)
  BOOLEAN bFollowClock;       // after the drift step the time is the clock reading itself
};

// The most a buffer's time may lie off the clock and still be held on its own pace (for
// the rules' miss limit of buffers in a row): 100 ms. Beyond it the time is moved to the
// clock at once.
constexpr LONGLONG kStampHoldLimit = 1000000;
// A time that would not rise stands this far after the one before: 1 ms.
constexpr LONGLONG kStampStandStep = 10000;
// The sound is stamped this far ahead of the clock's reading: 120 ms.
constexpr LONGLONG kStampSoundLead = 1200000;
// The live sound's drift window (10 ms), the virtual camera's (1 ms, video and sound);
// live pictures have half their duration (a drift limit of 0).
constexpr LONGLONG kStampLiveSoundDrift = 100000;
constexpr LONGLONG kStampVirtualDrift = 10000;
// The snapped rate's hysteresis counts up to this.
constexpr LONGLONG kStampSnapHoldMax = 5;
// Buffers in a row whose time may lie off the clock: live pictures 100, the rest 5.
constexpr LONGLONG kStampLiveVideoMisses = 100;
constexpr LONGLONG kStampOtherMisses = 5;

#define LIVE_SNAP_WINDOWS 17
inline constexpr SnapWindow LiveSnapWindows[LIVE_SNAP_WINDOWS] = {
    {161666, 166750, 0, 60000},  {166750, 171833, 1, 59940}, {195000, 204167, 0, 50000},  {204167, 208438, 0, 48000},
    {208438, 213542, 1, 47952},  {328333, 333500, 0, 30000}, {333501, 338667, 1, 29970},  {395000, 405000, 0, 25000},
    {495000, 500250, 0, 20000},  {500250, 505500, 1, 19980}, {595000, 605000, 0, 16666},  {661666, 667112, 0, 15000},
    {667112, 672557, 1, 14985},  {795000, 805000, 0, 12500}, {1328333, 1334000, 0, 7500}, {1334000, 1339668, 1, 7492},
    {1595000, 1605000, 0, 6250},
};

// Live video and H.264 (17 windows, half-frame drift limit, 100 misses) and live audio
// (no windows, 10 ms drift limit, 5 misses, readings 120 ms ahead, 324-sample packets).
inline constexpr TimestampRules LiveVideoTimestampRules = {
    LiveSnapWindows, LIVE_SNAP_WINDOWS, TRUE, 0, kStampLiveVideoMisses, TRUE, 0, 10000000000ULL, FALSE,
};
inline constexpr TimestampRules LiveAudioTimestampRules = {
    nullptr, 0, FALSE, kStampLiveSoundDrift, kStampOtherMisses, FALSE, kStampSoundLead, 3240000000ULL, FALSE,
};

// The virtual camera's finishing: video snaps to 19 windows whatever the fractional flag,
// with a 1 ms drift limit and 5 misses (boards that follow the clock and clear the low
// bits get those two switches on a copy); audio snaps 1,024-sample packets to three
// rates, 120 ms ahead, with the same limits.
#define VIRTUAL_SNAP_WINDOWS 19
#define VIRTUAL_AUDIO_SNAP_WINDOWS 3
inline constexpr SnapWindow VirtualSnapWindows[VIRTUAL_SNAP_WINDOWS] = {
    {161666, 166750, 0, 60000},  {166750, 171833, 1, 59940},  {195000, 204166, 0, 50000},  {204167, 208438, 0, 48000},
    {208438, 213542, 1, 47952},  {328333, 333500, 0, 30000},  {333501, 338667, 1, 29970},  {395000, 405000, 0, 25000},
    {411666, 416874, 0, 24000},  {416875, 422083, 1, 23976},  {495000, 500250, 0, 20000},  {500250, 505500, 1, 19980},
    {595000, 605000, 0, 16666},  {661666, 667112, 0, 15000},  {667112, 672557, 1, 14985},  {795000, 805000, 0, 12500},
    {1328333, 1334000, 0, 7500}, {1334000, 1339668, 1, 7492}, {1595000, 1605000, 0, 6250},
};
inline constexpr SnapWindow VirtualAudioSnapWindows[VIRTUAL_AUDIO_SNAP_WINDOWS] = {
    {212333, 214333, 0, 48000},
    {231199, 233199, 0, 44100},
    {319000, 321000, 0, 32000},
};
inline constexpr TimestampRules VirtualVideoTimestampRules = {
    VirtualSnapWindows,
    VIRTUAL_SNAP_WINDOWS,
    FALSE,
    kStampVirtualDrift,
    kStampOtherMisses,
    FALSE,
    0,
    10000000000ULL,
    FALSE,
};
inline constexpr TimestampRules VirtualAudioTimestampRules = {
    VirtualAudioSnapWindows,
    VIRTUAL_AUDIO_SNAP_WINDOWS,
    FALSE,
    kStampVirtualDrift,
    kStampOtherMisses,
    FALSE,
    kStampSoundLead,
    10240000000ULL,
    FALSE,
};
