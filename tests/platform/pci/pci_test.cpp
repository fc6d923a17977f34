#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include "platform/kernel/machine.h"
#include "platform/pci/host.h"
#include "tests/support/host_class.h"
#include "tests/support/bounded_call.h"
#include "tests/support/physical_address.h"
#include "tests/support/wait_until.h"

namespace pci = platform::pci;
namespace machine = platform::kernel;

namespace {

// A register file that records what reached it.
class RecordingDevice : public pci::Device {
 public:
  RecordingDevice() {
    SetWindowLength(0, 0x1000);
    SetWindowLength(2, 0x200);
    SetConfigDword(0x00, 0x5678ABCD);
    SetConfigDword(0x08, 0x04000001);
    SetConfigWritable(0x40, 2);
  }
  ULONG ReadRegister(unsigned window, ULONG offset, unsigned width) override {
    log.push_back({false, window, offset, 0, width});
    return window == 0 && offset < 0x1000 ? regs[offset / 4] >> (8 * (offset % 4)) : 0;
  }
  void WriteRegister(unsigned window, ULONG offset, ULONG value, unsigned width) override {
    log.push_back({true, window, offset, value, width});
    if (window == 0 && width == 4) regs[offset / 4] = value;
  }
  struct Access {
    bool write;
    unsigned window;
    ULONG offset;
    ULONG value;
    unsigned width;
  };
  std::vector<Access> log;
  ULONG regs[0x400] = {};
};

using vorlix_test::Pa;

class PciTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine::ResetMachine();
    pci::Reset();
  }
  void TearDown() override {
    if (slot_) pci::Unplug(slot_);
    EXPECT_TRUE(pci::CurrentAccounting().empty());
    EXPECT_TRUE(pci::Faults().empty()) << pci::Faults().front();
    machine::ClearVerifierFailures();
    pci::Reset();
    machine::ResetMachine();
  }
  // Faults the test provoked on purpose: taken so the verifier does not fail the test.
  std::vector<std::string> TakeFaults() {
    auto f = pci::Faults();
    pci::ClearFaults();
    machine::TakeVerifierFailures();
    return f;
  }
  pci::Slot* Plug(pci::Device& d, const pci::SlotOptions& o = {}) { return slot_ = pci::PlugIn(d, o); }
  RecordingDevice& NewDevice() { return *devices_.emplace_back(new RecordingDevice); }
  pci::Slot* slot_ = nullptr;
  std::vector<std::unique_ptr<RecordingDevice>> devices_;  // outlive their slots
};

// ---------------------------------------------------------------------------------------
// Physical memory model.

TEST_F(PciTest, ContiguousBlocksHonourRangeAndBoundary) {
  struct Case {
    const char* name;
    size_t size;
    uint64_t lowest, highest, boundary;
  };
  const Case cases[] = {
      {"below 4 GB", 0x2C080, 0, 0xFFFFFFFFull - 0x2C080, 0},
      {"4 MB boundary", 0xC000, 0, 0xFFFFFFFFull - 0xC000, 0x400000},
      {"1 MB boundary, just under a boundary's worth", 0xFF000, 0, 0xFFFFFFFF, 0x100000},
      {"window k = 5", 0x20000, 5 * 0x8000000ull, 5 * 0x8000000ull + 0x7FFFFFF - 0x20000, 0},
  };
  // Push the first fit against the boundary so the boundary rule has to move it.
  PVOID filler = MmAllocateContiguousMemorySpecifyCache(0x3FF000, Pa(0), Pa(0xFFFFFFFF), Pa(0), MmCached);
  ASSERT_NE(filler, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PVOID va = MmAllocateContiguousMemorySpecifyCache(c.size, Pa(c.lowest), Pa(c.highest), Pa(c.boundary), MmCached);
    ASSERT_NE(va, nullptr);
    uint64_t p = (uint64_t)MmGetPhysicalAddress(va).QuadPart;
    EXPECT_GE(p, c.lowest);
    EXPECT_LE(p + c.size - 1, c.highest);
    if (c.boundary) {
      EXPECT_EQ(p / c.boundary, (p + c.size - 1) / c.boundary);
    }
    memset(va, 0xA5, c.size);  // backed
    EXPECT_EQ(pci::PhysicalToVirtual(p + 16, 16), static_cast<uint8_t*>(va) + 16);
    MmFreeContiguousMemorySpecifyCache(va, c.size, MmCached);
  }
  MmFreeContiguousMemorySpecifyCache(filler, 0x3FF000, MmCached);
}

TEST_F(PciTest, WindowSearchFindsTheOnlyWindowWithRoom) {
  pci::SetPhysicalRanges({{31 * 0x8000000ull, 0x100000000ull}});
  const size_t size = 0x20000;
  PVOID found = nullptr;
  int k = 0;
  for (; k < 32 && !found; ++k)
    found = MmAllocateContiguousMemorySpecifyCache(size, Pa(k * 0x8000000ull), Pa(k * 0x8000000ull + 0x7FFFFFF - size),
                                                   Pa(0), MmCached);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(k - 1, 31);
  uint64_t p = (uint64_t)MmGetPhysicalAddress(found).QuadPart;
  EXPECT_GE(p, 31 * 0x8000000ull);
  EXPECT_LE(p, 0xFFFFFFFFull - size);
  MmFreeContiguousMemorySpecifyCache(found, size, MmCached);
}

TEST_F(PciTest, HighMemoryExistsOnlyWhenSwitchedOn) {
  EXPECT_EQ(MmAllocateContiguousMemorySpecifyCache(4096, Pa(0x100000000ull), Pa(0x10000000000ull), Pa(0), MmNonCached),
            nullptr);
  pci::SetHighMemoryPresent(true);
  PVOID va = MmAllocateContiguousMemorySpecifyCache(4096, Pa(0x100000000ull), Pa(0x10000000000ull), Pa(0), MmNonCached);
  ASSERT_NE(va, nullptr);
  EXPECT_GE((uint64_t)MmGetPhysicalAddress(va).QuadPart, 0x100000000ull);
  MmFreeContiguousMemorySpecifyCache(va, 4096, MmNonCached);
}

