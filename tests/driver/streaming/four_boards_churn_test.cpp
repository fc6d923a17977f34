// Four encoder boards on the real clock, every board's four pins streaming from client
// threads of their own, while each board goes through D3 and back ten times with its
// input signal changed while it is down and again while it is up. Every thread of the
// machine is busy at once here: the boards', their interrupts' and DPCs', the pins'
// processing threads, the driver's system threads and the encoder's. The run must end,
// also on two processors under the sanitizers, where the allocator's lock is one that all
// of them take; afterwards every pin delivers again and every buffer comes back once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/streaming/audio_pin.h"
#include "driver/streaming/templates.h"
#include "platform/ks/client.h"
#include "tests/driver/hardware/lifecycle_test_fixture.h"
#include "tests/support/audio_format.h"
#include "tests/support/video_format.h"

namespace vorlix_test {
namespace {

namespace ks = platform::ks;

constexpr ULONG kYV12 = MakeFourCC("YV12");
constexpr ULONG kH264 = MakeFourCC("H264");
constexpr ULONG kX264 = MakeFourCC("X264");
constexpr int kBoards = 4;
constexpr int kCycles = 10;
constexpr int kWaitMs = 60000;  // for one buffer, on a loaded machine under a sanitiser

struct Pin {
  std::string name;
  HANDLE filter = nullptr;
  HANDLE pin = nullptr;
  std::unique_ptr<ks::ReferenceClock> clock;
  std::vector<std::vector<uint8_t>> buffers;
  // The client thread's counts.
  uint64_t submitted = 0, back = 0;
  std::atomic<uint64_t> filled{0};
  std::vector<std::string> failures;
};

struct Board {
  std::unique_ptr<board::EncoderBoard> board;
  pci::Slot* slot = nullptr;
  pci::ResourceList resources;
  size_t index = 0;
  Pin pins[4];  // preview, H.264 main, H.264 sub, audio
};

class FourBoardsChurnTest : public LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    scope_.reset();
    machine::UseRealClock();
    // The driver's waits shortened: a power cycle in some hundreds of milliseconds.
    machine::SetDelayScale(0.1);
  }
  void TearDown() override {
    client_.reset();  // closes whatever a failed test left open
    for (Board& b : boards_) {
      if (!b.slot) continue;
      if (harness_) harness_->RemoveDevice(b.index);
      pci::Unplug(b.slot);
      b.slot = nullptr;
    }
    LifecycleTest::TearDown();
  }

  // Plugs in and starts the boards after the fixture's own (board 0).
  void StartBoards() {
    boards_[0].index = *index_;
    for (int n = 1; n < kBoards; n++) {
      Board& b = boards_[n];
      b.board = std::make_unique<board::EncoderBoard>();
      PCI_IDENTITY id{};
      BoardKindIdentity(BOARD_KIND_ENCODER, &id);
      b.board->SetIdentity(board::IdentityFrom(id));
      Prepare(*b.board);
      b.slot = pci::PlugIn(*b.board);
      b.resources = pci::TranslatedResources(*b.slot);
      ASSERT_EQ(harness_->AddDevice(pci::BusData, b.slot, &b.index, b.slot->busNumber()), STATUS_SUCCESS);
      ASSERT_EQ(harness_->StartDevice(b.index, b.resources.get(), b.resources.get()), STATUS_SUCCESS);
    }
  }
  static void Prepare(board::EncoderBoard& b) {
    b.encoder().SetSignal(board::InputFormat::k720p30);
    b.encoder().SetResponseQueueLimit(32);
    b.SetAccessLogging(false);
  }
  board::EncoderBoard& BoardAt(int n) { return n == 0 ? board_ : *boards_[n].board; }

