// The DPC queue and the timer list, and the background threads of threaded mode.
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "platform/kernel/internal.h"

using namespace platform::kernel;
using namespace platform::kernel::detail;

namespace {

// ---- DPC queue -------------------------------------------------------------------------

struct DpcQueue {
  std::mutex lock;
  std::condition_variable cv;    // a routine finished, or an object was taken off
  std::condition_variable work;  // the DPC thread's: DPCs for it to run, or stop
  LIST_ENTRY head{&head, &head};
  size_t count = 0;
  uint64_t inserted = 0;  // successful inserts so far
  uint64_t finished = 0;  // of those: routines that have returned, or objects taken off
  bool running = false;   // a DPC routine runs (one at a time)
  // DPCs queued by threads that still hold an interrupt lock: the DPC thread starts none
  // until those locks are let go, as a processor runs the DPCs its interrupt queued only
  // once it has left the interrupt.
  size_t heldInserts = 0;
  size_t wakeups = 0;  // the DPC thread's wake-ups that found work
  bool stop = false;
  std::thread thread;
  bool threaded = false;
  // The last inserts and what they were queued with (a ring; `recorded` counts them all).
  platform::kernel::QueuedDpcRecord records[platform::kernel::kQueuedDpcsKept];
  size_t recorded = 0;
  ~DpcQueue() {
    // A program that ends in threaded mode without shutting the machine down.
    if (thread.joinable()) {
      {
        std::lock_guard<std::mutex> g(lock);
        stop = true;
        work.notify_all();
      }
      thread.join();
    }
  }
};
DpcQueue& Q() {
  static DpcQueue q;
  return q;
}

// DpcData of a queued object: the queue of the processor it was queued on, here the
// thread that queued it, so that a device's thread can tell its own DPCs from the others.
thread_local char t_queuedHere;

// The calling thread's interrupt locks, and the DPCs it queued while holding one.
thread_local int t_interruptLockDepth = 0;
thread_local size_t t_heldInserts = 0;
// A thread that runs the DPCs its interrupts queue (SetRunsOwnInterruptDpcs); whether
// it let go of some it has yet to start; whether it drains the queue now.
thread_local bool t_runsOwnDpcs = false;
thread_local bool t_ownDpcsToStart = false;
thread_local bool t_draining = false;

// Called with the queue's lock held.
void RecordQueued(DpcQueue& q, PKDPC dpc) {
  q.records[q.recorded++ % kQueuedDpcsKept] = {dpc, (ULONG_PTR)dpc->SystemArgument1, (ULONG_PTR)dpc->SystemArgument2};
}

// The first queued DPC, or with `queuedHere` the first one the calling thread queued;
// null when there is none. Called with the queue's lock held.
PKDPC FirstQueuedLocked(bool queuedHere) {
  DpcQueue& q = Q();
  for (PLIST_ENTRY e = q.head.Flink; e != &q.head; e = e->Flink) {
    PKDPC dpc = CONTAINING_RECORD(e, KDPC, DpcListEntry);
    if (!queuedHere || dpc->DpcData == &t_queuedHere) return dpc;
  }
  return nullptr;
}

// Runs the first queued DPC (with `queuedHere`, the first the calling thread queued) on
// the calling thread. Called with `lock` held; returns with it held. False when there is
// none.
bool RunFirstLocked(std::unique_lock<std::mutex>& lock, bool queuedHere = false) {
  DpcQueue& q = Q();
  while (q.running) q.cv.wait(lock);
  PKDPC dpc = FirstQueuedLocked(queuedHere);
  if (!dpc) return false;
  RemoveEntryList(&dpc->DpcListEntry);
  --q.count;
  // The object is free again before its routine runs: the routine may queue it again.
  dpc->DpcData = nullptr;
  PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
  PVOID context = dpc->DeferredContext;
  PVOID a1 = dpc->SystemArgument1;
  PVOID a2 = dpc->SystemArgument2;
  q.running = true;
  lock.unlock();
  KIRQL saved = CurrentIrql();
  int held = HeldSpinLocks();
  CurrentIrql() = DISPATCH_LEVEL;
  if (routine) routine(dpc, context, a1, a2);
  if (HeldSpinLocks() != held) {
    char d[96];
    std::snprintf(d, sizeof d, "DPC routine %p returned holding %d spin lock(s) it acquired", (void*)routine,
                  HeldSpinLocks() - held);
    ReportVerifierFailure("KeInsertQueueDpc", d, DRIVER_VERIFIER_DETECTED_VIOLATION);
  }
  if (CurrentIrql() != DISPATCH_LEVEL) {
    char d[96];
    std::snprintf(d, sizeof d, "DPC routine %p returned at IRQL %u instead of DISPATCH_LEVEL", (void*)routine,
                  CurrentIrql());
    ReportVerifierFailure("KeInsertQueueDpc", d, IRQL_NOT_LESS_OR_EQUAL);
  }
  CurrentIrql() = saved;
  // Threads the routine readied get their processor once it is over.
  RunWakesBelowDispatch();
  lock.lock();
  q.running = false;
  ++q.finished;
  q.cv.notify_all();
  // DPCs that came while it ran are the DPC thread's unless this thread drains on.
  if (!t_draining && q.count > 0) q.work.notify_all();
  // The routine's work is done: the jumping clock, held while it ran, may move on.
  NoteMachineProgress();
  if (q.threaded) {
    // A line refused while the routine ran (the driver's gate stays shut until its DPC
    // ends) is taken now, on this processor; the DPC it queues runs in this same pass.
    lock.unlock();
    InterruptsMayBeDue(true);
    lock.lock();
  }
  return true;
}

}  // namespace

