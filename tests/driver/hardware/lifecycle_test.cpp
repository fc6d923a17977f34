// The encoder board over a device's life, on the jumping test clock: hardware
// initialisation, stream power-up and power-down, the audio input switch, hardware stop
// and the power transitions; the monitor following a signal change and the frame clocks
// ticking without a signal.
#include "driver/hardware/lifecycle.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "driver/hardware/mailbox.h"
#include "driver/hardware/monitor.h"
#include "driver/hardware/registers.h"
#include "platform/ks/client.h"
#include "platform/ks/host.h"
#include "tests/driver/hardware/lifecycle_test_fixture.h"

namespace vorlix_test {
namespace {

// Command number and first argument of each command the board latched.
// The commands the lifecycle sends: the transfer path's acknowledgements of the pictures
// and packets the running encoder produces (commands 3 and 4) are left out.
std::vector<std::pair<ULONG, ULONG>> CommandsAndSelectors(board::EncoderCore& core) {
  std::vector<std::pair<ULONG, ULONG>> out;
  for (const auto& r : core.Commands())
    if (r.words[0] != VENDOR_CMD_PREVIEW_DONE && r.words[0] != VENDOR_CMD_STREAM_DONE)
      out.push_back({r.words[0], r.words[1]});
  return out;
}

const std::vector<std::pair<ULONG, ULONG>> kStopSeries = {{VENDOR_CMD_STOP, VENDOR_PATH_PREVIEW},
                                                          {VENDOR_CMD_PREVIEW, 0x001E9E00},
                                                          {VENDOR_CMD_STOP, 0},
                                                          {VENDOR_CMD_STOP, VENDOR_STREAM_SUB}};

size_t Count(const std::vector<std::pair<ULONG, ULONG>>& commands, ULONG command) {
  size_t n = 0;
  for (const auto& c : commands) n += c.first == command;
  return n;
}

std::vector<std::string> Lines(const std::vector<std::string>& prefixes) {
  std::vector<std::string> out;
  for (const std::string& line : machine::DebugLogLines())
    for (const std::string& p : prefixes)
      if (line.compare(0, p.size(), p) == 0) out.push_back(line);
  return out;
}

TEST_F(LifecycleTest, InitialisationReadsTheIdentityLoadsThePictureArmsTheWatchdogAndStartsTheMonitor) {
  slotOptions_.busNumber = 0x23;  // board index = bus number AND 0xF
  Start();
  CDevice* d = Dev();
  EXPECT_EQ(d->m_nBoardIndex.Load(), 3u);
  EXPECT_NE(d->m_pMonitorThread, nullptr);
  EXPECT_EQ(Lines({"VORLIX_HwInitialize(", "VORLIX_DownloadLogoPictures(", "VORLIX_DownloadFirmware("}),
            (std::vector<std::string>{
                "VORLIX_DownloadFirmware( \"\\??\\C:\\WINDOWS\\VORLIX\\VORLIX.HD.HEX\" )",
                "VORLIX_HwInitialize( 3, 0 )",
                "VORLIX_DownloadLogoPictures( \"\\??\\C:\\WINDOWS\\VORLIX\\NO.SIGNAL.BMP\" )",
                // subsystem identifier, then the subsystem vendor identifier, from the EEPROM
                "VORLIX_HwInitialize( 3, 56781234 )",
            }));
  EXPECT_EQ(d->m_pPciIdentity->nSubsystemId.Load(), 0x5678);
  EXPECT_EQ(d->m_pPciIdentity->nSubsystemVendorIdLow.Load(), 0x34);
  EXPECT_EQ(d->m_pPciIdentity->nSubsystemVendorIdHigh.Load(), 0x12);
  // The watchdog: duration (the setting's low byte), kick, arm, before the monitor's
  // first kick.
  auto& writes = board_.microcontroller().writes;
  ASSERT_GE(writes.size(), 3u);
  using McuWrites = std::vector<std::pair<UCHAR, UCHAR>>;
  const McuWrites want = {{MCU_REG_WDT_DURATION, (UCHAR)d->m_nSoftwareWatchdogDuration.Load()},
                          {MCU_REG_WDT_KICK, 0x5A},
                          {MCU_REG_WDT_ARM, 0x5A}};
  EXPECT_EQ(McuWrites(writes.begin(), writes.begin() + 3), want);
  EXPECT_TRUE(board_.microcontroller().armed);
  // Only the short bring-up: nothing was sent to the encoder.
  EXPECT_TRUE(board_.encoder().Commands().empty());
}

TEST_F(LifecycleTest, WithoutFirmwareNoIdentityNoWatchdogButTheMonitorRuns) {
  std::filesystem::remove(machine::DriveFolder('C') / "WINDOWS" / "VORLIX" / "VORLIX.HD.HEX");
  Start();
  CDevice* d = Dev();
  PCI_IDENTITY id{};
  BoardKindIdentity(BOARD_KIND_ENCODER, &id);
  EXPECT_EQ(d->m_pPciIdentity->nSubsystemId.Load(), id.nSubsystemId.Load());
  EXPECT_TRUE(Lines({"VORLIX_HwInitialize(", "VORLIX_DownloadLogoPictures("}).empty());
  EXPECT_NE(d->m_pMonitorThread, nullptr);
  // The monitor's first pass kicks the watchdog; nothing set its duration or armed it.
  for (const auto& w : board_.microcontroller().writes) EXPECT_EQ(w.first, MCU_REG_WDT_KICK);
  EXPECT_FALSE(board_.microcontroller().armed);
}

// Other board kinds: the streams are counted, and the encoder board's registers are
// never touched by initialisation, stream power, the audio switch, the monitor or stop.
TEST_F(LifecycleTest, OtherBoardKindsNeverTouchTheEncoderRegisters) {
  Start(BOARD_KIND_A);
  CDevice* d = Dev();
  EXPECT_NE(d->m_pMonitorThread, nullptr);
  Acquire();
  Acquire();
  EXPECT_EQ(d->m_nDigitalCaptureStreamReference.load(), 2u);
  EXPECT_EQ(d->m_pFrameClockThread[0], nullptr);
  d->m_nAnalogCrossbarAudioInput.Store(1u);
  VORLIX_SetAudioInput(d, 0, 0);
  Pass(1000);
  Release();
  Release();
  EXPECT_EQ(d->m_nDigitalCaptureStreamReference.load(), 0u);
  ASSERT_EQ(harness_->SetDevicePower(*index_, PowerDeviceD3), STATUS_SUCCESS);
  ASSERT_EQ(harness_->SetDevicePower(*index_, PowerDeviceD0), STATUS_SUCCESS);
  ASSERT_EQ(harness_->StopDevice(*index_), STATUS_SUCCESS);
  EXPECT_TRUE(board_.Writes().empty());
  EXPECT_TRUE(board_.encoder().Commands().empty());
}

TEST_F(LifecycleTest, TwoStreamsShareOneBringUpAndTheLastStopEndsIt) {
  Start();
  CDevice* d = Dev();
  Pass(600);  // the monitor has found the input: no restart follows the bring-up
  board_.encoder().ClearCommands();
  Acquire();
  auto first = CommandsAndSelectors(board_.encoder());
  EXPECT_EQ(Count(first, VENDOR_CMD_BOOT), 1u);
  EXPECT_EQ(first.back(), std::make_pair((ULONG)VENDOR_CMD_AUDIO_INPUT, (ULONG)0));
  EXPECT_EQ(d->m_nStreamRunState[8].Load(), 1u);
  EXPECT_NE(d->m_pFrameClockThread[0], nullptr);
  EXPECT_NE(d->m_pFrameClockThread[1], nullptr);
  EXPECT_EQ(State()->bFormatChanged, 0u);

  // A second stream gets the settings pass only.
  board_.encoder().ClearCommands();
  d->m_nAnalogVideoCompressionKeyframeRate[0].Store(0x08000000u | 15u);
  Acquire();
  EXPECT_EQ(d->m_nDigitalCaptureStreamReference.load(), 2u);
  auto second = CommandsAndSelectors(board_.encoder());
  EXPECT_EQ(second, (std::vector<std::pair<ULONG, ULONG>>{{VENDOR_CMD_GOP, 15}}));

  // The first stop leaves the encoder streaming; the last sends the four stop commands
  // and ends the clocks.
  // (The running encoder's pictures and packets are still acknowledged meanwhile.)
  board_.encoder().ClearCommands();
  Release();
  EXPECT_TRUE(CommandsAndSelectors(board_.encoder()).empty());
  EXPECT_EQ(d->m_nStreamRunState[8].Load(), 1u);
  EXPECT_NE(d->m_pFrameClockThread[0], nullptr);
  Release();
  EXPECT_EQ(CommandsAndSelectors(board_.encoder()), kStopSeries);
  EXPECT_EQ(d->m_nStreamRunState[8].Load(), 0u);
  EXPECT_EQ(d->m_pFrameClockThread[0], nullptr);
  EXPECT_EQ(d->m_pFrameClockThread[1], nullptr);
  EXPECT_NE(d->m_pMonitorThread, nullptr);
  // A stop without a stream changes nothing (a transfer in flight at the last stop may
  // still be acknowledged).
  board_.encoder().ClearCommands();
  Release();
  EXPECT_TRUE(CommandsAndSelectors(board_.encoder()).empty());
}

// A bring-up that fails when a pin's stream powers up is reported with its status, counts
// no stream and starts no frame clock (nothing would end them), and says so in the
// debugger log; the next power-up tries again from the start.
TEST_F(LifecycleTest, AFailedBringUpAtPowerUpIsReportedAndCountsNoStream) {
  struct Case {
    const char* name;
    std::function<void(board::EncoderBoard&)> inject, mend;
    NTSTATUS status;
  };
  const auto firmwareFile = machine::DriveFolder('C') / "WINDOWS" / "VORLIX" / "VORLIX.HD.HEX";
  const Case cases[] = {
      {"firmware file gone", [&](board::EncoderBoard&) { std::filesystem::remove(firmwareFile); },
       [](board::EncoderBoard&) { WriteFirmware(board::SampleFirmwareImage()); }, STATUS_DEVICE_NOT_READY},
      {"mailbox stuck busy", [](board::EncoderBoard& b) { b.encoder().SetStuckBusy(true); },
       [](board::EncoderBoard& b) { b.encoder().SetStuckBusy(false); }, STATUS_IO_DEVICE_ERROR},
      {"configure-done responses lost",
       [](board::EncoderBoard& b) { b.encoder().DropResponses(board::EncoderCore::kAll); },
       [](board::EncoderBoard& b) { b.encoder().DropResponses(0); }, STATUS_IO_DEVICE_ERROR},
  };
  Start();
  CDevice* d = Dev();
  Pass(600);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.inject(board_);
    machine::ClearDebugLog();
    KeEnterCriticalRegion();
    ExAcquireFastMutexUnsafe(&d->m_PinMutex);
    const ULONG result = VORLIX_StreamPowerUp(d, FALSE);
    ExReleaseFastMutexUnsafe(&d->m_PinMutex);
    KeLeaveCriticalRegion();
    EXPECT_EQ((NTSTATUS)result, c.status);
    EXPECT_EQ(d->m_nDigitalCaptureStreamReference.load(), 0u);
    EXPECT_EQ(d->m_nStreamRunState[8].Load(), 0u);
    EXPECT_EQ(d->m_pFrameClockThread[0], nullptr);
    EXPECT_EQ(d->m_pFrameClockThread[1], nullptr);
    EXPECT_NE(d->m_pMonitorThread, nullptr);
    char line[80];
    std::snprintf(line, sizeof line, "VORLIX_StreamPowerUp( ENCODER BRING-UP FAILED %08X )", (unsigned)c.status);
    EXPECT_EQ(Lines({line}).size(), 1u) << machine::DebugLogText();

    c.mend(board_);
    Acquire();
    EXPECT_EQ(d->m_nDigitalCaptureStreamReference.load(), 1u);
    EXPECT_EQ(d->m_nStreamRunState[8].Load(), 1u);
    EXPECT_NE(d->m_pFrameClockThread[0], nullptr);
    Release();
    EXPECT_EQ(d->m_pFrameClockThread[0], nullptr);
  }
}

// Two pins acquire at once: the second waits for the pin mutex while the first one's
// bring-up reads the firmware file, and then only gets the settings pass. (Had the
// download let go of the mutex while reading, the second would hold it waiting for the
// monitor bracket the first holds, and the first would wait for the mutex: both stuck.)
TEST_F(LifecycleTest, ASecondAcquireDuringTheFirstDownloadWaitsItsTurn) {
  Start();
  Pass(600);
  CDevice* d = Dev();
  board_.encoder().ClearCommands();
  scope_.reset();  // this thread only watches: the two pins are the machine's threads
  const size_t ended = machine::EndedSystemThreadCount();
  std::thread first([&] {
    machine::MachineThreadScope scope;
    Acquire();
  });
  // The first pin is inside its bring-up (the mutex taken, the monitor stopped) before
  // the second one comes. The count of ended threads, not of live ones: the first pin
  // starts the monitor again at the end of its bring-up, which on a busy host may come
  // before this thread looks.
  while (machine::EndedSystemThreadCount() == ended) std::this_thread::yield();  // the monitor has ended
  std::thread second([&] {
    machine::MachineThreadScope scope;
    Acquire();
  });
  first.join();
  second.join();
  scope_.emplace();
  EXPECT_EQ(d->m_nDigitalCaptureStreamReference.load(), 2u);
  EXPECT_EQ(Count(CommandsAndSelectors(board_.encoder()), VENDOR_CMD_BOOT), 1u);
  EXPECT_EQ(d->m_nStreamRunState[8].Load(), 1u);
  EXPECT_NE(d->m_pMonitorThread, nullptr);
  Release();
  Release();
}

// The power table: only its transitions act, and the state is recorded only by them.
TEST_F(LifecycleTest, PowerTransitions) {
  Start();
  CDevice* d = Dev();
  Pass(600);
  Acquire();
  Acquire();
  struct Step {
    DEVICE_POWER_STATE to;
    ULONG recorded;   // m_nDevicePowerState afterwards
    size_t boots;     // full bring-ups (boot commands) during the step
    size_t settings;  // the settings pass's resolution command (bring-up keeps its flag)
    bool monitor;     // monitor thread running afterwards
  };
  // From D0: D1 only records; D1 -> D0 restarts the counted streams (full bring-up, then
  // the settings pass); D0 -> D3 stops the hardware; D3 -> D1 and D3 -> D2 are ignored,
  // the state included; D3 -> D0 initialises again and restarts the streams.
  const Step steps[] = {
      {PowerDeviceD1, PowerDeviceD1, 0, 0, true},  {PowerDeviceD0, PowerDeviceD0, 1, 1, true},
      {PowerDeviceD3, PowerDeviceD3, 0, 0, false}, {PowerDeviceD1, PowerDeviceD3, 0, 0, false},
      {PowerDeviceD2, PowerDeviceD3, 0, 0, false}, {PowerDeviceD0, PowerDeviceD0, 1, 1, true},
  };
  // The harness always reports the state it sent last as the previous one.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.to);
    Pass(1);  // the monitor's pass at this time is over
    board_.encoder().ClearCommands();
    d->m_nEncoderVideoResolution[0].Store(0x08000000u | 1920u << 12u | 1080u);
    ASSERT_EQ(harness_->SetDevicePower(*index_, s.to), STATUS_SUCCESS);
    auto commands = CommandsAndSelectors(board_.encoder());
    EXPECT_EQ(d->m_nDevicePowerState, s.recorded);
    EXPECT_EQ(Count(commands, VENDOR_CMD_BOOT), s.boots);
    EXPECT_EQ(Count(commands, VENDOR_CMD_RESOLUTION), s.settings);
    EXPECT_EQ(d->m_pMonitorThread != nullptr, s.monitor);
    EXPECT_EQ(d->m_nDigitalCaptureStreamReference.load(), 2u);
  }
  Release();
  Release();
}

