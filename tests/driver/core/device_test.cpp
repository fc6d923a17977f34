// Loading the driver and adding and removing its device object through KS.
#include "driver/core/device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <chrono>
#include <string>
#include <thread>

#include "driver/core/driver_entry.h"
#include "imaging/core/cpu.h"
#include "platform/kernel/machine.h"
#include "driver/core/board_kinds.h"
#include "platform/board/board.h"
#include "platform/ks/harness.h"
#include "platform/pci/host.h"

namespace {

namespace pk = platform::kernel;
using platform::ks::DeviceState;
using platform::ks::PnpHarness;

// Pool tag of the driver's device object: adding a device makes exactly one live block under it,
// at least sizeof(CDevice) long, and TearDown expects none left.
constexpr ULONG kDeviceTag = MakePoolTag("QZVK");

// The driver is built without run-time type information, so the sanitizer's dynamic
// type check cannot look at its polymorphic classes; these helpers touch them unchecked.
#define NO_VPTR_CHECK __attribute__((no_sanitize("vptr")))
// Returns block i by value, so callers inspect a copy and cannot change the set through it.
NO_VPTR_CHECK ParamBlock BlockOf(const CChannelParamSet& set, int i) { return set.m_aBlock[i]; }
// Placement construction into memory the caller owns; pair it with DestroySet for stack storage,
// or with DeleteSet when the memory came from the pool.
NO_VPTR_CHECK CChannelParamSet* BuildSet(void* where) { return new (where) CChannelParamSet(); }
NO_VPTR_CHECK void DestroySet(CChannelParamSet* set) { set->~CChannelParamSet(); }
// Unlike DestroySet this frees the memory as well; the pool test below expects it to hand a block
// from ExAllocatePoolWithTag back to the pool.
NO_VPTR_CHECK void DeleteSet(CChannelParamSet* set) { delete set; }
// DriverEntry's first debug-log line, compared whole and byte for byte, so any change to its text
// breaks the load tests.
const char kBanner[] = "KORVENT - DriverEntry() 1.1.0.167.0 (2016.08.15) (X64)";

class DeviceTest : public ::testing::Test {
 protected:
  // Each test starts from a reset simulated kernel with no injected pool faults left over from an
  // earlier test.
  void SetUp() override {
    pk::ResetMachine();
    pk::ClearPoolFaults();
  }
  // Faults are cleared before the checks so an injected failure cannot disturb them; a device-tag
  // block still live means a device object was leaked, and each verifier failure is reported as
  // its own test failure.
  void TearDown() override {
    pk::ClearPoolFaults();
    EXPECT_EQ(pk::PoolStats(kDeviceTag).liveBlocks, 0);
    for (const auto& f : pk::TakeVerifierFailures()) ADD_FAILURE() << pk::FormatVerifierFailure(f);
  }

