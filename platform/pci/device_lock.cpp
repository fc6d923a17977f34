// A device's own lock, handed on in turn.
#include "platform/pci/host.h"

namespace platform::pci {

void DeviceLock::lock() {
  {
    std::unique_lock<std::mutex> g(m_);
    const std::thread::id me = std::this_thread::get_id();
    if (owner_ == me) {
      ++depth_;
    } else {
      const uint64_t ticket = nextTicket_++;
      turn_.wait(g, [&] { return serving_ == ticket; });
      owner_ = me;
      depth_ = 1;
    }
  }
  EnterDeviceWork();
}

bool DeviceLock::try_lock() {
  {
    std::lock_guard<std::mutex> g(m_);
    const std::thread::id me = std::this_thread::get_id();
    if (owner_ == me) {
      ++depth_;
    } else {
      if (nextTicket_ != serving_) return false;  // held, or asked for
      ++nextTicket_;
      owner_ = me;
      depth_ = 1;
    }
  }
  EnterDeviceWork();
  return true;
}

void DeviceLock::unlock() {
  bool handedOn = false;
  {
    std::lock_guard<std::mutex> g(m_);
    if (--depth_ == 0) {
      owner_ = std::thread::id();
      ++serving_;
      handedOn = nextTicket_ != serving_;
    }
  }
  if (handedOn) turn_.notify_all();
  LeaveDeviceWork();
}

}  // namespace platform::pci
