// IRQL tracking, spin locks, dispatcher objects, waits and fast mutexes.
#include <atomic>
#include <cstdio>
#include <optional>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/kernel/internal.h"

namespace platform::kernel::detail {

std::mutex& DispatcherLock() {
  static std::mutex m;
  return m;
}

std::condition_variable& DispatcherCv() {
  static std::condition_variable cv;
  return cv;
}

KIRQL& CurrentIrql() {
  thread_local KIRQL irql = PASSIVE_LEVEL;
  return irql;
}

int& HeldSpinLocks() {
  thread_local int held = 0;
  return held;
}

ULONG_PTR ThreadToken() {
  // Aligned, so that a spin lock's word has its lowest bit free for its sleepers' mark.
  alignas(8) thread_local char marker;
  return (ULONG_PTR)&marker;
}

namespace {
std::atomic<InterruptDeliveryHook> g_deliveryHook{nullptr};
thread_local bool t_interruptPending = false;
}  // namespace

namespace {
struct DeferredWake {
  void (*wake)(void*);
  void* context;
};
// A plain array: no destructor, so code that runs at exit may still ask for a wake.
constexpr size_t kDeferredWakes = 32;
thread_local DeferredWake t_wakes[kDeferredWakes];
thread_local size_t t_wakeCount = 0;
}  // namespace

void RunWakesBelowDispatch() {
  if (t_wakeCount == 0 || CurrentIrql() >= DISPATCH_LEVEL) return;
  // A wake may itself ask for one (it runs below DISPATCH_LEVEL: at once).
  DeferredWake wakes[kDeferredWakes];
  const size_t n = t_wakeCount;
  for (size_t k = 0; k < n; ++k) wakes[k] = t_wakes[k];
  t_wakeCount = 0;
  for (size_t k = 0; k < n; ++k) wakes[k].wake(wakes[k].context);
}

void InterruptsMayBeDue(bool afterDpc) {
  RunWakesBelowDispatch();
  if (!afterDpc && !t_interruptPending) return;
  t_interruptPending = false;
  if (InterruptDeliveryHook hook = g_deliveryHook.load(std::memory_order_acquire)) hook(afterDpc);
}

bool CheckIrqlAtMost(const char* call, KIRQL maximum) {
  KIRQL irql = CurrentIrql();
  if (irql <= maximum) return true;
  char detail[96];
  std::snprintf(detail, sizeof detail, "called at IRQL %u, above the highest allowed IRQL %u", irql, maximum);
  ReportVerifierFailure(call, detail, IRQL_NOT_LESS_OR_EQUAL);
  return false;
}

}  // namespace platform::kernel::detail

namespace platform::kernel {

ScopedIrql::ScopedIrql(KIRQL irql) : previous_(detail::CurrentIrql()) { detail::CurrentIrql() = irql; }
ScopedIrql::~ScopedIrql() {
  detail::CurrentIrql() = previous_;
  detail::InterruptsMayBeDue(false);
}

void SetInterruptDeliveryHook(InterruptDeliveryHook hook) { detail::g_deliveryHook.store(hook); }

void WakeBelowDispatchLevel(void (*wake)(void*), void* context) {
  using namespace detail;
  if (CurrentIrql() < DISPATCH_LEVEL) {
    wake(context);
    return;
  }
  for (size_t k = 0; k < t_wakeCount; ++k)
    if (t_wakes[k].wake == wake && t_wakes[k].context == context) return;
  if (t_wakeCount == kDeferredWakes) {
    wake(context);  // no room: woken now, as before the level is left
    return;
  }
  t_wakes[t_wakeCount++] = DeferredWake{wake, context};
}
void MarkInterruptPendingHere() { detail::t_interruptPending = true; }

}  // namespace platform::kernel

using namespace platform::kernel;
using namespace platform::kernel::detail;

namespace {

std::string Hex(const void* p) {
  char b[32];
  std::snprintf(b, sizeof b, "%p", p);
  return b;
}

}  // namespace

// ---- IRQL ----------------------------------------------------------------------------

KIRQL KeGetCurrentIrql() { return CurrentIrql(); }

VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
  KIRQL old = CurrentIrql();
  if (NewIrql < old) {
    char d[96];
    std::snprintf(d, sizeof d, "raise to IRQL %u from the higher IRQL %u", NewIrql, old);
    ReportVerifierFailure("KeRaiseIrql", d, IRQL_NOT_GREATER_OR_EQUAL);
  }
  *OldIrql = old;
  CurrentIrql() = NewIrql;
}

VOID KeLowerIrql(KIRQL NewIrql) {
  KIRQL old = CurrentIrql();
  if (NewIrql > old) {
    char d[96];
    std::snprintf(d, sizeof d, "lower to IRQL %u from the lower IRQL %u", NewIrql, old);
    ReportVerifierFailure("KeLowerIrql", d, IRQL_NOT_LESS_OR_EQUAL);
  }
  CurrentIrql() = NewIrql;
  // An interrupt raised while this thread ran above its level is taken now.
  InterruptsMayBeDue(false);
}

KIRQL KeRaiseIrqlToDpcLevel() {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

// ---- Spin locks ------------------------------------------------------------------------
// The lock word holds the owner's thread token, so a release by a thread that does not
// hold the lock is caught. A processor spins on a held lock for the holder's few
// instructions; a host thread's holder may have lost its processor, so a waiter spins
// only briefly and then sleeps on the word (a futex on its low half) until the release
// wakes it, rather than yielding its processor again and again to a holder that may not
// be the one to get it. Its lowest bit marks that a thread sleeps, or may sleep, on it.

namespace {

constexpr ULONG_PTR kSleepers = 1;
// Looks at a held lock before its waiter sleeps: a few microseconds.
constexpr int kSpinsBeforeSleep = 200;

ULONG_PTR Owner(ULONG_PTR word) { return word & ~kSleepers; }

// The futex word: the lock word's low half (x86-64 is little-endian).
uint32_t* FutexWord(PKSPIN_LOCK lock) { return reinterpret_cast<uint32_t*>(lock); }

void SleepWhileMarked(PKSPIN_LOCK lock, ULONG_PTR marked) {
  syscall(SYS_futex, FutexWord(lock), FUTEX_WAIT_PRIVATE, (uint32_t)marked, nullptr, nullptr, 0);
}

void WakeOneSleeper(PKSPIN_LOCK lock) { syscall(SYS_futex, FutexWord(lock), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

bool AcquireLockWord(PKSPIN_LOCK lock, const char* call) {
  ULONG_PTR me = ThreadToken();
  if (Owner(__atomic_load_n(lock, __ATOMIC_RELAXED)) == me) {
    ReportVerifierFailure(call, "spin lock " + Hex(lock) + " is already held by this thread (deadlock)",
                          SPIN_LOCK_ALREADY_OWNED);
    return false;
  }
  ULONG_PTR expected = 0;
  for (int spins = 0; spins < kSpinsBeforeSleep; ++spins) {
    expected = 0;
    if (__atomic_load_n(lock, __ATOMIC_RELAXED) == 0 &&
        __atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
      ++HeldSpinLocks();
      return true;
    }
    __builtin_ia32_pause();
  }
  // Asleep until the word changes. A thread that takes the lock after sleeping keeps the
  // mark: others may still sleep on it, and the release wakes the next.
  for (;;) {
    ULONG_PTR seen = __atomic_load_n(lock, __ATOMIC_RELAXED);
    if (seen == 0) {
      if (__atomic_compare_exchange_n(lock, &seen, me | kSleepers, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        ++HeldSpinLocks();
        return true;
      }
      continue;
    }
    if (!(seen & kSleepers) &&
        !__atomic_compare_exchange_n(lock, &seen, seen | kSleepers, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
      continue;
    SleepWhileMarked(lock, seen | kSleepers);
  }
}

bool ReleaseLockWord(PKSPIN_LOCK lock, const char* call) {
  ULONG_PTR me = ThreadToken();
  ULONG_PTR owner = Owner(__atomic_load_n(lock, __ATOMIC_RELAXED));
  if (owner != me) {
    ReportVerifierFailure(
        call, "release of spin lock " + Hex(lock) + (owner ? " held by another thread" : " that is not held"),
        SPIN_LOCK_NOT_OWNED);
    return false;
  }
  if (__atomic_exchange_n(lock, (ULONG_PTR)0, __ATOMIC_RELEASE) & kSleepers) WakeOneSleeper(lock);
  --HeldSpinLocks();
  return true;
}

// The AtDpcLevel forms do not raise the IRQL: their caller must already run at DISPATCH_LEVEL.
void CheckAtDispatchLevel(const char* call) {
  if (CurrentIrql() < DISPATCH_LEVEL) {
    char d[64];
    std::snprintf(d, sizeof d, "called at IRQL %u, below DISPATCH_LEVEL", CurrentIrql());
    ReportVerifierFailure(call, d, IRQL_NOT_GREATER_OR_EQUAL);
  }
}

}  // namespace

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { __atomic_store_n(SpinLock, (ULONG_PTR)0, __ATOMIC_RELAXED); }

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
  CheckIrqlAtMost("KeAcquireSpinLock", DISPATCH_LEVEL);
  KIRQL old = CurrentIrql();
  if (old < DISPATCH_LEVEL) CurrentIrql() = DISPATCH_LEVEL;
  AcquireLockWord(SpinLock, "KeAcquireSpinLock");
  return old;
}

VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) { *OldIrql = KeAcquireSpinLockRaiseToDpc(SpinLock); }

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
  ReleaseLockWord(SpinLock, "KeReleaseSpinLock");
  if (NewIrql > CurrentIrql()) {
    char d[96];
    std::snprintf(d, sizeof d, "restores IRQL %u above the current IRQL %u", NewIrql, CurrentIrql());
    ReportVerifierFailure("KeReleaseSpinLock", d, IRQL_NOT_LESS_OR_EQUAL);
  }
  CurrentIrql() = NewIrql;
  InterruptsMayBeDue(false);
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
  CheckAtDispatchLevel("KeAcquireSpinLockAtDpcLevel");
  AcquireLockWord(SpinLock, "KeAcquireSpinLockAtDpcLevel");
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
  CheckAtDispatchLevel("KeReleaseSpinLockFromDpcLevel");
  ReleaseLockWord(SpinLock, "KeReleaseSpinLockFromDpcLevel");
}

BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock) { return __atomic_load_n(SpinLock, __ATOMIC_RELAXED) == 0; }

// ---- Events and semaphores -----------------------------------------------------------

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
  std::lock_guard<std::mutex> g(DispatcherLock());
  Event->Header.Type = Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject;
  Event->Header.Absolute = 0;
  Event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
  Event->Header.Inserted = 0;
  Event->Header.SignalState = State ? 1 : 0;
  InitializeListHead(&Event->Header.WaitListHead);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN) {
  CheckIrqlAtMost("KeSetEvent", DISPATCH_LEVEL);
  SignalAfterUnlock signal;
  std::lock_guard<std::mutex> g(DispatcherLock());
  LONG old = Event->Header.SignalState;
  Event->Header.SignalState = 1;
  NotifyWaitersOf(Event);
  return old;
}

VOID KeClearEvent(PRKEVENT Event) {
  std::lock_guard<std::mutex> g(DispatcherLock());
  Event->Header.SignalState = 0;
}

LONG KeResetEvent(PRKEVENT Event) {
  CheckIrqlAtMost("KeResetEvent", DISPATCH_LEVEL);
  std::lock_guard<std::mutex> g(DispatcherLock());
  LONG old = Event->Header.SignalState;
  Event->Header.SignalState = 0;
  return old;
}

LONG KeReadStateEvent(PRKEVENT Event) {
  std::lock_guard<std::mutex> g(DispatcherLock());
  return Event->Header.SignalState;
}

VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit) {
  std::lock_guard<std::mutex> g(DispatcherLock());
  Semaphore->Header.Type = SemaphoreObject;
  Semaphore->Header.Absolute = 0;
  Semaphore->Header.Size = sizeof(KSEMAPHORE) / sizeof(LONG);
  Semaphore->Header.Inserted = 0;
  Semaphore->Header.SignalState = Count;
  InitializeListHead(&Semaphore->Header.WaitListHead);
  Semaphore->Limit = Limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY, LONG Adjustment, BOOLEAN) {
  CheckIrqlAtMost("KeReleaseSemaphore", DISPATCH_LEVEL);
  SignalAfterUnlock signal;
  std::lock_guard<std::mutex> g(DispatcherLock());
  LONG old = Semaphore->Header.SignalState;
  if (Adjustment <= 0 || old > Semaphore->Limit - Adjustment) {
    char d[128];
    std::snprintf(d, sizeof d, "release of %d would take semaphore %p from %d above its limit %d", Adjustment,
                  (void*)Semaphore, old, Semaphore->Limit);
    ReportVerifierFailure("KeReleaseSemaphore", d, SEMAPHORE_LIMIT_EXCEEDED);
    return old;
  }
  Semaphore->Header.SignalState = old + Adjustment;
  NotifyWaitersOf(Semaphore);
  return old;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore) {
  std::lock_guard<std::mutex> g(DispatcherLock());
  return Semaphore->Header.SignalState;
}