  // The pin's format of that code and size at 6 frames a second (the board keeps one
  // input frame in five): a slow machine still takes what the board makes.
  static std::vector<uint8_t> VideoFormat(const KSPIN_DESCRIPTOR& pin, ULONG fourcc, LONG w, LONG h) {
    const auto f = vorlix_test::VideoFormatOfPin(pin, fourcc, w, h, 1666667);
    if (!f) return {};
    const auto* bytes = reinterpret_cast<const uint8_t*>(&*f);
    return std::vector<uint8_t>(bytes, bytes + sizeof *f);
  }
  static std::vector<uint8_t> AudioFormat(const KSPIN_DESCRIPTOR& pin) {
    return vorlix_test::MonoPcmFormat(*pin.DataRanges[0]);
  }

  // Opens the board's four pins, each on a filter instance of its own, and queues their
  // buffers in PAUSE.
  void OpenPins(Board& b) {
    PKSDEVICE device = harness_->Device(b.index);
    const GUID* categories[4] = {&KSCATEGORY_VIDEO, &KSCATEGORY_VIDEO, &KSCATEGORY_VIDEO, &KSCATEGORY_AUDIO};
    const char* names[4] = {"preview", "main", "sub", "audio"};
    for (int p = 0; p < 4; p++) {
      Pin& pin = b.pins[p];
      pin.name = std::string(names[p]) + " of board " + std::to_string(b.index);
      const ks::FilterListing* listing = nullptr;
      auto list = client_->ListFilters(*categories[p]);
      for (const auto& l : list)
        if (l.Device == device) listing = &l;
      ASSERT_NE(listing, nullptr) << pin.name;
      ASSERT_EQ(client_->OpenFilter(*listing, &pin.filter), STATUS_SUCCESS) << pin.name;
      const KSPIN_DESCRIPTOR& d = listing->Descriptor->PinDescriptors[0].PinDescriptor;
      std::vector<uint8_t> format = p == 0   ? VideoFormat(d, kYV12, 320, 180)
                                    : p == 1 ? VideoFormat(d, kH264, 480, 270)
                                    : p == 2 ? VideoFormat(d, kX264, 320, 180)
                                             : AudioFormat(d);
      ASSERT_FALSE(format.empty()) << pin.name;
      ASSERT_EQ(client_->CreatePin(pin.filter, 0, reinterpret_cast<const KSDATAFORMAT*>(format.data()), &pin.pin),
                STATUS_SUCCESS)
          << pin.name;
      pin.clock = std::make_unique<ks::ReferenceClock>();
      ASSERT_EQ(client_->SetMasterClock(pin.pin, pin.clock.get()), STATUS_SUCCESS) << pin.name;
      KSALLOCATOR_FRAMING_EX framing{};
      ASSERT_EQ(client_->AllocatorFraming(pin.pin, &framing), STATUS_SUCCESS) << pin.name;
      const ULONG count = std::min<ULONG>(framing.FramingItem[0].Frames, 6);
      pin.buffers.assign(count, std::vector<uint8_t>(framing.FramingItem[0].FramingRange.Range.MaxFrameSize));
      ASSERT_EQ(client_->SetState(pin.pin, KSSTATE_PAUSE), STATUS_SUCCESS) << pin.name;
      for (size_t n = 0; n < pin.buffers.size(); n++) {
        ASSERT_EQ(client_->Submit(pin.pin, pin.buffers[n].data(), (ULONG)pin.buffers[n].size(), n), STATUS_SUCCESS);
        pin.submitted++;
      }
    }
  }

  // A pin's client: every buffer that comes back is queued again until `stop_`; then the
  // pin stops and every buffer still out must come back.
  void Client(Pin& pin) {
    while (!stop_.load()) {
      ks::CompletedFrame done;
      if (!client_->Collect(pin.pin, &done, 100)) continue;
      pin.back++;
      if (done.Status == STATUS_SUCCESS && done.Header.DataUsed) pin.filled++;
      if (client_->Submit(pin.pin, done.Data, done.FrameExtent, done.Tag) != STATUS_SUCCESS)
        pin.failures.push_back("a submit was refused");
      else
        pin.submitted++;
    }
    if (client_->SetState(pin.pin, KSSTATE_STOP) != STATUS_SUCCESS) pin.failures.push_back("STOP failed");
    while (pin.back < pin.submitted) {
      ks::CompletedFrame done;
      if (!client_->Collect(pin.pin, &done, kWaitMs)) {
        pin.failures.push_back(std::to_string(pin.submitted - pin.back) + " buffers never came back after the stop");
        break;
      }
      pin.back++;
    }
  }

