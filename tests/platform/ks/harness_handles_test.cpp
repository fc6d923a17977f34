// The Plug and Play harness with handles open: what a stop, an orderly remove and a
// surprise removal do to a client's filters and pins, and what the client's next calls
// return. Every client call that could hang runs under a watchdog.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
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

// A query is decided whole. An open or a pin creation that comes while the driver is
// being asked waits for its answer: a refusal leaves no trace on it (the driver hears the
// cancel first), and an agreed stop or removal refuses it as it refuses every later one.
// The call is made on another thread from inside the driver's query routine and given a
// while to return there; it must not have been decided inside the query.
TEST_F(HarnessHandlesTest, ACallDuringAQueryWaitsForTheAnswer) {
  struct Case {
    const char* name;
    bool remove;  // a remove query, else a stop query
    NTSTATUS answer;
    NTSTATUS query;  // what the harness returns
    NTSTATUS call;   // what the call made during the query returns
    std::vector<std::string> trace;
  } cases[] = {
      {"stop refused: the pin is created",
       false,
       STATUS_UNSUCCESSFUL,
       STATUS_UNSUCCESSFUL,
       STATUS_SUCCESS,
       {"device QueryStop", "device CancelStop", "pin SetDataFormat range 1", "pin Create"}},
      {"stop agreed: the pin is refused",
       false,
       STATUS_SUCCESS,
       STATUS_SUCCESS,
       STATUS_DEVICE_NOT_READY,
       {"device QueryStop", "device Stop"}},
      {"remove refused: the filter opens",
       true,
       STATUS_UNSUCCESSFUL,
       STATUS_UNSUCCESSFUL,
       STATUS_SUCCESS,
       {"device QueryRemove", "device CancelRemove", "filter Create"}},
      {"remove agreed: the open fails as a later one does",
       true,
       STATUS_SUCCESS,
       STATUS_SUCCESS,
       STATUS_OBJECT_NAME_NOT_FOUND,
       {"device QueryRemove", "device Stop", "device Remove"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t index = AddStarted();
    // A stop query finds a filter open, without pins; a remove query finds none.
    HANDLE filter = c.remove ? nullptr : OpenFilter();
    TakeTrace();
    std::mutex lock;
    std::condition_variable returned;
    bool done = false;
    NTSTATUS status = STATUS_PENDING;
    HANDLE made = nullptr;
    std::thread caller;
    auto query = [&] {
      caller = std::thread([&] {
        KSDATAFORMAT format = FormatOf(kSubA);
        NTSTATUS s = c.remove ? client->OpenFilter(listing, &made) : client->CreatePin(filter, 0, &format, &made);
        std::lock_guard<std::mutex> hold(lock);
        status = s;
        done = true;
        returned.notify_all();
      });
      std::unique_lock<std::mutex> hold(lock);
      returned.wait_for(hold, std::chrono::milliseconds(200), [&] { return done; });
      EXPECT_FALSE(done) << "decided while the driver was being asked";
      return c.answer;
    };
    (c.remove ? g_behaviour.queryRemove : g_behaviour.queryStop) = query;
    EXPECT_EQ(
        BoundedCall("the query", [&] { return c.remove ? harness.RemoveDevice(index) : harness.StopDevice(index); }),
        c.query);
    BoundedCall("the call made during the query", [&] {
      caller.join();
      return 0;
    });
    g_behaviour = PinBehaviour{};
    EXPECT_EQ(status, c.call);
    EXPECT_EQ(TakeTrace(), c.trace);
    if (NT_SUCCESS(c.call)) {
      EXPECT_EQ(client->Close(made), STATUS_SUCCESS);
    }
    if (filter) {
      EXPECT_EQ(client->Close(filter), STATUS_SUCCESS);
    }
    TakeTrace();
  }
}

// The class driver's own refusal of a stop is decided at once and changes nothing: a pin
// whose creation is under way (its Create not over) counts, and refuses the stop without
// the query waiting for it, and a pin created meanwhile on another filter is accepted.
TEST_F(HarnessHandlesTest, AStopRefusedForAPinBeingCreatedLeavesOtherCreationsAlone) {
  HANDLE creating = OpenFilter(), other = OpenFilter();
  std::mutex lock;
  std::condition_variable cv;
  bool inCreate = false, release = false, queried = false;
  NTSTATUS query = STATUS_PENDING;
  g_behaviour.create = [&](PKSPIN, PIRP) {
    std::unique_lock<std::mutex> hold(lock);
    if (inCreate) return STATUS_SUCCESS;  // the second pin goes straight through
    inCreate = true;
    cv.notify_all();
    cv.wait(hold, [&] { return release; });
    return STATUS_SUCCESS;
  };
  HANDLE first = nullptr;
  std::thread creator([&] {
    KSDATAFORMAT format = FormatOf(kSubA);
    EXPECT_EQ(client->CreatePin(creating, 0, &format, &first), STATUS_SUCCESS);
  });
  std::thread stopper;
  BoundedCall("the first pin's Create", [&] {
    std::unique_lock<std::mutex> hold(lock);
    cv.wait(hold, [&] { return inCreate; });
    return 0;
  });
  stopper = std::thread([&] {
    NTSTATUS s = harness.StopDevice(0);
    std::lock_guard<std::mutex> hold(lock);
    query = s;
    queried = true;
    cv.notify_all();
  });
  {
    // Given a while to be decided without the Create's end.
    std::unique_lock<std::mutex> hold(lock);
    cv.wait_for(hold, std::chrono::milliseconds(200), [&] { return queried; });
  }
  KSDATAFORMAT format = FormatOf(kSubA);
  HANDLE second = nullptr;
  EXPECT_EQ(BoundedCall("the second pin", [&] { return client->CreatePin(other, 0, &format, &second); }),
            STATUS_SUCCESS);
  {
    std::lock_guard<std::mutex> hold(lock);
    release = true;
    cv.notify_all();
  }
  BoundedCall("the first pin and the stop", [&] {
    creator.join();
    stopper.join();
    return 0;
  });
  g_behaviour = PinBehaviour{};
  EXPECT_EQ(query, STATUS_DEVICE_BUSY);
  EXPECT_EQ(harness.State(0), ks::DeviceState::Started);
  for (HANDLE h : {second, first, other, creating}) EXPECT_EQ(client->Close(h), STATUS_SUCCESS);
}

// A request that meets a surprise removal under way fails as every later one does: from
// inside the step-down of the pins (the driver's state routine), a submit to either pin,
// whether stepped down yet or not, and a state request and a pin creation on the filter
// being stepped down get STATUS_DEVICE_REMOVED. (The other filter's control requests are
// left alone: the routine runs under its own filter's control lock.)
TEST_F(HarnessHandlesTest, RequestsDuringASurpriseRemovalFailAsLaterOnesDo) {
  HANDLE filters[2] = {}, pins[2] = {};
  Running(&filters[0], &pins[0]);
  Running(&filters[1], &pins[1]);
  std::vector<std::string> seen;
  int steps = 0;
  g_behaviour.setDeviceState = [&](PKSPIN, KSSTATE to, KSSTATE from) {
    const int stepping = steps++ < 3 ? 0 : 1;  // the filters go in the order they were opened
    const std::string at = std::to_string(from) + "->" + std::to_string(to) + " of pin " + std::to_string(stepping);
    for (int k = 0; k < 2; ++k)
      seen.push_back(at + ": submit to pin " + std::to_string(k) + " " +
                     std::to_string(client->Submit(pins[k], buffer, sizeof(buffer), 9)));
    KSSTATE state;
    KSDATAFORMAT format = FormatOf(kSubA);
    HANDLE second = nullptr;
    seen.push_back(at + ": state " + std::to_string(client->GetState(pins[stepping], &state)));
    seen.push_back(at + ": create " + std::to_string(client->CreatePin(filters[stepping], 0, &format, &second)));
    return STATUS_SUCCESS;
  };
  EXPECT_EQ(BoundedCall("the surprise removal", [&] { return harness.SurpriseRemoveDevice(0); }), STATUS_SUCCESS);
  g_behaviour = PinBehaviour{};
  ASSERT_EQ(seen.size(), 6u * 4);  // three steps of each of two pins, four requests at each
  for (const std::string& line : seen)
    EXPECT_EQ(line.substr(line.rfind(' ') + 1), std::to_string(STATUS_DEVICE_REMOVED)) << line;
  // Only what was queued before the removal comes back, cancelled.
  for (HANDLE pin : pins) {
    for (uint64_t tag : {1, 2}) {
      ks::CompletedFrame f;
      ASSERT_TRUE(client->Collect(pin, &f));
      EXPECT_EQ(f.Status, STATUS_CANCELLED);
      EXPECT_EQ(f.Tag, tag);
    }
    ks::CompletedFrame extra;
    EXPECT_FALSE(client->Collect(pin, &extra, 0));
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
