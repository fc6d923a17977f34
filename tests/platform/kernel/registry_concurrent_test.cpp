// The registry from several threads at once: saves of one file, and keys opened, set,
// queried and closed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/kernel/registry_fixture.h"

namespace pk = platform::kernel;
namespace fs = std::filesystem;

namespace {

using registry_test::Name;
using registry_test::Registry;

// Saves of one file from several threads at once: each writes through its own temporary
// file, so every save succeeds, the file is always one whole export and nothing is left.
TEST_F(Registry, ConcurrentSavesOfOneFileEachWriteAWholeFile) {
  // Twenty-six DWORD values, valuea to valuez, so each save writes a file of many lines that a
  // torn write could cut short.
  for (int i = 0; i < 26; ++i) pk::RegistrySetDword(DriverKey(), u"value" + std::u16string(1, u'a' + i), i);
  const std::string path = (dir_ / "registry.reg").string();
  std::atomic<int> failures{0};
  std::vector<std::thread> savers;
  // Six threads save the same path 40 times each. Failures are counted in an atomic rather than by
  // assertions inside the threads.
  for (int t = 0; t < 6; ++t)
    savers.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        std::string error;
        if (!pk::RegistrySaveFile(path, &error)) failures++;
      }
    });
  for (auto& s : savers) s.join();
  EXPECT_EQ(failures.load(), 0);
  std::string error;
  // Resetting before the load means everything found comes from the file. The last value, valuez,
  // is there only if the file that survived is a whole export.
  pk::RegistryReset();
  ASSERT_TRUE(pk::RegistryLoadFile(path, &error)) << error;
  EXPECT_TRUE(pk::RegistryGetValue(DriverKey(), u"valuez"));
  // The folder must hold registry.reg alone, so no save left a temporary file behind.
  for (const auto& entry : fs::directory_iterator(dir_))
    EXPECT_EQ(entry.path().filename(), "registry.reg") << "temporary file left behind";
}

TEST_F(Registry, ConcurrentOpenSetQueryClose) {
  constexpr int kThreads = 4, kRounds = 300;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes its own value (ThreadA to ThreadD). Reading back right after setting must
    // therefore give exactly the round number just written. The data is compared at DataOffset in
    // the full-information record.
    threads.emplace_back([&, t] {
      std::u16string valueName = u"Thread";
      valueName.push_back(static_cast<char16_t>(u'A' + t));
      for (int i = 0; i < kRounds; ++i) {
        HANDLE h;
        if (IoOpenDeviceRegistryKey(&pdo_, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &h) != STATUS_SUCCESS) {
          ++failures;
          continue;
        }
        UNICODE_STRING name = Name(valueName.c_str());
        ULONG d = static_cast<ULONG>(i);
        if (ZwSetValueKey(h, &name, 0, REG_DWORD, &d, 4) != STATUS_SUCCESS) ++failures;
        alignas(8) UCHAR buffer[64];
        ULONG result;
        if (ZwQueryValueKey(h, &name, KeyValueFullInformation, buffer, sizeof buffer, &result) != STATUS_SUCCESS ||
            std::memcmp(buffer + reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buffer)->DataOffset, &d, 4) != 0)
          ++failures;
        ZwClose(h);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // One value per thread. Every successful open is closed once, so the close count is 4 x 300 =
  // 1200; an open that failed would skip its close and lower it.
  EXPECT_EQ(pk::RegistryValues(DriverKey()).size(), size_t(kThreads));
  EXPECT_EQ(pk::RegistryAccessCount(pk::RegistryOperation::Close), size_t(kThreads * kRounds));
}

}  // namespace
