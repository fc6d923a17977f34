// Threaded mode: DPCs on the machine's DPC thread, one at a time; timers that expire on
// their own; flushing. Meant for ThreadSanitizer runs as well.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/kernel/machine.h"
#include "tests/support/host_class.h"
#include "tests/support/kernel_fixture.h"

namespace pk = platform::kernel;

namespace {

class ThreadedTest : public vorlix_test::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    pk::SetMode(pk::Mode::Threaded);
  }
};

struct Shared {
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> runs{0};
  std::atomic<bool> wrongIrql{false};
  std::thread::id thread;
  KEVENT done;
};

VOID CountingRoutine(PKDPC, PVOID context, PVOID, PVOID) {
  auto* s = static_cast<Shared*>(context);
  if (s->running.fetch_add(1) != 0) s->overlaps.fetch_add(1);
  if (KeGetCurrentIrql() != DISPATCH_LEVEL) s->wrongIrql = true;
  std::this_thread::yield();
  s->running.fetch_sub(1);
  s->runs.fetch_add(1);
  KeSetEvent(&s->done, 0, FALSE);
}

TEST_F(ThreadedTest, DpcsRunOnTheDpcThreadOneAtATime) {
  Shared s;
  KeInitializeEvent(&s.done, SynchronizationEvent, FALSE);
  constexpr int kObjects = 16;
  KDPC dpcs[kObjects];
  for (auto& d : dpcs) KeInitializeDpc(&d, CountingRoutine, &s);
  std::atomic<int> inserted{0};
  auto producer = [&](int first) {
    for (int round = 0; round < 200; ++round)
      for (int i = first; i < kObjects; i += 2)
        if (KeInsertQueueDpc(&dpcs[i], nullptr, nullptr)) inserted.fetch_add(1);
  };
  std::thread a(producer, 0), b(producer, 1);
  a.join();
  b.join();
  KeFlushQueuedDpcs();
  EXPECT_EQ(pk::PendingDpcCount(), 0u);
  EXPECT_EQ(s.runs.load(), inserted.load()) << "every successful insert runs exactly once";
  EXPECT_EQ(s.overlaps.load(), 0);
  EXPECT_FALSE(s.wrongIrql.load());
}

