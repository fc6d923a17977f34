// Interrupt connections: the service routine under the interrupt lock, delivery on the
// machine's threads or by the test's hand, and the records of each slot's connection.
#include <time.h>

#include <chrono>
#include <thread>

#include "platform/pci/internal.h"

using namespace platform::pci;
using namespace platform::pci::detail;

namespace platform::pci::detail {

std::vector<SlotInterrupt>& SlotInterrupts() {
  static auto* v = new std::vector<SlotInterrupt>;
  return *v;
}
SlotInterrupt* FindSlotInterrupt(const Slot* slot) {
  for (auto& s : SlotInterrupts())
    if (s.slot == slot) return &s;
  return nullptr;
}

}  // namespace platform::pci::detail

namespace platform::pci {
namespace {

bool Pending(KINTERRUPT* i) {
  if (i->record.mode == Latched) return i->edgePending;
  return i->slot->device().InterruptLine();
}

std::atomic<int> g_inService{0};
// Lines kicked and lines parked now: a thread that finds both at 0 has nothing to look at.
std::atomic<int> g_kicked{0};
std::atomic<int> g_parked{0};
// Counts the services whose end left an interrupt object unused: what a disconnect that
// waits for its users sleeps on.
std::atomic<unsigned> g_servicesEnded{0};
// The calling thread's device work and the interrupt locks it holds.
thread_local int t_deviceWork = 0;
thread_local int t_interruptLocks = 0;
// A look at the lines came while this thread could not take them: look again once it can.
thread_local bool t_lookAgain = false;
// A device's own thread (BecomeDeviceThread), and whether it times the machine's work on
// it now.
thread_local bool t_deviceThread = false;
thread_local bool t_timingMachineWork = false;
std::atomic<uint64_t> g_machineTimeOnDeviceThreads{0};

uint64_t ThreadCpuNanoseconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

// Who a kick is for: the thread that raised the line (its token), or, once handed over to
// the interrupt lock's holder, anyone.
constexpr uintptr_t kAnyone = 1;
uintptr_t Me() {
  thread_local char marker;
  return (uintptr_t)&marker;
}

void Kick(KINTERRUPT* i) {
  i->kicker.store(Me());
  if (!i->kick.exchange(true)) g_kicked.fetch_add(1);
}
bool TakeKick(KINTERRUPT* i) {
  if (!i->kick.exchange(false)) return false;
  g_kicked.fetch_sub(1);
  return true;
}
// Whether the calling thread may take the line's kick.
bool KickedForMe(KINTERRUPT* i) {
  if (!i->kick.load()) return false;
  const uintptr_t k = i->kicker.load();
  return k == Me() || k == kAnyone;
}
bool Unpark(KINTERRUPT* i) {
  if (!i->parked.exchange(false)) return false;
  g_parked.fetch_sub(1);
  return true;
}

// Runs the service routine at the connection's level. The caller holds the interrupt
// lock and has counted it in service (g_inService); it ends the count.
bool CallServiceRoutineLocked(KINTERRUPT* i) {
  struct Done {
    ~Done() {
      g_inService.fetch_sub(1);
      // Its work is done (or refused): the jumping clock, held while it ran, may move on.
      platform::kernel::NoteMachineProgress();
    }
  } done;
  // Counted before the routine runs: it acknowledges the device, and whoever sees the
  // line go low must find the delivery counted.
  i->deliveries++;
  KIRQL old;
  ++t_interruptLocks;
  KeRaiseIrql(i->record.irql, &old);
  BOOLEAN handled = i->routine(i, i->context);
  KeLowerIrql(old);  // a line raised meanwhile waits until the lock is let go
  --t_interruptLocks;
  if (!handled) i->refusals++;
  return handled != FALSE;
}

// A refused level line that is still asserted fires again: the end of the DPC under way
// (which is what the driver's gate waits for) looks at it, or without one the
// connection's thread retries shortly.
void Park(KINTERRUPT* i) {
  if (!i->parked.exchange(true)) g_parked.fetch_add(1);
  if (platform::kernel::DpcWorkPending()) return;
  {
    std::lock_guard<std::mutex> l(i->wakeMu);
    i->retry = true;
  }
  i->wake.notify_all();
}

// Services a line kicked for the calling thread, which may take it now, for as long as it
// is kicked for it. Never waits for the interrupt lock: a kick that finds it held goes to
// the holder, who looks once it lets go (the hand-over is made before the second try, so
// a holder that lets go in between is either beaten to the lock or sees it).
void ServiceKicked(KINTERRUPT* i) {
  for (;;) {
    if (!KickedForMe(i)) return;
    std::unique_lock<std::mutex> lock(i->lock, std::try_to_lock);
    if (!lock.owns_lock()) {
      i->kicker.store(kAnyone);
      if (!lock.try_lock()) return;
    }
    platform::kernel::EnterInterruptLock();
    TakeKick(i);
    bool pending;
    {
      std::lock_guard<std::mutex> w(i->wakeMu);
      pending = !i->stop && Pending(i);
      if (pending) {
        // In service before the latched edge is taken, so the jumping test clock never
        // sees an interrupt that is neither pending nor in service.
        g_inService.fetch_add(1);
        if (i->record.mode == Latched) i->edgePending = false;
      }
    }
    if (!pending) {
      lock.unlock();
      platform::kernel::LeaveInterruptLock();
      continue;
    }
    const bool handled = CallServiceRoutineLocked(i);
    lock.unlock();
    platform::kernel::LeaveInterruptLock();  // a DPC the routine queued starts now
    if (i->record.mode != LevelSensitive) continue;
    if (!handled) {
      // Kicked again meanwhile (raised anew): look once more, else wait to be retried.
      if (!i->kick.load() && Pending(i)) Park(i);
    } else if (Pending(i)) {
      Kick(i);  // still asserted: a level line is taken again
    }
  }
}

// The connection's own thread: retries a parked line while no DPC is under way to do it.
void DeliveryThread(KINTERRUPT* i) {
  machine_link::NameThread("interrupt");
  platform::kernel::SetHostUrgency(platform::kernel::HostUrgency::DeviceLevel);
  for (;;) {
    {
      std::unique_lock<std::mutex> l(i->wakeMu);
      i->wake.wait(l, [&] { return i->stop || i->retry; });
      if (i->stop) return;
      i->retry = false;
      i->wake.wait_for(l, std::chrono::microseconds(50), [&] { return i->stop; });
      if (i->stop) return;
    }
    if (Unpark(i)) Kick(i);
    ServiceKicked(i);
    if (t_lookAgain) platform::pci::detail::DeliverDue(false);
  }
}

void DeliveryHook(bool afterDpc) { platform::pci::detail::DeliverDue(afterDpc); }

}  // namespace
}  // namespace platform::pci

