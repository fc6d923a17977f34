// A call that must return. The watchdog is real time, far beyond any honest run: one that
// has not returned by then is a hang, and the test process ends at once, failing, rather
// than blocking the whole run. The call runs on the caller's own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

namespace test_support {

template <class F>
auto BoundedCall(const char* what, F&& call, int seconds = 60) -> decltype(call()) {
  std::mutex lock;
  std::condition_variable returned;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> hold(lock);
    if (!returned.wait_for(hold, std::chrono::seconds(seconds), [&] { return done; })) {
      std::fprintf(stderr, "HANG: %s has not returned after %d s\n", what, seconds);
      std::fflush(stderr);
      std::_Exit(3);
    }
  });
  struct Release {
    std::mutex& lock;
    std::condition_variable& returned;
    bool& done;
    std::thread& watchdog;
    ~Release() {
      {
        std::lock_guard<std::mutex> hold(lock);
        done = true;
      }
      returned.notify_all();
      watchdog.join();
    }
  } release{lock, returned, done, watchdog};
  return call();
}

}  // namespace test_support