// Stopped while asleep: the hardware is stopped already, and stop does not wait for a
// monitor bracket that nobody will give back.
TEST_F(LifecycleTest, StopInD3) {
  Start();
  ASSERT_EQ(harness_->SetDevicePower(*index_, PowerDeviceD3), STATUS_SUCCESS);
  ASSERT_EQ(harness_->StopDevice(*index_), STATUS_SUCCESS);
  EXPECT_EQ(machine::LiveSystemThreadCount(), 0u);
}

TEST_F(LifecycleTest, AudioInputSwitch) {
  Start();
  CDevice* d = Dev();
  struct Case {
    ULONG input;
    bool high;
    bool sent;
  };
  for (const Case& c : {Case{1, true, true}, Case{0, false, true}, Case{5, false, false}}) {
    SCOPED_TRACE(c.input);
    board_.encoder().ClearCommands();
    board_.ClearAccessLog();
    d->m_nAnalogCrossbarAudioInput.Store(c.input);
    VORLIX_SetAudioInput(d, 0, 0);
    EXPECT_NE(d->m_pMonitorThread, nullptr);
    // The shadows belong to the monitor while it runs: look inside the bracket.
    VORLIX_StopMonitorThread(d);
    EXPECT_EQ((State()->nGpioBOutput & GPIO_B_AUDIO_SELECT) != 0, c.high);
    EXPECT_EQ((board_.Peek(0, REG_GPIO_B_OUTPUT) & GPIO_B_AUDIO_SELECT) != 0, c.high);
    EXPECT_EQ(board_.encoder().Commands().size(), c.sent ? 1u : 0u);
    VORLIX_StartMonitorThread(d);
  }
}