bool platform::kernel::detail::DpcWorkInFlight() {
  DpcQueue& q = Q();
  std::lock_guard<std::mutex> g(q.lock);
  return q.count > 0 || q.running;
}

namespace {

// Runs queued DPCs on the calling thread (with `queuedHere`, only those it queued, which
// includes those their routines queue) until there are none, a routine runs elsewhere,
// or another thread holds DPCs it queued inside an interrupt lock (that thread starts
// them, or wakes the DPC thread, once it lets go). Called with `lock` held.
void DrainLocked(std::unique_lock<std::mutex>& lock, bool queuedHere = false) {
  DpcQueue& q = Q();
  t_draining = true;
  while (!q.stop && q.count > 0 && !q.running && q.heldInserts == 0 && RunFirstLocked(lock, queuedHere)) {
  }
  t_draining = false;
  // What it left is the DPC thread's.
  if (queuedHere && q.count > 0 && !q.running) q.work.notify_all();
}

void DpcThreadMain() {
  // Named so that a measurement can tell the machine's threads apart.
  pthread_setname_np(pthread_self(), "dpc");
  SetHostUrgency(HostUrgency::DeviceLevel);
  DpcQueue& q = Q();
  std::unique_lock<std::mutex> lock(q.lock);
  for (;;) {
    // Drains without sleeping while DPCs are queued, those its routines queue included.
    DrainLocked(lock);
    if (q.stop) return;
    q.work.wait(lock);
    if (q.count > 0 && !q.running) ++q.wakeups;
  }
}

// ---- Timers ----------------------------------------------------------------------------

LIST_ENTRY g_timers{&g_timers, &g_timers};  // sorted by due time; dispatcher lock

struct TimerThread {
  std::mutex lock;  // guards `thread` and `stop`
  std::thread thread;
  std::atomic<bool> stop{false};
  // A program may end with the thread still running: it is stopped and joined here.
  ~TimerThread() {
    if (!thread.joinable()) return;
    {
      std::lock_guard<std::mutex> g(DispatcherLock());
      stop = true;
    }
    DispatcherCv().notify_all();
    thread.join();
  }
};
TimerThread& TT() {
  // What the thread waits on is made first, so that at exit it is destroyed after the
  // thread is stopped.
  (void)DispatcherLock();
  (void)DispatcherCv();
  static TimerThread t;
  return t;
}

void InsertTimerLocked(PKTIMER timer) {
  PLIST_ENTRY e = g_timers.Flink;
  while (e != &g_timers && CONTAINING_RECORD(e, KTIMER, TimerListEntry)->DueTime.QuadPart <= timer->DueTime.QuadPart)
    e = e->Flink;
  InsertTailList(e, &timer->TimerListEntry);  // before e
  timer->Header.Inserted = 1;
}

thread_local bool t_timerThread = false;

void TimerThreadMain() {
  pthread_setname_np(pthread_self(), "timer");
  SetHostUrgency(HostUrgency::DeviceLevel);
  t_timerThread = true;
  std::unique_lock<std::mutex> lock(DispatcherLock());
  // Sleeps until the first timer is due. Whatever brings a timer forward wakes it (a
  // timer set or re-armed to come first, a change or move of the clock, the stop); the
  // test clock's timers expire as it moves. The bounded wait only guards against a change
  // nobody announced.
  constexpr LONGLONG kLongestSleep = 10000000;  // 1 s
  while (!TT().stop.load()) {
    ExpireTimersLocked(InterruptTime());
    LONGLONG due = EarliestTimerLocked();
    LONGLONG wait = due < 0 || TestClock() ? kLongestSleep : std::min(due - InterruptTime(), kLongestSleep);
    if (wait > 0) DispatcherCv().wait_for(lock, std::chrono::nanoseconds(wait * 100));
  }
}

}  // namespace

