// The no-signal picture's first use: its callers run at every level of the host (the
// deferred procedure calls and KS processing above the pins' workers, all in the host's
// fixed-priority class), so a caller that comes while a caller below it on the same
// processor makes the very first call must find the picture whole without waiting for
// that caller. Each case runs in a child process of its own, so the call there is the
// process's first; this program never asks for the picture itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "driver/hardware/firmware.h"
#include "platform/kernel/machine.h"
#include "tests/support/host_class.h"

namespace {

namespace pk = platform::kernel;

enum ChildResult { kReturnedWhole = 0, kReturnedTorn = 1 };

void Sleep(std::chrono::microseconds d) { std::this_thread::sleep_for(d); }

// In the child: the first caller at `firstPriority` (0: the normal class), a second one at
// `secondPriority`, both kept to one processor; the second calls once the first is on its
// way, and copies the picture the moment its call returns.
[[noreturn]] void RunChild(int firstPriority, int secondPriority) {
  const int cpu = test_support::FirstAllowedProcessor();
  std::atomic<bool> ready{false}, started{false};
  std::vector<UCHAR> seen(NO_SIGNAL_PICTURE_BYTES);
  // The second caller takes its place above the first before the first begins: a thread
  // that moved to a processor where the first one already runs in the fixed-priority
  // class would not run there until the first call ended.
  std::thread second([&] {
    test_support::RunOn(cpu);
    if (secondPriority) test_support::SetFixedPriority(0, secondPriority);
    ready = true;
    while (!started) Sleep(std::chrono::microseconds(10));
    // The first caller is in its call now: wake above it while it is there.
    Sleep(std::chrono::microseconds(20));
    const UCHAR* p = VORLIX_NoSignalPicture();
    std::memcpy(seen.data(), p, seen.size());
  });
  std::thread first([&] {
    test_support::RunOn(cpu);
    if (firstPriority) test_support::SetFixedPriority(0, firstPriority);
    while (!ready) Sleep(std::chrono::microseconds(10));
    started = true;
    VORLIX_NoSignalPicture();
  });
  second.join();
  first.join();
  const UCHAR* p = VORLIX_NoSignalPicture();
  _exit(std::memcmp(seen.data(), p, seen.size()) == 0 ? kReturnedWhole : kReturnedTorn);
}

TEST(NoSignalPictureFirstUse, ACallerAboveTheFirstCallerOnItsProcessorReturnsWithThePictureWhole) {
  // Without the host's fixed-priority class (a sanitizer's build, or a host that refuses
  // it) the callers run in the normal class, where the host shares the processor anyway.
  const bool fixed = pk::FixedPriorityClassInBuild() && test_support::FixedPriorityPermitted();
  const struct Case {
    const char* name;
    int first, second;
  } cases[] = {
      {"a pin's worker first, then a deferred procedure call", 2, 3},
      {"an application's real-time thread first, then a deferred procedure call", 1, 3},
      {"a normal thread first, then a deferred procedure call", 0, 3},
  };
  // A hang watch, not a time-out under test: the calls take milliseconds; a caller that
  // spins above the first one keeps it off its processor for good.
  constexpr auto kHang = std::chrono::seconds(30);
  // The second caller's wake can come late on a busy host, after the first call ended:
  // such a run shows nothing, so each case runs several times.
  constexpr int kRuns = 10;
  for (const Case& c : cases) {
    for (int run = 0; run < kRuns; ++run) {
      SCOPED_TRACE(std::string(c.name) + ", run " + std::to_string(run));
      const pid_t child = fork();
      ASSERT_GE(child, 0) << std::strerror(errno);
      if (child == 0) RunChild(fixed ? c.first : 0, fixed ? c.second : 0);
      int status = 0;
      pid_t ended = 0;
      const auto until = std::chrono::steady_clock::now() + kHang;
      while ((ended = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
        Sleep(std::chrono::microseconds(2000));
      if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "the caller above the first one never returned";
        break;
      }
      ASSERT_EQ(ended, child);
      ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
      EXPECT_EQ(WEXITSTATUS(status), kReturnedWhole) << "the caller above the first one got a picture not yet drawn";
    }
  }
}

}  // namespace