// The monitor finds the input, publishes it, and while a stream runs restarts the
// encoder in the pass that sees the format change.
TEST_F(LifecycleTest, MonitorFollowsASignalChange) {
  Start();
  CDevice* d = Dev();
  Pass(600);  // passes 0 and 5 detect
  EXPECT_EQ(d->m_nAnalogVideoDecoderStatus.Load(), 1u);
  EXPECT_EQ(d->m_nAnalogVideoResolution.Load(), 1920u << 16 | 1080);
  EXPECT_EQ(d->m_nAnalogVideoFrameRate.Load(), 30u);
  EXPECT_EQ(d->m_nAnalogVideoDecoderStandard.Load(), 1u);  // NTSC-M for 30
  EXPECT_EQ(State()->bFormatChanged, 1u);                  // no stream yet: it waits
  Acquire();                                               // the full bring-up takes it
  EXPECT_EQ(State()->bFormatChanged, 0u);
  EXPECT_EQ(State()->nClockFrameRate.Load(), 30u);

  PassToBetweenDetections();
  machine::ClearDebugLog();
  board_.encoder().ClearCommands();
  board_.encoder().SetSignal(board::InputFormat::k720p50);
  LONGLONG changed = machine::InterruptTimeNow();
  Pass(3000);
  auto commands = CommandsAndSelectors(board_.encoder());
  // Stop series, one full bring-up, the audio input.
  ASSERT_GE(commands.size(), 5u);
  using Commands = std::vector<std::pair<ULONG, ULONG>>;
  EXPECT_EQ(Commands(commands.begin(), commands.begin() + 4), kStopSeries);
  EXPECT_EQ(Count(commands, VENDOR_CMD_BOOT), 1u);
  EXPECT_EQ(Count(commands, VENDOR_CMD_AUDIO_INPUT), 1u);
  EXPECT_EQ(d->m_nAnalogVideoResolution.Load(), 1280u << 16 | 720);
  EXPECT_EQ(d->m_nAnalogVideoFrameRate.Load(), 50u);
  EXPECT_EQ(d->m_nAnalogVideoDecoderStandard.Load(), 0x10u);  // PAL-B for 50
  EXPECT_EQ(State()->nClockWidth.Load(), 1280u);
  EXPECT_EQ(State()->nClockFrameRate.Load(), 50u);
  EXPECT_EQ(State()->bFormatChanged, 0u);
  // Detected within one detection period (five 100 ms passes plus their work).
  auto detections = Lines({"GV7601_SDI_MODE_DETECT("});
  ASSERT_FALSE(detections.empty());
  EXPECT_EQ(detections[0], "GV7601_SDI_MODE_DETECT( 0 \xA1\xD1 1280 \xA1\xD1 720 \xA1\xD1 50 )");
  (void)changed;
  // HD select follows the height.
  EXPECT_NE(State()->nGpioAOutput & GPIO_A_HD_SELECT, 0u);

  // Signal lost: the published format goes, the state block keeps the last one.
  PassToBetweenDetections();
  board_.encoder().SetSignal(board::InputFormat::kNone);
  Pass(600);
  EXPECT_EQ(d->m_nAnalogVideoDecoderStatus.Load(), 0u);
  EXPECT_EQ(d->m_nAnalogVideoResolution.Load(), 0u);
  EXPECT_EQ(State()->nSignalWidth.Load(), 1280u);
  Release();
}