TEST_F(PciTest, NoRoomSizeZeroAndOversizeGiveNull) {
  pci::SetPhysicalRanges({{0x100000, 0x200000}});
  EXPECT_EQ(MmAllocateContiguousMemorySpecifyCache(0x200000, Pa(0), Pa(0xFFFFFFFF), Pa(0), MmCached), nullptr);
  EXPECT_EQ(MmAllocateContiguousMemorySpecifyCache(0, Pa(0), Pa(0xFFFFFFFF), Pa(0), MmCached), nullptr);
  EXPECT_EQ(MmAllocateContiguousMemorySpecifyCache(0x2000, Pa(0), Pa(0xFFFFFFFF), Pa(0x1000), MmCached), nullptr);
  // Two blocks side by side, never overlapping.
  PVOID a = MmAllocateContiguousMemorySpecifyCache(0x80000, Pa(0), Pa(0xFFFFFFFF), Pa(0), MmCached);
  PVOID b = MmAllocateContiguousMemorySpecifyCache(0x80000, Pa(0), Pa(0xFFFFFFFF), Pa(0), MmCached);
  ASSERT_TRUE(a && b);
  EXPECT_EQ((uint64_t)MmGetPhysicalAddress(b).QuadPart - (uint64_t)MmGetPhysicalAddress(a).QuadPart, 0x80000u);
  EXPECT_EQ(pci::CurrentAccounting().contiguousBlocks, 2u);
  EXPECT_EQ(pci::CurrentAccounting().contiguousBytes, 0x100000u);
  MmFreeContiguousMemorySpecifyCache(a, 0x80000, MmCached);
  MmFreeContiguousMemorySpecifyCache(b, 0x80000, MmCached);
}

TEST_F(PciTest, WrongFreesAreFaults) {
  PVOID a = MmAllocateContiguousMemorySpecifyCache(0x3000, Pa(0), Pa(0xFFFFFFFF), Pa(0), MmCached);
  ASSERT_NE(a, nullptr);
  MmFreeContiguousMemorySpecifyCache(a, 0x2000, MmCached);  // wrong size: freed, but reported
  int local = 0;
  MmFreeContiguousMemorySpecifyCache(&local, 4, MmCached);
  auto f = TakeFaults();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_NE(f[0].find("0x3000"), std::string::npos);
  EXPECT_EQ(pci::CurrentAccounting().contiguousBlocks, 0u);
}

// ---------------------------------------------------------------------------------------
// DMA adapter.

TEST_F(PciTest, CommonBuffersComeFromTheAdapterBelow4G) {
  pci::SetHighMemoryPresent(true);
  DEVICE_OBJECT pdo{};
  DEVICE_DESCRIPTION dd{};
  dd.Master = TRUE;
  dd.ScatterGather = TRUE;
  dd.Dma32BitAddresses = TRUE;
  dd.InterfaceType = PCIBus;
  dd.MaximumLength = 0xFFFFFFF8;
  ULONG regs = 0;
  PDMA_ADAPTER a = IoGetDmaAdapter(&pdo, &dd, &regs);
  ASSERT_NE(a, nullptr);
  EXPECT_GT(regs, 0u);
  ASSERT_EQ(pci::AdapterRequests().size(), 1u);
  EXPECT_EQ(pci::AdapterRequests()[0].description.MaximumLength, 0xFFFFFFF8u);
  PHYSICAL_ADDRESS phys{};
  PVOID va = a->DmaOperations->AllocateCommonBuffer(a, 0xC080, &phys, TRUE);
  ASSERT_NE(va, nullptr);
  EXPECT_LT((uint64_t)phys.QuadPart + 0xC080, 0x100000000ull);
  EXPECT_EQ(a->DmaOperations->AllocateCommonBuffer(a, 0, &phys, TRUE), nullptr);
  EXPECT_EQ(pci::CurrentAccounting().commonBuffers, 1u);
  EXPECT_EQ(pci::CurrentAccounting().adapters, 1u);
  PHYSICAL_ADDRESS p2 = MmGetPhysicalAddress(va);
  a->DmaOperations->FreeCommonBuffer(a, 0xC080, p2, va, TRUE);
  a->DmaOperations->PutDmaAdapter(a);
}

TEST_F(PciTest, PuttingAnAdapterWithLiveBuffersIsAFault) {
  DEVICE_OBJECT pdo{};
  DEVICE_DESCRIPTION dd{};
  PDMA_ADAPTER a = IoGetDmaAdapter(&pdo, &dd, nullptr);
  PHYSICAL_ADDRESS phys{};
  PVOID va = a->DmaOperations->AllocateCommonBuffer(a, 0x1000, &phys, FALSE);
  ASSERT_NE(va, nullptr);
  a->DmaOperations->PutDmaAdapter(a);
  EXPECT_EQ(TakeFaults().size(), 1u);
  pci::Reset();  // drops the orphaned buffer
}

// ---------------------------------------------------------------------------------------
// Fault injection.

TEST_F(PciTest, InjectedFailuresCountCallsFromTheInjection) {
  pci::InjectFailure(pci::Operation::kContiguousMemory, 2);
  PVOID a = MmAllocateContiguousMemorySpecifyCache(0x1000, Pa(0), Pa(0xFFFFFFFF), Pa(0), MmCached);
  PVOID b = MmAllocateContiguousMemorySpecifyCache(0x1000, Pa(0), Pa(0xFFFFFFFF), Pa(0), MmCached);
  PVOID c = MmAllocateContiguousMemorySpecifyCache(0x1000, Pa(0), Pa(0xFFFFFFFF), Pa(0), MmCached);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_NE(c, nullptr);
  pci::InjectFailure(pci::Operation::kContiguousMemory, 1, /*persistent=*/true);
  EXPECT_EQ(MmAllocateContiguousMemorySpecifyCache(0x1000, Pa(0), Pa(0xFFFFFFFF), Pa(0), MmCached), nullptr);
  EXPECT_EQ(MmAllocateContiguousMemorySpecifyCache(0x1000, Pa(0), Pa(0xFFFFFFFF), Pa(0), MmCached), nullptr);
  pci::ClearInjectedFailures();
  EXPECT_EQ(pci::CallCount(pci::Operation::kContiguousMemory), 5u);
  MmFreeContiguousMemorySpecifyCache(a, 0x1000, MmCached);
  MmFreeContiguousMemorySpecifyCache(c, 0x1000, MmCached);

  DEVICE_OBJECT pdo{};
  DEVICE_DESCRIPTION dd{};
  pci::InjectFailure(pci::Operation::kDmaAdapter, 1);
  EXPECT_EQ(IoGetDmaAdapter(&pdo, &dd, nullptr), nullptr);
}

