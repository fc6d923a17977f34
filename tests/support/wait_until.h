// A wait for something that must happen: however late a loaded machine runs the thread that
// makes it happen, it happens in the end, so the real-time bound only ends a broken run
// (far beyond any honest one) rather than judging the host's speed. Returns whether it
// happened; the caller asserts what it needs.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

inline constexpr std::chrono::seconds kHangBound{60};

template <class Done>
bool WaitUntil(Done&& done, std::chrono::milliseconds bound = kHangBound) {
  const auto giveUp = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= giveUp) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace test_support
