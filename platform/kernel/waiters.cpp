// The waiters of dispatcher objects: how a blocked wait is registered, woken and let go.
//
// A change of an object's signal state wakes the waiters that wait for it, each on its
// own wake-up. A signaller that changes a state inside a SignalAfterUnlock scope gives
// those wakes only once it has let the dispatcher lock go, so that the woken waiter does
// not wake only to wait for that lock. By then the waiter may already have left (another
// wake, its time-out or a spurious wake-up let it see its condition): its wake-up is
// therefore not part of the waiter but taken from a pool, and goes back only when the
// last of the waiter and the wakes on their way to it is done with it. A waiter never
// waits for a signaller.
#include <atomic>
#include <chrono>
#include <set>

#include "platform/kernel/internal.h"

namespace platform::kernel::detail {

struct WaiterWakeUp {
  std::condition_variable cv;
  // The waiter while it waits, and each wake on its way to it.
  std::atomic<int> users{0};
  WaiterWakeUp* nextFree = nullptr;  // in the pool; the pool's lock
};

namespace {

// Wake-ups no waiter uses. They are never freed: code that runs at exit may still wait
// or signal, so the pool and its lock are never destroyed either.
struct WakeUpPool {
  std::mutex lock;
  WaiterWakeUp* free = nullptr;
};
WakeUpPool& ThePool() {
  static WakeUpPool* pool = new WakeUpPool;
  return *pool;
}

WaiterWakeUp* TakeWakeUp() {
  WakeUpPool& pool = ThePool();
  WaiterWakeUp* w;
  {
    std::lock_guard<std::mutex> g(pool.lock);
    w = pool.free;
    if (w) pool.free = w->nextFree;
  }
  if (!w) w = new WaiterWakeUp;
  w->nextFree = nullptr;
  w->users.store(1, std::memory_order_relaxed);
  return w;
}

// One user is done with `w`; the last gives it back.
void LetGo(WaiterWakeUp* w) {
  if (w->users.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  WakeUpPool& pool = ThePool();
  std::lock_guard<std::mutex> g(pool.lock);
  w->nextFree = pool.free;
  pool.free = w;
}

thread_local BlockedWaiter* t_waiter = nullptr;

// Every blocked waiter that waits for objects (not delays); dispatcher lock.
std::set<BlockedWaiter*>& Waiters() {
  static std::set<BlockedWaiter*> waiters;
  return waiters;
}

void Signal(BlockedWaiter* w) {
  ++w->signalled;
  w->wakeUp->cv.notify_one();
}

thread_local int t_signalAfterUnlock = 0;
// A plain array, not a vector: it has no destructor, so code that runs at exit (after the
// thread's own objects are gone) can still signal. A waiter past its room is signalled at
// once, as outside a SignalAfterUnlock scope.
constexpr size_t kDeferredSignals = 64;
thread_local WaiterWakeUp* t_toSignal[kDeferredSignals];
thread_local size_t t_toSignalCount = 0;

std::atomic<DeferredWakeHook> g_deferredWakeHook{nullptr};

}  // namespace

SignalAfterUnlock::SignalAfterUnlock() { ++t_signalAfterUnlock; }
SignalAfterUnlock::~SignalAfterUnlock() {
  if (--t_signalAfterUnlock > 0 || t_toSignalCount == 0) return;
  if (DeferredWakeHook hook = g_deferredWakeHook.load(std::memory_order_acquire)) hook();
  // The dispatcher lock is let go; each wake-up is still there, since this wake is one of
  // its users.
  for (size_t k = 0; k < t_toSignalCount; ++k) {
    t_toSignal[k]->cv.notify_one();
    LetGo(t_toSignal[k]);
  }
  t_toSignalCount = 0;
}

void NotifyDispatcher() {
  for (BlockedWaiter* w : Waiters()) Signal(w);
  DispatcherCv().notify_all();
  WakeJumper();
}

void NotifyWaitersOf(const void* object) {
  for (BlockedWaiter* w : Waiters()) {
    if (!w->WaitsFor(object)) continue;
    if (t_signalAfterUnlock == 0 || t_toSignalCount == kDeferredSignals) {
      Signal(w);
      continue;
    }
    ++w->signalled;
    w->wakeUp->users.fetch_add(1, std::memory_order_relaxed);
    t_toSignal[t_toSignalCount++] = w->wakeUp;
  }
  WakeJumper();
}

void NotifyTimerThread() {
  DispatcherCv().notify_all();
  WakeJumper();
}

bool BlockedWaiter::WaitsFor(const void* object) const {
  if (!objects) return true;
  for (size_t k = 0; k < count; ++k)
    if (objects[k] == object) return true;
  return false;
}

BlockedWaiter::BlockedWaiter(LONGLONG deadline, bool clockOnly, const void* const* objects, size_t count)
    : machine(OnMachineThread()), clockOnly(clockOnly), deadline(deadline), objects(objects), count(count) {
  t_waiter = this;
  if (!clockOnly) {
    wakeUp = TakeWakeUp();
    Waiters().insert(this);
  }
  CountBlockedLocked(*this);
}

BlockedWaiter::~BlockedWaiter() {
  if (!clockOnly) {
    Waiters().erase(this);
    // A wake on its way keeps the wake-up until it is given; the waiter need not wait.
    LetGo(wakeUp);
  }
  UncountBlockedLocked(*this);
  t_waiter = nullptr;
}

void WaitOnCondition(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, LONGLONG deadline) {
  if (t_waiter && !t_waiter->clockOnly) {
    if (t_waiter->machine && t_waiter->seen != t_waiter->signalled) WakeJumper();
    t_waiter->seen = t_waiter->signalled;
  }
  // The test clock moves only under the dispatcher lock, with a notification, and every
  // change a waiter waits for notifies it, so a waiter needs no timed wake-up; the
  // bounded wait only guards against a change nobody announced.
  if (TestClock() || deadline < 0) {
    cv.wait_for(lock, std::chrono::seconds(1));
    return;
  }
  LONGLONG remaining = deadline - InterruptTime();
  if (remaining <= 0) return;
  cv.wait_for(lock, std::chrono::nanoseconds(remaining * 100));
}

void WaitOnDispatcher(std::unique_lock<std::mutex>& lock, LONGLONG deadline) {
  WaitOnCondition(t_waiter && !t_waiter->clockOnly ? t_waiter->wakeUp->cv : DispatcherCv(), lock, deadline);
}

}  // namespace platform::kernel::detail

namespace platform::kernel {

void SetDeferredWakeHook(DeferredWakeHook hook) { detail::g_deferredWakeHook.store(hook, std::memory_order_release); }

}  // namespace platform::kernel