// A restart after a format change whose series the mailbox did not fully take (a
// configure never confirmed, or a command refused as the mailbox stayed busy) still
// announces the audio input and passes the settings in the same monitor pass, before the
// pass writes the clock: only a missing firmware holds those back. A resolution flagged
// while the bring-up waits for its first configure shows the settings pass (the bring-up
// leaves that flag for it); the trace is of the mailbox commands and the clock writes
// from the bring-up's boot on.
TEST_F(LifecycleTest, ARestartTheMailboxDidNotFullyTakeStillAnnouncesAndPassesTheSettings) {
  struct Case {
    const char* name;
    bool refuse;  // once the first configure waits: the mailbox busy for the next command
  };
  const Case cases[] = {{"configure never confirmed", false}, {"command refused", true}};
  Start();
  CDevice* d = Dev();
  Pass(600);
  Acquire();
  const board::InputFormat formats[] = {board::InputFormat::k720p50, board::InputFormat::k1080p25};
  for (size_t i = 0; i < 2; i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    PassToBetweenDetections();
    board_.encoder().ClearCommands();
    board_.ClearAccessLog();
    board_.encoder().DropResponses(1);
    board_.encoder().SetSignal(formats[i]);
    // Into the restart's bring-up: booted, its first configure waiting for its answer.
    for (int step = 0; Count(CommandsAndSelectors(board_.encoder()), VENDOR_CMD_BOOT) == 0; step++) {
      ASSERT_LT(step, 200) << "no restart";
      Pass(10);
    }
    if (c.refuse) board_.encoder().SetBusyReads(MAILBOX_BUSY_READS);
    d->m_nEncoderVideoResolution[0].Store((960u << 12u | 540u) | 0x08000000u);  // set by the application
    Pass(4000);
    std::vector<std::string> trace;
    bool booted = false;
    for (const board::Access& a : board_.AccessLog()) {
      if (!a.write || a.window != 0) continue;
      if (a.offset == REG_MBOX_COMMAND) {
        booted = booted || a.value == VENDOR_CMD_BOOT;
        if (booted && a.value != VENDOR_CMD_PREVIEW_DONE && a.value != VENDOR_CMD_STREAM_DONE)
          trace.push_back(std::to_string(a.value));
      } else if (a.offset == REG_TIME_LOW && booted) {
        trace.push_back("time");
      }
    }
    // Boot, the eleven configures less a refused one, preview, start preview, two frame
    // rates, two starts, the on-screen clock and three text lines; then the announcement,
    // the settings pass's resolution and the pass's clock write (later passes write only
    // the clock).
    std::vector<std::string> expected = {"257"};
    for (int k = 0; k < (c.refuse ? 10 : 11); k++) expected.push_back("16");
    for (const char* e : {"19", "7", "14", "14", "7", "7", "32", "time", "31", "31", "31", "36", "15", "time"})
      expected.push_back(e);
    ASSERT_GE(trace.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(trace.begin(), trace.begin() + expected.size()), expected);
    EXPECT_EQ(State()->nBringUpRefusals, c.refuse ? 2u : 1u);
    EXPECT_EQ(State()->bFormatChanged, 0u);
  }
  Release();
}

