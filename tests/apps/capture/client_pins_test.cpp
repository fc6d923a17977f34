// The client side both runs share, against the KS tests' own small filter: the client
// sleeps on its buffers' completion event until one comes back, or until its time-out on
// the machine's clock, rather than looking at its pins on a timer.
#include "apps/capture/client_pins.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "tests/platform/ks/test_filter.h"

namespace {

namespace pk = platform::kernel;
namespace ks = platform::ks;
using vorlix::capture::ClientPin;
using vorlix::capture::ClientPins;

class ClientPinsTest : public ks_test::KsFilterTest {};

TEST_F(ClientPinsTest, SleepsUntilABufferComesBackOrItsTimeOutOnTheMachinesClock) {
  PKSPIN thePin = nullptr;
  KeepPinOnCreate(&thePin);
  std::atomic<bool> complete{false};
  // The driver finishes the frame at the leading edge only once told to.
  ks_test::g_behaviour.process = [&](PKSPIN p) {
    while (complete) {
      PKSSTREAM_POINTER edge = KsPinGetLeadingEdgeStreamPointer(p, KSSTREAM_POINTER_STATE_LOCKED);
      if (!edge) break;
      edge->StreamHeader->DataUsed = 8;
      if (KsStreamPointerAdvance(edge) != STATUS_SUCCESS) break;
    }
    return STATUS_PENDING;
  };
  pk::UseJumpingTestClock();
  pk::MachineThreadScope machineThread;
  std::vector<uint64_t> tags;
  ClientPins pins(*client, [&](ClientPin&, const ks::CompletedFrame& f) { tags.push_back(f.Tag); });
  ClientPin pin;
  pin.handle = OpenPin(OpenFilter());
  pin.MakeBuffers(2, 8);
  pins.Add(&pin);
  ASSERT_EQ(client->SetState(pin.handle, KSSTATE_PAUSE), STATUS_SUCCESS);
  ASSERT_EQ(pins.QueueAll(), STATUS_SUCCESS);
  ASSERT_EQ(client->SetState(pin.handle, KSSTATE_RUN), STATUS_SUCCESS);
  client->WaitProcessingIdle(pin.handle);
  ASSERT_NE(thePin, nullptr);

  // Nothing comes back: the wait ends at its time-out, on the machine's clock.
  LONGLONG before = pk::InterruptTimeNow();
  EXPECT_FALSE(pins.WaitForCompletion(0.25));
  EXPECT_EQ(pk::InterruptTimeNow() - before, 2500000);
  pins.Drain(true);
  EXPECT_TRUE(tags.empty());

  // Both buffers come back: the wait ends at once, and the collection after it takes both.
  complete = true;
  KsPinAttemptProcessing(thePin, TRUE);
  client->WaitProcessingIdle(pin.handle);
  before = pk::InterruptTimeNow();
  EXPECT_TRUE(pins.WaitForCompletion(10));
  EXPECT_EQ(pk::InterruptTimeNow(), before);
  complete = false;
  pins.Drain(true);  // and queues them again
  EXPECT_EQ(tags, (std::vector<uint64_t>{0, 1}));
  // One wait took the event for both: the next waits out its time.
  EXPECT_FALSE(pins.WaitForCompletion(0.01));

  // The stop cancels the two queued again; they come back and none is left out.
  EXPECT_EQ(pins.StopAll(), STATUS_SUCCESS);
  EXPECT_EQ(pins.Outstanding(), 0u);
  EXPECT_EQ(tags, (std::vector<uint64_t>{0, 1, 0, 1}));
  EXPECT_EQ(client->Close(pin.handle), STATUS_SUCCESS);
}

}  // namespace