TEST_F(ThreadedTest, TimerOnTheTestClockRunsItsDpcWhenTheClockGetsThere) {
  Shared s;
  KeInitializeEvent(&s.done, NotificationEvent, FALSE);
  KDPC dpc;
  KeInitializeDpc(&dpc, CountingRoutine, &s);
  KTIMER timer;
  KeInitializeTimer(&timer);
  LARGE_INTEGER due;
  due.QuadPart = -30000000;  // 3 s
  KeSetTimer(&timer, due, &dpc);
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  pk::AdvanceClockMs(2999);
  KeFlushQueuedDpcs();
  EXPECT_EQ(s.runs.load(), 0);
  pk::AdvanceClockMs(1);
  EXPECT_EQ(KeWaitForSingleObject(&s.done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(s.runs.load(), 1);
}

TEST_F(ThreadedTest, TimerOnTheRealClockExpiresOnItsOwn) {
  pk::UseRealClock();
  Shared s;
  KeInitializeEvent(&s.done, NotificationEvent, FALSE);
  KDPC dpc;
  KeInitializeDpc(&dpc, CountingRoutine, &s);
  KTIMER timer;
  KeInitializeTimer(&timer);
  LARGE_INTEGER due, limit;
  due.QuadPart = -20000;       // 2 ms
  limit.QuadPart = -50000000;  // 5 s at most
  KeSetTimer(&timer, due, &dpc);
  EXPECT_EQ(KeWaitForSingleObject(&s.done, Executive, KernelMode, FALSE, &limit), STATUS_SUCCESS);
  EXPECT_TRUE(KeReadStateTimer(&timer));
}

// A periodic timer that fires as it is set is re-armed on the setting thread; the timer
// thread, asleep until its own next time, is told, so the next period is not left to its
// bounded look. Only the real clock has such a sleep: the test clock's timers expire as it
// moves.
struct Periodic {
  std::atomic<int> runs{0};
  std::chrono::steady_clock::time_point second;  // when the second expiry's DPC ran
  KEVENT secondRan;
};

VOID NotePeriod(PKDPC, PVOID ctx, PVOID, PVOID) {
  auto* p = static_cast<Periodic*>(ctx);
  if (++p->runs != 2) return;
  p->second = std::chrono::steady_clock::now();
  KeSetEvent(&p->secondRan, 0, FALSE);
}

TEST_F(ThreadedTest, APeriodicTimerFiredAsItIsSetWakesTheTimerThreadForItsNextPeriod) {
  // The timer thread, woken by the change of clock, goes back to sleep with no timer set,
  // for its longest sleep (a second) from some moment after this one.
  const auto clockChanged = std::chrono::steady_clock::now();
  pk::UseRealClock();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Periodic p;
  KeInitializeEvent(&p.secondRan, NotificationEvent, FALSE);
  KDPC dpc;
  KeInitializeDpc(&dpc, NotePeriod, &p);
  KTIMER timer;
  KeInitializeTimer(&timer);
  LARGE_INTEGER due, limit;
  due.QuadPart = pk::SystemTimeNow() - 10000;  // absolute, a millisecond ago: fires here
  limit.QuadPart = -600000000;                 // a minute: only a hang takes it
  KeSetTimerEx(&timer, due, 20, &dpc);
  EXPECT_EQ(KeWaitForSingleObject(&p.secondRan, Executive, KernelMode, FALSE, &limit), STATUS_SUCCESS);
  KeCancelTimer(&timer);
  KeFlushQueuedDpcs();
  // Left asleep, the timer thread finds the second period only at the end of that sleep,
  // never before: a told one runs it some 900 ms sooner, so only a machine that held the
  // timer and DPC threads off for nearly all of that could fail a sound run.
  EXPECT_LT(p.second - clockChanged, std::chrono::seconds(1)) << "the timer thread was left asleep";
}

TEST_F(ThreadedTest, BackToManualLeavesQueuedDpcsForTheTest) {
  Shared s;
  KeInitializeEvent(&s.done, NotificationEvent, FALSE);
  pk::SetMode(pk::Mode::Manual);
  KDPC dpc;
  KeInitializeDpc(&dpc, CountingRoutine, &s);
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(s.runs.load(), 0);
  EXPECT_EQ(pk::RunPendingDpcs(), 1u);
  EXPECT_EQ(s.runs.load(), 1);
}

// DPCs that routines queue while the DPC thread drains run in that same pass: one
// wake-up of the thread for the whole chain.
struct Chain {
  KDPC dpcs[4];
  std::vector<int> order;
  KEVENT done;
};

VOID ChainRoutine(PKDPC dpc, PVOID context, PVOID, PVOID) {
  auto* c = static_cast<Chain*>(context);
  const int k = (int)(dpc - c->dpcs);
  c->order.push_back(k);
  if (k == 0) {
    KeInsertQueueDpc(&c->dpcs[1], nullptr, nullptr);
    KeInsertQueueDpc(&c->dpcs[2], nullptr, nullptr);
  } else if (k == 1) {
    KeInsertQueueDpc(&c->dpcs[3], nullptr, nullptr);
  } else if (k == 3) {
    KeSetEvent(&c->done, 0, FALSE);
  }
}

TEST_F(ThreadedTest, DpcsQueuedWhileTheThreadDrainsRunInTheSamePass) {
  Chain c;
  KeInitializeEvent(&c.done, NotificationEvent, FALSE);
  for (KDPC& d : c.dpcs) KeInitializeDpc(&d, ChainRoutine, &c);
  pk::WaitForDpcsIdle();
  const size_t before = pk::DpcThreadWakeups();
  KeInsertQueueDpc(&c.dpcs[0], nullptr, nullptr);
  EXPECT_EQ(KeWaitForSingleObject(&c.done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  pk::WaitForDpcsIdle();
  EXPECT_EQ(c.order, (std::vector<int>{0, 1, 2, 3}));
  // At most the one wake-up for the first (none if the thread had not yet gone to sleep).
  EXPECT_LE(pk::DpcThreadWakeups() - before, 1u);
}

// A timer set to a time already come fires as it is set: its DPC is queued and it is
// signalled before KeSetTimer returns, without a turn of the timer thread.
TEST_F(ThreadedTest, ATimerAlreadyDueFiresAsItIsSet) {
  Shared s;
  KeInitializeEvent(&s.done, NotificationEvent, FALSE);
  KDPC dpc;
  KeInitializeDpc(&dpc, CountingRoutine, &s);
  KTIMER timer;
  KeInitializeTimer(&timer);
  LARGE_INTEGER due;
  due.QuadPart = pk::SystemTimeNow() - 10000;  // absolute, a millisecond ago
  KeSetTimer(&timer, due, &dpc);
  EXPECT_TRUE(KeReadStateTimer(&timer));
  EXPECT_EQ(pk::ActiveTimerCount(), 0u);
  EXPECT_EQ(KeWaitForSingleObject(&s.done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(s.runs.load(), 1);
}

// The host's place that each kind of machine thread asks for, read on the thread itself:
// DPCs at device level, a system thread the driver sets to a real-time priority just
// below, an application's real-time thread below that, and back to the normal share below
// real-time; each as its weight (nice) and as
// its scheduling class and fixed priority (class * 100 + priority). Only root (or a holder
// of CAP_SYS_NICE) is granted a raised place; elsewhere every thread keeps the normal one.
struct Share {
  int nice = 99, place = -1;
};
Share ThisThreadsShare() {
  sched_param p{};
  const int policy = sched_getscheduler(0);
  sched_getparam(0, &p);
  return Share{getpriority(PRIO_PROCESS, 0), policy * 100 + p.sched_priority};
}
struct Shares {
  Share dpc, realTime, normal, application;
  KEVENT done;
};

VOID ReadShareInDpc(PKDPC, PVOID ctx, PVOID, PVOID) {
  auto* s = static_cast<Shares*>(ctx);
  s->dpc = ThisThreadsShare();
  KeSetEvent(&s->done, 0, FALSE);
}

VOID ReadSharesOnASystemThread(PVOID ctx) {
  auto* s = static_cast<Shares*>(ctx);
  KeSetPriorityThread(KeGetCurrentThread(), 31);
  s->realTime = ThisThreadsShare();
  KeSetPriorityThread(KeGetCurrentThread(), 8);
  s->normal = ThisThreadsShare();
  PsTerminateSystemThread(STATUS_SUCCESS);
}

// Whether the host grants this process a raised weight (`fifo` false) or a place in its
// fixed-priority class, tried on a thread of its own. A host may grant the first and not
// the second (one that gives its real-time class no time in this process's group).
bool HostGrants(bool fifo) {
  bool granted = false;
  std::thread([&] {
    sched_param sp{};
    sp.sched_priority = 1;
    granted = fifo ? sched_setscheduler(0, SCHED_FIFO, &sp) == 0 : setpriority(PRIO_PROCESS, 0, -1) == 0;
  }).join();
  return granted;
}

TEST_F(ThreadedTest, MachineThreadsAskTheHostForTheShareOfTheirLevel) {
  const bool granted = HostGrants(false);
  // The sanitizers' builds never ask for the fixed-priority class (their allocators spin).
  const bool placed = pk::FixedPriorityClassInBuild() && HostGrants(true);
  Shares s;
  KeInitializeEvent(&s.done, NotificationEvent, FALSE);
  KDPC dpc;
  KeInitializeDpc(&dpc, ReadShareInDpc, &s);
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  ASSERT_EQ(KeWaitForSingleObject(&s.done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  HANDLE h = nullptr;
  ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ReadSharesOnASystemThread, &s),
            STATUS_SUCCESS);
  PVOID thread = nullptr;
  ASSERT_EQ(ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr),
            STATUS_SUCCESS);
  ZwClose(h);
  KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(thread);
  std::thread([&] {
    pk::SetHostUrgency(pk::HostUrgency::Application);
    s.application = ThisThreadsShare();
  }).join();
  const Share normal = ThisThreadsShare();
  EXPECT_EQ(s.dpc.nice, granted ? -15 : normal.nice);
  EXPECT_EQ(s.application.nice, granted ? -10 : normal.nice);
  EXPECT_EQ(s.realTime.nice, granted ? -10 : normal.nice);
  EXPECT_EQ(s.normal.nice, granted ? 0 : normal.nice);
  EXPECT_EQ(s.dpc.place, placed ? SCHED_FIFO * 100 + 3 : normal.place);
  EXPECT_EQ(s.realTime.place, placed ? SCHED_FIFO * 100 + 2 : normal.place);
  EXPECT_EQ(s.application.place, placed ? SCHED_FIFO * 100 + 1 : normal.place);
  EXPECT_EQ(s.normal.place, placed ? SCHED_OTHER * 100 : normal.place);
}

// A host program busy at an application's real-time level on a processor (a real-time
// hog, or the application's own streaming thread) must not keep a system thread the driver
// set to a real-time priority off it: the driver's pin workers stamp a picture when they
// run, so a worker held back stamps old pictures as new. The system thread moves to the
// busy processor and says it ran; the busy thread stops at that word, or at its bound of
// processor time (lower-bound-free: only that the system thread ran at all before it).
struct AheadOfTheApplication {
  int cpu = 0;
  std::atomic<bool> busy{false}, ran{false};
};

VOID RunOnTheBusyProcessor(PVOID ctx) {
  auto* a = static_cast<AheadOfTheApplication*>(ctx);
  KeSetPriorityThread(KeGetCurrentThread(), 31);
  test_support::RunOn(a->cpu);
  a->ran = true;
  PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST_F(ThreadedTest, ARealTimeSystemThreadRunsAheadOfAnApplicationsBusyRealTimeThread) {
  if (!pk::FixedPriorityClassInBuild() || !test_support::FixedPriorityPermitted())
    GTEST_SKIP() << "no fixed-priority class here (a sanitizer's build, or the host refuses it)";
  AheadOfTheApplication a;
  a.cpu = test_support::FirstAllowedProcessor();
  constexpr auto kBound = std::chrono::seconds(2);
  bool ranInTime = false;
  std::thread application([&] {
    test_support::RunOn(a.cpu);
    pk::SetHostUrgency(pk::HostUrgency::Application);
    a.busy = true;
    const auto start = test_support::ThreadCpuTime();
    while (!a.ran && test_support::ThreadCpuTime() - start < kBound) {
    }
    ranInTime = a.ran;
  });
  while (!a.busy) std::this_thread::yield();
  HANDLE h = nullptr;
  ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, RunOnTheBusyProcessor, &a),
            STATUS_SUCCESS);
  PVOID thread = nullptr;
  ASSERT_EQ(ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr),
            STATUS_SUCCESS);
  ZwClose(h);
  application.join();
  KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(thread);
  EXPECT_TRUE(ranInTime) << "the system thread did not run while the application's thread was busy";
}

}  // namespace