// ---- Waits -----------------------------------------------------------------------------

namespace {

bool Signalled(const DISPATCHER_HEADER* h) { return h->SignalState > 0; }

// Takes what a satisfied wait consumes: a synchronisation event or timer resets, a
// semaphore counts down.
void Consume(DISPATCHER_HEADER* h) {
  switch (h->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
      h->SignalState = 0;
      break;
    case SemaphoreObject:
      h->SignalState -= 1;
      break;
    default:
      break;
  }
}

NTSTATUS WaitCore(const char* call, ULONG count, PVOID* objects, WAIT_TYPE type, PLARGE_INTEGER timeout) {
  bool poll = timeout && timeout->QuadPart == 0;
  if (!poll && CurrentIrql() >= DISPATCH_LEVEL) {
    char d[128];
    std::snprintf(d, sizeof d, "wait with %s time-out at IRQL %u (must be below DISPATCH_LEVEL)",
                  timeout ? "a non-zero" : "no", CurrentIrql());
    ReportVerifierFailure(call, d, IRQL_NOT_LESS_OR_EQUAL);
    poll = true;  // a real machine stops here; polling keeps the test alive to report it
  }
  LONGLONG deadline = (timeout && !poll) ? DeadlineFromTimeout(timeout->QuadPart) : -1;
  std::unique_lock<std::mutex> lock(DispatcherLock());
  std::optional<BlockedWaiter> blocked;
  for (;;) {
    if (type == WaitAny) {
      for (ULONG i = 0; i < count; ++i) {
        auto* h = static_cast<DISPATCHER_HEADER*>(objects[i]);
        if (Signalled(h)) {
          Consume(h);
          return STATUS_WAIT_0 + (NTSTATUS)i;
        }
      }
    } else {
      bool all = true;
      for (ULONG i = 0; i < count && all; ++i) all = Signalled(static_cast<DISPATCHER_HEADER*>(objects[i]));
      if (all) {
        for (ULONG i = 0; i < count; ++i) Consume(static_cast<DISPATCHER_HEADER*>(objects[i]));
        return STATUS_WAIT_0;
      }
    }
    if (poll) return STATUS_TIMEOUT;
    if (deadline >= 0 && InterruptTime() >= deadline) return STATUS_TIMEOUT;
    if (!blocked) blocked.emplace(deadline, false, const_cast<const void* const*>(objects), count);
    WaitOnDispatcher(lock, deadline);
  }
}

}  // namespace

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Timeout) {
  return WaitCore("KeWaitForSingleObject", 1, &Object, WaitAny, Timeout);
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON, KPROCESSOR_MODE,
                                  BOOLEAN, PLARGE_INTEGER Timeout, PKWAIT_BLOCK WaitBlockArray) {
  if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS || (Count > THREAD_WAIT_OBJECTS && !WaitBlockArray)) {
    ReportVerifierFailure(
        "KeWaitForMultipleObjects",
        "object count " + std::to_string(Count) + " not allowed (without a wait block array at most 3)",
        0x0000000C /* MAXIMUM_WAIT_OBJECTS_EXCEEDED */);
    return STATUS_INVALID_PARAMETER;
  }
  return WaitCore("KeWaitForMultipleObjects", Count, Object, WaitType, Timeout);
}

