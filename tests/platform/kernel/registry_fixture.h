// The registry tests' fixture: a fresh store for each test, a driver key for board
// instance 3, and a folder of the test's own for the files it saves.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/kernel/kernel.h"
#include "platform/kernel/machine.h"
#include "platform/kernel/registry_host.h"

namespace registry_test {

namespace pk = platform::kernel;
namespace fs = std::filesystem;

inline UNICODE_STRING Name(const char16_t* s) {
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, s);
  return u;
}

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    pk::RegistryReset();
    pdo_.HostInstance = 3;
    dir_ = fs::temp_directory_path() / ("registry_test." + std::to_string(::getpid()));
    fs::remove_all(dir_);  // what a killed earlier process of this number left
    fs::create_directories(dir_);
  }
  void TearDown() override {
    EXPECT_EQ(pk::RegistryOpenKeyCount(), 0u);
    for (const auto& f : pk::TakeVerifierFailures()) ADD_FAILURE() << pk::FormatVerifierFailure(f);
    pk::RegistryReset();
    fs::remove_all(dir_);
  }
  HANDLE OpenDriverKey(ACCESS_MASK access = KEY_ALL_ACCESS) {
    HANDLE h = nullptr;
    EXPECT_EQ(IoOpenDeviceRegistryKey(&pdo_, PLUGPLAY_REGKEY_DRIVER, access, &h), STATUS_SUCCESS);
    return h;
  }
  std::u16string DriverKey() const { return pk::RegistryDriverKeyPath(pdo_.HostInstance); }

  DEVICE_OBJECT pdo_{};
  fs::path dir_;
};

}  // namespace registry_test
