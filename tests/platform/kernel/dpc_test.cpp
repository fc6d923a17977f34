// DPC queueing and kernel timers, in manual mode on the test clock.
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/kernel/machine.h"
#include "tests/support/kernel_fixture.h"

namespace pk = platform::kernel;

namespace {

// One run of RecordingRoutine as seen from inside it: the object it ran for, both arguments and
// the IRQL at that moment. Tests use these to check run order, argument passing and the level
// routines run at.
struct Record {
  PKDPC dpc;
  PVOID a1, a2;
  KIRQL irql;
};

// Context shared by every DPC in a test. calls fills in run order, so an index into it is a
// position in the drain.
struct Recorder {
  std::vector<Record> calls;
  int requeue = 0;  // how many times the routine queues its own object again
};

// Appends a Record. While requeue is above zero, it lowers requeue and inserts its own object
// again with argument1 99. The insert must succeed, which shows the object no longer counts as
// queued once its routine has started. With requeue 2 the object runs three times: first with the
// caller's arguments, then twice with 99.
VOID RecordingRoutine(PKDPC dpc, PVOID context, PVOID a1, PVOID a2) {
  auto* r = static_cast<Recorder*>(context);
  r->calls.push_back({dpc, a1, a2, KeGetCurrentIrql()});
  if (r->requeue > 0) {
    --r->requeue;
    EXPECT_TRUE(KeInsertQueueDpc(dpc, (PVOID)99, nullptr)) << "the object must be free while its routine runs";
  }
}

using DpcTest = vorlix_test::KernelTest;

// A second insert of an object that is still queued is refused. It leaves both the queue length
// (1) and the first insert's arguments (1, 2) in place.
TEST_F(DpcTest, InsertWhileQueuedReturnsFalseAndKeepsTheFirstArguments) {
  Recorder rec;
  KDPC dpc;
  KeInitializeDpc(&dpc, RecordingRoutine, &rec);
  EXPECT_TRUE(KeInsertQueueDpc(&dpc, (PVOID)1, (PVOID)2));
  EXPECT_FALSE(KeInsertQueueDpc(&dpc, (PVOID)3, (PVOID)4));
  EXPECT_EQ(pk::PendingDpcCount(), 1u);
  // RunPendingDpcs returns how many routines it ran.
  EXPECT_EQ(pk::RunPendingDpcs(), 1u);
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].a1, (PVOID)1);
  EXPECT_EQ(rec.calls[0].a2, (PVOID)2);
  EXPECT_EQ(rec.calls[0].irql, DISPATCH_LEVEL);
  // The routine ran at DISPATCH_LEVEL, and the drain brings the caller back to passive level
  // afterwards.
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  // Free again after running.
  EXPECT_TRUE(KeInsertQueueDpc(&dpc, (PVOID)5, nullptr));
  EXPECT_EQ(pk::RunPendingDpcs(), 1u);
}

// The record of what each insert was queued with: refused inserts leave nothing, the
// last kQueuedDpcsKept stay in order, and a machine reset empties it.
TEST_F(DpcTest, QueuedRecordKeepsTheLastInsertsWithTheirArguments) {
  Recorder rec;
  KDPC a, b;
  KeInitializeDpc(&a, RecordingRoutine, &rec);
  KeInitializeDpc(&b, RecordingRoutine, &rec);
  // Empties the insert record first, so indexes 0 and 1 below are this test's inserts and no
  // earlier test's.
  pk::ClearQueuedDpcs();
  EXPECT_TRUE(KeInsertQueueDpc(&a, (PVOID)1, (PVOID)2));
  // A refused insert adds no record, so records holds exactly two entries, not three.
  EXPECT_FALSE(KeInsertQueueDpc(&a, (PVOID)3, (PVOID)4));
  EXPECT_TRUE(KeInsertQueueDpc(&b, (PVOID)5, (PVOID)6));
  auto records = pk::QueuedDpcs();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].dpc, &a);
  EXPECT_EQ(records[0].argument1, 1u);
  EXPECT_EQ(records[0].argument2, 2u);
  EXPECT_EQ(records[1].dpc, &b);
  EXPECT_EQ(records[1].argument1, 5u);
  EXPECT_EQ(records[1].argument2, 6u);
  // Drains a and b so that every insert of a in the loop succeeds and adds a record.
  pk::RunPendingDpcs();
  // The loop inserts kQueuedDpcsKept + 10 times with argument1 = i. Only the newest
  // kQueuedDpcsKept are kept, so the two earlier records and the loop's i = 0..9 fall out. What
  // remains runs from 10 to kQueuedDpcsKept + 9, in insert order.
  for (ULONG_PTR i = 0; i < pk::kQueuedDpcsKept + 10; i++) {
    EXPECT_TRUE(KeInsertQueueDpc(&a, (PVOID)i, nullptr));
    pk::RunPendingDpcs();
  }
  records = pk::QueuedDpcs();
  ASSERT_EQ(records.size(), pk::kQueuedDpcsKept);
  EXPECT_EQ(records.front().argument1, 10u);
  EXPECT_EQ(records.back().argument1, pk::kQueuedDpcsKept + 9);
  // A machine reset clears the insert record as well as the queue.
  pk::ResetMachine();
  EXPECT_TRUE(pk::QueuedDpcs().empty());
}

