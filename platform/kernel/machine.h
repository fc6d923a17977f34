// The machine's controls, for tests, the Plug and Play harness and the main job.
// Host code only: the system's code never includes this.
//
// Defaults (and the state after ResetMachine): manual mode, test clock standing at
// kTestStartSystemTime, delay scale 0, time-zone bias 0, empty debugger log, no injected
// faults, drive C: = a fresh temporary folder. ResetMachine leaves verifier failures for
// the test main to report.
//
// A run on real time (the main job, end-to-end runs): SetMode(Mode::Threaded);
// UseRealClock(); SetDelayScale(1); UseHostTimeZone(); SetDriveFolder('C', root / "C");
// and at the end CheckPoolLeaksAtUnload, SaveDebugLog, ShutdownMachine.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/kernel/kernel.h"

namespace platform::kernel {

// ---- Modes ---------------------------------------------------------------------------
// Threaded: DPCs run on the machine's DPC thread and timers expire on their own (real
// clock) - end-to-end tests, the main job, ThreadSanitizer runs.
// Manual: nothing runs in the background; the test drains the DPC queue
// (RunPendingDpcs) and fires timers (AdvanceClock / FireDueTimers).
// System threads run on real threads in both modes.
enum class Mode { Manual, Threaded };
void SetMode(Mode mode);
Mode GetMode();

// Back to the defaults above. Waits for the background threads of threaded mode to stop,
// empties the DPC queue and the timer list. Pool accounting is not reset (blocks may
// outlive a test); take a PoolSnapshot to compare against.
void ResetMachine();
// Stops the background threads (called by the test main and the main job at exit).
void ShutdownMachine();

// ---- The clock -----------------------------------------------------------------------
// 2016-08-15 00:00:00 UTC in system time (100 ns units since 1601).
constexpr LONGLONG kTestStartSystemTime = 131156928000000000LL;

enum class ClockKind { Test, Real };
// The test clock: interrupt time starts at 0, system time at startSystemTime.
void UseTestClock(LONGLONG startSystemTime = kTestStartSystemTime);
void UseRealClock();
ClockKind GetClockKind();
// Test clock only: moves time forward by `hundredNs`, stopping at each timer's due time
// on the way to expire it (its DPC is queued; in threaded mode it then runs), and wakes
// every wait and delay whose time has come.
void AdvanceClock(LONGLONG hundredNs);
inline void AdvanceClockMs(LONGLONG ms) { AdvanceClock(ms * 10000); }
LONGLONG InterruptTimeNow();
LONGLONG SystemTimeNow();
// Local time = system time - bias (100 ns units; UTC+8 is -8 hours).
void SetTimeZoneBias(LONGLONG bias);
// The bias of the host's own time zone at this moment (for the main job).
void UseHostTimeZone();

// The jumping test clock, for threaded runs with many threads: the test clock as above,
// which also moves on its own. Whenever every machine thread is blocked in a wait or a
// delay and nothing is in flight, it jumps to the earliest time anything is due: a
// waiter's time-out, a delay's end, a timer, a deadline source. Machine threads are the
// system threads and the host threads inside a MachineThreadScope (the test thread
// that calls into the driver and lets time pass with machine waits and delays). In
// flight: a queued or running DPC, a hold (HoldClock), a deadline source whose time has
// come. UseTestClock, UseRealClock and ResetMachine end it. Delays still follow the
// delay scale: set it to 1 for delays to take their time.
void UseJumpingTestClock(LONGLONG startSystemTime = kTestStartSystemTime);
bool JumpingTestClock();
class MachineThreadScope {
 public:
  MachineThreadScope();
  ~MachineThreadScope();
  MachineThreadScope(const MachineThreadScope&) = delete;
  MachineThreadScope& operator=(const MachineThreadScope&) = delete;

