// The slim lock between threads of different classes: a thread in the host's
// fixed-priority class (a machine thread) that waits for the lock while a normal thread
// on its processor holds it must let that holder run, or neither moves again. And its
// release hands the lock to a waiter asleep on it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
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

  // A waiter that sleeps spends next to nothing, however long a busy machine keeps the
  // holder waiting for its processor; one that spins spends seconds, all the processor
  // leaves it while the holder crawls through its hold at the host's throttled 5 %.
  const auto wait = FixedPriorityWaitOn(cpu, std::chrono::seconds(60), [&] {
    AcquireSRWLockExclusive(&lock);
    ReleaseSRWLockExclusive(&lock);
  });
  holder.join();
  EXPECT_TRUE(wait.ended) << "the fixed-priority waiter did not get the lock";
  EXPECT_LT(wait.busy, kHold / 4) << "the fixed-priority waiter kept the processor while it waited";
}

// A one-shot event with a bounded wait.
struct Event {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  void Set() {
    std::lock_guard<std::mutex> g(mu);
    set = true;
    cv.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, bound, [&] { return set; });
  }
};

// The release hands the lock to a waiter asleep on it while the holder lives on: the
// waiter gets it before the holder thread ends. (The host hands a lock on at its holder's
// exit anyway, so a holder that left at once would hide a release that wakes nobody.)
TEST(SlimLock, AReleaseWakesAWaiterAsleepOnTheLockWhileTheHolderLivesOn) {
  // Only a lost wake-up comes near this: a woken waiter needs a processor once, not a
  // quiet machine. Past it, the holder ends, the host hands the lock on and the test ends.
  constexpr auto kBound = std::chrono::seconds(20);
  struct Shared {
    SRWLOCK lock = SRWLOCK_INIT;
    Event holding, asleep, acquired;
    std::atomic<pid_t> waiterTid{0};
  };
  // Kept by both threads: a waiter left behind past every bound is let go, not joined.
  auto s = std::make_shared<Shared>();
  bool acquiredWhileHolderLived = false;
  std::thread holder([&, s] {
    AcquireSRWLockExclusive(&s->lock);
    s->holding.Set();
    // Released only once the waiter sleeps on the lock, so the release has a sleeper to wake.
    s->asleep.WaitFor(kBound);
    ReleaseSRWLockExclusive(&s->lock);
    acquiredWhileHolderLived = s->acquired.WaitFor(kBound);
  });
  EXPECT_TRUE(s->holding.WaitFor(kBound));  // (no early return: the holder is joined below)
  std::thread waiter([s] {
    s->waiterTid = HostThreadId();
    AcquireSRWLockExclusive(&s->lock);
    s->acquired.Set();
    ReleaseSRWLockExclusive(&s->lock);
  });
  while (s->waiterTid.load() == 0) std::this_thread::yield();
  char state = 'R';
  for (int i = 0; i < 20000 && state != 'S'; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state = HostThreadState(s->waiterTid);
  }
  EXPECT_EQ(state, 'S') << "the waiter did not sleep on the held lock";
  s->asleep.Set();
  holder.join();
  EXPECT_TRUE(acquiredWhileHolderLived) << "the waiter slept through the release until the holder ended";
  if (!s->acquired.WaitFor(kBound)) {
    ADD_FAILURE() << "the waiter never got the lock";
    waiter.detach();
    return;
  }
  waiter.join();
  // The lock is free again.
  AcquireSRWLockExclusive(&s->lock);
  ReleaseSRWLockExclusive(&s->lock);
}

}  // namespace