TEST_F(DpcTest, RoutineCanQueueItsOwnObjectAgain) {
  Recorder rec;
  rec.requeue = 2;
  KDPC dpc;
  KeInitializeDpc(&dpc, RecordingRoutine, &rec);
  ASSERT_TRUE(KeInsertQueueDpc(&dpc, (PVOID)1, nullptr));
  // The drain runs until the queue is empty. It therefore counts the original insert plus the two
  // the routine made: 1 + 2 = 3.
  EXPECT_EQ(pk::RunPendingDpcs(), 3u);  // the drain includes what the routines queued
  ASSERT_EQ(rec.calls.size(), 3u);
  EXPECT_EQ(rec.calls[0].a1, (PVOID)1);
  EXPECT_EQ(rec.calls[1].a1, (PVOID)99);
  EXPECT_EQ(rec.calls[2].a1, (PVOID)99);
}

TEST_F(DpcTest, RunInQueueOrderAndRemoveTakesOneOff) {
  Recorder rec;
  KDPC d[3];
  for (auto& x : d) KeInitializeDpc(&x, RecordingRoutine, &rec);
  for (auto& x : d) ASSERT_TRUE(KeInsertQueueDpc(&x, nullptr, nullptr));
  // Removing d[1] takes it out of the queue. A second remove returns FALSE because the object is
  // no longer queued.
  EXPECT_TRUE(KeRemoveQueueDpc(&d[1]));
  EXPECT_FALSE(KeRemoveQueueDpc(&d[1]));
  // RunOneDpc runs the head of the queue and returns FALSE once the queue is empty. Only d[0] and
  // d[2] run, in insert order.
  EXPECT_TRUE(pk::RunOneDpc());
  EXPECT_TRUE(pk::RunOneDpc());
  EXPECT_FALSE(pk::RunOneDpc());
  ASSERT_EQ(rec.calls.size(), 2u);
  EXPECT_EQ(rec.calls[0].dpc, &d[0]);
  EXPECT_EQ(rec.calls[1].dpc, &d[2]);
  // A removed object can be queued again.
  EXPECT_TRUE(KeInsertQueueDpc(&d[1], nullptr, nullptr));
  pk::RunPendingDpcs();
}

TEST_F(DpcTest, FlushRunsQueuedDpcsInManualMode) {
  Recorder rec;
  KDPC dpc;
  KeInitializeDpc(&dpc, RecordingRoutine, &rec);
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  // In manual mode the flush itself runs what is queued, leaving the queue empty.
  KeFlushQueuedDpcs();
  EXPECT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(pk::PendingDpcCount(), 0u);
}

TEST_F(DpcTest, FlushWaitsOnlyForWhatWasQueuedBeforeIt) {
  Recorder rec;
  // Each run queues the object again, so a drain would run it 1000 more times. The flush runs only
  // the one insert made before it. The object's later insert is still pending, which the TRUE from
  // KeRemoveQueueDpc shows, and removing it keeps it from running later.
  rec.requeue = 1000;  // keeps queueing itself
  KDPC dpc;
  KeInitializeDpc(&dpc, RecordingRoutine, &rec);
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  KeFlushQueuedDpcs();
  EXPECT_EQ(rec.calls.size(), 1u);
  EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
}

TEST_F(DpcTest, TimerQueuesItsDpcAtTheDueTimeAndIsSignalled) {
  Recorder rec;
  KDPC dpc;
  KTIMER timer;
  KeInitializeDpc(&dpc, RecordingRoutine, &rec);
  KeInitializeTimer(&timer);
  LARGE_INTEGER due;
  // A negative due time is relative, in 100 ns units: -10 * 10000 = -100000, which is 10 ms.
  // KeSetTimer returns FALSE because the timer was not set before.
  due.QuadPart = -10 * 10000;  // 10 ms from now
  EXPECT_FALSE(KeSetTimer(&timer, due, &dpc));
  // At 9 ms nothing is queued and the timer is unsignalled. The next millisecond reaches the due
  // time, which queues the DPC, signals the timer and takes this one-shot timer off the active
  // list.
  pk::AdvanceClockMs(9);
  EXPECT_EQ(pk::PendingDpcCount(), 0u);
  EXPECT_FALSE(KeReadStateTimer(&timer));
  pk::AdvanceClockMs(1);
  EXPECT_EQ(pk::PendingDpcCount(), 1u);
  EXPECT_TRUE(KeReadStateTimer(&timer));
  EXPECT_EQ(pk::ActiveTimerCount(), 0u);
  pk::RunPendingDpcs();
  ASSERT_EQ(rec.calls.size(), 1u);
  // The arguments carry the expiry's system time.
  LARGE_INTEGER st;
  // The expiry's system time is split over the two arguments: low 32 bits in argument1, high 32
  // bits in argument2. Reassembled, it must be the start time plus 100000 units (10 ms).
  st.LowPart = (ULONG)(ULONG_PTR)rec.calls[0].a1;
  st.HighPart = (LONG)(ULONG_PTR)rec.calls[0].a2;
  EXPECT_EQ(st.QuadPart, pk::kTestStartSystemTime + 10 * 10000);
}

