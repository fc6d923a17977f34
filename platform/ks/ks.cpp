/*
 * Keeps one process-wide registry, under a single mutex, that maps each driver object to the
 * descriptor it registered and each KS device to the class driver's host record.
 * KsInitializeDriver fills the first map, and RegisterDevice and UnregisterDevice fill the second.
 * Bus-data transfers and adapter registration find the device's host through it and act on that
 * record. FailNextInitializeDriver arms a one-shot failure that the next KsInitializeDriver call
 * consumes.
 */
#include <algorithm>

#include "platform/ks/ks_internal.h"

namespace platform::ks {

namespace detail {

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

// The map is ordered by pointer value, so sorting by Sequence is what gives addition order: hosts
// with Sequence 0 and 1 come back as 0, 1 whatever their addresses.
std::vector<std::pair<PKSDEVICE, DeviceHost*>> DevicesInOrder(Registry& r) {
  std::vector<std::pair<PKSDEVICE, DeviceHost*>> list(r.devices.begin(), r.devices.end());
  std::sort(list.begin(), list.end(),
            [](const auto& a, const auto& b) { return a.second->Sequence < b.second->Sequence; });
  return list;
}

}  // namespace detail

namespace {

using detail::Registry;
using detail::TheRegistry;

// Null for a device never registered or already unregistered; the callers below then do nothing.
detail::DeviceHost* FindHost(PKSDEVICE Device) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> hold(r.lock);
  auto it = r.devices.find(Device);
  return it == r.devices.end() ? nullptr : it->second;
}

ULONG TransferBusData(PKSDEVICE Device, ULONG DataType, PVOID Buffer, ULONG Offset, ULONG Length, BOOLEAN Write) {
  detail::DeviceHost* host = FindHost(Device);
  if (!host || !host->BusData || !Buffer) return 0;
  ULONG done = host->BusData(host->BusContext, DataType, Buffer, Offset, Length, Write);
  // The callback's count is clamped to the request: a callback reporting 300 bytes for a 256-byte
  // request yields 256.
  return done > Length ? Length : done;
}

}  // namespace

const KSDEVICE_DESCRIPTOR* RegisteredDescriptor(PDRIVER_OBJECT DriverObject) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> hold(r.lock);
  auto it = r.drivers.find(DriverObject);
  return it == r.drivers.end() ? nullptr : it->second;
}

void FailNextInitializeDriver(NTSTATUS Status) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> hold(r.lock);
  r.failNextInitialize = Status;
}

namespace detail {

void RegisterDevice(PKSDEVICE Device, DeviceHost* Host) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> hold(r.lock);
  // Sequence numbers only grow and are not reused after a device is unregistered.
  Host->Sequence = r.nextSequence++;
  r.devices[Device] = Host;
}

DeviceHost* HostOf(PKSDEVICE Device) { return FindHost(Device); }

void UnregisterDevice(PKSDEVICE Device) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> hold(r.lock);
  auto it = r.devices.find(Device);
  if (it == r.devices.end()) return;
  // Only the map entry is erased; the host record itself is not deleted here.
  it->second->Factories.clear();
  it->second->Pinless.clear();
  r.devices.erase(it);
}

void ForgetDriver(PDRIVER_OBJECT DriverObject) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> hold(r.lock);
  r.drivers.erase(DriverObject);
}

}  // namespace detail
}  // namespace platform::ks

using namespace platform::ks;

NTSTATUS KsInitializeDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                            const KSDEVICE_DESCRIPTOR* Descriptor) {
  if (!DriverObject) return STATUS_INVALID_PARAMETER;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> hold(r.lock);
  // One-shot: the armed status is returned once and then cleared, and nothing is recorded for this
  // driver object.
  if (r.failNextInitialize != STATUS_SUCCESS) {
    NTSTATUS status = r.failNextInitialize;
    r.failNextInitialize = STATUS_SUCCESS;
    return status;
  }
  // The descriptor is kept by address, not copied: it is the driver's static table.
  r.drivers[DriverObject] = Descriptor;
  return STATUS_SUCCESS;
}

ULONG KsDeviceGetBusData(PKSDEVICE Device, ULONG DataType, PVOID Buffer, ULONG Offset, ULONG Length) {
  return TransferBusData(Device, DataType, Buffer, Offset, Length, FALSE);
}

ULONG KsDeviceSetBusData(PKSDEVICE Device, ULONG DataType, PVOID Buffer, ULONG Offset, ULONG Length) {
  return TransferBusData(Device, DataType, Buffer, Offset, Length, TRUE);
}

VOID KsDeviceRegisterAdapterObject(PKSDEVICE Device, PADAPTER_OBJECT AdapterObject, ULONG MaxMappingsByteCount,
                                   ULONG MappingTableStride) {
  detail::DeviceHost* host = FindHost(Device);
  // A device the registry does not know is ignored; a repeated call overwrites the earlier
  // registration.
  if (!host) return;
  host->Adapter.Adapter = AdapterObject;
  host->Adapter.MaxMappingsByteCount = MaxMappingsByteCount;
  host->Adapter.MappingTableStride = MappingTableStride;
}