namespace platform::pci::detail {

// For the jumping test clock: an interrupt on its way to, or inside, its service
// routine is work in flight (answers 0, a time already come), else nothing is due (-1).
LONGLONG InterruptWorkDue() {
  // Pending first: an interrupt counts as in service before it stops being pending, so
  // one that moves on between the two looks is still seen.
  {
    std::lock_guard<std::mutex> l(S().mu);
    for (auto& si : SlotInterrupts()) {
      KINTERRUPT* i = si.live;
      if (!i || !i->thread.joinable()) continue;  // no delivery without its thread
      std::lock_guard<std::mutex> w(i->wakeMu);
      if (Pending(i)) return 0;
    }
  }
  return g_inService.load() ? 0 : -1;
}

void Wake(KINTERRUPT* i, bool risingEdge) {
  {
    std::lock_guard<std::mutex> l(i->wakeMu);
    if (risingEdge) i->edgePending = true;
  }
  if (machine_link::Threaded()) Kick(i);
}

void DeliverDue(bool afterDpc) {
  if (!machine_link::Threaded()) return;
  // Inside device work or the interrupt lock: the end of it looks again.
  if (t_deviceWork > 0 || t_interruptLocks > 0) {
    t_lookAgain = true;
    if (afterDpc) platform::kernel::MarkInterruptPendingHere();
    return;
  }
  // On a device's thread, the time from here to the end of the DPCs the service routines
  // queue is the machine's, not the device's: it is timed on the thread's own clock. Only
  // the outermost look is timed, and only with a line kicked: any other look returns at
  // once.
  if (t_deviceThread && !t_timingMachineWork && (g_kicked.load() > 0 || (afterDpc && g_parked.load() > 0))) {
    t_timingMachineWork = true;
    const uint64_t begin = ThreadCpuNanoseconds();
    DeliverDue(afterDpc);
    g_machineTimeOnDeviceThreads.fetch_add(ThreadCpuNanoseconds() - begin, std::memory_order_relaxed);
    t_timingMachineWork = false;
    return;
  }
  do {
    t_lookAgain = false;
    DeliverDueOnce(afterDpc);
    afterDpc = false;
  } while (t_lookAgain);
  // Out of the interrupt: the DPCs its service routines queued run here when this thread
  // runs its own (a device's thread), else the DPC thread was woken for them.
  platform::kernel::RunOwnInterruptDpcs();
}

void DeliverDueOnce(bool afterDpc) {
  if (g_kicked.load() == 0 && (!afterDpc || g_parked.load() == 0)) return;
  const KIRQL irql = KeGetCurrentIrql();
  KINTERRUPT* take[16];
  size_t n = 0;
  {
    std::lock_guard<std::mutex> l(S().mu);
    for (auto& si : SlotInterrupts()) {
      KINTERRUPT* i = si.live;
      if (!i) continue;
      if (afterDpc && Unpark(i)) Kick(i);
      if (!KickedForMe(i)) continue;
      if (irql >= i->record.irql) {
        // Above the line's level: taken once this thread's level drops.
        platform::kernel::MarkInterruptPendingHere();
        continue;
      }
      if (n == sizeof take / sizeof take[0]) {
        platform::kernel::MarkInterruptPendingHere();  // the rest at this thread's next look
        break;
      }
      i->users.fetch_add(1);
      take[n++] = i;
    }
  }
  for (size_t k = 0; k < n; ++k) {
    ServiceKicked(take[k]);
    // The last user wakes a disconnect that may wait for it, through a word that is not
    // the interrupt object's: the disconnect may free that as soon as the count is 0.
    if (take[k]->users.fetch_sub(1) == 1) {
      g_servicesEnded.fetch_add(1);
      g_servicesEnded.notify_all();
    }
  }
}

}  // namespace platform::pci::detail