// The frame clocks' ticks reach the frame-done callback of a running row, which takes
// the tick flags as the transfer path does: a tick whose DPC could not be queued (the
// gate was closed) is served by the next one.
struct TickLog {
  std::mutex mu;
  std::vector<std::pair<ULONG, LONGLONG>> ticks;  // flags served, interrupt time
};
TickLog* g_tickLog = nullptr;

VOID RecordTick(struct _KSPIN**, struct _KSSTREAM_POINTER**, PVOID, PVOID, PUCHAR*, ULONG*, ULONGLONG*, UCHAR*, UCHAR*,
                CDevice* device, ULONG status, ULONG value) {
  if (status != TICK_VIDEO && status != TICK_AUDIO) return;
  ULONG flags = device->m_nStreamRunState[3].Exchange(0u);
  std::lock_guard<std::mutex> l(g_tickLog->mu);
  g_tickLog->ticks.push_back({flags, machine::InterruptTimeNow()});
}

TEST_F(LifecycleTest, FrameClocksTickWithoutASignal) {
  board_.encoder().SetSignal(board::InputFormat::kNone);
  Start();
  CDevice* d = Dev();
  TickLog log;
  g_tickLog = &log;
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  LIST_ENTRY pending, done;
  InitializeListHead(&pending);
  InitializeListHead(&done);
  KSEMAPHORE owner;
  KeInitializeSemaphore(&owner, 0, 0x7FFFFFFF);
  auto* pin = reinterpret_cast<struct _KSPIN*>(&owner);
  // The stream's row runs once the stream is powered (its firmware chunks complete
  // through the status handler while no frame-done callback is registered). The audio
  // clock serves crossbar audio input 0 only.
  d->m_nAnalogCrossbarAudioInput.Store(0u);
  Acquire();
  ASSERT_EQ(d->m_nStreamRunState[8].Load(), 1u);
  CPCIBaseDevice::RegisterChannel(d, 0, pin, &lock, &pending, &done, &owner, RecordTick);
  CPCIBaseDevice::StartChannel(d, 0);
  LONGLONG start = machine::InterruptTimeNow();
  Pass(3000);
  Release();  // ends the clocks
  CPCIBaseDevice::StopChannel(d, 0);
  CPCIBaseDevice::UnregisterChannel(d, 0);
  g_tickLog = nullptr;

  std::vector<LONGLONG> video, audio;
  for (const auto& [flags, time] : log.ticks) {
    if (flags & 1) video.push_back(time - start);
    if (flags & 2) audio.push_back(time - start);
  }
  // No input: 30 frames a second (a rate of 0 means 30), without drift.
  EXPECT_NEAR((double)video.size(), 90.0, 1.0);
  for (size_t i = 1; i < video.size(); ++i) {
    EXPECT_GE(video[i] - video[i - 1], 320000);
    EXPECT_LE(video[i] - video[i - 1], 350000);
  }
  // The audio clock starts after 100 polls without a packet (about 1 s), then ticks
  // every 67,500 units at 48 kHz.
  ASSERT_FALSE(audio.empty());
  // (its polls began with the clock, during the power-up)
  EXPECT_GE(audio.front(), 9500000);
  EXPECT_LE(audio.front(), 11500000);
  double expected = (double)(3000 * 10000 - audio.front()) / 67500.0;
  EXPECT_NEAR((double)audio.size(), expected, 2.0);
}