  // Adds a device with no bus data and no slot. A failed add is recorded by EXPECT_EQ but does not
  // stop the test, and the result is nullptr when the harness has no KS device at *index, so
  // callers ASSERT on it.
  CDevice* AddOne(PnpHarness& harness, size_t* index) {
    EXPECT_EQ(harness.AddDevice(nullptr, nullptr, index), STATUS_SUCCESS);
    PKSDEVICE ks = harness.Device(*index);
    return ks ? DeviceOf(ks) : nullptr;
  }
};

TEST_F(DeviceTest, LoadPrintsTheBannerSelectsALevelAndRegistersTheDescriptor) {
  // Starts from -1, out of range, so the range check below can only pass if loading chose a level.
  CpuActiveLevel = -1;
  PnpHarness harness(DriverEntry);
  ASSERT_EQ(harness.Load(), STATUS_SUCCESS);

  auto lines = pk::DebugLogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], kBanner);
  // rfind at position 0 tests a prefix: the raw log must begin with the banner and its newline,
  // not merely contain it.
  EXPECT_EQ(pk::DebugLogText().rfind(std::string(kBanner) + "\n", 0), 0u);
  size_t index;
  ASSERT_EQ(harness.AddDevice(nullptr, nullptr, &index), STATUS_SUCCESS);
  ASSERT_EQ(harness.RemoveDevice(index), STATUS_SUCCESS);
  // `lines` is the snapshot taken before the add and remove; the fresh read after them still has
  // one banner, so adding and removing a device prints none.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kBanner), 1);
  lines = pk::DebugLogLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kBanner), 1);

  // The automatic choice never goes above level 3.
  EXPECT_GE(CpuActiveLevel, 0);
  EXPECT_LE(CpuActiveLevel, 3);

  // The driver must register its own descriptor, with no filter descriptors and only Add, Start,
  // Stop, Remove, QueryCapabilities and SetPower filled in; every other dispatch slot must stay
  // null.
  const KSDEVICE_DESCRIPTOR* descriptor = platform::ks::RegisteredDescriptor(harness.DriverObject());
  ASSERT_EQ(descriptor, &VorlixDeviceDescriptor);
  EXPECT_EQ(descriptor->FilterDescriptorsCount, 0u);
  EXPECT_EQ(descriptor->FilterDescriptors, nullptr);
  const KSDEVICE_DISPATCH* d = descriptor->Dispatch;
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Add, &CDevice::Add);
  EXPECT_EQ(d->Start, &CDevice::Start);
  EXPECT_EQ(d->Stop, &CDevice::Stop);
  EXPECT_EQ(d->Remove, &CDevice::Remove);
  EXPECT_EQ(d->QueryCapabilities, &CDevice::QueryCapabilities);
  EXPECT_EQ(d->SetPower, &CDevice::SetPower);
  EXPECT_EQ(d->PostStart, nullptr);
  EXPECT_EQ(d->QueryStop, nullptr);
  EXPECT_EQ(d->CancelStop, nullptr);
  EXPECT_EQ(d->QueryRemove, nullptr);
  EXPECT_EQ(d->CancelRemove, nullptr);
  EXPECT_EQ(d->SurpriseRemoval, nullptr);
  EXPECT_EQ(d->QueryPower, nullptr);
  EXPECT_EQ(d->QueryInterface, nullptr);
}

TEST_F(DeviceTest, LoadReturnsTheStatusOfKsInitialization) {
  // Makes the next KS driver initialization fail, so DriverEntry must return that exact status.
  platform::ks::FailNextInitializeDriver(STATUS_INSUFFICIENT_RESOURCES);
  PnpHarness harness(DriverEntry);
  EXPECT_EQ(harness.Load(), STATUS_INSUFFICIENT_RESOURCES);
  // The banner still went out first.
  EXPECT_EQ(pk::DebugLogLines().at(0), kBanner);
}

TEST_F(DeviceTest, AddLinksTheObjectAndRemoveWithoutStartFreesIt) {
  PnpHarness harness(DriverEntry);
  ASSERT_EQ(harness.Load(), STATUS_SUCCESS);
  size_t index;
  CDevice* device = AddOne(harness, &index);
  ASSERT_NE(device, nullptr);
  PKSDEVICE ks = harness.Device(index);
  // Add links both ways: the object keeps the KS device, and DeviceOf reaches the object through
  // the KS device.
  EXPECT_EQ(device->m_pKsDevice, ks);
  EXPECT_EQ(pk::PoolStats(kDeviceTag).liveBlocks, 1);
  EXPECT_GE(pk::PoolStats(kDeviceTag).liveBytes, (int64_t)sizeof(CDevice));
  // Zero-filled apart from what the constructor builds.
  EXPECT_EQ(device->m_pMonitorThread, nullptr);
  EXPECT_EQ(device->m_pPhysicalDeviceObject, nullptr);
  EXPECT_EQ(device->m_hVcamSection[VCAM_VIDEO], nullptr);
  EXPECT_EQ(device->m_pVcamMdl[VCAM_AUDIO], nullptr);

  // The removal takes the pin mutex (to drop the virtual camera's sound carry): the
  // device's making set it up, no start did.
  ASSERT_EQ(harness.RemoveDevice(index), STATUS_SUCCESS);
  // Drains verifier failures here so any raised by the removal carry this label; TearDown would
  // report them without it.
  for (const auto& f : pk::TakeVerifierFailures()) ADD_FAILURE() << "at removal: " << pk::FormatVerifierFailure(f);
  // After removal the KS device no longer points at the freed object, and its pool block is gone.
  EXPECT_EQ(ks->Context, nullptr);
  EXPECT_EQ(pk::PoolStats(kDeviceTag).liveBlocks, 0);
  EXPECT_EQ(harness.Unload(), STATUS_SUCCESS);
}