namespace platform::pci {

void EnterDeviceWork() { ++t_deviceWork; }

void BecomeDeviceThread() {
  t_deviceThread = true;
  platform::kernel::SetRunsOwnInterruptDpcs(true);
}

uint64_t MachineTimeOnDeviceThreads() { return g_machineTimeOnDeviceThreads.load(std::memory_order_relaxed); }

bool MachineWorkOnThisThread() { return t_deviceThread && t_timingMachineWork; }

void LeaveDeviceWork() {
  if (--t_deviceWork == 0) DeliverDue(false);
}

ConnectionRecord ConnectionOf(const Slot* slot) {
  std::lock_guard<std::mutex> l(S().mu);
  SlotInterrupt* si = FindSlotInterrupt(slot);
  return si ? si->last : ConnectionRecord{};
}

bool Connected(const Slot* slot) {
  std::lock_guard<std::mutex> l(S().mu);
  SlotInterrupt* si = FindSlotInterrupt(slot);
  return si && si->live;
}

unsigned SynchronizeCount(const Slot* slot) {
  std::lock_guard<std::mutex> l(S().mu);
  SlotInterrupt* si = FindSlotInterrupt(slot);
  if (!si) return 0;
  return si->live ? si->live->synchronizations.load() : si->synchronizations;
}

unsigned Deliveries(const Slot* slot) {
  std::lock_guard<std::mutex> l(S().mu);
  SlotInterrupt* si = FindSlotInterrupt(slot);
  if (!si) return 0;
  return si->live ? si->live->deliveries.load() : si->deliveries;
}

unsigned Refusals(const Slot* slot) {
  std::lock_guard<std::mutex> l(S().mu);
  SlotInterrupt* si = FindSlotInterrupt(slot);
  if (!si) return 0;
  return si->live ? si->live->refusals.load() : si->refusals;
}

bool Service(Slot* slot) {
  KINTERRUPT* live = nullptr;
  {
    std::lock_guard<std::mutex> l(S().mu);
    if (SlotInterrupt* si = FindSlotInterrupt(slot)) live = si->live;
  }
  if (!live) return false;
  std::lock_guard<std::mutex> lock(live->lock);
  {
    std::lock_guard<std::mutex> l(live->wakeMu);
    if (!Pending(live)) return false;
    g_inService.fetch_add(1);
    if (live->record.mode == Latched) live->edgePending = false;
  }
  return CallServiceRoutineLocked(live);
}

}  // namespace platform::pci