namespace platform::kernel::detail {

LONGLONG EarliestTimerLocked() {
  if (IsListEmpty(&g_timers)) return -1;
  return (LONGLONG)CONTAINING_RECORD(g_timers.Flink, KTIMER, TimerListEntry)->DueTime.QuadPart;
}

size_t ExpireTimersLocked(LONGLONG now) {
  const LONGLONG earliest = EarliestTimerLocked();
  size_t n = 0;
  while (!IsListEmpty(&g_timers)) {
    PKTIMER t = CONTAINING_RECORD(g_timers.Flink, KTIMER, TimerListEntry);
    if ((LONGLONG)t->DueTime.QuadPart > now) break;
    RemoveEntryList(&t->TimerListEntry);
    t->Header.Inserted = 0;
    t->Header.SignalState = 1;
    LONGLONG expiry = (LONGLONG)t->DueTime.QuadPart;
    if (t->Period > 0) {
      t->DueTime.QuadPart = (ULONGLONG)(expiry + (LONGLONG)t->Period * 10000);
      InsertTimerLocked(t);
    }
    NotifyWaitersOf(t);
    if (t->Dpc) {
      LARGE_INTEGER st;
      st.QuadPart = SystemTime() - (now - expiry);
      KeInsertQueueDpc(t->Dpc, (PVOID)(ULONG_PTR)st.LowPart, (PVOID)(ULONG_PTR)(ULONG)st.HighPart);
    }
    ++n;
  }
  // A periodic timer re-armed elsewhere may now come first: the timer thread, which
  // sleeps until the first one on the real clock, must know.
  if (n > 0 && !t_timerThread && !TestClock() && EarliestTimerLocked() >= 0 && EarliestTimerLocked() != earliest)
    NotifyTimerThread();
  return n;
}

void WakeTimerThread() {
  std::lock_guard<std::mutex> g(DispatcherLock());
  NotifyTimerThread();
}

void ResetTimersLocked() {
  while (!IsListEmpty(&g_timers)) {
    PKTIMER t = CONTAINING_RECORD(RemoveHeadList(&g_timers), KTIMER, TimerListEntry);
    t->Header.Inserted = 0;
  }
}

void StartDpcThread() {
  DpcQueue& q = Q();
  std::lock_guard<std::mutex> g(q.lock);
  if (q.threaded) return;
  q.stop = false;
  q.threaded = true;
  q.thread = std::thread(DpcThreadMain);
}

void StopDpcThread() {
  DpcQueue& q = Q();
  std::thread t;
  {
    std::lock_guard<std::mutex> g(q.lock);
    if (!q.threaded) return;
    q.stop = true;
    q.threaded = false;
    q.work.notify_all();
    t = std::move(q.thread);
  }
  t.join();
}

void StartTimerThread() {
  std::lock_guard<std::mutex> g(TT().lock);
  if (TT().thread.joinable()) return;
  TT().stop = false;
  TT().thread = std::thread(TimerThreadMain);
}

void StopTimerThread() {
  std::lock_guard<std::mutex> g(TT().lock);
  if (!TT().thread.joinable()) return;
  {
    std::lock_guard<std::mutex> d(DispatcherLock());
    TT().stop = true;
    NotifyDispatcher();
  }
  TT().thread.join();
}

void ResetDpcQueue() {
  DpcQueue& q = Q();
  std::unique_lock<std::mutex> lock(q.lock);
  while (q.running) q.cv.wait(lock);
  while (!IsListEmpty(&q.head)) {
    PKDPC dpc = CONTAINING_RECORD(RemoveHeadList(&q.head), KDPC, DpcListEntry);
    dpc->DpcData = nullptr;
    ++q.finished;
  }
  q.count = 0;
  q.recorded = 0;
}

}  // namespace platform::kernel::detail

