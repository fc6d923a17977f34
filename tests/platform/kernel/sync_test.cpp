// Events, semaphores, waits with time-outs on the test clock, spin locks and fast mutexes.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/kernel/machine.h"
#include "tests/support/host_class.h"
#include "tests/support/kernel_fixture.h"

namespace pk = platform::kernel;

namespace {

using SyncTest = vorlix_test::KernelTest;

LARGE_INTEGER Li(LONGLONG v) {
  LARGE_INTEGER l;
  l.QuadPart = v;
  return l;
}

NTSTATUS Poll(PVOID object) {
  LARGE_INTEGER zero = Li(0);
  return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &zero);
}

TEST_F(SyncTest, SemaphoreCountsUpToItsLimit) {
  KSEMAPHORE sem;
  KeInitializeSemaphore(&sem, 0, 2);
  EXPECT_EQ(KeReadStateSemaphore(&sem), 0);
  EXPECT_EQ(KeReleaseSemaphore(&sem, 0, 1, FALSE), 0);
  EXPECT_EQ(KeReleaseSemaphore(&sem, 0, 1, FALSE), 1);
  EXPECT_EQ(KeReadStateSemaphore(&sem), 2);
  EXPECT_TRUE(pk::VerifierFailures().empty());
  // Past the limit: the count stays, and the machine reports what a real one raises.
  EXPECT_EQ(KeReleaseSemaphore(&sem, 0, 1, FALSE), 2);
  EXPECT_EQ(KeReadStateSemaphore(&sem), 2);
  auto failures = pk::TakeVerifierFailures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].call, "KeReleaseSemaphore");
  EXPECT_EQ(failures[0].code, (ULONG)SEMAPHORE_LIMIT_EXCEEDED);
  // Each satisfied wait takes one.
  EXPECT_EQ(Poll(&sem), STATUS_SUCCESS);
  EXPECT_EQ(Poll(&sem), STATUS_SUCCESS);
  EXPECT_EQ(Poll(&sem), STATUS_TIMEOUT);
  EXPECT_EQ(KeReadStateSemaphore(&sem), 0);
}

TEST_F(SyncTest, NotificationEventStaysSignalledSynchronisationEventIsTaken) {
  struct Case {
    EVENT_TYPE type;
    NTSTATUS secondWait;
    LONG stateAfter;
  } cases[] = {{NotificationEvent, STATUS_SUCCESS, 1}, {SynchronizationEvent, STATUS_TIMEOUT, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    KEVENT ev;
    KeInitializeEvent(&ev, c.type, FALSE);
    EXPECT_EQ(Poll(&ev), STATUS_TIMEOUT);
    EXPECT_EQ(KeSetEvent(&ev, 0, FALSE), 0);
    EXPECT_EQ(KeSetEvent(&ev, 0, FALSE), 1) << "returns the previous state";
    EXPECT_EQ(Poll(&ev), STATUS_SUCCESS);
    EXPECT_EQ(Poll(&ev), c.secondWait);
    EXPECT_EQ(KeReadStateEvent(&ev), c.stateAfter);
    KeSetEvent(&ev, 0, FALSE);
    EXPECT_EQ(KeResetEvent(&ev), 1);
    EXPECT_EQ(KeReadStateEvent(&ev), 0);
    KeSetEvent(&ev, 0, FALSE);
    KeClearEvent(&ev);
    EXPECT_EQ(KeReadStateEvent(&ev), 0);
  }
}

TEST_F(SyncTest, SynchronisationEventReleasesExactlyOneOfTwoWaiters) {
  KEVENT ev;
  KeInitializeEvent(&ev, SynchronizationEvent, FALSE);
  std::atomic<int> woken{0};
  auto waiter = [&] {
    if (KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, nullptr) == STATUS_SUCCESS) ++woken;
  };
  std::thread a(waiter), b(waiter);
  ASSERT_TRUE(pk::WaitForBlockedWaiters(2));
  KeSetEvent(&ev, 0, FALSE);
  while (woken.load() == 0) std::this_thread::yield();
  EXPECT_EQ(pk::BlockedWaiterCount(), 1u);
  EXPECT_EQ(KeReadStateEvent(&ev), 0);
  KeSetEvent(&ev, 0, FALSE);
  a.join();
  b.join();
  EXPECT_EQ(woken.load(), 2);
}

// A wake given after its signaller let the dispatcher lock go may still be on its way when
// the waiter's wait ends another way (here its time-out): the waiter leaves at once, not
// once the signaller gets round to it, and the late wake finds nothing gone.
struct HeldWake {
  std::mutex lock;
  std::condition_variable changed;
  bool held = false, letGo = false;
};
HeldWake* g_heldWake = nullptr;

