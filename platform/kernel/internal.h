// Shared state of the kernel layer's implementation. Not for use outside platform/kernel.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include <sys/types.h>

#include "platform/kernel/kernel.h"
#include "platform/kernel/machine.h"

namespace platform::kernel::detail {

// The dispatcher lock guards every dispatcher object's state (events, semaphores,
// timers, threads, fast mutexes), the timer list and the test clock. Whoever changes a
// signal state notifies the one condition variable; waiters re-check their condition.
std::mutex& DispatcherLock();
std::condition_variable& DispatcherCv();

// Lock order: dispatcher lock, then the DPC queue lock. Never the other way round.

// The clock. Interrupt time is the domain of every deadline.
LONGLONG InterruptTime();
LONGLONG SystemTime();
bool TestClock();
// A time-out as passed to waits (negative relative, positive absolute system time) as an
// interrupt-time deadline.
LONGLONG DeadlineFromTimeout(LONGLONG timeout);
// Blocks on the calling thread's wake-up (its waiter's own condition variable, else the
// dispatcher's) until notified or the deadline (interrupt time) has passed on the
// machine clock; `deadline` < 0 means no deadline. The caller holds `lock` and re-checks
// its condition afterwards.
void WaitOnDispatcher(std::unique_lock<std::mutex>& lock, LONGLONG deadline);
// The same on a condition variable of the caller's own (a delay's).
void WaitOnCondition(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, LONGLONG deadline);
// Where a waiter is woken: taken from a pool when a wait begins and given back when the
// last of the waiter and the wakes on their way to it is done with it, so that a waiter
// may leave while a wake given after its signaller let the lock go is still on its way.
struct WaiterWakeUp;
// Counts a thread as blocked for its lifetime (dispatcher lock held at construction and
// destruction), until `deadline` (interrupt time; < 0: none). A machine thread's block
// lets the jumping test clock move once every machine thread is blocked.
// A `clockOnly` waiter (a delay) waits for its deadline alone: no change of a signal
// state concerns it, so it is not woken by one and the clock need not wait for it to look.
// A waiter names the objects it waits for (`objects`, `count`): a change of one of them
// wakes it alone, on its own wake-up, not every waiter of the machine. Waits do not nest:
// a thread has one waiter at most.
struct BlockedWaiter {
  explicit BlockedWaiter(LONGLONG deadline = -1, bool clockOnly = false, const void* const* objects = nullptr,
                         size_t count = 0);
  ~BlockedWaiter();
  BlockedWaiter(const BlockedWaiter&) = delete;
  BlockedWaiter& operator=(const BlockedWaiter&) = delete;
  bool WaitsFor(const void* object) const;
  bool machine;
  bool clockOnly;
  LONGLONG deadline;
  const void* const* objects;
  size_t count;
  WaiterWakeUp* wakeUp = nullptr;  // none for a clock-only waiter
  uint64_t signalled = 0;          // notifications meant for it so far
  uint64_t seen = 0;               // of those: the last its owner checked its condition after
};
// The blocked-thread counts the clock keeps (dispatcher lock held): what may hold back
// the jumping test clock, and what WaitForBlockedWaiters watches.
void CountBlockedLocked(const BlockedWaiter& waiter);
void UncountBlockedLocked(const BlockedWaiter& waiter);
// Whether the calling thread is one of the machine's (MarkMachineThread).
bool OnMachineThread();
// Has the jumping test clock look again at whether it may move.
void WakeJumper();
// While one lives on a thread, the waiters its object changes concern are notified once
// it ends - after the dispatcher lock is let go, so a woken waiter does not wake only to
// wait for that lock. Declare it before the lock's guard.
class SignalAfterUnlock {
 public:
  SignalAfterUnlock();
  ~SignalAfterUnlock();
  SignalAfterUnlock(const SignalAfterUnlock&) = delete;
  SignalAfterUnlock& operator=(const SignalAfterUnlock&) = delete;
};
// Wakes every waiter to check its condition again (a change that concerns them all: the
// clock, the machine's threads).
void NotifyDispatcher();
// Wakes the waiters of one object whose signal state changed. Dispatcher lock held.
void NotifyWaitersOf(const void* object);
// Wakes the timer thread (the earliest timer changed). Dispatcher lock held.
void NotifyTimerThread();
// System threads: counted from their creation to their end, and marked on their own
// thread, as machine threads.
void MachineThreadCreated();
void MachineThreadEnded();
void MachineThreadEndedLocked();  // the same with the dispatcher lock held
// A host thread leaves the machine's work (a MachineThreadScope ends): only the clock and
// the watchers of blocked threads need to know.
void MachineThreadLeft();
void MarkMachineThread(bool on);
// True while a DPC is queued or its routine runs.
bool DpcWorkInFlight();

// Calls the interrupt delivery hook: after a DPC routine (`afterDpc`), or where the
// calling thread's IRQL dropped and it has an interrupt pending on itself.
void InterruptsMayBeDue(bool afterDpc);
// Runs the wakes asked for at raised IRQL (WakeBelowDispatchLevel) once the calling
// thread's IRQL is below DISPATCH_LEVEL; InterruptsMayBeDue calls it too.
void RunWakesBelowDispatch();

// Expires due timers; called with the dispatcher lock held. Returns how many expired.
size_t ExpireTimersLocked(LONGLONG now);
// The interrupt time of the earliest set timer, or -1.
LONGLONG EarliestTimerLocked();
void WakeTimerThread();
void ResetTimersLocked();

// DPC queue, for the machine controls.
void StartDpcThread();
void StopDpcThread();
void StartTimerThread();
void StopTimerThread();
void ResetDpcQueue();

// IRQL of the calling thread.
KIRQL& CurrentIrql();
// Reports a verifier failure when the calling thread's IRQL is above `maximum`.
bool CheckIrqlAtMost(const char* call, KIRQL maximum);

// Spin locks the calling thread holds now (a DPC routine or system thread must end
// holding none).
int& HeldSpinLocks();

// A thread token for lock ownership: non-zero and unique per live host thread.
ULONG_PTR ThreadToken();
// Sets a host thread's share of the processors (see SetHostUrgency).
void SetHostUrgencyOf(pid_t hostThread, HostUrgency urgency);

// Windows-style formatting shared by DbgPrint and the safe string routines.
void FormatWindows(std::string& out, const char* format, va_list args);
void FormatWindowsWide(std::u16string& out, const char16_t* format, va_list args);

// Narrowing of UTF-16 for the log and the ANSI routines.
char NarrowUnit(char16_t unit);

// The process the calling thread runs in, and the process behind a process handle
// (NtCurrentProcess() or null: the current one). Null for a bad handle.
PEPROCESS CurrentProcess();
PEPROCESS ProcessFromHandle(HANDLE handle);
// Unmaps every view a process still has (the process ends).
void EndUserProcessViews(PEPROCESS process);

// Pieces of ResetMachine owned by the other units.
void ResetPoolFaults();
void ResetDebugLog();
void ResetDelays();
void ResetFiles();
void ResetMemoryFaults();
void ReapFinishedThreads();

}  // namespace platform::kernel::detail