TEST_F(DeviceTest, AddWithoutPoolFailsAndChangesNothing) {
  PnpHarness harness(DriverEntry);
  ASSERT_EQ(harness.Load(), STATUS_SUCCESS);
  // Fails one allocation under the device tag; the add after it succeeding shows the fault covers
  // only that one.
  pk::FailAllocationsWithTag(kDeviceTag, 1);
  size_t index;
  EXPECT_EQ(harness.AddDevice(nullptr, nullptr, &index), STATUS_INSUFFICIENT_RESOURCES);
  // A failed add leaves the harness entry Removed and no tagged block behind.
  EXPECT_EQ(harness.State(index), DeviceState::Removed);
  EXPECT_EQ(pk::PoolStats(kDeviceTag).liveBlocks, 0);
  // The next board gets its object.
  size_t next;
  ASSERT_NE(AddOne(harness, &next), nullptr);
  EXPECT_EQ(harness.Unload(), STATUS_SUCCESS);
}

TEST_F(DeviceTest, StartStopAndPowerReachTheDeviceObject) {
  // Plugs a simulated kind-A board into the PCI host and takes its translated resources for the
  // starts below.
  platform::pci::Reset();
  PCI_IDENTITY id{};
  BoardKindIdentity(BOARD_KIND_A, &id);
  platform::board::GenericBoard board(platform::board::IdentityFrom(id));
  platform::pci::Slot* slot = platform::pci::PlugIn(board);
  platform::pci::ResourceList resources = platform::pci::TranslatedResources(*slot);
  PnpHarness harness(DriverEntry);
  ASSERT_EQ(harness.Load(), STATUS_SUCCESS);
  size_t index;
  ASSERT_EQ(harness.AddDevice(platform::pci::BusData, slot, &index), STATUS_SUCCESS);
  CDevice* device = DeviceOf(harness.Device(index));
  ASSERT_NE(device, nullptr);
  // Without resources there is nothing to start.
  EXPECT_NE(harness.StartDevice(index, nullptr, nullptr), STATUS_SUCCESS);
  // The failed start's device is removed and a fresh one added, so the real start below begins
  // from a new object.
  ASSERT_EQ(harness.RemoveDevice(index), STATUS_SUCCESS);
  ASSERT_EQ(harness.AddDevice(platform::pci::BusData, slot, &index), STATUS_SUCCESS);
  device = DeviceOf(harness.Device(index));
  ASSERT_EQ(harness.StartDevice(index, resources.get(), resources.get()), STATUS_SUCCESS);
  ASSERT_EQ(harness.SetDevicePower(index, PowerDeviceD3), STATUS_SUCCESS);
  // The requested D3 state is recorded on the object.
  EXPECT_EQ(device->m_nDevicePowerState, (ULONG)PowerDeviceD3);
  ASSERT_EQ(harness.StopDevice(index), STATUS_SUCCESS);
  // A stopped device must start again with the same resources.
  ASSERT_EQ(harness.StartDevice(index, resources.get(), resources.get()), STATUS_SUCCESS);
  // Capabilities are left as the bus gave them.
  DEVICE_CAPABILITIES caps, bus;
  ASSERT_EQ(harness.QueryCapabilities(index, &caps), STATUS_SUCCESS);
  harness.BusCapabilities(index, &bus);
  // Compared byte for byte, so QueryCapabilities may change no field the bus reported.
  EXPECT_EQ(std::memcmp(&bus, &caps, sizeof(caps)), 0);
  EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
  EXPECT_EQ(harness.Unload(), STATUS_SUCCESS);
  platform::pci::Unplug(slot);
  // Empty accounting after unload and unplug shows every PCI resource the driver took was given
  // back.
  EXPECT_TRUE(platform::pci::CurrentAccounting().empty());
}

// A stand-in for the board's monitor thread: polls its stop request and marks its end.
std::atomic<bool> g_monitorEnded{false};
VOID FakeMonitorThread(PVOID context) {
  auto* device = static_cast<CDevice*>(context);
  while (!device->m_bMonitorThreadStop) {
    LARGE_INTEGER oneMs;
    // Negative intervals are relative, in 100 ns units: -10000 is 1 ms.
    oneMs.QuadPart = -10000;
    KeDelayExecutionThread(KernelMode, FALSE, &oneMs);
  }
  // Give Remove every chance to run ahead if it did not wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  g_monitorEnded = true;
  // Ends through the simulated kernel so WaitForSystemThreads can count this thread as finished.
  PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST_F(DeviceTest, RemoveStopsTheMonitorThreadAndWaitsForIt) {
  PnpHarness harness(DriverEntry);
  ASSERT_EQ(harness.Load(), STATUS_SUCCESS);
  size_t index;
  CDevice* device = AddOne(harness, &index);
  ASSERT_NE(device, nullptr);

  // The flag is global, so it is reset before each run of the test.
  g_monitorEnded = false;
  HANDLE handle = nullptr;
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, FakeMonitorThread, device),
            STATUS_SUCCESS);
  PVOID thread = nullptr;
  // Takes a referenced thread object and closes the handle, leaving m_pMonitorThread the only way
  // the device can reach the thread.
  ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &thread, nullptr),
            STATUS_SUCCESS);
  ZwClose(handle);
  device->m_pMonitorThread = thread;

  ASSERT_EQ(harness.RemoveDevice(index), STATUS_SUCCESS);
  // True only if Remove waited past the thread's final 20 ms sleep; setting the stop flag alone
  // would return first.
  EXPECT_TRUE(g_monitorEnded.load());
  EXPECT_TRUE(pk::WaitForSystemThreads(60000));
  EXPECT_EQ(harness.Unload(), STATUS_SUCCESS);
}