// ---------------------------------------------------------------------------------------
// Slots, configuration space, resources and register windows.

TEST_F(PciTest, ResourceListCarriesTheInterruptThenTheWindows) {
  RecordingDevice& d = NewDevice();
  pci::SlotOptions o;
  o.interruptFlags = CM_RESOURCE_INTERRUPT_LATCHED;
  pci::Slot* slot = Plug(d, o);
  pci::ResourceList r = pci::TranslatedResources(*slot);
  PCM_RESOURCE_LIST list = r.get();
  ASSERT_EQ(list->Count, 1u);
  const CM_PARTIAL_RESOURCE_LIST& p = list->List[0].PartialResourceList;
  ASSERT_EQ(p.Count, 3u);
  const CM_PARTIAL_RESOURCE_DESCRIPTOR* d0 = &p.PartialDescriptors[0];
  EXPECT_EQ(d0[0].Type, CmResourceTypeInterrupt);
  EXPECT_EQ(d0[0].Flags, CM_RESOURCE_INTERRUPT_LATCHED);
  EXPECT_EQ(d0[0].ShareDisposition, CmResourceShareShared);
  EXPECT_EQ(d0[0].u.Interrupt.Vector, slot->vector());
  EXPECT_EQ(d0[1].Type, CmResourceTypeMemory);
  EXPECT_EQ((uint64_t)d0[1].u.Memory.Start.QuadPart, slot->windowBase(0));
  EXPECT_EQ(d0[1].u.Memory.Length, 0x1000u);
  EXPECT_EQ(d0[2].u.Memory.Length, 0x200u);
  EXPECT_EQ((uint64_t)d0[2].u.Memory.Start.QuadPart, slot->windowBase(2));
  EXPECT_GE(slot->windowBase(0), 0xC0000000ull);
  EXPECT_LT(slot->windowBase(2), 0x100000000ull);
}

TEST_F(PciTest, ConfigurationSpaceThroughBusData) {
  RecordingDevice& d = NewDevice();
  pci::Slot* slot = Plug(d);
  ULONG v = 0;
  EXPECT_EQ(pci::BusData(slot, 0, &v, 0x00, 4, FALSE), 4u);
  EXPECT_EQ(v, 0x5678ABCDu);
  UCHAR zero = 0, b = 0xEE;
  EXPECT_EQ(pci::BusData(slot, 0, &zero, 0x40, 1, TRUE), 1u);
  EXPECT_EQ(pci::BusData(slot, 0, &b, 0x40, 1, FALSE), 1u);
  EXPECT_EQ(b, 0);
  ULONG ro = 0xFFFFFFFF;
  pci::BusData(slot, 0, &ro, 0x00, 4, TRUE);  // read-only: ignored
  pci::BusData(slot, 0, &v, 0x00, 4, FALSE);
  EXPECT_EQ(v, 0x5678ABCDu);
  EXPECT_EQ(pci::BusData(slot, 0, &v, 0xFE, 4, FALSE), 2u);
  EXPECT_EQ(pci::BusData(slot, 1, &v, 0, 4, FALSE), 0u);
}

TEST_F(PciTest, RegisterAccessReachesTheOwningDevice) {
  RecordingDevice& d = NewDevice();
  pci::Slot* slot = Plug(d);
  auto* bar0 = static_cast<volatile UCHAR*>(MmMapIoSpace(Pa(slot->windowBase(0)), 0x1000, MmNonCached));
  auto* bar2 = static_cast<volatile UCHAR*>(MmMapIoSpace(Pa(slot->windowBase(2) + 0x100), 0x100, MmNonCached));
  ASSERT_TRUE(bar0 && bar2);
  EXPECT_EQ(pci::CurrentAccounting().mappings, 2u);
  WRITE_REGISTER_ULONG((volatile ULONG*)(bar0 + 0x3C), 0x11223344);
  EXPECT_EQ(READ_REGISTER_ULONG((volatile ULONG*)(bar0 + 0x3C)), 0x11223344u);
  EXPECT_EQ(READ_REGISTER_UCHAR(bar0 + 0x3D), 0x33);
  WRITE_REGISTER_UCHAR(bar2 + 4, 0x7F);
  ASSERT_EQ(d.log.size(), 4u);
  EXPECT_EQ(d.log[2].offset, 0x3Du);
  EXPECT_EQ(d.log[2].width, 1u);
  EXPECT_EQ(d.log[3].window, 2u);
  EXPECT_EQ(d.log[3].offset, 0x104u);  // offsets are window offsets, not mapping offsets
  EXPECT_EQ(d.log[3].value, 0x7Fu);

  // Past the mapping: not delivered, reads as nobody answering.
  EXPECT_EQ(READ_REGISTER_ULONG((volatile ULONG*)(bar2 + 0x100)), 0xFFFFFFFFu);
  WRITE_REGISTER_ULONG((volatile ULONG*)(bar2 + 0xFE), 1);
  EXPECT_EQ(d.log.size(), 4u);
  EXPECT_EQ(TakeFaults().size(), 2u);

  // Plain memory stays plain memory.
  ULONG plain = 5;
  WRITE_REGISTER_ULONG(&plain, 9);
  EXPECT_EQ(READ_REGISTER_ULONG(&plain), 9u);

  MmUnmapIoSpace((PVOID)bar0, 0x1000);
  MmUnmapIoSpace((PVOID)bar2, 0x100);
}

