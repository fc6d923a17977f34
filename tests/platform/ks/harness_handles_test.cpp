// The Plug and Play harness with handles open: what a stop, an orderly remove and a
// surprise removal do to a client's filters and pins, and what the client's next calls
// return. Every client call that could hang runs under a watchdog.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/platform/ks/test_filter.h"
#include "tests/support/bounded_call.h"

namespace ks_test {
namespace {

using ::testing::ElementsAre;
using test_support::BoundedCall;

class HarnessHandlesTest : public KsFilterTest {
 protected:
  // A further board, started; its listing becomes the test's.
  size_t AddStarted() {
    size_t index = 0;
    EXPECT_EQ(harness.AddDevice(nullptr, nullptr, &index), STATUS_SUCCESS);
    EXPECT_EQ(harness.StartDevice(index, nullptr, nullptr), STATUS_SUCCESS);
    g_device = harness.Device(index);
    for (const auto& l : client->ListFilters(KSCATEGORY_CAPTURE))
      if (l.Device == g_device) listing = l;
    return index;
  }
  // A filter and its pin in RUN with two buffers queued.
  void Running(HANDLE* filter, HANDLE* pin) {
    *filter = OpenFilter();
    *pin = OpenPin(*filter);
    ASSERT_EQ(client->SetState(*pin, KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(client->Submit(*pin, buffer, sizeof(buffer), 1), STATUS_SUCCESS);
    ASSERT_EQ(client->Submit(*pin, buffer, sizeof(buffer), 2), STATUS_SUCCESS);
    TakeTrace();
  }
  KSSTATE State(HANDLE pin) {
    KSSTATE state = KSSTATE_STOP;
    EXPECT_EQ(client->GetState(pin, &state), STATUS_SUCCESS);
    return state;
  }
  std::vector<ks::FilterListing> Listed() { return client->ListFilters(KSCATEGORY_CAPTURE); }

  UCHAR buffer[64] = {};
};

// A stop is asked first. KS refuses it while a pin is open, before the driver hears of
// anything but the cancel; the pin streams on and every client call behaves as before.
// With the pin closed the stop goes through with a filter still open: that filter
// answers on, but creates no pin until the next Start.
TEST_F(HarnessHandlesTest, StopIsRefusedWhileAPinIsOpen) {
  HANDLE filter = nullptr, pin = nullptr;
  Running(&filter, &pin);
  EXPECT_EQ(harness.StopDevice(0), STATUS_DEVICE_BUSY);
  EXPECT_THAT(TakeTrace(), ElementsAre("device CancelStop"));
  EXPECT_EQ(harness.State(0), ks::DeviceState::Started);
  EXPECT_EQ(Listed().size(), 1u);
  EXPECT_EQ(State(pin), KSSTATE_RUN);
  EXPECT_EQ(client->Submit(pin, buffer, sizeof(buffer), 3), STATUS_SUCCESS);
  EXPECT_EQ(BoundedCall("STOP", [&] { return client->SetState(pin, KSSTATE_STOP); }), STATUS_SUCCESS);
  EXPECT_EQ(BoundedCall("close", [&] { return client->Close(pin); }), STATUS_SUCCESS);
  EXPECT_THAT(TakeTrace(), ElementsAre("pin SetDeviceState 3->2", "pin SetDeviceState 2->1",
                                       "pin SetDeviceState 1->0", "pin Close"));

  EXPECT_EQ(harness.StopDevice(0), STATUS_SUCCESS);
  EXPECT_THAT(TakeTrace(), ElementsAre("device QueryStop", "device Stop"));
  KSDATAFORMAT format = FormatOf(kSubA);
  HANDLE refused = nullptr;
  EXPECT_EQ(client->CreatePin(filter, 0, &format, &refused), STATUS_DEVICE_NOT_READY);
  EXPECT_TRUE(TakeTrace().empty());  // no pin routine ran
  ASSERT_EQ(harness.StartDevice(0, nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(client->CreatePin(filter, 0, &format, &pin), STATUS_SUCCESS);
}

// The driver's own refusal of a stop or a remove leaves the device as it was, and the
// stack hears that the change is off.
TEST_F(HarnessHandlesTest, TheDriversRefusalsAreFollowedByTheCancels) {
  g_behaviour.queryStop = [] { return STATUS_UNSUCCESSFUL; };
  g_behaviour.queryRemove = [] { return STATUS_INVALID_DEVICE_REQUEST; };
  EXPECT_EQ(harness.StopDevice(0), STATUS_UNSUCCESSFUL);
  EXPECT_THAT(TakeTrace(), ElementsAre("device QueryStop", "device CancelStop"));
  EXPECT_EQ(harness.RemoveDevice(0), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_THAT(TakeTrace(), ElementsAre("device QueryRemove", "device CancelRemove"));
  EXPECT_EQ(harness.State(0), ks::DeviceState::Started);
  // Still open for business: a filter, a pin.
  HANDLE filter = OpenFilter();
  OpenPin(filter);
}

// An orderly remove is refused while any filter is open, even one without pins; once the
// last handle has closed it runs Stop and Remove.
TEST_F(HarnessHandlesTest, RemoveIsRefusedWhileAFilterIsOpen) {
  HANDLE filter = OpenFilter();
  TakeTrace();
  EXPECT_EQ(harness.RemoveDevice(0), STATUS_DEVICE_BUSY);
  EXPECT_THAT(TakeTrace(), ElementsAre("device CancelRemove"));
  EXPECT_EQ(harness.State(0), ks::DeviceState::Started);
  HANDLE pin = OpenPin(filter);
  EXPECT_EQ(client->Close(pin), STATUS_SUCCESS);
  EXPECT_EQ(client->Close(filter), STATUS_SUCCESS);
  TakeTrace();
  EXPECT_EQ(harness.RemoveDevice(0), STATUS_SUCCESS);
  EXPECT_THAT(TakeTrace(), ElementsAre("device QueryRemove", "device Stop", "device Remove"));
  EXPECT_EQ(harness.State(0), ks::DeviceState::Removed);
}

// A device that goes away with a pin running: KS steps the pin down to STOP while the
// driver still has its device, its queued buffers come back cancelled, and the device's
// interfaces go. Every later call of the client's returns at once: requests with
// STATUS_DEVICE_REMOVED, closes with success. The final Stop and Remove wait for the last
// handle and run in its close.
TEST_F(HarnessHandlesTest, SurpriseRemovalFailsRequestsAndRemovesAtTheLastClose) {
  struct Case {
    const char* call;
    std::function<NTSTATUS(ks::KsClient&, HANDLE filter, HANDLE pin, UCHAR* buffer)> run;
    NTSTATUS expected;
    std::vector<std::string> trace;  // of the call itself
    bool pinClosed;
    bool filterClosed;
  } cases[] = {
      {"STOP", [](ks::KsClient& c, HANDLE, HANDLE p, UCHAR*) { return c.SetState(p, KSSTATE_STOP); },
       STATUS_DEVICE_REMOVED, {}, false, false},
      {"RUN", [](ks::KsClient& c, HANDLE, HANDLE p, UCHAR*) { return c.SetState(p, KSSTATE_RUN); },
       STATUS_DEVICE_REMOVED, {}, false, false},
      {"pin property",
       [](ks::KsClient& c, HANDLE, HANDLE p, UCHAR*) {
         KSSTATE s;
         return c.GetState(p, &s);
       },
       STATUS_DEVICE_REMOVED, {}, false, false},
      {"filter property",
       [](ks::KsClient& c, HANDLE f, HANDLE, UCHAR*) {
         ULONG count = 0;
         return c.GetProperty(ks::PropertyTarget{f}, KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, &count, sizeof(count));
       },
       STATUS_DEVICE_REMOVED, {}, false, false},
      {"pin creation",
       [](ks::KsClient& c, HANDLE f, HANDLE, UCHAR*) {
         KSDATAFORMAT format = FormatOf(kSubA);
         HANDLE second = nullptr;
         return c.CreatePin(f, 0, &format, &second);
       },
       STATUS_DEVICE_REMOVED, {}, false, false},
      {"submit", [](ks::KsClient& c, HANDLE, HANDLE p, UCHAR* b) { return c.Submit(p, b, 64, 9); },
       STATUS_DEVICE_REMOVED, {}, false, false},
      {"pin close", [](ks::KsClient& c, HANDLE, HANDLE p, UCHAR*) { return c.Close(p); }, STATUS_SUCCESS,
       {"pin Close"}, true, false},
      // The filter's handle goes first; the filter itself stays until its pin has closed.
      {"filter close", [](ks::KsClient& c, HANDLE f, HANDLE, UCHAR*) { return c.Close(f); }, STATUS_SUCCESS, {},
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    const size_t index = AddStarted();
    HANDLE filter = nullptr, pin = nullptr;
    Running(&filter, &pin);
    const size_t listed = Listed().size();

    EXPECT_EQ(BoundedCall("the surprise removal", [&] { return harness.SurpriseRemoveDevice(index); }),
              STATUS_SUCCESS);
    EXPECT_THAT(TakeTrace(), ElementsAre("pin SetDeviceState 3->2", "pin SetDeviceState 2->1",
                                         "pin SetDeviceState 1->0", "device SurpriseRemoval"));
    EXPECT_EQ(harness.State(index), ks::DeviceState::SurpriseRemoved);
    EXPECT_EQ(Listed().size(), listed - 1);
    for (uint64_t tag : {1, 2}) {
      ks::CompletedFrame f;
      ASSERT_TRUE(client->Collect(pin, &f));
      EXPECT_EQ(f.Status, STATUS_CANCELLED);
      EXPECT_EQ(f.Tag, tag);
    }

    EXPECT_EQ(BoundedCall(c.call, [&] { return c.run(*client, filter, pin, buffer); }), c.expected);
    EXPECT_EQ(TakeTrace(), c.trace);
    EXPECT_EQ(harness.State(index), ks::DeviceState::SurpriseRemoved);  // a handle is still open

    // The client closes what it still holds; the last close removes the device.
    if (!c.pinClosed) {
      EXPECT_EQ(BoundedCall("the pin's close", [&] { return client->Close(pin); }), STATUS_SUCCESS);
    }
    if (!c.filterClosed) {
      EXPECT_EQ(BoundedCall("the filter's close", [&] { return client->Close(filter); }), STATUS_SUCCESS);
    }
    std::vector<std::string> closes;
    if (!c.pinClosed) closes.push_back("pin Close");
    closes.insert(closes.end(), {"filter Close", "device Stop", "device Remove"});
    EXPECT_EQ(TakeTrace(), closes);
    EXPECT_EQ(harness.State(index), ks::DeviceState::Removed);
    EXPECT_EQ(harness.Device(index), nullptr);
  }
}

// Gone with no handle open: removed at once. A removed or surprise-removed device takes
// no further Plug and Play call.
TEST_F(HarnessHandlesTest, SurpriseRemovalWithoutHandlesRemovesAtOnce) {
  EXPECT_EQ(harness.SurpriseRemoveDevice(0), STATUS_SUCCESS);
  EXPECT_THAT(TakeTrace(), ElementsAre("device SurpriseRemoval", "device Stop", "device Remove"));
  EXPECT_EQ(harness.State(0), ks::DeviceState::Removed);
  EXPECT_EQ(harness.SurpriseRemoveDevice(0), STATUS_INVALID_DEVICE_STATE);

  const size_t index = AddStarted();
  HANDLE filter = OpenFilter();
  ASSERT_EQ(harness.SurpriseRemoveDevice(index), STATUS_SUCCESS);
  TakeTrace();
  for (auto call : {&ks::PnpHarness::StopDevice, &ks::PnpHarness::RemoveDevice, &ks::PnpHarness::SurpriseRemoveDevice})
    EXPECT_EQ((harness.*call)(index), STATUS_INVALID_DEVICE_STATE);
  EXPECT_TRUE(TakeTrace().empty());
  // What an application sees of a request on the gone device.
  KSPROPERTY p{KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET};
  ULONG count = 0, bytes = 7;
  EXPECT_EQ(client->SynchronousDeviceControl(filter, IOCTL_KS_PROPERTY, &p, sizeof(p), &count, sizeof(count), &bytes),
            ks::HResultFromWin32(ks::kErrorDeviceRemoved));
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(client->Close(filter), STATUS_SUCCESS);
  EXPECT_THAT(TakeTrace(), ElementsAre("filter Close", "device Stop", "device Remove"));
}

// Unloading with a handle open: the device goes as a surprise, the driver stays until
// the handle has closed; then the unload goes through.
TEST_F(HarnessHandlesTest, UnloadWithAHandleOpenWaitsForIt) {
  HANDLE filter = OpenFilter();
  HANDLE pin = OpenPin(filter);
  TakeTrace();
  EXPECT_EQ(harness.Unload(), STATUS_DEVICE_BUSY);
  EXPECT_TRUE(harness.Loaded());
  EXPECT_THAT(TakeTrace(), ElementsAre("device SurpriseRemoval"));
  EXPECT_EQ(harness.Unload(), STATUS_DEVICE_BUSY);
  EXPECT_EQ(client->Close(pin), STATUS_SUCCESS);
  EXPECT_EQ(client->Close(filter), STATUS_SUCCESS);
  EXPECT_THAT(TakeTrace(), ElementsAre("pin Close", "filter Close", "device Stop", "device Remove"));
  EXPECT_EQ(harness.Unload(), STATUS_SUCCESS);
  EXPECT_FALSE(harness.Loaded());
}

}  // namespace
}  // namespace ks_test
