// What the KS entry points and the Plug and Play harness share.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ks/harness.h"
#include "platform/ks/host.h"

namespace platform::ks::detail {

struct FilterObject;

struct Factory {
  KSFILTERFACTORY Public{};
  std::u16string ReferenceString;
  std::vector<GUID> Categories;
};

// The class driver's own record of a device, beside the KSDEVICE it hands out.
struct DeviceHost {
  KSHARNESS_BUS_DATA BusData = nullptr;
  PVOID BusContext = nullptr;
  AdapterRegistration Adapter;
  uint64_t Sequence = 0;  // order of addition
  std::vector<std::unique_ptr<Factory>> Factories;
  std::vector<PinlessRecord> Pinless;
  // The factories' interfaces are registered when created but enabled only once the
  // device's Start has completed, until it stops or goes: applications list and open only
  // enabled interfaces.
  bool InterfacesEnabled = false;

  // What the Plug and Play side must know of the handles applications hold. HandlesLock
  // is taken before a filter's control lock, never while one is held.
  std::mutex HandlesLock;
  // The open filters; a filter counts until its last pin has closed.
  std::vector<FilterObject*> Filters;
  // Set by a completed Start, cleared once a stop has been agreed: no pin is created on a
  // device that is stopping or stopped.
  std::atomic<bool> Running{false};
  // Surprise-removed, or agreed to be removed: nothing is opened any more.
  bool Gone = false;
  // The final removal a surprise removal owes, run when the last filter has closed.
  std::function<void()> RemoveAtLastClose;
};

// Every device the class driver serves, under one lock.
struct Registry {
  std::mutex lock;
  std::map<PDRIVER_OBJECT, const KSDEVICE_DESCRIPTOR*> drivers;
  std::map<PKSDEVICE, DeviceHost*> devices;
  uint64_t nextSequence = 0;
  NTSTATUS failNextInitialize = STATUS_SUCCESS;
};
Registry& TheRegistry();
// The registered devices in the order they were added (call with the lock held).
std::vector<std::pair<PKSDEVICE, DeviceHost*>> DevicesInOrder(Registry& r);

void RegisterDevice(PKSDEVICE Device, DeviceHost* Host);
void UnregisterDevice(PKSDEVICE Device);
void ForgetDriver(PDRIVER_OBJECT DriverObject);
// A stopped or removed device's factories and pinless declarations go away.
void ForgetFactories(PKSDEVICE Device);
// Enables or disables every interface of the device's factories and pinless filters.
void SetInterfacesEnabled(PKSDEVICE Device, bool Enabled);

// The class driver's record of a registered device, or null.
DeviceHost* HostOf(PKSDEVICE Device);
// The class driver's part of a stop query: refused (STATUS_DEVICE_BUSY) while any pin of
// the device is open, since a stopped device's pins could neither stream nor step down
// through the driver; agreed, no pin is created until the next Start.
NTSTATUS QueryStopDevice(DeviceHost* Host);
// The class driver's part of a remove query: refused (STATUS_DEVICE_BUSY) while any
// filter of the device is open; agreed, nothing is opened on it any more. A cancelled
// removal opens it again.
NTSTATUS QueryRemoveDevice(DeviceHost* Host);
void CancelRemoveDevice(DeviceHost* Host);
// The device has gone: every pin is stepped down to STOP through the driver (its queued
// frames go back cancelled), and from here on requests on the device's filters and pins
// fail with STATUS_DEVICE_REMOVED; closing them still works. True when no filter is
// open, so the final removal is due now; otherwise RemoveAtLastClose runs when the last
// one has closed.
bool SurpriseRemoveDevice(DeviceHost* Host, std::function<void()> RemoveAtLastClose);
size_t OpenFilterCount(DeviceHost* Host);

}  // namespace platform::ks::detail
