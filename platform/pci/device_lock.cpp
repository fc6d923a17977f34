// A device's own lock, kept for a waiter that has starved.
#include <cstdio>

#include "platform/kernel/debug.h"
#include "platform/kernel/machine.h"
#include "platform/pci/host.h"

namespace platform::pci {

bool DeviceLock::TakenAgainLocked() {
  if (!held_ || owner_ != std::this_thread::get_id()) return false;
  ++depth_;
  return true;
}

void DeviceLock::lock() {
  {
    std::unique_lock<std::mutex> g(m_);
    if (!TakenAgainLocked()) {
      const uint64_t ticket = nextTicket_++;
      const auto starvedAt = std::chrono::steady_clock::now() + kStarved;
      ++waiting_;
      while (held_ || (keptFor_ != kNobody && keptFor_ != ticket)) {
        if (keptFor_ == ticket) {
          // Kept for it already: the holder's let-go wakes it.
          letGo_.wait(g);
        } else if (std::chrono::steady_clock::now() >= starvedAt) {
          // Starved: kept for it at the next let-go, unless a waiter that starved before
          // has it kept already; either way a let-go wakes it.
          if (keptFor_ == kNobody) keptFor_ = ticket;
          letGo_.wait(g);
        } else {
          // Woken at a let-go, or once it has waited long enough to have starved.
          letGo_.wait_until(g, starvedAt);
        }
      }
      --waiting_;
      if (keptFor_ == ticket) keptFor_ = kNobody;
      held_ = true;
      owner_ = std::this_thread::get_id();
      depth_ = 1;
    }
  }
  EnterDeviceWork();
}

bool DeviceLock::try_lock() {
  {
    std::lock_guard<std::mutex> g(m_);
    if (!TakenAgainLocked()) {
      if (held_ || keptFor_ != kNobody) return false;
      held_ = true;
      owner_ = std::this_thread::get_id();
      depth_ = 1;
    }
  }
  EnterDeviceWork();
  return true;
}

void DeviceLock::unlock() {
  bool wake = false;
  {
    std::lock_guard<std::mutex> g(m_);
    if (!held_ || owner_ != std::this_thread::get_id()) {
      // Let go by a thread that does not hold it: refused, as the kernel refuses the
      // release of a spin lock that is not the caller's, and reported.
      char detail[96];
      std::snprintf(detail, sizeof detail, "release of device lock %p %s", (void*)this,
                    held_ ? "held by another thread" : "that is not held");
      platform::kernel::ReportVerifierFailure("DeviceLock::unlock", detail, SPIN_LOCK_NOT_OWNED);
      return;
    }
    if (--depth_ == 0) {
      held_ = false;
      owner_ = std::thread::id();
      wake = waiting_ > 0;
    }
  }
  if (wake) letGo_.notify_all();
  LeaveDeviceWork();
}

bool DeviceLock::keptForAWaiter() {
  std::lock_guard<std::mutex> g(m_);
  return keptFor_ != kNobody;
}

}  // namespace platform::pci
