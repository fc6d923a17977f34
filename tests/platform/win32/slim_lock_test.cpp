// The slim lock between threads of different classes: a thread in the host's
// fixed-priority class (a machine thread) that waits for the lock while a normal thread
// on its processor holds it must let that holder run, or neither moves again.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/win32/win32_host.h"

namespace {

// This thread's own processor time.
std::chrono::nanoseconds ThreadCpuTime() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

bool RunOn(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return sched_setaffinity(0, sizeof one, &one) == 0;
}

bool Fifo(pid_t thread, int priority) {
  sched_param sp{};
  sp.sched_priority = priority;
  return sched_setscheduler(thread, priority ? SCHED_FIFO : SCHED_OTHER, &sp) == 0;
}

TEST(SlimLock, AFixedPriorityWaiterGetsTheLockFromANormalHolderOnItsProcessor) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) ++cpu;

  // The host's permission, tried on a thread of the test's own.
  bool permitted = false;
  std::thread([&] { permitted = Fifo(0, 1); }).join();
  if (!permitted) GTEST_SKIP() << "the host refuses its fixed-priority class to this process";

  // One hold: the holder's own processor time, so that it ends only if the holder runs.
  constexpr auto kHold = std::chrono::milliseconds(200);
  // Lower-bound-free: only that the waiter gets the lock at all within ten holds. A waiter
  // that keeps the holder off the processor leaves it only what the host's real-time
  // throttling gives the normal class (5 % of each second): twenty holds or more.
  constexpr auto kBound = 10 * kHold;

  SRWLOCK lock = SRWLOCK_INIT;
  std::atomic<bool> holderRunning{false};
  std::thread holder([&] {
    EXPECT_TRUE(RunOn(cpu));
    AcquireSRWLockExclusive(&lock);
    const auto start = ThreadCpuTime();
    holderRunning = true;
    while (ThreadCpuTime() - start < kHold) {
    }
    ReleaseSRWLockExclusive(&lock);
  });
  while (!holderRunning) std::this_thread::yield();

  std::mutex mu;
  std::condition_variable cv;
  bool acquired = false;
  std::atomic<pid_t> waiterId{0};
  std::thread waiter([&] {
    waiterId = (pid_t)syscall(SYS_gettid);
    EXPECT_TRUE(RunOn(cpu));
    EXPECT_TRUE(Fifo(0, 1));
    AcquireSRWLockExclusive(&lock);
    ReleaseSRWLockExclusive(&lock);
    std::lock_guard<std::mutex> g(mu);
    acquired = true;
    cv.notify_all();
  });
  // The watch runs above the waiter, so that it wakes at its bound even on one processor
  // the waiter keeps busy; past it, the waiter goes back to the normal class and the
  // holder gets to finish.
  bool inTime;
  std::thread([&] {
    Fifo(0, 2);
    std::unique_lock<std::mutex> g(mu);
    inTime = cv.wait_for(g, kBound, [&] { return acquired; });
    if (!inTime) {
      Fifo(waiterId.load(), 0);
    }
  }).join();
  waiter.join();
  holder.join();
  EXPECT_TRUE(inTime) << "the fixed-priority waiter did not get the lock within " << kBound.count() << " ms";
}

}  // namespace