  // Waits (real time, bounded) until every pin has filled `more` buffers past `from`.
  bool AwaitDeliveries(const std::vector<uint64_t>& from, uint64_t more) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    for (;;) {
      bool all = true;
      for (int n = 0; n < kBoards; n++)
        for (int p = 0; p < 4; p++)
          if (boards_[n].pins[p].filled.load() < from[n * 4 + p] + more) all = false;
      if (all) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::vector<uint64_t> FilledNow() {
    std::vector<uint64_t> v;
    for (Board& b : boards_)
      for (Pin& p : b.pins) v.push_back(p.filled.load());
    return v;
  }

  Board boards_[kBoards];
  std::unique_ptr<ks::KsClient> client_ = std::make_unique<ks::KsClient>();
  std::atomic<bool> stop_{false};
};

TEST_F(FourBoardsChurnTest, PowerCyclesAndSignalChangesWhileSixteenPinsStream) {
  Prepare(board_);
  Start();
  ASSERT_FALSE(HasFatalFailure());
  StartBoards();
  ASSERT_FALSE(HasFatalFailure());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the monitors find the signal
  const int64_t poolBefore = machine::PoolLiveBlocks();
  for (Board& b : boards_) {
    OpenPins(b);
    ASSERT_FALSE(HasFatalFailure());
  }
  for (Board& b : boards_)
    for (Pin& p : b.pins) ASSERT_EQ(client_->SetState(p.pin, KSSTATE_RUN), STATUS_SUCCESS) << p.name;
  std::vector<std::thread> clients;
  for (Board& b : boards_)
    for (Pin& p : b.pins) clients.emplace_back([this, &p] { Client(p); });
  EXPECT_TRUE(AwaitDeliveries(FilledNow(), 1)) << "not every pin delivered before the churn";

  // Each cycle: down, another signal, up, and the signal changed again while up. The
  // last brings every board back to its first signal.
  const board::InputFormat signals[3] = {board::InputFormat::k1080p30, board::InputFormat::k720p50,
                                         board::InputFormat::k720p30};
  for (int cycle = 0; cycle < kCycles; cycle++) {
    SCOPED_TRACE(cycle);
    for (int n = 0; n < kBoards; n++) {
      EXPECT_EQ(harness_->SetDevicePower(boards_[n].index, PowerDeviceD3), STATUS_SUCCESS);
      BoardAt(n).encoder().SetSignal(signals[(cycle + n) % 3], (cycle + n) % 2 == 0);
      EXPECT_EQ(harness_->SetDevicePower(boards_[n].index, PowerDeviceD0), STATUS_SUCCESS);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int n = 0; n < kBoards; n++)
      BoardAt(n).encoder().SetSignal(cycle + 1 == kCycles ? board::InputFormat::k720p30 : signals[(cycle + n + 1) % 3]);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(AwaitDeliveries(FilledNow(), 1)) << "not every pin delivered after the churn";

  stop_ = true;
  for (auto& t : clients) t.join();
  for (Board& b : boards_)
    for (Pin& p : b.pins) {
      SCOPED_TRACE(p.name);
      for (const std::string& f : p.failures) ADD_FAILURE() << f;
      EXPECT_EQ(p.back, p.submitted);
      EXPECT_EQ(client_->Close(p.pin), STATUS_SUCCESS);
      EXPECT_EQ(client_->Close(p.filter), STATUS_SUCCESS);
    }
  EXPECT_EQ(machine::PoolLiveBlocks(), poolBefore);
}

}  // namespace
}  // namespace vorlix_test
