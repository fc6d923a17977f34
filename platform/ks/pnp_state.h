// Plug and Play: what the open handles decide. One state per device, under one lock,
// that the harness, filter creation, pin creation and every request on the device's
// filters and pins consult (the rules themselves are listed in harness.h).
//
// The lock is a leaf: nothing else is taken under it and no driver code runs under it,
// so a filter's control lock or a pin's queue lock may be held while it is taken. A
// query is decided whole under it: a refused query changes nothing, and an open or a pin
// creation that arrives while the driver is being asked waits for its answer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/ks/ks.h"

namespace platform::ks::detail {

struct FilterObject;

enum class PnpPhase {
  Stopped,        // never started, stopped, or its Start failed: no pin is created
  Started,        // filters are opened and pins created
  StopQueried,    // the class driver agreed to a stop and the driver is being asked
  RemoveQueried,  // likewise for an orderly remove
  Removing,       // a removal is agreed: nothing is opened any more
  Gone,           // surprise-removed: every request fails with STATUS_DEVICE_REMOVED
};

struct PnpState {
  std::mutex Lock;
  std::condition_variable Changed;  // a query answered, a step-down over
  PnpPhase Phase = PnpPhase::Stopped;
  PnpPhase BeforeQuery = PnpPhase::Stopped;  // where a refused query returns to
  // The open filters; a filter counts until its last pin has closed.
  std::vector<FilterObject*> Filters;
  // Pins open, or admitted and being created.
  size_t Pins = 0;
  // A surprise removal is stepping the pins down: no filter is let go meanwhile.
  bool SteppingDown = false;
  // The final removal a surprise removal owes, run when the last filter has closed.
  std::function<void()> RemoveAtLastClose;
};

// ---- The harness's side ----------------------------------------------------------------
// A completed Start: filters may be opened and pins created.
void DeviceStarted(PnpState* State);
// The class driver's part of a stop query: refused (STATUS_DEVICE_BUSY) while any pin of
// the device is open or being created, since a stopped device's pins could neither
// stream nor step down through the driver; agreed, the driver is asked next, and
// AnswerQuery gives the outcome.
NTSTATUS QueryStopDevice(PnpState* State);
// The class driver's part of a remove query: refused (STATUS_DEVICE_BUSY) while any
// filter of the device is open; agreed, the driver is asked next, and AnswerQuery gives
// the outcome. A removal agreed opens nothing any more.
NTSTATUS QueryRemoveDevice(PnpState* State);
// The driver's answer to the query under way: agreed, the device is stopped (or being
// removed); refused, it is where it was before the query. What waited for it goes on.
void AnswerQuery(PnpState* State, bool Agreed);
// The device has gone: from here on requests on its filters and pins fail with
// STATUS_DEVICE_REMOVED and nothing is opened; then every pin is stepped down to STOP
// through the driver (its queued frames go back cancelled); closing still works. True
// when no filter is open, so the final removal is due now; otherwise RemoveAtLastClose
// runs, on the closing thread, when the last one has closed.
bool SurpriseRemoveDevice(PnpState* State, std::function<void()> RemoveAtLastClose);
size_t OpenFilterCount(PnpState* State);

// ---- The handles' side (a null state: a device the class driver does not serve) ----------
// A new filter, its control lock held by the caller, counts among the device's handles;
// refused with what an open after its interfaces went gets (STATUS_OBJECT_NAME_NOT_FOUND)
// unless the device is started.
NTSTATUS AdmitFilter(PnpState* State, FilterObject* Filter);
// The filter no longer counts; the last one of a surprise-removed device runs the
// device's final removal (on this thread: the close of the last handle is what the
// removal waited for).
void ForgetFilter(PnpState* State, FilterObject* Filter);
// A pin about to be created, under its filter's control lock: STATUS_DEVICE_REMOVED on a
// gone device, STATUS_DEVICE_NOT_READY on one not started; admitted, it counts until
// ForgetPin.
NTSTATUS AdmitPin(PnpState* State);
void ForgetPin(PnpState* State);
// Whether a request on the device's filters and pins may reach the driver:
// STATUS_DEVICE_REMOVED once it has gone, else STATUS_SUCCESS.
NTSTATUS RequestStatus(PnpState* State);

}  // namespace platform::ks::detail