TEST_F(SyncTest, AWaiterLeavesWhileAWakeGivenAfterUnlockIsOnItsWay) {
  HeldWake hold;
  g_heldWake = &hold;
  pk::SetDeferredWakeHook([] {
    std::unique_lock<std::mutex> l(g_heldWake->lock);
    g_heldWake->held = true;
    g_heldWake->changed.notify_all();
    g_heldWake->changed.wait(l, [] { return g_heldWake->letGo; });
  });
  KEVENT ev, later;
  KeInitializeEvent(&ev, NotificationEvent, FALSE);
  KeInitializeEvent(&later, SynchronizationEvent, FALSE);
  const LONGLONG second = 10000000;
  std::atomic<NTSTATUS> first{STATUS_PENDING}, second_{STATUS_PENDING};
  bool left = false;
  std::thread waiter([&] {
    LARGE_INTEGER timeout = Li(-second);
    first = KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &timeout);
    {
      std::lock_guard<std::mutex> l(hold.lock);
      left = true;
      hold.changed.notify_all();
    }
    // The same thread waits again while the old wake is still held.
    second_ = KeWaitForSingleObject(&later, Executive, KernelMode, FALSE, nullptr);
  });
  ASSERT_TRUE(pk::WaitForBlockedWaiters(1));
  std::thread signaller([&] { KeSetEvent(&ev, 0, FALSE); });
  bool leftWithTheWakeHeld;
  {
    std::unique_lock<std::mutex> l(hold.lock);
    hold.changed.wait(l, [&] { return hold.held; });
    l.unlock();
    pk::AdvanceClock(second);  // the time-out wakes the waiter at once
    l.lock();
    // Real time bounds only a waiter that never leaves; one that leaves does so at once.
    leftWithTheWakeHeld = hold.changed.wait_for(l, std::chrono::seconds(30), [&] { return left; });
    hold.letGo = true;
    hold.changed.notify_all();
  }
  signaller.join();
  ASSERT_TRUE(pk::WaitForBlockedWaiters(1));
  KeSetEvent(&later, 0, FALSE);
  waiter.join();
  EXPECT_TRUE(leftWithTheWakeHeld) << "the waiter waited for the wake on its way";
  EXPECT_EQ(first.load(), STATUS_SUCCESS) << "the event was set before its wake was held";
  EXPECT_EQ(second_.load(), STATUS_SUCCESS);
  EXPECT_EQ(pk::BlockedWaiterCount(), 0u);
  pk::SetDeferredWakeHook(nullptr);
}

// Time-outs run on the test clock: the waiter returns only when the clock passes its
// deadline, however long real time takes.
TEST_F(SyncTest, WaitTimesOutWhenTheTestClockPassesTheDeadline) {
  struct Case {
    const char* name;
    bool absolute;
  } cases[] = {{"relative", false}, {"absolute", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KEVENT ev;
    KeInitializeEvent(&ev, NotificationEvent, FALSE);
    const LONGLONG threeSeconds = 3 * 10000000LL;
    LARGE_INTEGER timeout = Li(c.absolute ? pk::SystemTimeNow() + threeSeconds : -threeSeconds);
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    std::thread waiter([&] { result = KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &timeout); });
    ASSERT_TRUE(pk::WaitForBlockedWaiters(1));
    pk::AdvanceClock(threeSeconds - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(result.load(), STATUS_PENDING) << "woke before its deadline";
    pk::AdvanceClock(1);
    waiter.join();
    EXPECT_EQ(result.load(), STATUS_TIMEOUT);
  }
}

TEST_F(SyncTest, WaitForMultipleObjectsAnyAndAll) {
  KEVENT a, b;
  KeInitializeEvent(&a, NotificationEvent, FALSE);
  KeInitializeEvent(&b, SynchronizationEvent, TRUE);
  PVOID objects[2] = {&a, &b};
  LARGE_INTEGER zero = Li(0);
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
            STATUS_TIMEOUT);
  EXPECT_EQ(KeReadStateEvent(&b), 1) << "a failed WaitAll takes nothing";
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
            STATUS_WAIT_0 + 1);
  KeSetEvent(&a, 0, FALSE);
  KeSetEvent(&b, 0, FALSE);
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr), STATUS_WAIT_0);
  EXPECT_EQ(KeReadStateEvent(&a), 1);
  EXPECT_EQ(KeReadStateEvent(&b), 0);
}

