// A device's own lock, kept for a waiter that has starved.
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
      const auto since = std::chrono::steady_clock::now();
      ++waiting_;
      while (held_ || (keptFor_ != kNobody && keptFor_ != ticket)) {
        if (keptFor_ == kNobody && std::chrono::steady_clock::now() - since >= kStarved) keptFor_ = ticket;
        // Woken at a let-go, or to see whether it has starved.
        letGo_.wait_for(g, kStarved);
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
