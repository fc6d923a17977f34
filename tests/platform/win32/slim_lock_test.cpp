// The slim lock between threads of different classes: a thread in the host's
// fixed-priority class (a machine thread) that waits for the lock while a normal thread
// on its processor holds it must let that holder run, or neither moves again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/win32/win32_host.h"
#include "tests/support/host_class.h"

namespace {

using namespace test_support;

TEST(SlimLock, AFixedPriorityWaiterGetsTheLockFromANormalHolderOnItsProcessor) {
  if (!FixedPriorityPermitted()) GTEST_SKIP() << "the host refuses its fixed-priority class to this process";
  const int cpu = FirstAllowedProcessor();
  // One hold: the holder's own processor time, so that it ends only if the holder runs.
  constexpr auto kHold = std::chrono::milliseconds(200);
  // Lower-bound-free: only that the waiter gets the lock at all within ten holds. A waiter
  // that keeps the holder off the processor leaves it only what the host's real-time
  // throttling gives the normal class (5 % of each second): twenty holds or more.
  constexpr auto kBound = 10 * kHold;

  SRWLOCK lock = SRWLOCK_INIT;
  std::atomic<bool> holding{false};
  std::thread holder([&] {
    EXPECT_TRUE(RunOn(cpu));
    AcquireSRWLockExclusive(&lock);
    holding = true;
    HoldTheProcessor(kHold);
    ReleaseSRWLockExclusive(&lock);
  });
  while (!holding) std::this_thread::yield();

  const bool inTime = FixedPriorityWaitEndsWithin(cpu, kBound, [&] {
    AcquireSRWLockExclusive(&lock);
    ReleaseSRWLockExclusive(&lock);
  });
  holder.join();
  EXPECT_TRUE(inTime) << "the fixed-priority waiter did not get the lock within " << kBound.count() << " ms";
}

}  // namespace