 private:
  bool previous_;
};
// A part of the machine with events of its own (a simulated board): `nextDue` answers
// the interrupt time of its next event, or -1 for none. It is called with the machine's
// dispatcher lock held, so it may take only its own locks. `moved` (optional) is called
// each time the test clock has moved, with none of the machine's locks held: a part that
// looks for due events on a thread of its own looks at once instead of at its next poll.
int AddClockDeadlineSource(std::function<LONGLONG()> nextDue, std::function<void()> moved = nullptr);
void RemoveClockDeadlineSource(int id);
// A hand-over of work between parts of the machine that the jumping clock watches (an
// event posted, an interrupt line raised, a DPC queued). Call it once the work is
// visible in its new place and before it leaves the old one: the clock then never jumps
// on a look that saw the work in neither place. It also has the clock look again at once
// (a part whose work is done calls it too).
void NoteMachineProgress();
// Work in flight that no wait shows (an interrupt on its way to its service routine).
void HoldClock();
void ReleaseClock();

// Threads blocked now in a wait or delay (for tests that advance the clock once a
// waiter is known to be waiting).
size_t BlockedWaiterCount();
// Returns when at least `count` threads are blocked in waits or delays (real time, up
// to `timeoutMs`); false on time-out. The default only ends a broken run: a loaded machine
// may hold the threads off for seconds before they reach their waits.
bool WaitForBlockedWaiters(size_t count, int timeoutMs = 60000);
// How many acquisitions of a fast mutex have had to wait for it so far (a test that holds
// the mutex sees another thread arrive at it).
ULONG FastMutexContention(PFAST_MUTEX mutex);
// Whether a thread waiting for the spin lock has stopped spinning and sleeps until its
// release (a test that holds the lock sees another thread arrive at it); the mark stays
// until the next release.
bool SpinLockHasSleeper(PKSPIN_LOCK lock);
// Called on a thread that has let the dispatcher lock go with wakes still to give to the
// waiters of the objects it changed, before it gives them (a test holds such a wake on
// its way). Null: none.
using DeferredWakeHook = void (*)();
void SetDeferredWakeHook(DeferredWakeHook hook);

// ---- Delays (KeDelayExecutionThread) --------------------------------------------------
// A delay lasts interval x scale on the machine clock: 0 returns at once (unit tests),
// 1 is real length (the main job). With the test clock a scaled delay waits for the
// test to advance the clock. Scaled to nothing, a delay of a millisecond or more still
// pauses its thread for 100 us of real time, so threads that pace themselves by delays
// do not spin.
void SetDelayScale(double scale);
double GetDelayScale();
struct DelayRecord {
  LONGLONG interval;  // as passed: negative = relative, 100 ns units
  KIRQL irql;
};
// The requests since the last clear, oldest first. Once kDelayRecordsKept are held the
// older half is dropped, so the last kDelayRecordsKept / 2 requests are always there.
inline constexpr size_t kDelayRecordsKept = size_t(1) << 13;
std::vector<DelayRecord> DelayRequests();
void ClearDelayRequests();

// ---- DPCs and timers -------------------------------------------------------------------
// Manual mode: runs queued DPCs on the calling thread, one at a time at DISPATCH_LEVEL,
// until the queue is empty (including DPCs queued meanwhile). Returns how many ran.
size_t RunPendingDpcs();
// Runs the DPC at the head of the queue; false when the queue is empty.
bool RunOneDpc();
size_t PendingDpcCount();
// What each successful KeInsertQueueDpc was queued with, for tests: the last
// kQueuedDpcsKept inserts, oldest first; ResetMachine and ClearQueuedDpcs empty it.
struct QueuedDpcRecord {
  const void* dpc;
  ULONG_PTR argument1, argument2;
};
inline constexpr size_t kQueuedDpcsKept = 256;
std::vector<QueuedDpcRecord> QueuedDpcs();
void ClearQueuedDpcs();
// Expires every timer whose due time has passed (queues their DPCs). Returns how many.
size_t FireDueTimers();
size_t ActiveTimerCount();
// Threaded mode: returns when the DPC queue is empty and no DPC routine runs.
void WaitForDpcsIdle();
// Threaded mode: how many times the DPC thread has woken from its sleep to find DPCs
// queued. DPCs queued while it drains run in the same pass, without a sleep.
size_t DpcThreadWakeups();

// ---- Host scheduling ---------------------------------------------------------------------
// A real processor runs interrupts and DPCs above every thread, and real-time threads
// above normal ones, so a busy machine does not hold them back. The machine's threads ask
// the host for a matching place: the threads that stand for a board and its interrupt, the
// DPC and timer threads and the KS processing threads at device level; system threads the
// driver sets to a real-time priority (16 and above) just below; an application's
// real-time thread (the main job's streaming thread) below those, as a user-mode thread
// stands below the kernel's threads of the highest priorities. They run by fixed priority
// above every normal thread (the host's first-in-first-out real-time class, 3, 2 and 1,
// with a raised weight besides), so a normal thread one of them wakes does not take its
// processor from it, as on the machine they stand for, and a host program at the
// application's level does not keep the driver's threads from the processor; the host's
// real-time throttling (by default 95 % of each second) still leaves the normal threads
// their turn. Without the host's permission (not root, no CAP_SYS_NICE) a thread keeps the
// normal share.
//
// A thread of that class must never wait for one it may keep off the processor: a lock it
// can meet sleeps in the host kernel (the kernel layer's spin locks after a short spin, the
// dispatcher's waits and the platform's mutexes on futexes and condition variables, the
// slim lock on a priority-inheriting futex), never in a yield loop, since a yield hands
// the processor only to threads of the yielder's priority or above. The encoder library
// allocates and waits through the C library, whose locks sleep on futexes too. Where code
// that is not ours spins and yields (the sanitizers' allocators), the build keeps every
// thread in the normal class with the raised weight: FixedPriorityClassInBuild() is false.
enum class HostUrgency { Normal, Application, RealTimeThread, DeviceLevel };
// For the calling thread.
void SetHostUrgency(HostUrgency urgency);
// Whether this build asks the host for its fixed-priority class at all.
bool FixedPriorityClassInBuild();

// ---- Wakes given later -------------------------------------------------------------------
// A thread woken while the thread that wakes it still holds what the woken one needs next
// runs only to sleep again on it (on one processor, it even takes the processor from the
// holder). So the machine gives some wakes later, at the point the hold ends; there are
// four, one for each kind of hold:
// - a dispatcher object's signal (waiters.cpp, SignalAfterUnlock): the waiters it wakes are
//   signalled once the dispatcher lock is let go. A waiter may leave before (a time-out,
//   another wake), so its wake-up is pooled and counted, not part of the waiter.
// - a wake asked for at DISPATCH_LEVEL (sync.cpp, WakeBelowDispatchLevel below): given once
//   the thread drops below that level, when the spin locks it held there are let go.
// - a DPC queued inside an interrupt lock (dpc.cpp, EnterInterruptLock): the DPC thread is
//   woken once the lock is let go, so the DPC does not start while the lock is held.
// - KS's wake of a client's waits for completions (ks/pin.cpp, WakeCollectors, through the
//   wake at DISPATCH_LEVEL) and its processing requests made while Process runs (left to
//   the call's end). A deferred completion wake may run after the client closed the pin:
//   it wakes the pin only if the pin is still registered, under the registry's lock.
// Each holds its target alive or looks it up; none makes the holder wait for the woken.

// ---- Wakes given at raised IRQL ------------------------------------------------------------
// A thread a processor readies while it runs at DISPATCH_LEVEL or above (holding a spin
// lock, in a DPC) gets a processor only once that level is left. The platform's layers wake
// a host thread at that point too: `wake(context)` runs once the calling thread is back
// below DISPATCH_LEVEL (at once if it is there already), so the woken thread does not find
// the spin lock still held and sleep again on it. The same wake asked for twice before then
// runs once. The caller keeps `context` alive until the wake has run, or the wake finds out
// that it is gone (nothing here drops a pending wake).
void WakeBelowDispatchLevel(void (*wake)(void* context), void* context);

// ---- Interrupt delivery ----------------------------------------------------------------
// The PCI side services an interrupt on whatever thread may take it, the way a processor
// takes one on whatever it runs: the kernel calls the delivery hook where a thread's IRQL
// drops after it marked an interrupt pending on itself (it was raised above the line's
// level), with `afterDpc` false, and after every DPC routine in threaded mode, with
// `afterDpc` true (a line the driver refused while its DPC ran is looked at again).
using InterruptDeliveryHook = void (*)(bool afterDpc);
void SetInterruptDeliveryHook(InterruptDeliveryHook hook);
void MarkInterruptPendingHere();
// True while a DPC is queued or its routine runs.
bool DpcWorkPending();
// Around the time a thread holds an interrupt lock: a DPC the service routine queues
// wakes the DPC thread only once the lock is let go, so that the DPC does not start
// while the lock is still held (its first interrupt would then be handed to the holder,
// and the two threads would take turns for every interrupt that follows).
void EnterInterruptLock();
void LeaveInterruptLock();
// Where a queued DPC runs (threaded mode; in manual mode only where the test drains the
// queue). Queued from inside a drain, it runs in that drain's pass, on the draining
// thread. Queued inside an interrupt lock, it is held until the lock is let go (above),
// then goes to the drain under way on that thread if there is one, else to the DPC
// thread, unless the queuing thread runs its own interrupts' DPCs.
// Queued anywhere else, it goes to the DPC thread, which is woken for it.
//
// SetRunsOwnInterruptDpcs(true) makes the calling thread one that runs its own
// interrupts' DPCs (a board's own thread, which takes the interrupts it raises), as the
// processor an interrupt arrives on runs them once its level drops, before it goes back
// to what it was doing: letting go of the interrupt lock below DISPATCH_LEVEL then wakes
// nobody, and RunOwnInterruptDpcs, which the interrupt side calls once the thread has
// left the interrupt, runs them on it. That drain takes every DPC the thread queued that
// is still waiting (its routines' own DPCs among them, and any it queued outside an
// interrupt that the DPC thread has not taken yet) and leaves the rest, waking the DPC
// thread for them; at DISPATCH_LEVEL or above it runs none and wakes the DPC thread. One
// DPC routine at a time still holds: while one runs on another thread, the drain stops
// and that thread's pass takes what is left.
void SetRunsOwnInterruptDpcs(bool on);
void RunOwnInterruptDpcs();

// ---- Pool ----------------------------------------------------------------------------
struct PoolTagStats {
  ULONG tag = 0;
  int64_t liveBlocks = 0;
  int64_t liveBytes = 0;
  uint64_t allocations = 0;  // successful
  uint64_t frees = 0;
  uint64_t failures = 0;  // allocations refused (injected)
};
PoolTagStats PoolStats(ULONG tag);
std::vector<PoolTagStats> PoolAllStats();  // tags with any activity
int64_t PoolLiveBlocks();
int64_t PoolLiveBytes();
uint64_t PoolAllocationCount();  // every ExAllocatePoolWithTag call so far

// Live blocks per tag at one moment; Leaked() tells what grew since.
class PoolSnapshot {
 public:
  PoolSnapshot();
  std::vector<PoolTagStats> Leaked() const;  // tags with more live blocks than at the snapshot
 private:
  std::vector<PoolTagStats> at_;
};

// Fault injection. Allocations are counted from the moment of the call, among those
// with `tag` (0 = any tag): FailNthAllocation(1) fails the very next one.
void FailNthAllocation(uint64_t n, ULONG tag = 0);
// Fails the next `count` allocations with `tag` (default: all of them, until cleared).
void FailAllocationsWithTag(ULONG tag, uint64_t count = UINT64_MAX);
void ClearPoolFaults();

// Optional call log of every allocation and free (off by default; costs a lock).
struct PoolCall {
  bool free;  // false = allocation
  ULONG tag;
  SIZE_T size;    // allocations
  void* address;  // returned (null when refused) or freed
};
void EnablePoolCallLog(bool on);
std::vector<PoolCall> PoolCallLog();
void ClearPoolCallLog();

// The leak check at driver unload: every tag with live blocks is reported to the
// verifier as "pool leaked at unload" with tag, block count and bytes. Returns true when
// nothing leaked. `baseline` (optional) excludes blocks that were live before the load.
bool CheckPoolLeaksAtUnload(const char* driverName, const PoolSnapshot* baseline = nullptr);

// ---- Verifier ------------------------------------------------------------------------
struct VerifierFailure {
  std::string call;    // the offending call: "KeWaitForSingleObject", "ExFreePoolWithTag"...
  std::string detail;  // what was wrong, with the values involved
  ULONG code = 0;      // the bug check code a real machine would stop with
};
// Platform layers report misuse here; the test main fails the running test with it.
void ReportVerifierFailure(const std::string& call, const std::string& detail, ULONG code);
std::vector<VerifierFailure> VerifierFailures();
// Returns and clears the list (a test that expects a failure takes it).
std::vector<VerifierFailure> TakeVerifierFailures();
void ClearVerifierFailures();
std::string FormatVerifierFailure(const VerifierFailure& failure);

// ---- Debugger log --------------------------------------------------------------------
// The log holds at most kDebugLogKept bytes: past that its oldest lines are dropped until
// half of it is left, so a driver that prints on every frame cannot fill the memory. A
// run that wants every line echoes the log to a file from its start (EchoDebugLog).
inline constexpr size_t kDebugLogKept = size_t(4) << 20;
std::string DebugLogText();
// Split at '\n'; a final line without its newline is included as it is.
std::vector<std::string> DebugLogLines();
void ClearDebugLog();
bool SaveDebugLog(const std::filesystem::path& path);
// Also copy every DbgPrint to the given stream as it happens (null: off).
void EchoDebugLog(std::FILE* stream);

// ---- Files ---------------------------------------------------------------------------
// The host folder behind a DOS drive letter ('C').
void SetDriveFolder(char drive, const std::filesystem::path& folder);
std::filesystem::path DriveFolder(char drive);
// The host path a kernel file name maps to (empty when the name is not on a mapped drive).
std::filesystem::path HostPathOf(const std::u16string& kernelName);
enum class FileOp { Create, Read, Write, Query };
// The nth call of `op` from now fails with `status` (n = 1: the next one).
void FailNthFileOperation(FileOp op, uint64_t n, NTSTATUS status);
void ClearFileFaults();

// ---- Memory descriptor lists and views -------------------------------------------------
// Fault injection for IoAllocateMdl (by count, through the pool: tag "Mdl ") and for
// MmMapLockedPagesSpecifyCache: the nth call from now returns null.
void FailNthMdlMapping(uint64_t n);
// The nth MmProbeAndLockPages from now fails with `status` (n = 1: the next one).
void FailNthMdlLock(uint64_t n, NTSTATUS status = STATUS_WORKING_SET_QUOTA);
// The host shared-memory object of a named section's leaf name ("NAME" of
// "\BaseNamedObjects\NAME"): "/NAME", or "/<ns>NAME" when the environment variable
// VORLIX_SECTION_NAMESPACE is set, so machines running side by side keep their sections
// apart and a producer process started with that environment finds the same ones.
// False for a name no section can have.
bool SectionHostName(const std::u16string& leaf, std::string* out);
size_t LockedMdlCount();
size_t MappedViewCount();
// Reads of a system mapping of locked section pages that found the pages gone (the
// producer shrank its shared-memory object, which a real section cannot do) and were
// given zero pages in their place instead of a bus error.
uint64_t LostSectionTailFaults();

// ---- Processes -------------------------------------------------------------------------
// A host stand-in for a user process (an application using the driver). Views mapped
// while a thread runs "in" it belong to it.
PEPROCESS SystemProcess();
PEPROCESS CreateUserProcess(const char* name);
// Ends the process: its views are unmapped, then the object is released.
void EndUserProcess(PEPROCESS process);
// Runs the calling thread in `process` for the guard's lifetime.
class ScopedProcess {
 public:
  explicit ScopedProcess(PEPROCESS process);
  ~ScopedProcess();
  ScopedProcess(const ScopedProcess&) = delete;
  ScopedProcess& operator=(const ScopedProcess&) = delete;

 private:
  PEPROCESS previous_;
};

// ---- Threads ---------------------------------------------------------------------------
size_t LiveSystemThreadCount();
// System threads whose routine has ended so far: it only rises, so a test that looks late
// still sees that a thread ended, where the live count may have risen again.
size_t EndedSystemThreadCount();
// Waits (real time, up to `timeoutMs`) until every system thread has ended.
bool WaitForSystemThreads(int timeoutMs);

// Runs the calling thread at the given IRQL for the guard's lifetime (e.g. to call a
// routine as an interrupt or DPC would).
class ScopedIrql {
 public:
  explicit ScopedIrql(KIRQL irql);
  ~ScopedIrql();
  ScopedIrql(const ScopedIrql&) = delete;
  ScopedIrql& operator=(const ScopedIrql&) = delete;

 private:
  KIRQL previous_;
};

}  // namespace platform::kernel