TEST_F(SyncTest, DelaysAreRecordedAndScaledOnTheTestClock) {
  LARGE_INTEGER hundredMs = Li(-1000000);
  EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &hundredMs), STATUS_SUCCESS);  // scale 0: at once
  pk::SetDelayScale(1.0);
  std::atomic<bool> done{false};
  std::thread t([&] {
    KeDelayExecutionThread(KernelMode, FALSE, &hundredMs);
    done = true;
  });
  ASSERT_TRUE(pk::WaitForBlockedWaiters(1));
  pk::AdvanceClockMs(99);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(done.load());
  pk::AdvanceClockMs(1);
  t.join();
  auto delays = pk::DelayRequests();
  ASSERT_EQ(delays.size(), 2u);
  EXPECT_EQ(delays[0].interval, -1000000);
  EXPECT_EQ(delays[1].interval, -1000000);
}

// Scaled to nothing, a delay that paces a thread (a millisecond or more) still gives the
// processor up for a moment of real time, so a driver thread looping on such delays does
// not spin; a bus's bit-time delays do not. (Only the pause's lower bound is checked.)
TEST_F(SyncTest, APacingDelayScaledToNothingStillLetsTheProcessorGo) {
  for (const LONGLONG length : {10000LL, 1000000LL}) {
    LARGE_INTEGER interval = Li(-length);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(100)) << length;
  }
  EXPECT_EQ(pk::InterruptTimeNow(), 0) << "the test clock stands";
}

// A driver thread delays as long as the machine runs: the record keeps the newest
// requests in order and drops the oldest, never growing past its bound. (The requests
// are absolute times long past, so none of them pauses.)
TEST_F(SyncTest, DelayRecordKeepsTheNewestRequestsWithinItsBound) {
  pk::ClearDelayRequests();
  const LONGLONG total = LONGLONG(pk::kDelayRecordsKept) * 2 + 5;
  for (LONGLONG i = 1; i <= total; ++i) {
    LARGE_INTEGER interval;
    interval.QuadPart = i;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    if (i % 4096 != 0 && i != total) continue;
    const auto delays = pk::DelayRequests();
    ASSERT_LE(delays.size(), pk::kDelayRecordsKept);
    ASSERT_GE(delays.size(), std::min<size_t>(size_t(i), pk::kDelayRecordsKept / 2));
    for (size_t k = 0; k < delays.size(); ++k)
      ASSERT_EQ(delays[k].interval, i - LONGLONG(delays.size()) + 1 + LONGLONG(k)) << "after " << i;
  }
}

TEST_F(SyncTest, SpinLockRaisesToDispatchAndExcludes) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  KeAcquireSpinLock(&lock, &old);
  EXPECT_EQ(old, PASSIVE_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  EXPECT_FALSE(KeTestSpinLock(&lock));
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

  // Two threads add under the lock; the total is exact.
  long counter = 0;
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      KIRQL o = KeAcquireSpinLockRaiseToDpc(&lock);
      ++counter;
      KeReleaseSpinLock(&lock, o);
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(counter, 40000);
}

// A thread that finds a spin lock held sleeps until the holder lets it go, rather than
// keeping a processor busy (spinning or yielding) against a holder that may be waiting for
// one; meanwhile the lock's checks still see the holder as its only owner.
TEST_F(SyncTest, ASpinLockWaiterSleepsUntilTheHolderLetsGo) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  const KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
  std::atomic<pid_t> waiterTid{0};
  std::atomic<bool> acquired{false};
  std::atomic<KIRQL> waiterIrql{PASSIVE_LEVEL};
  std::thread waiter([&] {
    waiterTid = (pid_t)syscall(SYS_gettid);
    KIRQL o;
    KeAcquireSpinLock(&lock, &o);
    acquired = true;
    waiterIrql = KeGetCurrentIrql();
    KeReleaseSpinLock(&lock, o);
  });
  while (waiterTid.load() == 0) std::this_thread::yield();
  // Real time bounds only a waiter that never sleeps; one that sleeps does so at once.
  char state = 'R';
  for (int i = 0; i < 30000 && state != 'S'; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state = test_support::HostThreadState(waiterTid);
  }
  EXPECT_EQ(state, 'S') << "the waiter kept its processor busy";
  EXPECT_FALSE(acquired.load());

  // Misuse while it sleeps: the owner's second acquire and a release by another thread
  // are reported, and neither lets the sleeper in.
  KIRQL again;
  KeAcquireSpinLock(&lock, &again);
  auto failures = pk::TakeVerifierFailures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].code, (ULONG)SPIN_LOCK_ALREADY_OWNED);
  std::thread([&] { KeReleaseSpinLock(&lock, PASSIVE_LEVEL); }).join();
  failures = pk::TakeVerifierFailures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].code, (ULONG)SPIN_LOCK_NOT_OWNED);
  EXPECT_FALSE(KeTestSpinLock(&lock));
  EXPECT_FALSE(acquired.load());

  KeReleaseSpinLock(&lock, old);
  waiter.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_EQ(waiterIrql.load(), DISPATCH_LEVEL);
  EXPECT_TRUE(KeTestSpinLock(&lock));
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_TRUE(pk::VerifierFailures().empty());
}