NTSTATUS IoConnectInterrupt(PKINTERRUPT* InterruptObject, PKSERVICE_ROUTINE ServiceRoutine, PVOID ServiceContext,
                            PKSPIN_LOCK SpinLock, ULONG Vector, KIRQL Irql, KIRQL SynchronizeIrql,
                            KINTERRUPT_MODE InterruptMode, BOOLEAN ShareVector, KAFFINITY ProcessorEnableMask,
                            BOOLEAN FloatingSave) {
  State& s = S();
  KINTERRUPT* i = nullptr;
  {
    std::lock_guard<std::mutex> l(s.mu);
    NTSTATUS failure = STATUS_SUCCESS;
    if (ShouldFail(Operation::kConnectInterrupt, &failure)) return failure;
    if (!InterruptObject || !ServiceRoutine) return STATUS_INVALID_PARAMETER;
    Slot* slot = nullptr;
    for (Slot* x : s.slots)
      if (x->vector() == Vector) slot = x;
    if (!slot) return STATUS_INVALID_PARAMETER;
    SlotInterrupt* si = FindSlotInterrupt(slot);
    if (si && si->live) return STATUS_INVALID_PARAMETER;
    if (!si) {
      SlotInterrupts().push_back(SlotInterrupt{slot, nullptr, {}, 0, 0, 0});
      si = &SlotInterrupts().back();
    }
    i = new KINTERRUPT;
    i->routine = ServiceRoutine;
    i->context = ServiceContext;
    i->slot = slot;
    i->record = ConnectionRecord{slot,
                                 Vector,
                                 Irql,
                                 SynchronizeIrql,
                                 InterruptMode,
                                 ShareVector != FALSE,
                                 ProcessorEnableMask,
                                 FloatingSave != FALSE,
                                 SpinLock != nullptr};
    // A latched line that is already up counts as one edge.
    i->edgePending = slot->device().InterruptLine();
    si->live = i;
    si->last = i->record;
  }
  if (machine_link::Threaded()) {
    static const bool hooked = (platform::kernel::SetInterruptDeliveryHook(DeliveryHook), true);
    (void)hooked;
    i->thread = std::thread(DeliveryThread, i);
    // A line already up is taken at once, on this thread.
    if (i->slot->device().InterruptLine()) Kick(i);
    detail::DeliverDue(false);
  }
  *InterruptObject = i;
  return STATUS_SUCCESS;
}

VOID IoDisconnectInterrupt(PKINTERRUPT InterruptObject) {
  State& s = S();
  if (!InterruptObject) return;
  {
    std::lock_guard<std::mutex> l(s.mu);
    SlotInterrupt* si = nullptr;
    for (auto& x : SlotInterrupts())
      if (x.live == InterruptObject) si = &x;
    if (!si) {
      FaultLocked("IoDisconnectInterrupt(%p): not connected", (void*)InterruptObject);
      return;
    }
    si->live = nullptr;
    si->deliveries = InterruptObject->deliveries;
    si->refusals = InterruptObject->refusals;
    si->synchronizations = InterruptObject->synchronizations;
  }
  {
    std::lock_guard<std::mutex> l(InterruptObject->wakeMu);
    InterruptObject->stop = true;
  }
  InterruptObject->wake.notify_all();
  if (InterruptObject->thread.joinable()) InterruptObject->thread.join();
  // Wait out the threads that picked it for service before it went, and a service
  // routine another thread may be running: asleep, so that a user this thread would keep
  // off its processor (this one in the fixed-priority class, the user not) gets to finish.
  for (;;) {
    const unsigned ended = g_servicesEnded.load();
    if (InterruptObject->users.load() == 0) break;
    g_servicesEnded.wait(ended);
  }
  { std::lock_guard<std::mutex> l(InterruptObject->lock); }
  TakeKick(InterruptObject);
  Unpark(InterruptObject);
  delete InterruptObject;
}

BOOLEAN KeSynchronizeExecution(PKINTERRUPT Interrupt, PKSYNCHRONIZE_ROUTINE SynchronizeRoutine,
                               PVOID SynchronizeContext) {
  BOOLEAN r;
  {
    std::lock_guard<std::mutex> l(Interrupt->lock);
    platform::kernel::EnterInterruptLock();
    ++t_interruptLocks;
    Interrupt->synchronizations++;
    KIRQL old;
    KeRaiseIrql(Interrupt->record.synchronizeIrql, &old);
    r = SynchronizeRoutine(SynchronizeContext);
    KeLowerIrql(old);
    --t_interruptLocks;
  }
  platform::kernel::LeaveInterruptLock();
  // An interrupt raised while the lock was held is taken now: one this thread raised, or
  // one handed to it as the lock's holder.
  DeliverDue(false);
  return r;
}