// Stop takes the transfer path's continuation timer down with the hardware: armed, it
// would fire into a reset board and a freed state block.
TEST_F(LifecycleTest, StopCancelsTheContinuationTimer) {
  Start();
  CDevice* d = Dev();
  LARGE_INTEGER due;
  due.QuadPart = -10000000;  // 1 s
  const size_t before = machine::ActiveTimerCount();
  EXPECT_FALSE(KeSetTimer(&d->m_ContinueTimer, due, &d->m_ContinueDpc));
  EXPECT_EQ(machine::ActiveTimerCount(), before + 1);
  ASSERT_EQ(harness_->StopDevice(*index_), STATUS_SUCCESS);
  EXPECT_EQ(machine::ActiveTimerCount(), before);
  EXPECT_FALSE(KeCancelTimer(&d->m_ContinueTimer)) << "still set after the stop";
}

// The monitor's rhythm on the test clock, as the trace of its own delays: a 100 ms sleep
// ends every pass, the receiver is read (and the HD select line written, with its 10 us
// settle) on passes 0, 5, 10, ..., and the watchdog is kicked on passes 0, 50, 100, ...
TEST_F(LifecycleTest, MonitorPassesDetectionAndWatchdogPeriods) {
  Start();
  CDevice* d = Dev();
  // From a fresh monitor: the pass count restarts at 0.
  VORLIX_StopMonitorThread(d);
  board_.microcontroller().writes.clear();
  machine::ClearDelayRequests();
  machine::ClearDebugLog();
  VORLIX_StartMonitorThread(d);
  Pass(12030);
  VORLIX_StopMonitorThread(d);
  // The monitor's bracket is given back whatever the checks find: the stop needs it.
  struct Restart {
    CDevice* d;
    ~Restart() { VORLIX_StartMonitorThread(d); }
  } restart{d};
  std::string trace;
  for (const machine::DelayRecord& r : machine::DelayRequests()) {
    if (r.interval == -1000000) trace += 'P';  // the pass's 100 ms
    if (r.interval == -100) trace += 'D';      // the HD select settle after a detection
  }
  std::string expected;
  for (int pass = 0; pass < 120; pass++) expected += pass % 5 == 0 ? "DP" : "P";
  ASSERT_GE(trace.size(), expected.size());
  EXPECT_EQ(trace.substr(0, expected.size()), expected);
  const size_t passes = std::count(trace.begin(), trace.end(), 'P');
  EXPECT_LE(passes, 121u);
  EXPECT_EQ(Lines({"GV7601_SDI_MODE_DETECT("}).size(), (passes + 4) / 5);
  size_t kicks = 0;
  for (const auto& [reg, value] : board_.microcontroller().writes) {
    EXPECT_EQ(reg, MCU_REG_WDT_KICK) << "nothing else is written while the settings stay";
    if (reg == MCU_REG_WDT_KICK && value == MCU_WDT_MAGIC) kicks++;
  }
  EXPECT_EQ(kicks, (passes + 49) / 50);  // passes 0, 50, 100
  EXPECT_EQ(kicks, 3u);
}

