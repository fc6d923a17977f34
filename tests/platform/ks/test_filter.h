// A small filter of the tests' own, with a trace of every dispatch call, a device that
// offers it, and a client that opens it.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/machine.h"
#include "platform/ks/client.h"
#include "platform/ks/harness.h"
#include "platform/ks/host.h"

namespace ks_test {

namespace pk = platform::kernel;
namespace ks = platform::ks;

// Every append and every take holds g_traceLock, so filter, pin and device routines can trace from
// any thread while the test reads the trace.
inline std::mutex g_traceLock;
inline std::vector<std::string> g_trace;
inline void Trace(const std::string& line) {
  std::lock_guard<std::mutex> hold(g_traceLock);
  g_trace.push_back(line);
}
// Swaps the collected lines out and leaves the trace empty, so each call returns only what was
// traced since the last take; SetUp and TearDown call it to throw away lines no test asked for.
inline std::vector<std::string> TakeTrace() {
  std::lock_guard<std::mutex> hold(g_traceLock);
  std::vector<std::string> t;
  t.swap(g_trace);
  return t;
}

inline constexpr GUID kRef = {0x5E5E0001, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0x00}};
inline constexpr GUID kSubA = {0x5E5E00A0, 0, 0x10, {0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71}};
inline constexpr GUID kSubB = {0x5E5E00B0, 0, 0x10, {0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71}};

// SampleSize only tags a range; ranges 1 and 2 share kSubA, so the SampleSize in the SetDataFormat
// trace is what shows which of them was matched.
inline KSDATARANGE MakeRange(const GUID& sub, ULONG sampleSize) {
  KSDATARANGE r{};
  r.FormatSize = sizeof(KSDATARANGE);
  r.SampleSize = sampleSize;
  r.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
  r.SubFormat = sub;
  r.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
  return r;
}

// Ranges: 0 = sub-format B, 1 and 2 = sub-format A (told apart by SampleSize 1 and 2).
inline KSDATARANGE g_range0 = MakeRange(kSubB, 0);
inline KSDATARANGE g_range1 = MakeRange(kSubA, 1);
inline KSDATARANGE g_range2 = MakeRange(kSubA, 2);
// The capture pin offers all three entries; the bridge pin offers only &g_ranges[1], the
// sub-format A range with SampleSize 1.
inline PKSDATARANGE g_ranges[] = {&g_range0, &g_range1, &g_range2};

// What the test's pin routines do beyond tracing.
struct PinBehaviour {
  // An unset member makes its routine return its default: STATUS_SUCCESS for every routine except
  // PinProcess, which returns STATUS_PENDING.
  std::function<NTSTATUS(PKSPIN, const KSDATARANGE*)> setDataFormat;
  std::function<NTSTATUS(PKSPIN, PIRP)> create;
  std::function<NTSTATUS(PKSPIN)> process;
  std::function<NTSTATUS(PKSPIN, KSSTATE, KSSTATE)> setDeviceState;
  std::function<NTSTATUS(PKSFILTER, PIRP)> filterCreate;
  // The device's answers to the Plug and Play queries (success when unset).
  std::function<NTSTATUS()> queryStop;
  std::function<NTSTATUS()> queryRemove;
};
inline PinBehaviour g_behaviour;
inline PKSDEVICE g_device = nullptr;

// Traces before it checks, so the trace shows the call even when an expectation fails or the
// behaviour refuses; the IRP must resolve to this filter and to no pin.
inline NTSTATUS FilterCreate(PKSFILTER f, PIRP irp) {
  Trace("filter Create");
  EXPECT_EQ(KsGetFilterFromIrp(irp), f);
  EXPECT_EQ(KsGetPinFromIrp(irp), nullptr);
  EXPECT_EQ(KsGetDevice(f), g_device);
  return g_behaviour.filterCreate ? g_behaviour.filterCreate(f, irp) : STATUS_SUCCESS;
}
inline NTSTATUS FilterClose(PKSFILTER f, PIRP irp) {
  Trace("filter Close");
  EXPECT_EQ(KsGetFilterFromIrp(irp), f);
  return STATUS_SUCCESS;
}
// For example, matching range 2 while a format is already set traces "pin SetDataFormat range 2
// (running)". The behaviour sees only the pin and the matched range.
inline NTSTATUS PinSetDataFormat(PKSPIN pin, PKSDATAFORMAT old, PKSMULTIPLE_ITEM, const KSDATARANGE* range,
                                 const KSATTRIBUTE_LIST*) {
  Trace("pin SetDataFormat range " + std::to_string(range->SampleSize) + (old ? " (running)" : ""));
  return g_behaviour.setDataFormat ? g_behaviour.setDataFormat(pin, range) : STATUS_SUCCESS;
}
inline NTSTATUS PinCreate(PKSPIN pin, PIRP irp) {
  Trace("pin Create");
  EXPECT_EQ(KsGetPinFromIrp(irp), pin);
  EXPECT_EQ(KsGetFilterFromIrp(irp), KsPinGetParentFilter(pin));
  EXPECT_EQ(KsGetDevice(pin), g_device);
  return g_behaviour.create ? g_behaviour.create(pin, irp) : STATUS_SUCCESS;
}
inline NTSTATUS PinClose(PKSPIN pin, PIRP irp) {
  Trace("pin Close");
  EXPECT_EQ(KsGetPinFromIrp(irp), pin);
  return STATUS_SUCCESS;
}
// Left out of the trace.
inline NTSTATUS PinProcess(PKSPIN pin) { return g_behaviour.process ? g_behaviour.process(pin) : STATUS_PENDING; }
inline NTSTATUS PinSetDeviceState(PKSPIN pin, KSSTATE to, KSSTATE from) {
  // The arguments come in as (to, from), but the trace prints from->to: going from KSSTATE_STOP to
  // KSSTATE_ACQUIRE traces "0->1".
  Trace("pin SetDeviceState " + std::to_string(from) + "->" + std::to_string(to));
  return g_behaviour.setDeviceState ? g_behaviour.setDeviceState(pin, to, from) : STATUS_SUCCESS;
}