// Many threads that hold a lock long enough for the others to fall asleep on it: every
// release lets exactly one in, and no sleeper is left behind.
TEST_F(SyncTest, SpinLockSleepersAreLetInOneAtATime) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  int inside = 0, most = 0;
  long counter = 0;
  auto work = [&] {
    for (int i = 0; i < 300; ++i) {
      KIRQL o = KeAcquireSpinLockRaiseToDpc(&lock);
      most = std::max(most, ++inside);
      ++counter;
      for (int k = 0; k < 50000; ++k) asm volatile("" ::: "memory");  // held a while
      --inside;
      KeReleaseSpinLock(&lock, o);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) threads.emplace_back(work);
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 1800);
  EXPECT_EQ(most, 1);
  EXPECT_TRUE(KeTestSpinLock(&lock));
}

// A wake asked for at DISPATCH_LEVEL or above runs once the thread is back below it (the
// last spin lock let go, the level lowered, a DPC routine returned), once however often it
// was asked for, and in the order asked; below DISPATCH_LEVEL it runs at once.
TEST_F(SyncTest, AWakeAskedForAtDispatchLevelRunsOnceTheLevelIsLeft) {
  static std::vector<std::string>* trace;
  std::vector<std::string> t;
  trace = &t;
  auto wakeA = [](void* c) { trace->push_back(std::string("A") + static_cast<const char*>(c)); };
  auto wakeB = [](void* c) { trace->push_back(std::string("B") + static_cast<const char*>(c)); };
  char one[] = "1", two[] = "2";
  KSPIN_LOCK outer, inner;
  KeInitializeSpinLock(&outer);
  KeInitializeSpinLock(&inner);

  pk::WakeBelowDispatchLevel(wakeA, one);
  t.push_back("passive");
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&outer);
  KeAcquireSpinLockAtDpcLevel(&inner);
  pk::WakeBelowDispatchLevel(wakeB, one);
  pk::WakeBelowDispatchLevel(wakeA, one);
  pk::WakeBelowDispatchLevel(wakeB, one);  // the same wake again: runs once
  pk::WakeBelowDispatchLevel(wakeB, two);
  KeReleaseSpinLockFromDpcLevel(&inner);
  t.push_back("inner let go");
  KeReleaseSpinLock(&outer, old);
  t.push_back("outer let go");

  KIRQL raised;
  KeRaiseIrql(DISPATCH_LEVEL, &raised);
  pk::WakeBelowDispatchLevel(wakeA, two);
  t.push_back("raised");
  KeLowerIrql(raised);
  t.push_back("lowered");

  KDPC dpc;
  KeInitializeDpc(
      &dpc,
      [](PKDPC, PVOID c, PVOID, PVOID) {
        pk::WakeBelowDispatchLevel([](void* x) { trace->push_back(std::string("D") + static_cast<const char*>(x)); },
                                   c);
        trace->push_back("routine");
      },
      one);
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  EXPECT_EQ(pk::RunPendingDpcs(), 1u);
  t.push_back("dpcs run");

  const std::vector<std::string> expected = {"A1",      "passive",      "inner let go", "B1", "A1",
                                             "B2",      "outer let go", "raised",       "A2", "lowered",
                                             "routine", "D1",           "dpcs run"};
  EXPECT_EQ(t, expected);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(SyncTest, FastMutexExcludesAndRestoresIrql) {
  FAST_MUTEX m;
  ExInitializeFastMutex(&m);
  long counter = 0;
  auto work = [&] {
    for (int i = 0; i < 2000; ++i) {
      ExAcquireFastMutex(&m);
      EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
      ++counter;
      ExReleaseFastMutex(&m);
      EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(counter, 4000);
  EXPECT_TRUE(ExTryToAcquireFastMutex(&m));
  std::thread other([&] { EXPECT_FALSE(ExTryToAcquireFastMutex(&m)); });
  other.join();
  ExReleaseFastMutex(&m);
}

// Misuse the verifier must name: a table of (what is done, the call it reports).
TEST_F(SyncTest, VerifierNamesLockMisuse) {
  struct Case {
    const char* name;
    void (*misuse)();
    const char* call;
    ULONG code;
    const char* says = "";  // in the failure's detail
  } cases[] = {
      {"release of a spin lock not held",
       [] {
         KSPIN_LOCK l;
         KeInitializeSpinLock(&l);
         KeReleaseSpinLock(&l, PASSIVE_LEVEL);
       },
       "KeReleaseSpinLock", SPIN_LOCK_NOT_OWNED},
      {"release from DPC level of a lock another thread holds",
       [] {
         KSPIN_LOCK l;
         KeInitializeSpinLock(&l);
         KIRQL o;
         std::thread([&] { KeAcquireSpinLock(&l, &o); }).join();
         pk::ScopedIrql dpc(DISPATCH_LEVEL);
         KeReleaseSpinLockFromDpcLevel(&l);
       },
       "KeReleaseSpinLockFromDpcLevel", SPIN_LOCK_NOT_OWNED},
      {"acquire at DPC level from passive level",
       [] {
         KSPIN_LOCK l;
         KeInitializeSpinLock(&l);
         KeAcquireSpinLockAtDpcLevel(&l);
         KeReleaseSpinLockFromDpcLevel(&l);
       },
       "KeAcquireSpinLockAtDpcLevel", IRQL_NOT_GREATER_OR_EQUAL},
      {"release of a fast mutex not held",
       [] {
         FAST_MUTEX m;
         ExInitializeFastMutex(&m);
         ExReleaseFastMutex(&m);
       },
       "ExReleaseFastMutex", DRIVER_VERIFIER_DETECTED_VIOLATION},
      // Zero-filled memory is not a free fast mutex on the real kernel, nor is fresh pool
      // or one whose memory was cleared after it was set up.
      {"acquire of a zero-filled fast mutex",
       [] {
         FAST_MUTEX m;
         std::memset(&m, 0, sizeof m);
         ExAcquireFastMutex(&m);
       },
       "ExAcquireFastMutex", DRIVER_VERIFIER_DETECTED_VIOLATION, "never initialised"},
      {"try-acquire of a fast mutex in fresh pool",
       [] {
         auto* m = static_cast<PFAST_MUTEX>(ExAllocatePoolWithTag(NonPagedPool, sizeof(FAST_MUTEX), MakePoolTag("tsfM")));
         EXPECT_FALSE(ExTryToAcquireFastMutex(m));
         ExFreePoolWithTag(m, MakePoolTag("tsfM"));
       },
       "ExTryToAcquireFastMutex", DRIVER_VERIFIER_DETECTED_VIOLATION, "never initialised"},
      {"acquire of a fast mutex whose memory was zeroed after it was set up",
       [] {
         auto* m = static_cast<PFAST_MUTEX>(ExAllocatePoolWithTag(NonPagedPool, sizeof(FAST_MUTEX), MakePoolTag("tsfM")));
         ExInitializeFastMutex(m);
         RtlZeroMemory(m, sizeof(FAST_MUTEX));
         ExAcquireFastMutexUnsafe(m);
         ExFreePoolWithTag(m, MakePoolTag("tsfM"));
       },
       "ExAcquireFastMutexUnsafe", DRIVER_VERIFIER_DETECTED_VIOLATION, "never initialised"},
      {"release of a zero-filled fast mutex",
       [] {
         FAST_MUTEX m;
         std::memset(&m, 0, sizeof m);
         ExReleaseFastMutex(&m);
       },
       "ExReleaseFastMutex", DRIVER_VERIFIER_DETECTED_VIOLATION, "never initialised"},
      {"lowering IRQL upwards",
       [] {
         KeLowerIrql(DISPATCH_LEVEL);
         KeLowerIrql(PASSIVE_LEVEL);
       },
       "KeLowerIrql", IRQL_NOT_LESS_OR_EQUAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.misuse();
    auto failures = pk::TakeVerifierFailures();
    ASSERT_GE(failures.size(), 1u);
    EXPECT_EQ(failures[0].call, c.call);
    EXPECT_EQ(failures[0].code, c.code);
    EXPECT_NE(failures[0].detail.find(c.says), std::string::npos) << failures[0].detail;
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  }
}

}  // namespace
