#include "platform/ks/pnp_state.h"

#include <algorithm>

#include "platform/ks/ks_objects.h"

namespace platform::ks::detail {

namespace {

bool Querying(const PnpState* s) { return s->Phase == PnpPhase::StopQueried || s->Phase == PnpPhase::RemoveQueried; }

// With the lock held: waits until no query is with the driver, so that a refused query
// leaves no trace on an open or a pin creation that came meanwhile.
void WaitForAnswer(PnpState* s, std::unique_lock<std::mutex>& hold) {
  s->Changed.wait(hold, [&] { return !Querying(s); });
}

}  // namespace

void DeviceStarted(PnpState* State) {
  std::lock_guard<std::mutex> hold(State->Lock);
  State->Phase = PnpPhase::Started;
}

NTSTATUS QueryStopDevice(PnpState* State) {
  std::lock_guard<std::mutex> hold(State->Lock);
  if (State->Pins > 0) return STATUS_DEVICE_BUSY;
  State->BeforeQuery = State->Phase;
  State->Phase = PnpPhase::StopQueried;
  return STATUS_SUCCESS;
}

NTSTATUS QueryRemoveDevice(PnpState* State) {
  std::lock_guard<std::mutex> hold(State->Lock);
  if (!State->Filters.empty()) return STATUS_DEVICE_BUSY;
  State->BeforeQuery = State->Phase;
  State->Phase = PnpPhase::RemoveQueried;
  return STATUS_SUCCESS;
}

void AnswerQuery(PnpState* State, bool Agreed) {
  {
    std::lock_guard<std::mutex> hold(State->Lock);
    if (!Querying(State)) return;
    const PnpPhase agreed = State->Phase == PnpPhase::StopQueried ? PnpPhase::Stopped : PnpPhase::Removing;
    State->Phase = Agreed ? agreed : State->BeforeQuery;
  }
  State->Changed.notify_all();
}

bool SurpriseRemoveDevice(PnpState* State, std::function<void()> RemoveAtLastClose) {
  std::vector<FilterObject*> filters;
  {
    // Gone before any pin is stepped down: a request that meets the removal under way
    // fails as every later one does.
    std::lock_guard<std::mutex> hold(State->Lock);
    State->Phase = PnpPhase::Gone;
    State->SteppingDown = true;
    filters = State->Filters;
  }
  for (FilterObject* f : filters) {
    // A filter being opened holds its control lock until its Create is over; a pin being
    // created holds it until the pin is in the list.
    std::lock_guard<std::recursive_mutex> control(f->Control);
    for (PinObject* p : f->Pins) {
      // Stepped down while the driver still has its device, one state at a time as any
      // client's STOP; a step the driver refuses leaves the pin where it is, and only
      // its close is left to it.
      SetPinState(p, KSSTATE_STOP);
    }
  }
  bool removeNow;
  {
    std::lock_guard<std::mutex> hold(State->Lock);
    State->SteppingDown = false;
    removeNow = State->Filters.empty();
    if (!removeNow) State->RemoveAtLastClose = std::move(RemoveAtLastClose);
  }
  State->Changed.notify_all();
  return removeNow;
}

size_t OpenFilterCount(PnpState* State) {
  std::lock_guard<std::mutex> hold(State->Lock);
  return State->Filters.size();
}

NTSTATUS AdmitFilter(PnpState* State, FilterObject* Filter) {
  if (!State) return STATUS_SUCCESS;
  std::unique_lock<std::mutex> hold(State->Lock);
  WaitForAnswer(State, hold);
  if (State->Phase != PnpPhase::Started) return STATUS_OBJECT_NAME_NOT_FOUND;
  State->Filters.push_back(Filter);
  return STATUS_SUCCESS;
}

void ForgetFilter(PnpState* State, FilterObject* Filter) {
  if (!State) return;
  std::function<void()> removal;
  {
    std::unique_lock<std::mutex> hold(State->Lock);
    // A surprise removal looks at the filters it took when it began.
    State->Changed.wait(hold, [&] { return !State->SteppingDown; });
    auto it = std::find(State->Filters.begin(), State->Filters.end(), Filter);
    if (it != State->Filters.end()) State->Filters.erase(it);
    if (State->Filters.empty()) removal.swap(State->RemoveAtLastClose);
  }
  if (removal) removal();
}

NTSTATUS AdmitPin(PnpState* State) {
  if (!State) return STATUS_SUCCESS;
  std::unique_lock<std::mutex> hold(State->Lock);
  WaitForAnswer(State, hold);
  if (State->Phase == PnpPhase::Gone) return STATUS_DEVICE_REMOVED;
  // A stopped (or stopping) device has nothing to stream with: the request fails rather
  // than waits for a Start that may never come.
  if (State->Phase != PnpPhase::Started) return STATUS_DEVICE_NOT_READY;
  State->Pins++;
  return STATUS_SUCCESS;
}

void ForgetPin(PnpState* State) {
  if (!State) return;
  std::lock_guard<std::mutex> hold(State->Lock);
  State->Pins--;
}

NTSTATUS RequestStatus(PnpState* State) {
  if (!State) return STATUS_SUCCESS;
  std::lock_guard<std::mutex> hold(State->Lock);
  return State->Phase == PnpPhase::Gone ? STATUS_DEVICE_REMOVED : STATUS_SUCCESS;
}

}  // namespace platform::ks::detail