TEST_F(PciTest, MappingOutsideAWindowFails) {
  RecordingDevice& d = NewDevice();
  pci::Slot* slot = Plug(d);
  EXPECT_EQ(MmMapIoSpace(Pa(slot->windowBase(0)), 0x1001, MmNonCached), nullptr);
  EXPECT_EQ(TakeFaults().size(), 1u);
  pci::InjectFailure(pci::Operation::kMapIoSpace, 1);
  EXPECT_EQ(MmMapIoSpace(Pa(slot->windowBase(0)), 0x1000, MmNonCached), nullptr);
  EXPECT_TRUE(TakeFaults().empty());
}

TEST_F(PciTest, DestroyingAPluggedDeviceIsAFaultThatLeavesNothingDangling) {
  {
    RecordingDevice d;
    pci::Slot* slot = pci::PlugIn(d);
    EXPECT_NE(MmMapIoSpace(Pa(slot->windowBase(0)), 0x1000, MmNonCached), nullptr);
  }
  EXPECT_EQ(TakeFaults().size(), 1u);
  EXPECT_EQ(pci::CurrentAccounting().mappings, 0u);
}

// ---------------------------------------------------------------------------------------
// Interrupts.

struct IsrState {
  RecordingDevice* device;
  std::atomic<int> calls{0};
  std::atomic<int> refuseFirst{0};
  std::atomic<KIRQL> irql{0};
  pci::Slot* slot = nullptr;  // set: the routine reads the delivery count as it acknowledges
  std::atomic<unsigned> deliveriesAtAcknowledge{0};
};

BOOLEAN TestIsr(PKINTERRUPT, PVOID ctx) {
  auto* s = static_cast<IsrState*>(ctx);
  s->irql = KeGetCurrentIrql();
  int n = ++s->calls;
  if (n <= s->refuseFirst) return FALSE;
  s->device->SetInterruptLine(false);  // acknowledged
  // What a watcher that saw the line go low reads from here on.
  if (s->slot) s->deliveriesAtAcknowledge = pci::Deliveries(s->slot);
  return TRUE;
}

BOOLEAN Nothing(PVOID ctx) {
  ++*static_cast<int*>(ctx);
  return TRUE;
}

TEST_F(PciTest, ManualDeliveryRunsTheRoutineOnlyWhileAsserted) {
  RecordingDevice& d = NewDevice();
  pci::Slot* slot = Plug(d);
  IsrState s{&d};
  PKINTERRUPT obj = nullptr;
  ASSERT_EQ(IoConnectInterrupt(&obj, TestIsr, &s, nullptr, slot->vector(), slot->level(), slot->level(), LevelSensitive,
                               TRUE, 1, FALSE),
            STATUS_SUCCESS);
  pci::ConnectionRecord rec = pci::ConnectionOf(slot);
  EXPECT_EQ(rec.mode, LevelSensitive);
  EXPECT_TRUE(rec.shared);
  EXPECT_EQ(rec.irql, slot->level());
  EXPECT_FALSE(pci::Service(slot));  // line low: nothing delivered
  EXPECT_EQ(s.calls, 0);
  s.refuseFirst = 1;
  d.SetInterruptLine(true);
  EXPECT_FALSE(pci::Service(slot));  // refused, still asserted
  EXPECT_TRUE(pci::Service(slot));
  EXPECT_FALSE(pci::Service(slot));
  EXPECT_EQ(s.calls, 2);
  EXPECT_EQ(s.irql, slot->level());
  EXPECT_EQ(pci::Deliveries(slot), 2u);
  EXPECT_EQ(pci::Refusals(slot), 1u);
  // A delivery is counted before its routine acknowledges the device: a thread that waits
  // for the line to drop and then reads the count never finds the delivery missing.
  s.slot = slot;
  d.SetInterruptLine(true);
  EXPECT_TRUE(pci::Service(slot));
  EXPECT_EQ(s.deliveriesAtAcknowledge.load(), 3u);
  s.slot = nullptr;
  int n = 0;
  EXPECT_TRUE(KeSynchronizeExecution(obj, Nothing, &n));
  EXPECT_EQ(n, 1);
  EXPECT_EQ(pci::SynchronizeCount(slot), 1u);
  IoDisconnectInterrupt(obj);
  EXPECT_FALSE(pci::Connected(slot));
  d.SetInterruptLine(true);
  EXPECT_FALSE(pci::Service(slot));
  EXPECT_EQ(pci::SynchronizeCount(slot), 1u);
}