// ---- Fast mutexes --------------------------------------------------------------------

namespace {
constexpr ULONG kFastMutexSignature = 0x584D5446;  // "FTMX"
}  // namespace

VOID ExInitializeFastMutex(PFAST_MUTEX FastMutex) {
  std::lock_guard<std::mutex> g(DispatcherLock());
  FastMutex->Signature = kFastMutexSignature;
  FastMutex->Count = 1;
  FastMutex->Owner = nullptr;
  FastMutex->Contention = 0;
  FastMutex->OldIrql = PASSIVE_LEVEL;
  FastMutex->Event.Header.Type = EventSynchronizationObject;
  FastMutex->Event.Header.SignalState = 0;
  InitializeListHead(&FastMutex->Event.Header.WaitListHead);
}

namespace {

// A fast mutex that ExInitializeFastMutex never set up: its words are whatever the memory
// held (zero-filled memory reads as owned on the real kernel), so the call is refused.
bool Uninitialised(PFAST_MUTEX m, const char* call) {
  if (m->Signature == kFastMutexSignature) return false;
  ReportVerifierFailure(call, "fast mutex " + Hex(m) + " was never initialised with ExInitializeFastMutex",
                        DRIVER_VERIFIER_DETECTED_VIOLATION);
  return true;
}

bool AcquireFast(PFAST_MUTEX m, const char* call, bool tryOnly) {
  PVOID me = (PVOID)ThreadToken();
  std::unique_lock<std::mutex> lock(DispatcherLock());
  if (Uninitialised(m, call)) return false;
  if (m->Owner == me) {
    ReportVerifierFailure(call, "fast mutex " + Hex(m) + " is already held by this thread (deadlock)",
                          DRIVER_VERIFIER_DETECTED_VIOLATION);
    return false;
  }
  if (tryOnly && m->Owner) return false;
  if (m->Owner) {
    ++m->Contention;
    const void* const waitsFor[] = {m};
    BlockedWaiter blocked(-1, false, waitsFor, 1);
    while (m->Owner) WaitOnDispatcher(lock, -1);
  }
  m->Owner = me;
  m->Count = 0;
  m->OldIrql = CurrentIrql();
  return true;
}

bool ReleaseFast(PFAST_MUTEX m, const char* call, KIRQL* oldIrql) {
  PVOID me = (PVOID)ThreadToken();
  SignalAfterUnlock signal;
  std::lock_guard<std::mutex> g(DispatcherLock());
  if (Uninitialised(m, call)) return false;
  if (m->Owner != me) {
    ReportVerifierFailure(
        call, "release of fast mutex " + Hex(m) + (m->Owner ? " held by another thread" : " that is not held"),
        DRIVER_VERIFIER_DETECTED_VIOLATION);
    return false;
  }
  if (oldIrql) *oldIrql = (KIRQL)m->OldIrql;
  m->Owner = nullptr;
  m->Count = 1;
  NotifyWaitersOf(m);
  return true;
}

}  // namespace