// Positional, in KSPIN_DISPATCH member order: Create, Close, Process, Reset (none), SetDataFormat,
// SetDeviceState, then no Connect, Disconnect, Clock or Allocator.
inline const KSPIN_DISPATCH kPinDispatch = {PinCreate,         PinClose, PinProcess, nullptr, PinSetDataFormat,
                                            PinSetDeviceState, nullptr,  nullptr,    nullptr, nullptr};
inline const KSFILTER_DISPATCH kFilterDispatch = {FilterCreate, FilterClose, nullptr, nullptr};

// One framing item: 4 frames in nonpaged kernel memory, each exactly 4096 bytes, because the
// minimum and maximum frame sizes are equal.
inline KSALLOCATOR_FRAMING_EX MakeFraming() {
  KSALLOCATOR_FRAMING_EX f{};
  f.CountItems = 1;
  f.FramingItem[0].MemoryType = KSMEMORY_TYPE_KERNEL_NONPAGED;
  f.FramingItem[0].Frames = 4;
  f.FramingItem[0].FramingRange.Range.MinFrameSize = 4096;
  f.FramingItem[0].FramingRange.Range.MaxFrameSize = 4096;
  return f;
}
inline const KSALLOCATOR_FRAMING_EX kFraming = MakeFraming();

// Pin 0: the capture pin (one instance); pin 1: a bridge pin.
inline KSPIN_DESCRIPTOR_EX MakePin(bool bridge) {
  // The bridge pin gets no dispatch, one inbound range, no category, no framing and
  // InstancesPossible 0. The capture pin gets three outbound ranges and one instance, and it is
  // processed at dispatch level and only in the run state.
  KSPIN_DESCRIPTOR_EX p{};
  p.Dispatch = bridge ? nullptr : &kPinDispatch;
  p.PinDescriptor.DataRangesCount = bridge ? 1 : 3;
  p.PinDescriptor.DataRanges = bridge ? &g_ranges[1] : g_ranges;
  p.PinDescriptor.DataFlow = bridge ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
  p.PinDescriptor.Communication = bridge ? KSPIN_COMMUNICATION_BRIDGE : KSPIN_COMMUNICATION_BOTH;
  p.PinDescriptor.Category = bridge ? nullptr : &PIN_CATEGORY_CAPTURE;
  p.Flags = bridge ? 0 : KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING | KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY;
  p.InstancesPossible = bridge ? 0 : 1;
  p.AllocatorFraming = bridge ? nullptr : &kFraming;
  return p;
}
// SetUp rebuilds both entries, so a test that edits a descriptor does not pass the edit on to the
// next test.
inline KSPIN_DESCRIPTOR_EX g_pins[2] = {MakePin(false), MakePin(true)};
inline const GUID kCategories[] = {KSCATEGORY_CAPTURE};
// Filled in by SetUp. DeviceStart hands its address to KsCreateFilterFactory, so it must be
// complete before the device starts.
inline KSFILTER_DESCRIPTOR g_filter{};