TEST_F(PciTest, ConnectionFailuresReturnTheirStatus) {
  RecordingDevice& d = NewDevice();
  pci::Slot* slot = Plug(d);
  IsrState s{&d};
  PKINTERRUPT obj = nullptr;
  pci::InjectFailure(pci::Operation::kConnectInterrupt, 1, false, (NTSTATUS)0xC0000182L);
  EXPECT_EQ(IoConnectInterrupt(&obj, TestIsr, &s, nullptr, slot->vector(), 8, 8, LevelSensitive, TRUE, 1, FALSE),
            (NTSTATUS)0xC0000182L);
  EXPECT_EQ(IoConnectInterrupt(&obj, TestIsr, &s, nullptr, slot->vector() + 77, 8, 8, LevelSensitive, TRUE, 1, FALSE),
            STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(pci::Connected(slot));
}

TEST_F(PciTest, LatchedLineDeliversOncePerEdge) {
  RecordingDevice& d = NewDevice();
  pci::SlotOptions o;
  o.interruptFlags = 1;
  pci::Slot* slot = Plug(d, o);
  IsrState s{&d};
  s.refuseFirst = 100;  // never acknowledges
  PKINTERRUPT obj = nullptr;
  ASSERT_EQ(IoConnectInterrupt(&obj, TestIsr, &s, nullptr, slot->vector(), 8, 8, Latched, FALSE, 1, FALSE),
            STATUS_SUCCESS);
  d.SetInterruptLine(true);
  EXPECT_FALSE(pci::Service(slot));
  EXPECT_FALSE(pci::Service(slot));
  EXPECT_EQ(s.calls, 1);
  IoDisconnectInterrupt(obj);
}

TEST_F(PciTest, ThreadedLevelLineIsDeliveredAgainUntilServed) {
  machine::SetMode(machine::Mode::Threaded);
  RecordingDevice& d = NewDevice();
  pci::Slot* slot = Plug(d);
  IsrState s{&d};
  s.refuseFirst = 3;
  PKINTERRUPT obj = nullptr;
  ASSERT_EQ(IoConnectInterrupt(&obj, TestIsr, &s, nullptr, slot->vector(), 8, 8, LevelSensitive, TRUE, 1, FALSE),
            STATUS_SUCCESS);
  d.SetInterruptLine(true);
  // However late a loaded machine runs the delivery thread, the line goes low in the end.
  test_support::WaitUntil([&] { return !d.InterruptLine(); });
  EXPECT_FALSE(d.InterruptLine());
  IoDisconnectInterrupt(obj);
  EXPECT_EQ(s.calls, 4);
  EXPECT_EQ(pci::Refusals(slot), 3u);
}

// ---------------------------------------------------------------------------------------
// Where a threaded machine takes an interrupt: on the thread that raised the line, as a
// processor takes one on whatever it runs, once that thread runs below the line's level,
// holds no interrupt lock and is out of the device's own work.

// A device whose write to 0x10 raises its line from inside the register access.
class RaisingDevice : public RecordingDevice {
 public:
  void WriteRegister(unsigned window, ULONG offset, ULONG value, unsigned width) override {
    RecordingDevice::WriteRegister(window, offset, value, width);
    if (offset != 0x10) return;
    inAccess = true;
    SetInterruptLine(true);
    inAccess = false;
  }
  std::atomic<bool> inAccess{false};
};

struct Taken {
  RaisingDevice* device;
  std::atomic<int> calls{0};
  std::atomic<bool> refuse{false};
  std::thread::id thread;
  bool duringAccess = false;
  KIRQL irql = 0;
};

BOOLEAN TakingIsr(PKINTERRUPT, PVOID ctx) {
  auto* t = static_cast<Taken*>(ctx);
  t->thread = std::this_thread::get_id();
  t->duringAccess = t->device->inAccess;
  t->irql = KeGetCurrentIrql();
  ++t->calls;
  if (t->refuse) return FALSE;
  t->device->SetInterruptLine(false);
  return TRUE;
}

struct RaiseInSync {
  RaisingDevice* device;
  Taken* taken;
  int callsInside = -1;
};

BOOLEAN RaiseAndLook(PVOID ctx) {
  auto* r = static_cast<RaiseInSync*>(ctx);
  r->device->SetInterruptLine(true);
  r->callsInside = r->taken->calls;
  return TRUE;
}

// A threaded machine with one device plugged in and its level line connected.
template <class DeviceKind>
class ConnectedLineTest : public PciTest {
 protected:
  void SetUp() override {
    PciTest::SetUp();
    machine::SetMode(machine::Mode::Threaded);
    slot = Plug(device);
  }
  void Connect(PKSERVICE_ROUTINE isr, PVOID context) {
    ASSERT_EQ(IoConnectInterrupt(&object, isr, context, nullptr, slot->vector(), slot->level(), slot->level(),
                                 LevelSensitive, TRUE, 1, FALSE),
              STATUS_SUCCESS);
  }
  void TearDown() override {
    if (object) IoDisconnectInterrupt(object);
    machine::SetMode(machine::Mode::Manual);
    PciTest::TearDown();
  }
  DeviceKind device;
  pci::Slot* slot = nullptr;
  PKINTERRUPT object = nullptr;
};

class InterruptTakingTest : public ConnectedLineTest<RaisingDevice> {
 protected:
  void SetUp() override {
    ConnectedLineTest::SetUp();
    taken.device = &device;
    Connect(TakingIsr, &taken);
  }
  Taken taken;
};

TEST_F(InterruptTakingTest, ARaiseBelowTheLinesLevelIsServicedOnTheRaisingThreadAtOnce) {
  device.SetInterruptLine(true);
  // Taken before the raise returned, here, at the line's level.
  EXPECT_EQ(taken.calls, 1);
  EXPECT_EQ(taken.thread, std::this_thread::get_id());
  EXPECT_EQ(taken.irql, slot->level());
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_FALSE(device.InterruptLine());
}

TEST_F(InterruptTakingTest, ARaiseAboveTheLinesLevelPendsUntilTheLevelDrops) {
  KIRQL old;
  KeRaiseIrql(slot->level(), &old);
  device.SetInterruptLine(true);
  EXPECT_EQ(taken.calls, 0);  // the processor runs at the line's level: it waits
  KeLowerIrql(old);
  EXPECT_EQ(taken.calls, 1);
  EXPECT_EQ(taken.thread, std::this_thread::get_id());
}

TEST_F(InterruptTakingTest, ARaiseUnderTheInterruptLockPendsUntilTheLockIsLetGo) {
  RaiseInSync r{&device, &taken};
  EXPECT_TRUE(KeSynchronizeExecution(object, RaiseAndLook, &r));
  EXPECT_EQ(r.callsInside, 0);
  EXPECT_EQ(taken.calls, 1);
  EXPECT_EQ(taken.thread, std::this_thread::get_id());
}

TEST_F(InterruptTakingTest, ARaiseInsideARegisterAccessIsServicedOnceTheAccessReturns) {
  PHYSICAL_ADDRESS pa = Pa(slot->windowBase(0));
  auto* regs = static_cast<volatile ULONG*>(MmMapIoSpace(pa, 0x1000, MmNonCached));
  ASSERT_NE(regs, nullptr);
  WRITE_REGISTER_ULONG(regs + 0x10 / 4, 1);
  EXPECT_EQ(taken.calls, 1);
  EXPECT_FALSE(taken.duringAccess);  // never called into from inside the device
  EXPECT_EQ(taken.thread, std::this_thread::get_id());
  MmUnmapIoSpace(const_cast<ULONG*>(regs), 0x1000);
}

// Another thread's device work or level changes never take a line that pends on the
// thread that raised it: a DMA chunk completed inside a DPC is the DPC thread's to take
// after that DPC, not a passing thread's to take and hand back through a wake-up.
TEST_F(InterruptTakingTest, ALinePendingOnItsRaisingThreadIsNotTakenByAnotherThread) {
  PHYSICAL_ADDRESS pa = Pa(slot->windowBase(0));
  auto* regs = static_cast<volatile ULONG*>(MmMapIoSpace(pa, 0x1000, MmNonCached));
  ASSERT_NE(regs, nullptr);
  KIRQL old;
  KeRaiseIrql(slot->level(), &old);
  device.SetInterruptLine(true);  // pends here
  std::thread other([&] {
    WRITE_REGISTER_ULONG(regs + 0x04 / 4, 1);
    KIRQL o;
    KeRaiseIrql(DISPATCH_LEVEL, &o);
    KeLowerIrql(o);
  });
  other.join();
  EXPECT_EQ(taken.calls, 0);
  KeLowerIrql(old);
  EXPECT_EQ(taken.calls, 1);
  EXPECT_EQ(taken.thread, std::this_thread::get_id());
  MmUnmapIoSpace(const_cast<ULONG*>(regs), 0x1000);
}

// A DPC the service routine queues starts once the interrupt lock is let go. Started at
// once, it would run beside the routine's last steps, and an interrupt its first access
// raises would find the lock held and go to the routine's thread: the two threads would
// then take turns, one wake-up for every interrupt that follows.
struct Lingering {
  RecordingDevice* device = nullptr;
  KDPC dpc{};
  std::atomic<bool> returned{false};
  std::atomic<int> sawReturned{-1};
};

BOOLEAN QueueAndLinger(PKINTERRUPT, PVOID ctx) {
  auto* l = static_cast<Lingering*>(ctx);
  l->device->SetInterruptLine(false);
  KeInsertQueueDpc(&l->dpc, nullptr, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a DPC started now runs beside this
  l->returned = true;
  return TRUE;
}

VOID LookWhetherTheRoutineReturned(PKDPC, PVOID ctx, PVOID, PVOID) {
  auto* l = static_cast<Lingering*>(ctx);
  l->sawReturned = l->returned ? 1 : 0;
}

TEST_F(PciTest, ADpcTheServiceRoutineQueuesStartsOnceTheInterruptLockIsLetGo) {
  machine::SetMode(machine::Mode::Threaded);
  RecordingDevice& d = NewDevice();
  pci::Slot* slot = Plug(d);
  Lingering l;
  l.device = &d;
  KeInitializeDpc(&l.dpc, LookWhetherTheRoutineReturned, &l);
  PKINTERRUPT obj = nullptr;
  ASSERT_EQ(IoConnectInterrupt(&obj, QueueAndLinger, &l, nullptr, slot->vector(), slot->level(), slot->level(),
                               LevelSensitive, TRUE, 1, FALSE),
            STATUS_SUCCESS);
  d.SetInterruptLine(true);  // serviced here
  machine::WaitForDpcsIdle();
  EXPECT_EQ(l.sawReturned, 1);
  IoDisconnectInterrupt(obj);
  machine::SetMode(machine::Mode::Manual);
}

// A disconnect waits for a service routine another thread runs. The thread that
// disconnects may be a machine thread in the host's fixed-priority class and the routine's
// a normal one on the same processor: the disconnect lets it run to the routine's end.
struct HeldRoutine {
  RecordingDevice* device = nullptr;
  std::chrono::nanoseconds hold{};
  std::atomic<bool> entered{false}, returned{false};
};

BOOLEAN HoldTheProcessorInTheRoutine(PKINTERRUPT, PVOID ctx) {
  auto* h = static_cast<HeldRoutine*>(ctx);
  h->device->SetInterruptLine(false);
  h->entered = true;
  test_support::HoldTheProcessor(h->hold);
  h->returned = true;
  return TRUE;
}

TEST_F(PciTest, AFixedPriorityDisconnectLetsTheRoutineItWaitsForRunOnItsProcessor) {
  if (!test_support::FixedPriorityPermitted())
    GTEST_SKIP() << "the host refuses its fixed-priority class to this process";
  const int cpu = test_support::FirstAllowedProcessor();
  machine::SetMode(machine::Mode::Threaded);
  RecordingDevice& d = NewDevice();
  pci::Slot* slot = Plug(d);
  HeldRoutine h;
  h.device = &d;
  h.hold = std::chrono::milliseconds(200);
  PKINTERRUPT obj = nullptr;
  ASSERT_EQ(IoConnectInterrupt(&obj, HoldTheProcessorInTheRoutine, &h, nullptr, slot->vector(), slot->level(),
                               slot->level(), LevelSensitive, TRUE, 1, FALSE),
            STATUS_SUCCESS);
  std::thread servicer([&] {
    test_support::RunOn(cpu);
    d.SetInterruptLine(true);  // serviced on this normal thread
  });
  for (int k = 0; k < 60000 && !h.entered; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!h.entered) {
    servicer.join();
    FAIL() << "the routine never ran";
  }
  bool returnedFirst = false;
  // A disconnect that sleeps spends next to nothing while a busy machine keeps the routine's
  // thread waiting for its processor; one that spins keeps it to the host's throttled 5 %.
  const auto wait = test_support::FixedPriorityWaitOn(cpu, std::chrono::seconds(60), [&] {
    IoDisconnectInterrupt(obj);
    returnedFirst = h.returned;
  });
  EXPECT_TRUE(wait.ended) << "the disconnect did not end";
  EXPECT_LT(wait.busy, h.hold / 4) << "the disconnect kept the processor while it waited for the routine";
  servicer.join();
  EXPECT_TRUE(returnedFirst);
  machine::SetMode(machine::Mode::Manual);
}

// A device's own thread runs the DPCs its interrupts queue once it has left the
// interrupt, before it goes back to the device's work, as the processor an interrupt
// arrives on does; the time they take there is counted as the machine's.
struct OwnDpc {
  RecordingDevice* device = nullptr;
  KDPC dpc{};
  std::atomic<int> runs{0};
  std::thread::id thread;
  KIRQL irql = 0;
  bool spin = false;                // the routine takes 2 ms of its thread's processor time
  PKDPC chain = nullptr;            // queued by the routine
  std::function<void()> meanwhile;  // what another thread does while the routine runs
};

BOOLEAN QueueOwnDpc(PKINTERRUPT, PVOID ctx) {
  auto* o = static_cast<OwnDpc*>(ctx);
  o->device->SetInterruptLine(false);
  KeInsertQueueDpc(&o->dpc, nullptr, nullptr);
  return TRUE;
}

uint64_t ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

VOID NoteOwnDpc(PKDPC, PVOID ctx, PVOID, PVOID) {
  auto* o = static_cast<OwnDpc*>(ctx);
  o->thread = std::this_thread::get_id();
  o->irql = KeGetCurrentIrql();
  if (o->spin)
    for (const uint64_t begin = ThreadCpuNs(); ThreadCpuNs() - begin < 2000000;) {
    }
  if (o->chain) KeInsertQueueDpc(o->chain, nullptr, nullptr);
  if (o->meanwhile) o->meanwhile();
  ++o->runs;
}

class DeviceThreadTest : public ConnectedLineTest<RecordingDevice> {
 protected:
  void SetUp() override {
    ConnectedLineTest::SetUp();
    own.device = &device;
    KeInitializeDpc(&own.dpc, NoteOwnDpc, &own);
    Connect(QueueOwnDpc, &own);
  }
  OwnDpc own;
};

TEST_F(DeviceThreadTest, ADeviceThreadRunsTheDpcItsInterruptQueuedBeforeTheRaiseReturns) {
  own.spin = true;
  // What its routine queues runs there too, in the same pass.
  struct Next {
    KDPC dpc{};
    std::atomic<int> runs{0};
    std::thread::id thread;
  } next;
  KeInitializeDpc(
      &next.dpc,
      [](PKDPC, PVOID c, PVOID, PVOID) {
        auto* x = static_cast<Next*>(c);
        x->thread = std::this_thread::get_id();
        ++x->runs;
      },
      &next);
  own.chain = &next.dpc;
  const uint64_t counted = pci::MachineTimeOnDeviceThreads();
  std::thread::id deviceThread;
  int runsAtReturn = -1, nextRunsAtReturn = -1;
  std::thread t([&] {
    pci::BecomeDeviceThread();
    deviceThread = std::this_thread::get_id();
    device.SetInterruptLine(true);
    runsAtReturn = own.runs;
    nextRunsAtReturn = next.runs;
  });
  t.join();
  EXPECT_EQ(runsAtReturn, 1);
  EXPECT_EQ(nextRunsAtReturn, 1);
  EXPECT_EQ(own.thread, deviceThread);
  EXPECT_EQ(next.thread, deviceThread);
  own.chain = nullptr;
  EXPECT_EQ(own.irql, DISPATCH_LEVEL);
  EXPECT_GE(pci::MachineTimeOnDeviceThreads() - counted, 2000000u);

  // Any other thread leaves it to the DPC thread.
  own.spin = false;
  device.SetInterruptLine(true);
  machine::WaitForDpcsIdle();
  EXPECT_EQ(own.runs, 2);
  EXPECT_NE(own.thread, std::this_thread::get_id());
  EXPECT_NE(own.thread, deviceThread);
}

// One DPC routine at a time still: while one runs on the DPC thread, the device thread
// goes back to its work at once and the DPC thread's drain runs the new one after it.
TEST_F(DeviceThreadTest, WhileARoutineRunsElsewhereTheDeviceThreadLeavesItsDpcToThatDrain) {
  struct Blocker {
    std::atomic<bool> started{false}, release{false};
    std::thread::id thread;
  } b;
  KDPC blocker;
  KeInitializeDpc(
      &blocker,
      [](PKDPC, PVOID c, PVOID, PVOID) {
        auto* x = static_cast<Blocker*>(c);
        x->thread = std::this_thread::get_id();
        x->started = true;
        while (!x->release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      },
      &b);
  KeInsertQueueDpc(&blocker, nullptr, nullptr);
  while (!b.started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::atomic<bool> returned{false};
  int runsAtReturn = -1;
  std::thread t([&] {
    pci::BecomeDeviceThread();
    device.SetInterruptLine(true);
    runsAtReturn = own.runs;
    returned = true;
  });
  // The routine runs until released: a device thread that waited for it never returns.
  test_support::WaitUntil([&] { return returned.load(); });
  EXPECT_TRUE(returned);  // it did not wait for the running routine
  b.release = true;
  t.join();
  machine::WaitForDpcsIdle();
  EXPECT_EQ(runsAtReturn, 0);
  EXPECT_EQ(own.runs, 1);
  EXPECT_EQ(own.thread, b.thread);
}

// The device thread runs the DPCs queued on it, not those the other devices keep queueing
// meanwhile: on a busy machine the queue need never run empty, and a board held in the
// machine's DPCs makes no pictures and answers no command.
TEST_F(DeviceThreadTest, ADeviceThreadLeavesTheDpcsOtherDevicesKeepQueueingToTheDpcThread) {
  // Another board: its thread queues its DPC again before the last one's routine ends.
  struct Other {
    KDPC dpc{};
    std::mutex mu;
    std::condition_variable cv;
    bool keep = true;
    bool again = false;  // a routine waits for the other board to queue the next one
    std::atomic<int> runs{0}, runsOnDevice{0};
    std::thread::id device;
  } o;
  KeInitializeDpc(
      &o.dpc,
      [](PKDPC, PVOID c, PVOID, PVOID) {
        auto* x = static_cast<Other*>(c);
        ++x->runs;
        std::unique_lock<std::mutex> l(x->mu);
        if (std::this_thread::get_id() == x->device) ++x->runsOnDevice;
        x->again = true;
        x->cv.notify_all();
        x->cv.wait(l, [&] { return !x->again || !x->keep; });
      },
      &o);
  // It first queues it while this device's DPC runs, so that the device thread meets it
  // in its drain.
  own.meanwhile = [&] {
    std::unique_lock<std::mutex> l(o.mu);
    o.again = true;
    o.cv.notify_all();
    o.cv.wait(l, [&] { return !o.again; });
  };
  std::thread other([&] {
    std::unique_lock<std::mutex> l(o.mu);
    for (;;) {
      o.cv.wait(l, [&] { return o.again || !o.keep; });
      if (!o.keep) return;
      KeInsertQueueDpc(&o.dpc, nullptr, nullptr);
      o.again = false;
      o.cv.notify_all();
    }
  });
  std::atomic<bool> returned{false};
  std::thread t([&] {
    pci::BecomeDeviceThread();
    {
      std::lock_guard<std::mutex> l(o.mu);
      o.device = std::this_thread::get_id();
    }
    device.SetInterruptLine(true);
    returned = true;
  });
  // The other board keeps queueing for as long as it is let: a device thread that ran its
  // DPCs would never return.
  test_support::WaitUntil([&] { return returned.load(); });
  EXPECT_TRUE(returned);
  // The others go on without it.
  const int before = o.runs;
  test_support::WaitUntil([&] { return o.runs >= before + 100; });
  {
    std::lock_guard<std::mutex> l(o.mu);
    o.keep = false;
    o.cv.notify_all();
  }
  t.join();
  other.join();
  machine::WaitForDpcsIdle();
  EXPECT_EQ(own.runs, 1);
  EXPECT_GE(o.runs, before + 100);
  EXPECT_EQ(o.runsOnDevice, 0);
}

TEST_F(InterruptTakingTest, ALineRefusedWhileADpcRunsIsTakenAgainAtTheEndOfThatDpc) {
  struct Ctx {
    RaisingDevice* device;
    Taken* taken;
    int callsAtEnd = -1;
    std::thread::id thread;
  } ctx{&device, &taken, -1, {}};
  KDPC dpc;
  KeInitializeDpc(
      &dpc,
      [](PKDPC, PVOID c, PVOID, PVOID) {
        auto* x = static_cast<Ctx*>(c);
        x->thread = std::this_thread::get_id();
        // Refused on this processor while the DPC runs, as a driver's gate refuses.
        x->taken->refuse = true;
        x->device->SetInterruptLine(true);
        x->taken->refuse = false;
        x->callsAtEnd = x->taken->calls;
      },
      &ctx);
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  machine::WaitForDpcsIdle();
  test_support::WaitUntil([&] { return !device.InterruptLine(); });
  EXPECT_EQ(ctx.callsAtEnd, 1);
  EXPECT_FALSE(device.InterruptLine());
  EXPECT_EQ(taken.calls, 2);
  EXPECT_EQ(taken.thread, ctx.thread);  // the processor that ran the DPC took it
  EXPECT_EQ(pci::Refusals(slot), 1u);
}

// A device's thread behind on its clock lets go of its lock only between events and asks
// again at once: a thread waiting to touch a register (the DPC thread) gets it first once
// it has waited kStarved, instead of waiting for as long as the device stays behind.
TEST(DeviceLockTest, AtALetGoTheLockIsKeptForAWaiterThatHasStarved) {
  pci::DeviceLock lock;
  std::vector<std::string> order;  // under the lock
  lock.lock();
  std::thread waiter([&] {
    std::lock_guard<pci::DeviceLock> l(lock);
    order.push_back("waiter");
  });
  test_support::WaitUntil([&] { return lock.keptForAWaiter(); });
  EXPECT_TRUE(lock.keptForAWaiter());
  // The holder lets go and asks again at once, as the device's thread does between events.
  lock.unlock();
  lock.lock();
  order.push_back("holder");
  // Taken again by its holder, and by nobody else while held.
  lock.lock();
  std::thread other([&] { EXPECT_FALSE(lock.try_lock()); });
  other.join();
  lock.unlock();
  lock.unlock();
  waiter.join();
  EXPECT_EQ(order, (std::vector<std::string>{"waiter", "holder"}));
  // Free, and kept for nobody: taken at once.
  ASSERT_TRUE(lock.try_lock());
  lock.unlock();
}

// A let-go by a thread that does not hold the lock is refused and reported, as the
// kernel reports the release of a spin lock that is not the caller's: the holder keeps
// it, and the lock goes on working. Whether it is free or held by another thread.
TEST(DeviceLockTest, ALetGoByAThreadThatDoesNotHoldItIsRefusedAndReported) {
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "held by another thread" : "free");
    machine::ClearVerifierFailures();
    pci::DeviceLock lock;
    if (held) lock.lock();
    std::thread stranger([&] {
      lock.unlock();
      // Still the holder's (or nobody's): a stranger's try is refused only when held.
      EXPECT_EQ(lock.try_lock(), !held);
      if (!held) lock.unlock();
    });
    stranger.join();
    const auto failures = machine::TakeVerifierFailures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].call, "DeviceLock::unlock");
    EXPECT_NE(failures[0].detail.find(held ? "held by another thread" : "that is not held"), std::string::npos)
        << failures[0].detail;
    EXPECT_EQ(failures[0].code, 0x10u);
    if (held) lock.unlock();
    // Free again, for anyone, and its holder's let-go reports nothing.
    ASSERT_TRUE(lock.try_lock());
    lock.unlock();
    EXPECT_TRUE(machine::TakeVerifierFailures().empty());
  }
}