// What the frame clocks queue, read from the kernel's record of queued DPCs: DPC object
// 0 with the synthetic status as both arguments, and only while the interrupt gate is
// open; a tick that finds it closed leaves its flag for the next one.
TEST_F(LifecycleTest, FrameClocksQueueTheirStatusesOnlyThroughAnOpenGate) {
  board_.encoder().SetSignal(board::InputFormat::kNone);
  Start();
  CDevice* d = Dev();
  d->m_nAnalogCrossbarAudioInput.Store(0u);
  Acquire();
  ASSERT_EQ(d->m_nStreamRunState[8].Load(), 1u);
  const void* dpc0 = &d->m_aDpc[0];
  auto ticks = [&](ULONG status) {
    size_t n = 0;
    for (const machine::QueuedDpcRecord& r : machine::QueuedDpcs())
      if (r.dpc == dpc0 && r.argument1 == status) {
        EXPECT_EQ(r.argument2, (ULONG_PTR)status);
        n++;
      }
    return n;
  };
  // The gate closed as the interrupt routine closes it, with no DPC left to open it.
  for (;;) {
    KIRQL irql;
    KeAcquireSpinLock(&d->m_DpcLock, &irql);
    d->m_nIsrGate = 0;
    KeReleaseSpinLock(&d->m_DpcLock, irql);
    KeFlushQueuedDpcs();
    if (d->m_nIsrGate == 0) break;
  }
  machine::ClearQueuedDpcs();
  d->m_nStreamRunState[3].Store(0u);
  Pass(1500);  // past the audio clock's 100 polls without a packet
  EXPECT_EQ(ticks(TICK_VIDEO), 0u);
  EXPECT_EQ(ticks(TICK_AUDIO), 0u);
  EXPECT_TRUE(machine::QueuedDpcs().empty());
  EXPECT_EQ(d->m_nStreamRunState[3].Load(), 3u) << "both ticks wait for the gate";
  EXPECT_EQ(d->m_nIsrGate, 0u);

  // Open: the ticks go out, 30 video frames a second with no signal, and audio packets'
  // worth at 48 kHz (every 6.75 ms).
  d->m_nIsrGate = 1;
  Pass(1000);
  const size_t video = ticks(TICK_VIDEO), audio = ticks(TICK_AUDIO);
  EXPECT_GE(video, 25u);
  EXPECT_LE(video, 35u);
  EXPECT_GE(audio, 100u);
  for (const machine::QueuedDpcRecord& r : machine::QueuedDpcs()) {
    if (r.dpc != dpc0) continue;
    EXPECT_TRUE(r.argument1 == TICK_VIDEO || r.argument1 == TICK_AUDIO) << std::hex << r.argument1;
  }
  Release();
}

// The audio clock's rates and the table behind them.
// An encoder board that tells the test of each core reset it sees (a write to its reset
// register), as it happens.
class ResetWatchingBoard : public board::EncoderBoard {
 public:
  ~ResetWatchingBoard() override { StopThread(); }
  std::function<void(ULONG value)> onReset;