// Builds the one filter factory from g_filter when the device starts; its status becomes Start's
// status.
inline NTSTATUS DeviceStart(PKSDEVICE device, PIRP, PCM_RESOURCE_LIST, PCM_RESOURCE_LIST) {
  return KsCreateFilterFactory(device->FunctionalDeviceObject, &g_filter, nullptr, nullptr, 0, nullptr, nullptr,
                               nullptr);
}
// The device's Plug and Play routines past Start, traced ("device ...").
inline NTSTATUS DeviceQuery(const char* what, const std::function<NTSTATUS()>& answer) {
  // Appended rather than concatenated: gcc 12 at -O1 warns of an overrun inside the
  // temporary that `std::string("device ") + what` builds, which is not one.
  std::string line = "device ";
  line += what;
  Trace(line);
  return answer ? answer() : STATUS_SUCCESS;
}
// Only QueryStop and QueryRemove can be made to fail, through g_behaviour; the other routines
// below only trace.
inline NTSTATUS DeviceQueryStop(PKSDEVICE, PIRP) { return DeviceQuery("QueryStop", g_behaviour.queryStop); }
inline NTSTATUS DeviceQueryRemove(PKSDEVICE, PIRP) { return DeviceQuery("QueryRemove", g_behaviour.queryRemove); }
inline VOID DeviceCancelStop(PKSDEVICE, PIRP) { Trace("device CancelStop"); }
inline VOID DeviceStop(PKSDEVICE, PIRP) { Trace("device Stop"); }
inline VOID DeviceCancelRemove(PKSDEVICE, PIRP) { Trace("device CancelRemove"); }
inline VOID DeviceRemove(PKSDEVICE, PIRP) { Trace("device Remove"); }
inline VOID DeviceSurpriseRemoval(PKSDEVICE, PIRP) { Trace("device SurpriseRemoval"); }
// Built in a lambda so every member not named here stays zero.
inline const KSDEVICE_DISPATCH kDeviceDispatch = [] {
  KSDEVICE_DISPATCH d{};
  d.Start = DeviceStart;
  d.QueryStop = DeviceQueryStop;
  d.CancelStop = DeviceCancelStop;
  d.Stop = DeviceStop;
  d.QueryRemove = DeviceQueryRemove;
  d.CancelRemove = DeviceCancelRemove;
  d.Remove = DeviceRemove;
  d.SurpriseRemoval = DeviceSurpriseRemoval;
  return d;
}();
// No filter descriptors are given here: the filter comes from the factory that DeviceStart
// creates.
inline const KSDEVICE_DESCRIPTOR kDeviceDescriptor = {&kDeviceDispatch, 0, nullptr};
inline NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
  return KsInitializeDriver(driver, path, &kDeviceDescriptor);
}

// Because KSDATARANGE is the same structure as KSDATAFORMAT, the range builder yields a format
// with SampleSize 0.
inline KSDATAFORMAT FormatOf(const GUID& sub) {
  KSDATAFORMAT f = MakeRange(sub, 0);
  return f;
}

class KsFilterTest : public ::testing::Test {
 protected:
  // The order matters. The machine and the faults are reset, then the behaviours, pins and filter
  // descriptor are rebuilt, all before the harness loads and starts the device that reads them.
  // SetUp then requires exactly one capture filter in the listing.
  void SetUp() override {
    pk::ResetMachine();
    ks::ClearKsFaults();
    g_behaviour = PinBehaviour{};
    g_pins[0] = MakePin(false);
    g_pins[1] = MakePin(true);
    g_filter = KSFILTER_DESCRIPTOR{};
    g_filter.Dispatch = &kFilterDispatch;
    g_filter.Version = KSFILTER_DESCRIPTOR_VERSION;
    g_filter.ReferenceGuid = &kRef;
    g_filter.PinDescriptorsCount = 2;
    g_filter.PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX);
    g_filter.PinDescriptors = g_pins;
    g_filter.CategoriesCount = 1;
    g_filter.Categories = kCategories;
    ASSERT_EQ(harness.Load(), STATUS_SUCCESS);
    size_t index = 0;
    ASSERT_EQ(harness.AddDevice(nullptr, nullptr, &index), STATUS_SUCCESS);
    ASSERT_EQ(harness.StartDevice(index, nullptr, nullptr), STATUS_SUCCESS);
    g_device = harness.Device(index);
    auto list = client->ListFilters(KSCATEGORY_CAPTURE);
    ASSERT_EQ(list.size(), 1u);
    listing = list[0];
    TakeTrace();
  }
  void TearDown() override {
    // The behaviours capture the test's locals, which are gone by now.
    g_behaviour = PinBehaviour{};
    // The behaviours are cleared before the client goes, so routines run while its handles close
    // find no stale captures. Verifier failures gathered up to here become test failures.
    client.reset();
    ks::ClearKsFaults();
    for (const auto& f : pk::TakeVerifierFailures()) ADD_FAILURE() << pk::FormatVerifierFailure(f);
    TakeTrace();
  }
  // The next pin created is kept in *pin (its Create succeeds).
  void KeepPinOnCreate(PKSPIN* pin) {
    // Captures the pointer itself, so *pin must still exist when the pin is created.
    g_behaviour.create = [pin](PKSPIN p, PIRP) {
      *pin = p;
      return STATUS_SUCCESS;
    };
  }
  HANDLE OpenFilter() {
    HANDLE h = nullptr;
    // On failure the test goes on and the handle stays nullptr.
    EXPECT_EQ(client->OpenFilter(listing, &h), STATUS_SUCCESS);
    return h;
  }
  HANDLE OpenPin(HANDLE filter, const GUID& sub = kSubA) {
    HANDLE h = nullptr;
    KSDATAFORMAT f = FormatOf(sub);
    // Always pin id 0, the capture pin. The default kSubA can match ranges 1 or 2; kSubB matches
    // only range 0.
    EXPECT_EQ(client->CreatePin(filter, 0, &f, &h), STATUS_SUCCESS);
    return h;
  }

  // Entry serves as the driver entry, and each test gets a fresh client.
  ks::PnpHarness harness{Entry};
  std::unique_ptr<ks::KsClient> client = std::make_unique<ks::KsClient>();
  ks::FilterListing listing{};
};

}  // namespace ks_test