TEST_F(DpcTest, AbsoluteDueTimeAndCancel) {
  KTIMER timer;
  KeInitializeTimer(&timer);
  LARGE_INTEGER due;
  // A positive due time is an absolute system time, here now + 50000 units (5 ms). Setting it
  // again returns TRUE because it was already set. Cancelling returns TRUE once and FALSE when
  // nothing is set. A cancelled timer stays unsignalled past its old due time.
  due.QuadPart = pk::SystemTimeNow() + 5 * 10000;
  EXPECT_FALSE(KeSetTimer(&timer, due, nullptr));
  EXPECT_TRUE(KeSetTimer(&timer, due, nullptr)) << "setting a set timer reports it was set";
  EXPECT_TRUE(KeCancelTimer(&timer));
  EXPECT_FALSE(KeCancelTimer(&timer));
  pk::AdvanceClockMs(10);
  EXPECT_FALSE(KeReadStateTimer(&timer));
}

TEST_F(DpcTest, PeriodicTimerFiresOncePerPeriod) {
  Recorder rec;
  KDPC dpc;
  KTIMER timer;
  KeInitializeDpc(&dpc, RecordingRoutine, &rec);
  KeInitializeTimerEx(&timer, SynchronizationTimer);
  LARGE_INTEGER due;
  due.QuadPart = -20 * 10000;
  // First expiry 20 ms from now (-200000 units), then every 10 ms; the period argument is in
  // milliseconds. The loop advances 20 ms and then 10 ms four times, and each step must queue
  // exactly one DPC: five runs in all.
  KeSetTimerEx(&timer, due, 10, &dpc);
  for (int i = 0; i < 5; ++i) {
    pk::AdvanceClockMs(i == 0 ? 20 : 10);
    EXPECT_EQ(pk::RunPendingDpcs(), 1u) << "period " << i;
  }
  // A synchronisation timer is taken by a wait.
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  // A zero time-out only polls. The first wait takes the synchronization timer's signal and resets
  // it, so the second wait times out. The periodic timer is still set, so the cancel returns TRUE.
  EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  EXPECT_TRUE(KeCancelTimer(&timer));
  EXPECT_EQ(rec.calls.size(), 5u);
}

// Global because the routines below get a null context and still need to reach the lock.
KSPIN_LOCK g_lock;

// Each routine breaks what the verifier checks after a DPC returns: LeavesLockHeld returns holding
// a spin lock, and LowersIrql returns at passive level instead of DISPATCH_LEVEL.
VOID LeavesLockHeld(PKDPC, PVOID, PVOID, PVOID) { KeAcquireSpinLockAtDpcLevel(&g_lock); }
VOID LowersIrql(PKDPC, PVOID, PVOID, PVOID) { KeLowerIrql(PASSIVE_LEVEL); }

TEST_F(DpcTest, VerifierCatchesDpcRoutinesThatLeaveStateBehind) {
  struct Case {
    const char* name;
    PKDEFERRED_ROUTINE routine;
    const char* detail;
  } cases[] = {
      {"returns holding a spin lock", LeavesLockHeld, "holding 1 spin lock"},
      {"returns at passive level", LowersIrql, "returned at IRQL 0"},
  };
  // Each case starts from a freshly initialized lock. It expects exactly one verifier failure,
  // with the case's text in its detail, and the caller back at passive level after the drain.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeInitializeSpinLock(&g_lock);
    KDPC dpc;
    KeInitializeDpc(&dpc, c.routine, nullptr);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    pk::RunPendingDpcs();
    auto failures = pk::TakeVerifierFailures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].detail.find(c.detail), std::string::npos) << failures[0].detail;
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // KeTestSpinLock returns FALSE while the lock is held. The lock left by LeavesLockHeld is
    // released at DISPATCH_LEVEL, so the next case and later tests find it free.
    if (!KeTestSpinLock(&g_lock)) {
      pk::ScopedIrql dpcLevel(DISPATCH_LEVEL);
      KeReleaseSpinLockFromDpcLevel(&g_lock);
    }
  }
}

}  // namespace
