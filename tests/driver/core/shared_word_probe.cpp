// Compiled by the build's tests (tests/CMakeLists.txt), never linked. With no probe
// defined it must compile: the whole accesses of a shared word by name. With one
// SHARED_WORD_PROBE_<name> defined the compiler must refuse the line marked <name>: a
// plain read, a plain store, an operator, a copy or a narrowing value on a word that two
// threads share.
#include <type_traits>

#include "driver/core/device.h"
#include "driver/hardware/board_state.h"
#include "driver/streaming/pin_context.h"

// A shared word has no conversion to or from its value, and no word is made a copy of
// another implicitly (a record holding words is copied word by word, each whole).
static_assert(!std::is_convertible_v<Shared<ULONG>, ULONG>);
static_assert(!std::is_convertible_v<ULONG, Shared<ULONG>>);
static_assert(!std::is_assignable_v<Shared<ULONG>&, ULONG>);
static_assert(!std::is_convertible_v<const Shared<ULONG>&, Shared<ULONG>>);
// It lays out as its value, so the records that hold it keep theirs, and it starts as the
// zero-filled pool block it sits in.
static_assert(sizeof(Shared<ULONG>) == sizeof(ULONG) && alignof(Shared<ULONG>) == alignof(ULONG));
static_assert(sizeof(Shared<LONGLONG>) == sizeof(LONGLONG) && alignof(Shared<LONGLONG>) == alignof(LONGLONG));
static_assert(sizeof(Shared<UCHAR>) == sizeof(UCHAR) && alignof(Shared<UCHAR>) == alignof(UCHAR));
static_assert(std::is_standard_layout_v<Shared<ULONG>> && std::is_trivially_default_constructible_v<Shared<ULONG>>);
static_assert(std::is_standard_layout_v<CDeviceSettings>);

void Control(CDevice* d, BoardState* s, VideoPinContext* v, PCI_IDENTITY* id) {
  d->m_nAnalogVideoSplit.Store(d->m_nAnalogVideoSplit.Load() | 1u);
  d->m_nAnalogVideoSwitchChannelTable[2].Store(USHORT{7});  // widening is fine
  d->m_nCloneFilters.Store(0u);
  ULONG seen = d->m_nGpioData.Load();
  d->m_nGpioData.CompareExchange(&seen, seen + 1);
  d->m_nStreamRunState[3].FetchOr(1u);
  d->m_nStreamRunState[3].FetchAnd(~1u, __ATOMIC_ACQ_REL);
  (void)d->m_nStreamRunState[1].Exchange(0u);
  (void)v->nPictureNumber.Add();
  v->bStopWorker.Store((UCHAR)1, __ATOMIC_RELEASE);
  s->nClockFrameRate.Store(s->nSignalFrameRate.Load() / 2);
  id->nSubsystemVendorIdLow.Store((UCHAR)0x12);
  Shared<ULONG>::At(static_cast<CDeviceSettings*>(d), offsetof(CDeviceSettings, m_nCloneFilters)).Store(1u);
  StoreZero(d->m_aChannelStatus);
}

void Probes(CDevice* d, BoardState* s, VideoPinContext* v, PCI_IDENTITY* id) {
#ifdef SHARED_WORD_PROBE_PLAIN_READ
  ULONG split = d->m_nAnalogVideoSplit;  // PLAIN_READ
  (void)split;
#endif
#ifdef SHARED_WORD_PROBE_PLAIN_STORE
  d->m_nAnalogVideoSwitchLockMask = 1u;  // PLAIN_STORE
#endif
#ifdef SHARED_WORD_PROBE_COMPARE
  if (d->m_nCloneFilters == 0u) return;  // COMPARE
#endif
#ifdef SHARED_WORD_PROBE_COMPOUND
  d->m_nGpioData |= 1u;  // COMPOUND
#endif
#ifdef SHARED_WORD_PROBE_INCREMENT
  ++v->nPictureNumber;  // INCREMENT
#endif
#ifdef SHARED_WORD_PROBE_ARRAY_WORD
  ULONG method = d->m_nAnalogVideoDeinterlaceType[0] & 0x77FFFFFF;  // ARRAY_WORD
  (void)method;
#endif
#ifdef SHARED_WORD_PROBE_STATE_BLOCK
  ULONG rate = s->nClockFrameRate;  // STATE_BLOCK
  (void)rate;
#endif
#ifdef SHARED_WORD_PROBE_IDENTITY
  id->nSubsystemVendorIdLow = 0x12;  // IDENTITY
#endif
#ifdef SHARED_WORD_PROBE_COPY
  Shared<ULONG> copy = d->m_nAnalogCrossbarAudioInput;  // COPY
#endif
#ifdef SHARED_WORD_PROBE_NARROWING_STORE
  d->m_nAnalogCrossbarVideoInput.Store(ULONGLONG{1});  // NARROWING_STORE
#endif
#ifdef SHARED_WORD_PROBE_SIGNED_STORE
  LONG input = 1;
  d->m_nAnalogCrossbarVideoInput.Store(input);  // SIGNED_STORE
#endif
#ifdef SHARED_WORD_PROBE_NARROWING_ADD
  d->m_nStreamRunState[1].Add(-1);  // NARROWING_ADD
#endif
#ifdef SHARED_WORD_PROBE_BYTE_STORE
  v->bStopWorker.Store(1u);  // BYTE_STORE
#endif
  (void)d, (void)s, (void)v, (void)id;
}