namespace platform::kernel {

bool DpcWorkPending() { return detail::DpcWorkInFlight(); }

void EnterInterruptLock() { ++t_interruptLockDepth; }

void LeaveInterruptLock() {
  if (--t_interruptLockDepth > 0 || t_heldInserts == 0) return;
  DpcQueue& q = Q();
  bool threaded;
  {
    std::lock_guard<std::mutex> g(q.lock);
    q.heldInserts -= t_heldInserts;
    threaded = q.threaded;
  }
  t_heldInserts = 0;
  // Inside a drain on this thread, that drain runs them in the same pass.
  if (t_draining) return;
  // A thread that runs its own DPCs starts them once it is out of the interrupt
  // (RunOwnInterruptDpcs), at a level below DISPATCH_LEVEL.
  if (t_runsOwnDpcs && threaded && CurrentIrql() < DISPATCH_LEVEL) {
    t_ownDpcsToStart = true;
    return;
  }
  q.work.notify_all();
}

void SetRunsOwnInterruptDpcs(bool on) { t_runsOwnDpcs = on; }

void RunOwnInterruptDpcs() {
  if (!t_ownDpcsToStart || t_interruptLockDepth > 0) return;
  t_ownDpcsToStart = false;
  DpcQueue& q = Q();
  if (CurrentIrql() >= DISPATCH_LEVEL) {
    q.work.notify_all();  // not at a level that may run them: the DPC thread does
    return;
  }
  std::unique_lock<std::mutex> lock(q.lock);
  // A device's thread is the processor its interrupts come in on: it runs the DPCs queued
  // there, its routines' own DPCs among them, and leaves to the DPC thread those the other
  // devices keep queueing meanwhile, or a busy machine would keep it from its own work
  // (its clock, its answers to the driver) for as long as they keep the queue filled.
  DrainLocked(lock, true);
}

size_t RunPendingDpcs() {
  std::unique_lock<std::mutex> lock(Q().lock);
  size_t n = 0;
  while (RunFirstLocked(lock)) ++n;
  return n;
}

std::vector<QueuedDpcRecord> QueuedDpcs() {
  DpcQueue& q = Q();
  std::lock_guard<std::mutex> g(q.lock);
  const size_t kept = q.recorded < kQueuedDpcsKept ? q.recorded : kQueuedDpcsKept;
  std::vector<QueuedDpcRecord> out;
  for (size_t i = q.recorded - kept; i < q.recorded; i++) out.push_back(q.records[i % kQueuedDpcsKept]);
  return out;
}

void ClearQueuedDpcs() {
  DpcQueue& q = Q();
  std::lock_guard<std::mutex> g(q.lock);
  q.recorded = 0;
}

bool RunOneDpc() {
  std::unique_lock<std::mutex> lock(Q().lock);
  return RunFirstLocked(lock);
}

size_t DpcThreadWakeups() {
  std::lock_guard<std::mutex> g(Q().lock);
  return Q().wakeups;
}

size_t PendingDpcCount() {
  std::lock_guard<std::mutex> g(Q().lock);
  return Q().count;
}

void WaitForDpcsIdle() {
  DpcQueue& q = Q();
  std::unique_lock<std::mutex> lock(q.lock);
  if (!q.threaded) {
    while (RunFirstLocked(lock)) {
    }
  }
  q.cv.wait(lock, [&] { return q.count == 0 && !q.running; });
}

size_t FireDueTimers() {
  std::lock_guard<std::mutex> g(DispatcherLock());
  return ExpireTimersLocked(InterruptTime());
}

size_t ActiveTimerCount() {
  std::lock_guard<std::mutex> g(DispatcherLock());
  size_t n = 0;
  for (PLIST_ENTRY e = g_timers.Flink; e != &g_timers; e = e->Flink) ++n;
  return n;
}

}  // namespace platform::kernel

// ---- DPC routines ------------------------------------------------------------------------

VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
  Dpc->Type = 19;  // DpcObject
  Dpc->Importance = MediumImportance;
  Dpc->Number = 0;
  Dpc->DpcListEntry.Flink = Dpc->DpcListEntry.Blink = nullptr;
  Dpc->DeferredRoutine = DeferredRoutine;
  Dpc->DeferredContext = DeferredContext;
  Dpc->SystemArgument1 = Dpc->SystemArgument2 = nullptr;
  Dpc->DpcData = nullptr;
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
  DpcQueue& q = Q();
  std::unique_lock<std::mutex> g(q.lock);
  if (Dpc->DpcData) return FALSE;
  Dpc->DpcData = &t_queuedHere;
  Dpc->SystemArgument1 = SystemArgument1;
  Dpc->SystemArgument2 = SystemArgument2;
  if (Dpc->Importance == HighImportance)
    InsertHeadList(&q.head, &Dpc->DpcListEntry);
  else
    InsertTailList(&q.head, &Dpc->DpcListEntry);
  ++q.count;
  ++q.inserted;
  RecordQueued(q, Dpc);
  NoteMachineProgress();
  // From inside an interrupt lock: held, and the DPC thread woken, once that is let go.
  if (t_interruptLockDepth > 0) {
    ++q.heldInserts;
    ++t_heldInserts;
    return TRUE;
  }
  // Queued from inside a drain: that drain runs it in the same pass.
  if (t_draining) return TRUE;
  g.unlock();
  // After the lock is let go: the DPC thread, woken, does not wake only to wait for it.
  q.work.notify_all();
  return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
  DpcQueue& q = Q();
  std::lock_guard<std::mutex> g(q.lock);
  if (!Dpc->DpcData) return FALSE;
  RemoveEntryList(&Dpc->DpcListEntry);
  --q.count;
  ++q.finished;
  Dpc->DpcData = nullptr;
  q.cv.notify_all();
  return TRUE;
}

// Waits for the DPCs queued before the call (a DPC that keeps queueing itself does not
// hold the caller for ever). In manual mode the caller runs them itself.
VOID KeFlushQueuedDpcs() {
  if (!CheckIrqlAtMost("KeFlushQueuedDpcs", PASSIVE_LEVEL)) return;  // it would wait on itself
  DpcQueue& q = Q();
  std::unique_lock<std::mutex> lock(q.lock);
  uint64_t target = q.inserted;
  if (!q.threaded) {
    while (q.finished < target && RunFirstLocked(lock)) {
    }
  }
  q.cv.wait(lock, [&] { return q.finished >= target; });
}

VOID KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance) { Dpc->Importance = (UCHAR)Importance; }

VOID KeSetTargetProcessorDpc(PRKDPC Dpc, CCHAR Number) { Dpc->Number = (USHORT)(UCHAR)Number; }

// ---- Timer routines ----------------------------------------------------------------------

VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
  std::lock_guard<std::mutex> g(DispatcherLock());
  Timer->Header.Type = Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject;
  Timer->Header.Absolute = 0;
  Timer->Header.Size = sizeof(KTIMER) / sizeof(LONG);
  Timer->Header.Inserted = 0;
  Timer->Header.SignalState = 0;
  InitializeListHead(&Timer->Header.WaitListHead);
  Timer->DueTime.QuadPart = 0;
  Timer->TimerListEntry.Flink = Timer->TimerListEntry.Blink = nullptr;
  Timer->Dpc = nullptr;
  Timer->Processor = 0;
  Timer->Period = 0;
}

VOID KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
  CheckIrqlAtMost("KeSetTimerEx", DISPATCH_LEVEL);
  BOOLEAN wasSet;
  {
    std::lock_guard<std::mutex> g(DispatcherLock());
    wasSet = Timer->Header.Inserted ? TRUE : FALSE;
    if (wasSet) RemoveEntryList(&Timer->TimerListEntry);
    Timer->Header.SignalState = 0;
    Timer->Header.Absolute = DueTime.QuadPart > 0;
    Timer->DueTime.QuadPart = (ULONGLONG)DeadlineFromTimeout(DueTime.QuadPart);
    Timer->Period = Period < 0 ? 0 : Period;
    Timer->Dpc = Dpc;
    InsertTimerLocked(Timer);
    // A timer already due fires now, without a turn of the timer thread; else the timer
    // thread needs to know only when this one comes first.
    if ((LONGLONG)Timer->DueTime.QuadPart <= InterruptTime() && GetMode() == Mode::Threaded)
      ExpireTimersLocked(InterruptTime());
    else if (EarliestTimerLocked() == (LONGLONG)Timer->DueTime.QuadPart)
      NotifyTimerThread();
  }
  return wasSet;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) { return KeSetTimerEx(Timer, DueTime, 0, Dpc); }

BOOLEAN KeCancelTimer(PKTIMER Timer) {
  CheckIrqlAtMost("KeCancelTimer", DISPATCH_LEVEL);
  std::lock_guard<std::mutex> g(DispatcherLock());
  if (!Timer->Header.Inserted) return FALSE;
  RemoveEntryList(&Timer->TimerListEntry);
  Timer->Header.Inserted = 0;
  return TRUE;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer) {
  std::lock_guard<std::mutex> g(DispatcherLock());
  return Timer->Header.SignalState > 0 ? TRUE : FALSE;
}