// A lock kept for a waiter that has starved goes to that waiter: at the let-go a try by
// any other thread is refused (it is kept, or the waiter has it), and the waiter, which
// sleeps until then, is woken by the let-go itself.
TEST(DeviceLockTest, ALockKeptForAStarvedWaiterGoesToIt) {
  pci::DeviceLock lock;
  std::mutex m;
  std::condition_variable cv;
  bool got = false, release = false;
  lock.lock();
  std::thread waiter([&] {
    lock.lock();
    std::unique_lock<std::mutex> hold(m);
    got = true;
    cv.notify_all();
    cv.wait(hold, [&] { return release; });
    hold.unlock();
    lock.unlock();
  });
  for (int k = 0; k < 5000 && !lock.keptForAWaiter(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(lock.keptForAWaiter());
  lock.unlock();
  auto refused = [&](const char* who) {
    if (!lock.try_lock()) return;
    ADD_FAILURE() << "taken by " << who;
    lock.unlock();
  };
  refused("the thread that let it go");
  std::thread other([&] { refused("another thread"); });
  other.join();
  test_support::BoundedCall("the starved waiter's lock", [&] {
    std::unique_lock<std::mutex> hold(m);
    cv.wait(hold, [&] { return got; });
    release = true;
    cv.notify_all();
    return 0;
  });
  waiter.join();
  ASSERT_TRUE(lock.try_lock());
  lock.unlock();
}

}  // namespace