TEST(ChannelParamSetTest, BothBlocksStartFromTheSameValues) {
  alignas(CChannelParamSet) unsigned char storage[sizeof(CChannelParamSet)];
  // Fills the storage with 0xAB so any field the constructor skips shows up as garbage rather than
  // as an accidental zero.
  std::memset(storage, 0xAB, sizeof(storage));
  CChannelParamSet* set = BuildSet(storage);
  // Expected aLevel per index: the first two are 0 and the other eight are 32.
  static const USHORT kLevels[10] = {0, 0, 32, 32, 32, 32, 32, 32, 32, 32};
  for (int b = 0; b < 2; b++) {
    ParamBlock block = BlockOf(*set, b);
    EXPECT_EQ(block.nMode, 0x8800u);
    EXPECT_EQ(block.nSize, 544);
    for (USHORT w : block.aReserved) EXPECT_EQ(w, 0);
    for (int i = 0; i < 10; i++) EXPECT_EQ(block.aLevel[i], kLevels[i]) << i;
    EXPECT_EQ(block.bEnabled, 0);
  }
  // The storage is on the stack, so the set is only destroyed, never deleted.
  DestroySet(set);
}

TEST_F(DeviceTest, DeletingASetGivesItsMemoryBackToThePool) {
  // A tag of its own, so this count cannot mix with the device-tag blocks TearDown checks.
  constexpr ULONG kTag = MakePoolTag("Tst2");
  void* block = ExAllocatePoolWithTag(NonPagedPool, sizeof(CChannelParamSet), kTag);
  ASSERT_NE(block, nullptr);
  CChannelParamSet* set = BuildSet(block);
  EXPECT_EQ(pk::PoolStats(kTag).liveBlocks, 1);
  DeleteSet(set);
  EXPECT_EQ(pk::PoolStats(kTag).liveBlocks, 0);
}

TEST_F(DeviceTest, TheDeviceObjectBuildsEveryParameterSetAndEmptiesTheRings) {
  PnpHarness harness(DriverEntry);
  ASSERT_EQ(harness.Load(), STATUS_SUCCESS);
  size_t index;
  CDevice* device = AddOne(harness, &index);
  ASSERT_NE(device, nullptr);
  // Samples one field from each block of all 16 channel sets and all 4 group sets, enough to show
  // the device object ran every set's constructor.
  for (int i = 0; i < 16; i++) {
    EXPECT_EQ(BlockOf(device->m_aChannelParamSet[i], 0).nMode, 0x8800u) << i;
    EXPECT_EQ(BlockOf(device->m_aChannelParamSet[i], 1).aLevel[9], 32) << i;
  }
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(BlockOf(device->m_aGroupParamSet[i], 1).nSize, 544) << i;
    EXPECT_EQ(BlockOf(device->m_aGroupParamSet[i], 0).aLevel[2], 32) << i;
  }
  // Every slot of every deinterlace ring and output ring must start fully zeroed.
  for (auto& ring : device->m_DeinterlaceRing)
    for (const FieldSlot& slot : ring) EXPECT_TRUE(!slot.pBuffer && !slot.nRowStep && !slot.bValid && !slot.nReserved);
  for (auto& ring : device->m_DeinterlaceOutput)
    for (const FieldSlot& slot : ring) EXPECT_TRUE(!slot.pBuffer && !slot.nRowStep && !slot.bValid && !slot.nReserved);
  EXPECT_EQ(harness.Unload(), STATUS_SUCCESS);
}

}  // namespace