VOID ExAcquireFastMutex(PFAST_MUTEX FastMutex) {
  CheckIrqlAtMost("ExAcquireFastMutex", APC_LEVEL);
  KIRQL old = CurrentIrql();
  if (!AcquireFast(FastMutex, "ExAcquireFastMutex", false)) return;
  if (old < APC_LEVEL) CurrentIrql() = APC_LEVEL;
}

BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex) {
  CheckIrqlAtMost("ExTryToAcquireFastMutex", APC_LEVEL);
  KIRQL old = CurrentIrql();
  if (!AcquireFast(FastMutex, "ExTryToAcquireFastMutex", true)) return FALSE;
  if (old < APC_LEVEL) CurrentIrql() = APC_LEVEL;
  return TRUE;
}

VOID ExReleaseFastMutex(PFAST_MUTEX FastMutex) {
  KIRQL restore;
  if (ReleaseFast(FastMutex, "ExReleaseFastMutex", &restore)) CurrentIrql() = restore;
}

namespace platform::kernel {

ULONG FastMutexContention(PFAST_MUTEX mutex) {
  std::lock_guard<std::mutex> g(detail::DispatcherLock());
  return mutex->Contention;
}

bool SpinLockHasSleeper(PKSPIN_LOCK lock) { return (__atomic_load_n(lock, __ATOMIC_ACQUIRE) & kSleepers) != 0; }

}  // namespace platform::kernel

VOID ExAcquireFastMutexUnsafe(PFAST_MUTEX FastMutex) { AcquireFast(FastMutex, "ExAcquireFastMutexUnsafe", false); }

VOID ExReleaseFastMutexUnsafe(PFAST_MUTEX FastMutex) { ReleaseFast(FastMutex, "ExReleaseFastMutexUnsafe", nullptr); }
