// The settings across a device's start and stop through the Plug and Play harness: a
// value the start could not read keeps its stored word through the stop's save.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/core/board_kinds.h"
#include "driver/core/device.h"
#include "driver/core/driver_entry.h"
#include "platform/board/board.h"
#include "platform/kernel/machine.h"
#include "platform/kernel/registry_host.h"
#include "platform/ks/harness.h"
#include "platform/pci/host.h"
#include "tests/support/board_identity.h"

namespace {

namespace pk = platform::kernel;
namespace pci = platform::pci;

constexpr ULONG kRegistryTag = MakePoolTag("Wdm ");

class SettingsStartStop : public ::testing::Test {
 protected:
  void SetUp() override {
    pk::ResetMachine();
    pk::RegistryReset();
    pci::Reset();
    harness = std::make_unique<platform::ks::PnpHarness>(DriverEntry);
    ASSERT_EQ(harness->Load(), STATUS_SUCCESS);
    board = std::make_unique<platform::board::GenericBoard>(
        platform::board::IdentityFrom(test_support::Kind(BOARD_KIND_A)), 0x10000, 0x400000);
    slot = pci::PlugIn(*board);
    resources = pci::TranslatedResources(*slot);
    ASSERT_EQ(harness->AddDevice(pci::BusData, slot, &index), STATUS_SUCCESS);
    key = pk::RegistryDriverKeyPath(harness->Device(index)->PhysicalDeviceObject->HostInstance);
  }
  void TearDown() override {
    pk::ClearPoolFaults();
    pk::RegistryClearFaults();
    EXPECT_EQ(harness->RemoveDevice(index), STATUS_SUCCESS);
    EXPECT_EQ(harness->Unload(), STATUS_SUCCESS);  // no pool left
    harness.reset();
    pci::Unplug(slot);
    for (const auto& f : pk::TakeVerifierFailures()) ADD_FAILURE() << pk::FormatVerifierFailure(f);
    pci::Reset();
  }
  NTSTATUS Start() { return harness->StartDevice(index, resources.get(), resources.get()); }
  CDevice* Device() { return DeviceOf(harness->Device(index)); }
  std::optional<ULONG> Stored(std::u16string_view name) {
    auto v = pk::RegistryGetValue(key, name);
    if (!v || v->type != REG_DWORD || v->data.size() != 4) return std::nullopt;
    ULONG d;
    std::memcpy(&d, v->data.data(), 4);
    return d;
  }

