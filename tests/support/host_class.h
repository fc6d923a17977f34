// Tests that put threads of their own in the host's fixed-priority class beside normal
// ones, on one processor: a fixed-priority thread waiting for a normal one there must let
// it run. Where the host refuses the class (not root, no CAP_SYS_NICE), those tests skip.
#pragma once

#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace test_support {

// The calling thread's own processor time.
inline std::chrono::nanoseconds ThreadCpuTime() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Runs until the calling thread has had `hold` of processor time: it ends only if the
// thread gets a processor.
inline void HoldTheProcessor(std::chrono::nanoseconds hold) {
  const auto start = ThreadCpuTime();
  while (ThreadCpuTime() - start < hold) {
  }
}

inline pid_t HostThreadId() { return (pid_t)syscall(SYS_gettid); }

// The host's scheduling state of one of this process's threads ('R' running or runnable,
// 'S' asleep).
inline char HostThreadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t end = line.rfind(')');
  return end == std::string::npos || end + 2 >= line.size() ? '?' : line[end + 2];
}

// The first processor this process may run on, and the calling thread kept to one.
inline int FirstAllowedProcessor() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  int cpu = 0;
  while (cpu < CPU_SETSIZE - 1 && !CPU_ISSET(cpu, &allowed)) ++cpu;
  return cpu;
}
inline bool RunOn(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return sched_setaffinity(0, sizeof one, &one) == 0;
}

// A host thread (0: the calling one) into the fixed-priority class at `priority`, or back
// to the normal class with 0.
inline bool SetFixedPriority(pid_t thread, int priority) {
  sched_param sp{};
  sp.sched_priority = priority;
  return sched_setscheduler(thread, priority ? SCHED_FIFO : SCHED_OTHER, &sp) == 0;
}

// Whether the host grants this process its fixed-priority class, tried on a thread of its own.
inline bool FixedPriorityPermitted() {
  bool permitted = false;
  std::thread([&] { permitted = SetFixedPriority(0, 1); }).join();
  return permitted;
}

// What a fixed-priority wait did: whether it ended within its bound, and the processor time
// the waiting thread spent in it.
struct FixedPriorityWait {
  bool ended = false;
  std::chrono::nanoseconds busy{};
};

// Runs `wait` on a thread of its own, kept to `cpu` in the fixed-priority class at 1. A
// watch above it wakes at `bound` even on a processor the waiter keeps busy; past the
// bound, it puts the waiter back in the normal class, so whatever it waits for gets to
// run, the wait ends and the test with it.
//
// How long the wait takes in real time is the machine's load as much as the wait's own
// doing: other programs' threads, fixed-priority ones too, may hold the processor the
// awaited thread needs. What only the wait decides is the processor time it spends: a
// wait that sleeps spends next to none however long it lasts, while one that spins or
// yields at fixed priority spends all the processor leaves it, and keeps the thread it
// waits for to the host's throttling (5 % of each second). Tests judge `busy`, and give
// `bound` only as a backstop.
template <class Wait>
FixedPriorityWait FixedPriorityWaitOn(int cpu, std::chrono::nanoseconds bound, Wait wait) {
  std::mutex mu;
  std::condition_variable cv;
  bool over = false;
  std::atomic<pid_t> waiterId{0};
  FixedPriorityWait result;
  std::thread waiter([&] {
    waiterId = HostThreadId();
    RunOn(cpu);
    SetFixedPriority(0, 1);
    const auto start = ThreadCpuTime();
    wait();
    result.busy = ThreadCpuTime() - start;
    std::lock_guard<std::mutex> g(mu);
    over = true;
    cv.notify_all();
  });
  std::thread([&] {
    SetFixedPriority(0, 2);
    std::unique_lock<std::mutex> g(mu);
    result.ended = cv.wait_for(g, bound, [&] { return over; });
    if (!result.ended) SetFixedPriority(waiterId.load(), 0);
  }).join();
  waiter.join();
  return result;
}

}  // namespace test_support