 protected:
  void OnWrite(unsigned window, ULONG offset, ULONG value, unsigned width, ULONG previous) override {
    EncoderBoard::OnWrite(window, offset, value, width, previous);
    if (window == 0 && offset == REG_SYS_RESET && onReset) onReset(value);
  }
};

// A start that fails at its second factory (the audio filter's) on the encoder board: the
// video filter's factory stays, and the hardware stops as a device stop would have it -
// the monitor thread ends, then the core is reset while the state block is still there,
// then the state block and the PCI resources go. Nothing touches the board afterwards,
// and no client can open the kept filter.
// The trace is of the core resets, each with what stood at that moment.
TEST_F(LifecycleTest, AFailedStartStopsTheHardwareAndTheMonitorBeforeItFreesTheStateBlock) {
  ResetWatchingBoard board;
  board.SetBoardIdentityRecord(0x34, 0x12, 0x78, 0x56);
  board.encoder().SetSignal(board::InputFormat::k1080p30);
  PCI_IDENTITY id{};
  BoardKindIdentity(BOARD_KIND_ENCODER, &id);
  id.nRevisionId = 0;  // one reset pass per sequence
  board.SetIdentity(board::IdentityFrom(id));
  slot_ = pci::PlugIn(board, slotOptions_);
  harness_ = std::make_unique<platform::ks::PnpHarness>(driverEntry_);
  ASSERT_EQ(harness_->Load(), STATUS_SUCCESS);
  size_t index = 0;
  ASSERT_EQ(harness_->AddDevice(pci::BusData, slot_, &index, slot_->busNumber()), STATUS_SUCCESS);
  index_ = index;
  CDevice* d = Dev();
  std::vector<std::string> trace;
  board.onReset = [&](ULONG value) {
    trace.push_back("reset " + std::to_string(value) + (d->m_pMonitorThread ? ", monitor" : "") +
                    (d->m_pBoardState ? ", state block" : ""));
  };
  const auto stateBlocks = machine::PoolStats(MakePoolTag("Wdm ")).liveBlocks;
  resources_ = pci::TranslatedResources(*slot_);
  platform::ks::FailNthFilterFactory(2);
  EXPECT_EQ(harness_->StartDevice(index, resources_.get(), resources_.get()), STATUS_INSUFFICIENT_RESOURCES);
  platform::ks::ClearKsFaults();
  board.onReset = nullptr;
  // The hardware initialisation's reset, then the stop's: the monitor ended before it.
  EXPECT_EQ(trace, (std::vector<std::string>{"reset 0, state block", "reset 1, state block", "reset 0, state block",
                                             "reset 1, state block"}));
  EXPECT_EQ(d->m_pMonitorThread, nullptr);
  EXPECT_EQ(machine::LiveSystemThreadCount(), 0u);
  EXPECT_EQ(d->m_pBoardState, nullptr);
  EXPECT_EQ(machine::PoolStats(MakePoolTag("Wdm ")).liveBlocks, stateBlocks);
  EXPECT_TRUE(pci::CurrentAccounting().empty());
  const auto kept = platform::ks::FactoriesOf(harness_->Device(index));
  ASSERT_EQ(kept.size(), 1u);
  // The kept video filter is not offered, and its link opens nothing: no pin can take a
  // stream through the power steps of a device whose hardware, resources and monitor
  // bracket went with the failed start (a pin's stop would wait for that bracket for good).
  {
    platform::ks::KsClient client;
    EXPECT_TRUE(client.ListFilters(KSCATEGORY_VIDEO).empty());
    const platform::ks::FilterListing listing = {u"",
                                                 KSCATEGORY_VIDEO,
                                                 *kept[0].Descriptor->ReferenceGuid,
                                                 kept[0].ReferenceString,
                                                 harness_->Device(index),
                                                 kept[0].Descriptor};
    HANDLE filter = nullptr;
    EXPECT_EQ(client.OpenFilter(listing, &filter), STATUS_OBJECT_NAME_NOT_FOUND);
  }
  board.ClearAccessLog();
  Pass(2000);
  EXPECT_TRUE(board.AccessLog().empty()) << board.AccessLog().size() << " accesses after the failed start";
  harness_->RemoveDevice(index);
  index_.reset();
  pci::Unplug(slot_);
  slot_ = nullptr;
  EXPECT_TRUE(board.Violations().empty()) << board.Violations().front();
}

TEST(AudioClock, RatesAndPeriods) {
  struct Case {
    ULONG in, rate, period;
  };
  for (const Case& c : {Case{44100, 44100, 73469}, Case{32000, 32000, 101250}, Case{48000, 48000, 67500},
                        Case{0, 48000, 67500}, Case{96000, 48000, 67500}}) {
    EXPECT_EQ(VORLIX_AudioClockRate(c.in), c.rate);
    EXPECT_EQ(3240000000u / VORLIX_AudioClockRate(c.in), c.period);
  }
}

}  // namespace
}  // namespace vorlix_test