  std::unique_ptr<platform::ks::PnpHarness> harness;
  std::unique_ptr<platform::board::GenericBoard> board;
  pci::Slot* slot = nullptr;
  pci::ResourceList resources;
  size_t index = 0;
  std::u16string key;
};

// The user changed three stored values; one start cannot read one of them (its query
// buffer refused, or the query failed). That start runs on the default, its stop saves
// everything else and leaves the stored word; the next start has the user's value.
TEST_F(SettingsStartStop, AStoredValueSurvivesAStartThatCouldNotReadIt) {
  for (bool poolFault : {true, false}) {
    SCOPED_TRACE(poolFault ? "query buffer refused" : "query failed");
    pk::RegistryReset();
    pk::RegistryCreateKey(key);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_EQ(harness->StopDevice(index), STATUS_SUCCESS);
    pk::RegistrySetDword(key, u"CustomEncoderVideoBitRatePropertyA", 2500000);
    pk::RegistrySetDword(key, u"AnalogCrossbarAudioInputProperty", 1);
    pk::RegistrySetDword(key, u"CustomEncoderVideoGopPropertyA", 60);

    // Where the bit rate's read comes in a start: its query among the start's queries of
    // the device's key, and
    // its query buffer (28 bytes and the terminated name) among the start's blocks of
    // that tag, where each query's buffer comes in the order of the queries.
    pk::RegistryClearAccessLog();
    pk::ClearPoolCallLog();
    pk::EnablePoolCallLog(true);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    pk::EnablePoolCallLog(false);
    ASSERT_EQ(Device()->m_nEncoderVideoBitRate[0].Load(), 2500000u);
    ASSERT_EQ(harness->StopDevice(index), STATUS_SUCCESS);
    std::vector<std::u16string> queries;
    uint64_t query = 0, seen = 0, block = 0, blocks = 0;
    for (const pk::RegistryAccess& a : pk::RegistryAccessLog()) {
      if (a.op != pk::RegistryOperation::Query) continue;
      ++seen;  // the fault counts the queries of every key
      if (!query && a.value == u"CustomEncoderVideoBitRatePropertyA") query = seen;
      if (a.key == key) queries.push_back(a.value);
    }
    size_t next = 0;
    for (const pk::PoolCall& c : pk::PoolCallLog()) {
      if (c.free || c.tag != kRegistryTag) continue;
      ++blocks;
      if (next < queries.size() && c.size == 28 + 2 * (queries[next].size() + 1)) {
        if (queries[next] == u"CustomEncoderVideoBitRatePropertyA") block = blocks;
        ++next;
      }
    }
    ASSERT_GT(query, 0u);
    ASSERT_GT(block, 0u);

    if (poolFault)
      pk::FailNthAllocation(block, kRegistryTag);
    else
      pk::RegistryInjectFault(pk::RegistryOperation::Query, {query - 1, 1, 1, STATUS_INSUFFICIENT_RESOURCES});
    pk::ClearDebugLog();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    pk::ClearPoolFaults();
    pk::RegistryClearFaults();
    EXPECT_EQ(Device()->m_nEncoderVideoBitRate[0].Load(), 4000000u);
    EXPECT_EQ(Device()->m_nAnalogCrossbarAudioInput.Load(), 1u);
    EXPECT_EQ(Device()->m_nEncoderVideoGop[0].Load(), 60u);
    Device()->m_nEncoderVideoGop[0].Store(90 | SETTINGS_FLAG_SET_BY_APPLICATION);  // set meanwhile
    ASSERT_EQ(harness->StopDevice(index), STATUS_SUCCESS);
    EXPECT_EQ(Stored(u"CustomEncoderVideoBitRatePropertyA"), 2500000u);
    EXPECT_EQ(Stored(u"CustomEncoderVideoBitRateProperty"), 2500000u);
    EXPECT_EQ(Stored(u"AnalogCrossbarAudioInputProperty"), 1u);
    EXPECT_EQ(Stored(u"CustomEncoderVideoGopPropertyA"), 90u);
    const char* expected = poolFault ? "CDevice::LoadSettings() VALUES NOT READ: 1 (FIRST "
                                       "CustomEncoderVideoBitRatePropertyA, STATUS 0xC0000017)"
                                     : "CDevice::LoadSettings() VALUES NOT READ: 1 (FIRST "
                                       "CustomEncoderVideoBitRatePropertyA, STATUS 0xC000009A)";
    size_t said = 0;
    for (const std::string& line : pk::DebugLogLines()) said += line.rfind(expected, 0) == 0;
    EXPECT_EQ(said, 1u);

    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(Device()->m_nEncoderVideoBitRate[0].Load(), 2500000u);
    EXPECT_EQ(Device()->m_nEncoderVideoGop[0].Load(), 90u);
    ASSERT_EQ(harness->StopDevice(index), STATUS_SUCCESS);
  }
}

// The start reads one value outside the settings and writes it straight back: a read that
// fails must not put its default (0) over the stored word either.
TEST_F(SettingsStartStop, TheWrittenBackValueIsNotReplacedWhenItsReadFails) {
  pk::RegistryCreateKey(key);
  pk::RegistrySetDword(key, u"CustomDriverTestManagerPlatformProperty", 5);
  pk::RegistryClearAccessLog();
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  ASSERT_EQ(harness->StopDevice(index), STATUS_SUCCESS);
  uint64_t query = 0, seen = 0;
  for (const pk::RegistryAccess& a : pk::RegistryAccessLog()) {
    if (a.op != pk::RegistryOperation::Query) continue;
    ++seen;
    if (!query && a.value == u"CustomDriverTestManagerPlatformProperty") query = seen;
  }
  ASSERT_GT(query, 0u);
  EXPECT_EQ(Stored(u"CustomDriverTestManagerPlatformProperty"), 5u);

  pk::RegistryInjectFault(pk::RegistryOperation::Query, {query - 1, 1, 1, STATUS_INSUFFICIENT_RESOURCES});
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  pk::RegistryClearFaults();
  ASSERT_EQ(harness->StopDevice(index), STATUS_SUCCESS);
  EXPECT_EQ(Stored(u"CustomDriverTestManagerPlatformProperty"), 5u);
}

}  // namespace
