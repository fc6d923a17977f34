// The virtual camera through KS, as a producer drives it: the section header and names,
// attach with its three log lines, the video push into the virtual pin's buffers in
// order, the audio push filling buffers with the producer's samples and carrying the
// rest, detach, and a producer that writes garbage, claims more than its section holds,
// or goes away.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <regex>
#include <thread>

#include "driver/streaming/audio_pin.h"
#include "driver/streaming/virtual_camera.h"
#include "platform/kernel/handles.h"
#include "tests/driver/streaming/streaming_fixture.h"
#include "tests/support/video_format.h"

namespace {

using namespace streaming_test;
using vorlix_test::VideoFormatFromRange;

constexpr ULONG kYV12 = MakeFourCC("YV12");
constexpr ULONG kFrameBytes = 704 * 480 * 3 / 2;

// A producer's section, created under the test's own section namespace.
class Section {
 public:
  Section(const std::u16string& leaf, size_t bytes) : bytes_(bytes) {
    EXPECT_TRUE(pk::SectionHostName(leaf, &host_));
    int fd = ::shm_open(host_.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, (off_t)bytes), 0);
    base_ = static_cast<uint8_t*>(::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ::close(fd);
  }
  ~Section() {
    if (base_) ::munmap(base_, bytes_);
    ::shm_unlink(host_.c_str());
  }
  AV_VCAM_INFO* Info() { return reinterpret_cast<AV_VCAM_INFO*>(base_); }
  uint8_t* Payload() { return base_ + VCAM_PAYLOAD_OFFSET; }
  size_t Room() const { return bytes_ - VCAM_PAYLOAD_OFFSET; }
  // The producer cuts its shared-memory object down to `bytes` (a section never shrinks;
  // the machine's shared memory can).
  void Shrink(size_t bytes) {
    int fd = ::shm_open(host_.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, (off_t)bytes), 0);
    ::close(fd);
  }
  // The producer's process unmaps its own view of the section and removes the name.
  void Vanish() {
    ::munmap(base_, bytes_);
    base_ = nullptr;
    ::shm_unlink(host_.c_str());
  }

 private:
  size_t bytes_;
  std::string host_;
  uint8_t* base_ = nullptr;
};

std::u16string Leaf(int medium, int channel) {
  WCHAR name[80];
  VcamSectionName(medium, (ULONG)channel, name, 80);
  std::u16string s(name);
  return s.substr(std::u16string(u"\\BaseNamedObjects\\").size());
}

// Byte i of frame k.
uint8_t PatternByte(size_t i, uint32_t k) { return (uint8_t)(i * 7 + k); }
void DrawFrame(uint8_t* p, size_t bytes, uint32_t k) {
  for (size_t i = 0; i < bytes; i++) p[i] = PatternByte(i, k);
  std::memcpy(p, &k, 4);
}

class VirtualCameraTest : public StreamingTest {
 protected:
  void SetUp() override {
    ns_ = "vorlix.vcamtest." + std::to_string(::getpid()) + ".";
    ::setenv("VORLIX_SECTION_NAMESPACE", ns_.c_str(), 1);
    StreamingTest::SetUp();
    if (HasFatalFailure()) return;
    StartBoard(Kind(BOARD_KIND_ENCODER), {{u"CustomVirtualCaptureDeviceProperty", 1}});
    HoldMonitor();  // its signal detection logs every 500 ms
    producer_ = pk::CreateUserProcess("producer");
  }
  void TearDown() override {
    client.reset();
    if (producer_) pk::EndUserProcess(producer_);
    StreamingTest::TearDown();
    ::unsetenv("VORLIX_SECTION_NAMESPACE");
  }

  // A command word on a filter, sent from the producer's process.
  void Command(HANDLE filter, ULONG id, ULONG word) {
    pk::ScopedProcess in(producer_);
    ASSERT_EQ(client->SetProperty({filter}, KSPROPSETID_CustomDevice, id, &word, sizeof(word)), STATUS_SUCCESS);
  }
  void Video(ULONG word) { Command(videoFilter_, 601, word); }
  void Audio(ULONG word) { Command(audioFilter_, 602, word); }

  // The virtual video filter with a running YV12 704 x 480 pin and `buffers` queued.
  void StartVideo(int buffers, ks::ReferenceClock* clock = nullptr) {
    PKSFILTER f = nullptr;
    ASSERT_EQ(Open(KSCATEGORY_VIDEO, 1, &videoFilter_, &f), STATUS_SUCCESS);
    ASSERT_EQ(Ctx(f)->nKind, (ULONG)FILTER_KIND_VIRTUAL_VIDEO);
    const KSPIN_DESCRIPTOR& pd = client->ListFilters(KSCATEGORY_VIDEO)[1].Descriptor->PinDescriptors[0].PinDescriptor;
    const KS_DATARANGE_VIDEO* range = nullptr;
    for (ULONG i = 0; i < pd.DataRangesCount && !range; i++) {
      auto* r = reinterpret_cast<const KS_DATARANGE_VIDEO*>(pd.DataRanges[i]);
      const KS_BITMAPINFOHEADER& b = r->VideoInfoHeader.bmiHeader;
      if (b.biCompression == kYV12 && b.biWidth == 704 && b.biHeight == 480) range = r;
    }
    ASSERT_NE(range, nullptr);
    KS_DATAFORMAT_VIDEOINFOHEADER format = VideoFormatFromRange(*range, 333667);
    ASSERT_EQ(client->CreatePin(videoFilter_, 0, &format.DataFormat, &videoPin_), STATUS_SUCCESS);
    ASSERT_NE(Dev()->m_pVideoPin[VCAM_PIN_SLOT], nullptr);
    if (clock) {
      ASSERT_EQ(client->SetMasterClock(videoPin_, clock), STATUS_SUCCESS);
    }
    ASSERT_EQ(client->SetState(videoPin_, KSSTATE_RUN), STATUS_SUCCESS);
    for (int i = 0; i < buffers; i++) SubmitVideo();
  }
  // Each buffer has a guard area after its FrameExtent that nothing may touch.
  void SubmitVideo(ULONG extent = kFrameBytes) {
    auto& b = videoBuffers_.emplace_back(extent + kGuard, 0xEE);
    ASSERT_EQ(client->Submit(videoPin_, b.data(), extent, videoBuffers_.size() - 1), STATUS_SUCCESS);
    client->WaitProcessingIdle(videoPin_);
  }
  std::vector<ks::CompletedFrame> CollectAll(HANDLE pin) {
    std::vector<ks::CompletedFrame> got;
    ks::CompletedFrame f;
    while (client->Collect(pin, &f, 0)) got.push_back(f);
    return got;
  }
  bool GuardIntact(const ks::CompletedFrame& f, size_t extent) {
    const auto* p = static_cast<const uint8_t*>(f.Data) + extent;
    for (size_t i = 0; i < kGuard; i++)
      if (p[i] != 0xEE) return false;
    return true;
  }

  // The virtual audio filter with a running 48 kHz stereo pin.
  void StartAudio() {
    PKSFILTER f = nullptr;
    ASSERT_EQ(Open(KSCATEGORY_AUDIO, 1, &audioFilter_, &f), STATUS_SUCCESS);
    ASSERT_EQ(Ctx(f)->nKind, (ULONG)FILTER_KIND_VIRTUAL_AUDIO);
    ASSERT_EQ(CreateAudioPin(48000), STATUS_SUCCESS);
    ASSERT_EQ(client->SetState(audioPin_, KSSTATE_RUN), STATUS_SUCCESS);
  }
  // A stereo 16-bit pin at `rate` on the virtual audio filter.
  NTSTATUS CreateAudioPin(ULONG rate) {
    const KSDATARANGE* range =
        client->ListFilters(KSCATEGORY_AUDIO)[1].Descriptor->PinDescriptors[0].PinDescriptor.DataRanges[0];
    uint8_t bytes[AUDIO_FORMAT_BYTES] = {};
    KSDATAFORMAT head;
    std::memcpy(&head, range, sizeof(head));
    head.FormatSize = AUDIO_FORMAT_BYTES;
    std::memcpy(bytes, &head, sizeof(head));
    WAVEFORMATEX wave{};
    wave.wFormatTag = WAVE_FORMAT_PCM;
    wave.nChannels = 2;
    wave.nSamplesPerSec = rate;
    wave.wBitsPerSample = 16;
    wave.nBlockAlign = 4;
    wave.nAvgBytesPerSec = 4 * rate;
    std::memcpy(bytes + sizeof(KSDATAFORMAT), &wave, sizeof(wave));
    return client->CreatePin(audioFilter_, 0, reinterpret_cast<const KSDATAFORMAT*>(bytes), &audioPin_);
  }
  void SubmitAudio(ULONG extent) {
    auto& b = audioBuffers_.emplace_back(extent + kGuard, 0xEE);
    ASSERT_EQ(client->Submit(audioPin_, b.data(), extent, audioBuffers_.size() - 1), STATUS_SUCCESS);
    client->WaitProcessingIdle(audioPin_);
  }
  ULONG Carry() { return static_cast<PinContext*>(Dev()->m_pAudioPin[VCAM_PIN_SLOT]->Context)->aTransferState[0]; }

  static constexpr size_t kGuard = 64;
  std::string ns_;
  PEPROCESS producer_ = nullptr;
  HANDLE videoFilter_ = nullptr, videoPin_ = nullptr, audioFilter_ = nullptr, audioPin_ = nullptr;
  std::deque<std::vector<uint8_t>> videoBuffers_, audioBuffers_;
};

TEST(VirtualCameraLayout, HeaderAndNames) {
  WCHAR name[64];
  EXPECT_EQ(VcamSectionName(VCAM_VIDEO, 0, name, 64), 45u);
  EXPECT_EQ(std::u16string(name), u"\\BaseNamedObjects\\DRAV.VCAM.V.SHARE.MEMORY.00");
  VcamSectionName(VCAM_AUDIO, 7, name, 64);
  EXPECT_EQ(std::u16string(name), u"\\BaseNamedObjects\\DRAV.VCAM.A.SHARE.MEMORY.07");
  VcamSectionName(VCAM_VIDEO, 131, name, 64);
  EXPECT_EQ(std::u16string(name), u"\\BaseNamedObjects\\DRAV.VCAM.V.SHARE.MEMORY.131");
  // Too small a buffer: the length is told and nothing is written past it.
  WCHAR small[8] = {};
  EXPECT_EQ(VcamSectionName(VCAM_VIDEO, 0, small, 4), 45u);
  EXPECT_EQ(small[4], 0);
}

TEST_F(VirtualCameraTest, AttachLogsOpenMapAndHeaderThenPushesFramesInOrder) {
  ks::ReferenceClock clock;
  ASSERT_NO_FATAL_FAILURE(StartVideo(4, &clock));
  // The attach goes to the ordinary video filter, whose channel index is 0.
  HANDLE plain = nullptr;
  ASSERT_EQ(Open(KSCATEGORY_VIDEO, 0, &plain), STATUS_SUCCESS);
  Section s(Leaf(VCAM_VIDEO, 0), VCAM_PAYLOAD_OFFSET + kFrameBytes);
  *s.Info() = AV_VCAM_INFO{};
  s.Info()->nVideoInfo0 = MakeFourCC("NV12");  // 3231564E: the word prints in upper-case hex
  s.Info()->nVideoInfo1 = 704;
  s.Info()->nVideoInfo2 = 480;
  s.Info()->nVideoInfo3 = 12;
  s.Info()->nVideoInfo4 = 333667;
  pk::ClearDebugLog();
  Command(plain, 601, VCAM_COMMAND_ATTACH);
  const auto lines = pk::DebugLogLines();
  ASSERT_EQ(lines.size(), 3u) << pk::DebugLogText();
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(
          R"(ZwOpenSection\( "\\BaseNamedObjects\\DRAV\.VCAM\.V\.SHARE\.MEMORY\.00", 00000000, [0-9A-F]{8} \))")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(ZwMapViewOfSection\( 00000000, [0-9A-F]{8}, 80, 507904 \))")))
      << lines[1];
  EXPECT_TRUE(
      std::regex_match(lines[2], std::regex(R"(AV_VCAM_INFO\( 3231564E, 704, 480, 12, 333667, -?\d+, -?\d+ \))")))
      << lines[2];
  EXPECT_EQ(pk::MappedViewCount(), 1u);
  EXPECT_EQ(pk::LockedMdlCount(), 1u);

  // Ten numbered frames, one push each: every one arrives, in order, whole, stamped on
  // the pin's clock with rising times (the first one marks the discontinuity of the start).
  LONGLONG lastTime = -1;
  for (uint32_t k = 1; k <= 10; k++) {
    DrawFrame(s.Payload(), kFrameBytes, k);
    s.Info()->nDataSize = kFrameBytes;
    pk::AdvanceClock(333667);  // a producer at 29.97 frames a second
    pk::ClearDebugLog();
    Video(VCAM_COMMAND_PUSH);
    EXPECT_EQ(pk::DebugLogText(), "");
    auto got = CollectAll(videoPin_);
    ASSERT_EQ(got.size(), 1u) << "frame " << k;
    const ks::CompletedFrame& f = got[0];
    EXPECT_EQ(f.Tag, k - 1);
    EXPECT_EQ(f.Header.DataUsed, kFrameBytes);
    EXPECT_EQ(std::memcmp(f.Data, s.Payload(), kFrameBytes), 0) << "frame " << k;
    EXPECT_TRUE(GuardIntact(f, kFrameBytes));
    EXPECT_EQ(static_cast<VideoPinContext*>(Dev()->m_pVideoPin[VCAM_PIN_SLOT]->Context)->nPictureNumber.Load(),
              (LONGLONG)k);
    EXPECT_EQ(f.Header.OptionsFlags, k == 1 ? 0x115u : 0x111u) << "frame " << k;
    EXPECT_GT(f.Header.PresentationTime.Time, lastTime) << "frame " << k;
    EXPECT_GT(f.Header.Duration, 0);
    lastTime = f.Header.PresentationTime.Time;
    SubmitVideo();
  }

  Video(VCAM_COMMAND_DETACH);
  EXPECT_EQ(pk::MappedViewCount(), 0u);
  EXPECT_EQ(pk::LockedMdlCount(), 0u);
  EXPECT_EQ(pk::OpenHandleCount("Section"), 0u);
  // Detached: a push completes nothing.
  Video(VCAM_COMMAND_PUSH);
  EXPECT_TRUE(CollectAll(videoPin_).empty());
}

TEST_F(VirtualCameraTest, ChannelIndexOfTheReceivingFilterNamesTheSection) {
  // Before its pin exists the virtual filter's stream-index word is 0: ".00"; with its
  // YV12 pin the word is 8, and the same filter names ".04".
  PKSFILTER f = nullptr;
  ASSERT_EQ(Open(KSCATEGORY_VIDEO, 1, &videoFilter_, &f), STATUS_SUCCESS);
  pk::ClearDebugLog();
  Video(VCAM_COMMAND_ATTACH);
  EXPECT_NE(pk::DebugLogText().find("DRAV.VCAM.V.SHARE.MEMORY.00\", C0000034, 00000000"), std::string::npos)
      << pk::DebugLogText();
  client->Close(videoFilter_);
  ASSERT_NO_FATAL_FAILURE(StartVideo(1));
  pk::ClearDebugLog();
  Video(VCAM_COMMAND_ATTACH);
  EXPECT_NE(pk::DebugLogText().find("DRAV.VCAM.V.SHARE.MEMORY.04\", C0000034"), std::string::npos)
      << pk::DebugLogText();
}

// Requests that must change nothing and complete nothing, whatever the order.
TEST_F(VirtualCameraTest, CommandsThatDoNothing) {
  ASSERT_NO_FATAL_FAILURE(StartVideo(2));
  struct Step {
    const char* what;
    std::function<void()> act;
    const char* log;  // what the log must say (regex), "" for nothing
  };
  Section* section = nullptr;
  const Step steps[] = {
      {"detach, never attached", [&] { Video(VCAM_COMMAND_DETACH); }, ""},
      {"push, never attached", [&] { Video(VCAM_COMMAND_PUSH); }, ""},
      {"attach without a section", [&] { Video(VCAM_COMMAND_ATTACH); },
       R"(ZwOpenSection\( "\\BaseNamedObjects\\DRAV\.VCAM\.V\.SHARE\.MEMORY\.04", C0000034, 00000000 \)
)"},
      {"push after a failed attach", [&] { Video(VCAM_COMMAND_PUSH); }, ""},
      {"unknown command word", [&] { Video(7); }, ""},
      {"device switch off: attach ignored",
       [&] {
         static Section s(Leaf(VCAM_VIDEO, 4), 2 * PAGE_SIZE);
         section = &s;
         ULONG off = 0;
         ASSERT_EQ(client->SetProperty({videoFilter_}, KSPROPSETID_CustomDevice, 600, &off, 4), STATUS_SUCCESS);
         Video(VCAM_COMMAND_ATTACH);
         Video(VCAM_COMMAND_PUSH);
       },
       ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    pk::ClearDebugLog();
    s.act();
    EXPECT_TRUE(std::regex_match(pk::DebugLogText(), std::regex(s.log))) << pk::DebugLogText();
    EXPECT_TRUE(CollectAll(videoPin_).empty());
    EXPECT_EQ(pk::MappedViewCount(), 0u);
    EXPECT_EQ(pk::LockedMdlCount(), 0u);
  }
  ULONG on = 0;
  ASSERT_EQ(client->GetProperty({videoFilter_}, KSPROPSETID_CustomDevice, 600, &on, 4), STATUS_SUCCESS);
  EXPECT_EQ(on, 0u);
  (void)section;
}

TEST_F(VirtualCameraTest, PayloadIsBoundedByBufferAndSection) {
  ASSERT_NO_FATAL_FAILURE(StartVideo(0));
  // A section smaller than one frame.
  Section s(Leaf(VCAM_VIDEO, 4), 3 * PAGE_SIZE);
  std::fill(s.Payload(), s.Payload() + s.Room(), 0x5A);
  Video(VCAM_COMMAND_ATTACH);
  struct Case {
    const char* name;
    ULONG extent;
    ULONG dataSize;
    size_t copied;
  } cases[] = {
      {"count larger than the buffer", 1000, 2000, 1000},
      {"count beyond the section", kFrameBytes, 0xFFFFFFFF, 3 * PAGE_SIZE - VCAM_PAYLOAD_OFFSET},
      {"count beyond the section, small buffer", 100, 0x7FFFFFFF, 100},
      {"nothing to copy", 4096, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SubmitVideo(c.extent);
    std::fill(videoBuffers_.back().begin(), videoBuffers_.back().begin() + c.extent, 0x11);
    s.Info()->nDataSize = c.dataSize;
    Video(VCAM_COMMAND_PUSH);
    auto got = CollectAll(videoPin_);
    ASSERT_EQ(got.size(), 1u);
    const auto* p = static_cast<const uint8_t*>(got[0].Data);
    size_t same = 0;
    while (same < c.extent && p[same] == 0x5A) same++;
    EXPECT_EQ(same, c.copied);
    if (c.copied < c.extent) {
      EXPECT_EQ(p[c.copied], 0x11) << "the rest is as the client gave it";
    }
    EXPECT_TRUE(GuardIntact(got[0], c.extent));
  }
}

TEST_F(VirtualCameraTest, SecondAttachGivesTheFirstBack) {
  ASSERT_NO_FATAL_FAILURE(StartVideo(1));
  Section s(Leaf(VCAM_VIDEO, 4), 2 * PAGE_SIZE);
  for (int i = 0; i < 3; i++) Video(VCAM_COMMAND_ATTACH);
  EXPECT_EQ(pk::MappedViewCount(), 1u);
  EXPECT_EQ(pk::LockedMdlCount(), 1u);
  EXPECT_EQ(pk::OpenHandleCount("Section"), 1u);
  Video(VCAM_COMMAND_DETACH);
  EXPECT_EQ(pk::MappedViewCount(), 0u);
  EXPECT_EQ(pk::LockedMdlCount(), 0u);
  EXPECT_EQ(pk::OpenHandleCount("Section"), 0u);
}

// A producer stays attached while the application closes its pins and filters and the
// device is stopped and started again. The attachment is the producer's until it detaches
// or the device goes: it survives the new start (a video push still delivers from it), and
// the detach on the new start's filter, or Remove, gives back the locked pages, the view
// and the section handle; the unload in TearDown then finds no pool left.
enum class AttachmentEnd { kDetach, kRemove };
struct RestartCase {
  const char* name;
  bool video, audio;
  AttachmentEnd end;
};
void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class VirtualCameraRestartTest : public VirtualCameraTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(VirtualCameraRestartTest, AnAttachmentMadeBeforeAStopAndStartIsReleasedAfterIt) {
  const RestartCase& c = GetParam();
  Section video(Leaf(VCAM_VIDEO, 4), VCAM_PAYLOAD_OFFSET + kFrameBytes);
  Section audio(Leaf(VCAM_AUDIO, 0), 4 * PAGE_SIZE);
  const size_t attached = (c.video ? 1 : 0) + (c.audio ? 1 : 0);
  auto expectHeld = [&](size_t n) {
    EXPECT_EQ(pk::MappedViewCount(), n);
    EXPECT_EQ(pk::LockedMdlCount(), n);
    EXPECT_EQ(pk::OpenHandleCount("Section"), n);
  };
  auto closeAll = [&] {
    for (HANDLE* h : {&videoPin_, &videoFilter_, &audioPin_, &audioFilter_}) {
      if (*h) {
        EXPECT_EQ(client->Close(*h), STATUS_SUCCESS);
      }
      *h = nullptr;
    }
  };
  if (c.video) {
    ASSERT_NO_FATAL_FAILURE(StartVideo(0));
    Video(VCAM_COMMAND_ATTACH);
  }
  if (c.audio) {
    ASSERT_NO_FATAL_FAILURE(StartAudio());
    Audio(VCAM_COMMAND_ATTACH);
  }
  expectHeld(attached);
  closeAll();
  ReleaseMonitor();  // the stop takes the monitor's bracket itself
  ASSERT_EQ(harness->StopDevice(0), STATUS_SUCCESS);
  ASSERT_EQ(harness->StartDevice(0, resources[0].get(), resources[0].get()), STATUS_SUCCESS);
  expectHeld(attached);

  if (c.end == AttachmentEnd::kRemove) {
    ASSERT_EQ(harness->RemoveDevice(0), STATUS_SUCCESS);
    expectHeld(0);
    return;
  }
  if (c.video) {
    ASSERT_NO_FATAL_FAILURE(StartVideo(1));
    DrawFrame(video.Payload(), kFrameBytes, 7);
    video.Info()->nDataSize = kFrameBytes;
    Video(VCAM_COMMAND_PUSH);
    const auto got = CollectAll(videoPin_);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::memcmp(got[0].Data, video.Payload(), kFrameBytes), 0);
    Video(VCAM_COMMAND_DETACH);
  }
  if (c.audio) {
    ASSERT_NO_FATAL_FAILURE(StartAudio());
    Audio(VCAM_COMMAND_DETACH);
  }
  expectHeld(0);
  closeAll();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VirtualCameraRestartTest,
    ::testing::Values(RestartCase{"VideoDetachedAfterTheStart", true, false, AttachmentEnd::kDetach},
                      RestartCase{"AudioDetachedAfterTheStart", false, true, AttachmentEnd::kDetach},
                      RestartCase{"BothDetachedAfterTheStart", true, true, AttachmentEnd::kDetach},
                      RestartCase{"BothRemovedWithoutADetach", true, true, AttachmentEnd::kRemove}),
    [](const ::testing::TestParamInfo<RestartCase>& info) { return std::string(info.param.name); });

TEST_F(VirtualCameraTest, ViewThatCannotBeLockedOrMappedLeavesAPartialAttach) {
  ASSERT_NO_FATAL_FAILURE(StartVideo(1));
  Section s(Leaf(VCAM_VIDEO, 4), 2 * PAGE_SIZE);
  s.Info()->nDataSize = 100;
  for (int fault = 0; fault < 3; fault++) {
    SCOPED_TRACE(fault);
    if (fault == 0) pk::FailNthMdlLock(1);
    if (fault == 1) pk::FailNthMdlMapping(1);
    if (fault == 2) pk::FailAllocationsWithTag(MakePoolTag("Mdl "), 1);
    pk::ClearDebugLog();
    Video(VCAM_COMMAND_ATTACH);
    const auto lines = pk::DebugLogLines();
    ASSERT_EQ(lines.size(), 2u) << pk::DebugLogText();  // opened and mapped, no header
    EXPECT_EQ(lines[1].rfind("ZwMapViewOfSection( 00000000, ", 0), 0u);
    EXPECT_EQ(pk::LockedMdlCount(), 0u);
    EXPECT_EQ(pk::MappedViewCount(), 1u);
    Video(VCAM_COMMAND_PUSH);
    EXPECT_TRUE(CollectAll(videoPin_).empty());
    Video(VCAM_COMMAND_DETACH);
    EXPECT_EQ(pk::MappedViewCount(), 0u);
    EXPECT_EQ(pk::OpenHandleCount("Section"), 0u);
    pk::ClearPoolFaults();
  }
}

// A hostile or vanishing producer: nothing crashes, and every queued buffer comes back.
TEST_F(VirtualCameraTest, HostileProducerTable) {
  ASSERT_NO_FATAL_FAILURE(StartVideo(0));
  std::mt19937 rng(17);
  struct Case {
    const char* name;
    size_t sectionBytes;
    bool garbage;
    ULONG dataSize;
    bool vanish;  // the producer unmaps its view and ends before the push
  } cases[] = {
      {"garbage header", 4 * PAGE_SIZE, true, 0, false},
      {"header only, count huge", VCAM_PAYLOAD_OFFSET, false, 0xFFFFFFF0, false},
      {"shorter than its header", 16, false, 0, false},
      {"count just past the section", 2 * PAGE_SIZE, false, 2 * PAGE_SIZE - VCAM_PAYLOAD_OFFSET + 1, false},
      {"gone before the push", 2 * PAGE_SIZE, false, 5000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Section s(Leaf(VCAM_VIDEO, 4), c.sectionBytes);
    if (c.garbage) {
      auto* b = reinterpret_cast<uint8_t*>(s.Info());
      for (size_t i = 0; i < c.sectionBytes; i++) b[i] = (uint8_t)rng();
    } else if (c.sectionBytes >= sizeof(AV_VCAM_INFO)) {
      s.Info()->nDataSize = c.dataSize;
    }
    Video(VCAM_COMMAND_ATTACH);
    for (int i = 0; i < 3; i++) SubmitVideo();
    PEPROCESS keep = producer_;
    if (c.vanish) {
      s.Payload()[0] = 0xA5;
      s.Vanish();
      pk::EndUserProcess(producer_);
      producer_ = pk::CreateUserProcess("producer");
    }
    for (int i = 0; i < 3; i++) Video(VCAM_COMMAND_PUSH);
    auto got = CollectAll(videoPin_);
    EXPECT_EQ(got.size(), 3u);
    for (const auto& f : got) {
      EXPECT_EQ(f.Status, STATUS_SUCCESS);
      EXPECT_TRUE(GuardIntact(f, kFrameBytes));
    }
    if (c.vanish) {
      // The pages the driver locked stayed the section's: what was written is delivered.
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(static_cast<const uint8_t*>(got[0].Data)[0], 0xA5);
    }
    Video(VCAM_COMMAND_DETACH);
    EXPECT_EQ(pk::MappedViewCount(), 0u);
    EXPECT_EQ(pk::LockedMdlCount(), 0u);
    (void)keep;
  }
}

// The producer's byte stream: byte n of the whole stream is (n * 13 + 5) & 0xFF.
uint8_t StreamByte(size_t n) { return (uint8_t)(n * 13 + 5); }

// Counts the bytes of the completed buffers that are not the stream's from `*at` on, and
// moves `*at` past them.
size_t StreamMismatches(const std::vector<ks::CompletedFrame>& got, size_t* at) {
  size_t bad = 0;
  for (const auto& f : got) {
    const auto* p = static_cast<const uint8_t*>(f.Data);
    for (ULONG i = 0; i < f.Header.DataUsed; i++) bad += p[i] != StreamByte((*at)++);
  }
  return bad;
}

TEST_F(VirtualCameraTest, AudioPushesFillBuffersInOrderAndCarryWhatDoesNotFillTheNext) {
  ASSERT_NO_FATAL_FAILURE(StartAudio());
  Section s(Leaf(VCAM_AUDIO, 0), 4 * PAGE_SIZE);
  s.Info()->nAudioInfo0 = 2;
  s.Info()->nAudioInfo1 = 48000;
  s.Info()->nAudioInfo2 = 16;
  pk::ClearDebugLog();
  Audio(VCAM_COMMAND_ATTACH);
  const auto lines = pk::DebugLogLines();
  ASSERT_EQ(lines.size(), 3u) << pk::DebugLogText();
  EXPECT_TRUE(lines[0].find("DRAV.VCAM.A.SHARE.MEMORY.00\", 00000000") != std::string::npos) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(AV_VCAM_INFO\( 2, 48000, 16, -?\d+, -?\d+ \))"))) << lines[2];

  size_t pushedAt = 0, deliveredAt = 0;
  auto push = [&](ULONG bytes) {
    for (ULONG i = 0; i < bytes; i++) s.Payload()[i] = StreamByte(pushedAt + i);
    pushedAt += bytes;
    s.Info()->nDataSize = bytes;
    Audio(VCAM_COMMAND_PUSH);
  };
  for (int i = 0; i < 8; i++) SubmitAudio(4096);

  // Each step: bytes pushed, buffers completed, bytes carried after it.
  struct Step {
    ULONG push, buffers, carry;
  };
  const Step steps[] = {
      {4096, 1, 0},      // exactly one buffer's worth: filled, nothing carried
      {8192, 2, 0},      // exactly two
      {10000, 2, 1808},  // two, and the rest waits
      {3000, 1, 712},    // the carried 1,808 and 2,288 new bytes fill one
      {3300, 0, 4012},   // 712 + 3,300 do not fill a buffer: nothing goes out half silent
      {1000, 1, 916},    // 4,012 + 84 fill one
      {1000, 0, 1916},   // less than a buffer: carried whole
  };
  for (const Step& st : steps) {
    push(st.push);
    const auto got = CollectAll(audioPin_);
    ASSERT_EQ(got.size(), st.buffers) << "push of " << st.push;
    EXPECT_EQ(Carry(), st.carry) << "push of " << st.push;
    for (const auto& f : got) {
      EXPECT_EQ(f.Header.DataUsed, 4096u);
      EXPECT_TRUE(GuardIntact(f, 4096));
    }
    EXPECT_EQ(StreamMismatches(got, &deliveredAt), 0u) << "push of " << st.push;
    for (size_t i = 0; i < got.size(); i++) SubmitAudio(4096);
  }
  EXPECT_EQ(pushedAt - deliveredAt, 1916u);
}

// The rate a producer pushes at rarely divides into whole buffers: 3,204 bytes a push
// into buffers of 3,200 build up a carry that passes half a buffer after 400 pushes. No
// buffer may go out without producer bytes, and every byte comes back once, in order.
TEST_F(VirtualCameraTest, AThousandPushesSlightlyLargerThanABufferComeBackWhole) {
  ASSERT_NO_FATAL_FAILURE(StartAudio());
  Section s(Leaf(VCAM_AUDIO, 0), 4 * PAGE_SIZE);
  Audio(VCAM_COMMAND_ATTACH);
  constexpr ULONG kExtent = 3200, kPush = 3204;
  for (int i = 0; i < 4; i++) SubmitAudio(kExtent);
  size_t pushedAt = 0, deliveredAt = 0, buffers = 0, bad = 0;
  for (int k = 0; k < 1000; k++) {
    for (ULONG i = 0; i < kPush; i++) s.Payload()[i] = StreamByte(pushedAt + i);
    pushedAt += kPush;
    s.Info()->nDataSize = kPush;
    Audio(VCAM_COMMAND_PUSH);
    const auto got = CollectAll(audioPin_);
    ASSERT_GE(got.size(), 1u) << "push " << k;
    ASSERT_LE(got.size(), 2u) << "push " << k;
    for (const auto& f : got) ASSERT_EQ(f.Header.DataUsed, kExtent);
    bad += StreamMismatches(got, &deliveredAt);
    buffers += got.size();
    // The buffers come back to the client's queue; the deque keeps their addresses.
    for (size_t i = 0; i < got.size(); i++) SubmitAudio(kExtent);
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(buffers, 1001u);  // 3,204,000 bytes: 1,001 whole buffers
  EXPECT_EQ(deliveredAt, 1001u * kExtent);
  EXPECT_EQ(Carry(), 3204000u - 1001u * kExtent);
}

// A client with one large buffer: each push's bytes go into it as they come, so what the
// driver holds does not follow the buffer's size and no push allocates; the buffer comes
// back whole, in order, on the push that fills it.
TEST_F(VirtualCameraTest, SmallPushesIntoOneLargeBufferHoldNoPoolAndArriveInOrder) {
  ASSERT_NO_FATAL_FAILURE(StartAudio());
  Section s(Leaf(VCAM_AUDIO, 0), 16 * PAGE_SIZE);
  Audio(VCAM_COMMAND_ATTACH);
  constexpr ULONG kExtent = 8u << 20, kPush = 4096;
  SubmitAudio(kExtent);
  const pk::PoolTagStats before = pk::PoolStats(kVcamCarryTag);
  const int64_t poolBefore = pk::PoolLiveBytes();
  size_t pushedAt = 0, deliveredAt = 0;
  int64_t heldPeak = 0, poolPeak = 0;
  uint64_t allocatedAfterFirst = 0;
  for (ULONG k = 0; k < kExtent / kPush; k++) {
    for (ULONG i = 0; i < kPush; i++) s.Payload()[i] = StreamByte(pushedAt + i);
    pushedAt += kPush;
    s.Info()->nDataSize = kPush;
    Audio(VCAM_COMMAND_PUSH);
    const pk::PoolTagStats now = pk::PoolStats(kVcamCarryTag);
    heldPeak = std::max(heldPeak, now.liveBytes - before.liveBytes);
    poolPeak = std::max(poolPeak, pk::PoolLiveBytes() - poolBefore);
    if (k == 0) allocatedAfterFirst = now.allocations;
    if (k + 1 < kExtent / kPush) {
      ASSERT_TRUE(CollectAll(audioPin_).empty()) << "push " << k;
      ASSERT_EQ(Carry(), pushedAt) << "push " << k;
    }
  }
  EXPECT_LE(heldPeak, (int64_t)s.Room());
  EXPECT_LE(poolPeak, (int64_t)s.Room());
  EXPECT_EQ(pk::PoolStats(kVcamCarryTag).allocations, allocatedAfterFirst) << "pushes allocate";
  const auto got = CollectAll(audioPin_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header.DataUsed, kExtent);
  EXPECT_TRUE(GuardIntact(got[0], kExtent));
  EXPECT_EQ(StreamMismatches(got, &deliveredAt), 0u);
  EXPECT_EQ(deliveredAt, (size_t)kExtent);
  EXPECT_EQ(Carry(), 0u);

  // With no buffer queued the sound waits in the driver: one section's payload at most,
  // taken once however many pushes come.
  for (int k = 0; k < 40; k++) {
    s.Info()->nDataSize = kPush;
    Audio(VCAM_COMMAND_PUSH);
    heldPeak = std::max(heldPeak, pk::PoolStats(kVcamCarryTag).liveBytes - before.liveBytes);
  }
  EXPECT_EQ(Carry(), s.Room());
  EXPECT_LE(heldPeak, (int64_t)s.Room());
  EXPECT_EQ(pk::PoolStats(kVcamCarryTag).allocations, allocatedAfterFirst + 1);
}

// A client that falls behind: what has no buffer waits, up to a section's payload; the
// newest bytes beyond that are dropped and the debugger log says how many.
TEST_F(VirtualCameraTest, AudioPushWithoutABufferCarriesUpToASectionAndSaysWhatWasDropped) {
  ASSERT_NO_FATAL_FAILURE(StartAudio());
  Section s(Leaf(VCAM_AUDIO, 0), 2 * PAGE_SIZE);
  const ULONG room = 2 * PAGE_SIZE - VCAM_PAYLOAD_OFFSET;
  Audio(VCAM_COMMAND_ATTACH);
  SubmitAudio(4096);
  std::fill(s.Payload(), s.Payload() + room, 0x77);
  s.Info()->nDataSize = 3000;
  Audio(VCAM_COMMAND_PUSH);
  EXPECT_TRUE(CollectAll(audioPin_).empty());
  EXPECT_EQ(Carry(), 3000u);
  std::fill(s.Payload(), s.Payload() + room, 0x33);
  s.Info()->nDataSize = 2000;
  Audio(VCAM_COMMAND_PUSH);  // 1,096 fill the buffer; the 904 left wait
  auto got = CollectAll(audioPin_);
  ASSERT_EQ(got.size(), 1u);
  const auto* p = static_cast<const uint8_t*>(got[0].Data);
  EXPECT_EQ(std::count(p, p + 3000, 0x77), 3000);
  EXPECT_EQ(std::count(p + 3000, p + 4096, 0x33), 1096);
  EXPECT_EQ(Carry(), 904u);

  pk::ClearDebugLog();
  std::fill(s.Payload(), s.Payload() + room, 0x44);
  s.Info()->nDataSize = 5000;
  Audio(VCAM_COMMAND_PUSH);  // 904 + 5,000 fit in a section's payload: all wait
  EXPECT_EQ(Carry(), 5904u);
  EXPECT_TRUE(pk::DebugLogText().empty()) << pk::DebugLogText();
  s.Info()->nDataSize = 3000;
  Audio(VCAM_COMMAND_PUSH);  // what fits up to a section's payload is kept, the rest dropped
  EXPECT_EQ(Carry(), room);
  const std::string said = "[VCAM.AUDIO] [" + std::to_string(5904 + 3000 - room) + " BYTES DROPPED]";
  EXPECT_NE(pk::DebugLogText().find(said), std::string::npos) << pk::DebugLogText();

  // The waiting bytes come out in order once buffers come.
  SubmitAudio(4096);
  std::fill(s.Payload(), s.Payload() + room, 0x55);
  s.Info()->nDataSize = 10;
  Audio(VCAM_COMMAND_PUSH);
  got = CollectAll(audioPin_);
  ASSERT_EQ(got.size(), 1u);
  p = static_cast<const uint8_t*>(got[0].Data);
  EXPECT_EQ(std::count(p, p + 904, 0x33), 904);
  EXPECT_EQ(std::count(p + 904, p + 4096, 0x44), 4096 - 904);
  EXPECT_EQ(Carry(), room + 10u - 4096u);

  // Zero bytes: nothing completes, nothing is said.
  SubmitAudio(4096);
  pk::ClearDebugLog();
  s.Info()->nDataSize = 0;
  Audio(VCAM_COMMAND_PUSH);
  EXPECT_TRUE(CollectAll(audioPin_).empty());
  EXPECT_TRUE(pk::DebugLogText().empty()) << pk::DebugLogText();
}

// Sound carried when the pin stops, pauses or is replaced belongs to the stream that
// ended there: the first buffer after it holds only what was pushed after it, whether the
// carry was waiting in the driver (no buffer queued) or already in a queued buffer. The
// producer's detach, or a new attach over its attachment, drops the sound waiting in the
// driver (its store goes with the attachment), but sound already in a queued buffer is
// the producer's own, in order: it goes out first, and the next push fills on after it.
TEST_F(VirtualCameraTest, SoundCarriedWhenItsStreamEndsIsNeverDeliveredAfterIt) {
  ASSERT_NO_FATAL_FAILURE(StartAudio());
  Section s(Leaf(VCAM_AUDIO, 0), 4 * PAGE_SIZE);
  enum Step { kStop, kPause, kNewPin, kDetach, kAttachAgain };
  const struct Case {
    const char* name;
    Step step;
    bool queued;  // a buffer is queued when the carry is made
    bool kept;    // the carried sound is delivered after the step
  } cases[] = {
      {"stop, carried by the driver", kStop, false, false},
      {"stop, carried in a queued buffer", kStop, true, false},
      {"pause, carried by the driver", kPause, false, false},
      {"pause, carried in a queued buffer", kPause, true, false},
      {"new pin, carried by the driver", kNewPin, false, false},
      {"new pin, carried in a queued buffer", kNewPin, true, false},
      {"detach and attach, carried by the driver", kDetach, false, false},
      {"detach and attach, carried in a queued buffer", kDetach, true, true},
      {"attach over the attachment, carried by the driver", kAttachAgain, false, false},
      {"attach over the attachment, carried in a queued buffer", kAttachAgain, true, true},
  };
  auto push = [&](uint8_t value, ULONG bytes) {
    std::fill(s.Payload(), s.Payload() + bytes, value);
    s.Info()->nDataSize = bytes;
    Audio(VCAM_COMMAND_PUSH);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case from a new pin and a new attachment, so none inherits another's carry.
    ASSERT_EQ(client->Close(audioPin_), STATUS_SUCCESS);
    ASSERT_EQ(CreateAudioPin(48000), STATUS_SUCCESS);
    ASSERT_EQ(client->SetState(audioPin_, KSSTATE_RUN), STATUS_SUCCESS);
    Audio(VCAM_COMMAND_ATTACH);
    if (c.queued) SubmitAudio(4096);
    push(0x77, 1000);
    ASSERT_TRUE(CollectAll(audioPin_).empty());
    ASSERT_EQ(Carry(), 1000u);
    switch (c.step) {
      case kStop:
        ASSERT_EQ(client->SetState(audioPin_, KSSTATE_STOP), STATUS_SUCCESS);
        break;
      case kPause:
        ASSERT_EQ(client->SetState(audioPin_, KSSTATE_PAUSE), STATUS_SUCCESS);
        break;
      case kNewPin:
        ASSERT_EQ(client->Close(audioPin_), STATUS_SUCCESS);
        ASSERT_EQ(CreateAudioPin(48000), STATUS_SUCCESS);
        break;
      case kDetach:
        Audio(VCAM_COMMAND_DETACH);
        Audio(VCAM_COMMAND_ATTACH);
        break;
      case kAttachAgain:
        Audio(VCAM_COMMAND_ATTACH);
        break;
    }
    ASSERT_EQ(client->SetState(audioPin_, KSSTATE_RUN), STATUS_SUCCESS);
    for (const auto& f : CollectAll(audioPin_)) EXPECT_EQ(f.Header.DataUsed, 0u) << "given back by the step";
    // A pause and the producer's steps keep the queued buffer; the others give it back.
    if (!c.queued || c.step == kStop || c.step == kNewPin) SubmitAudio(4096);
    push(0x33, 4096);
    const auto got = CollectAll(audioPin_);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Header.DataUsed, 4096u);
    const auto* p = static_cast<const uint8_t*>(got[0].Data);
    const ULONG old = c.kept ? 1000 : 0;
    EXPECT_EQ(std::count(p, p + old, 0x77), old) << "first byte " << (int)p[0];
    EXPECT_EQ(std::count(p + old, p + 4096, 0x33), 4096 - old) << "first byte " << (int)p[0];
    EXPECT_EQ(Carry(), old);
    if (c.kept) {  // the push's last 1,000 bytes go out next, whole
      SubmitAudio(4096);
      push(0x55, 3096);
      const auto next = CollectAll(audioPin_);
      if (next.size() != 1u) {  // the next case starts from a new pin
        ADD_FAILURE() << next.size() << " buffers completed";
        continue;
      }
      p = static_cast<const uint8_t*>(next[0].Data);
      EXPECT_EQ(std::count(p, p + 1000, 0x33), 1000);
      EXPECT_EQ(std::count(p + 1000, p + 4096, 0x55), 3096);
      EXPECT_EQ(Carry(), 0u);
    }
  }
}

// Sound waiting in the driver when the pin stops or pauses is dropped with the stream it
// belonged to, also when the sound pushed after the step has to wait too: what waits then
// is only the new sound, and the next buffer starts with it.
TEST_F(VirtualCameraTest, SoundWaitingWhenItsStreamEndsDoesNotJoinTheSoundThatWaitsAfterIt) {
  ASSERT_NO_FATAL_FAILURE(StartAudio());
  Section s(Leaf(VCAM_AUDIO, 0), 4 * PAGE_SIZE);
  Audio(VCAM_COMMAND_ATTACH);
  auto push = [&](uint8_t value, ULONG bytes) {
    std::fill(s.Payload(), s.Payload() + bytes, value);
    s.Info()->nDataSize = bytes;
    Audio(VCAM_COMMAND_PUSH);
  };
  for (const KSSTATE step : {KSSTATE_STOP, KSSTATE_PAUSE}) {
    SCOPED_TRACE(step == KSSTATE_STOP ? "stop" : "pause");
    push(0x77, 1000);  // no buffer queued: it waits in the driver
    ASSERT_EQ(Carry(), 1000u);
    ASSERT_EQ(client->SetState(audioPin_, step), STATUS_SUCCESS);
    ASSERT_EQ(client->SetState(audioPin_, KSSTATE_RUN), STATUS_SUCCESS);
    push(0x33, 500);  // still no buffer
    EXPECT_EQ(Carry(), 500u);
    SubmitAudio(4096);
    push(0x55, 3596);
    const auto got = CollectAll(audioPin_);
    ASSERT_EQ(got.size(), 1u);
    const auto* p = static_cast<const uint8_t*>(got[0].Data);
    EXPECT_EQ(std::count(p, p + 500, 0x33), 500) << "first byte " << (int)p[0];
    EXPECT_EQ(std::count(p + 500, p + 4096, 0x55), 3596);
    EXPECT_EQ(Carry(), 0u);
  }
}

// Sound that waited for buffers while none was queued comes out in the buffers that come
// next, in order, across as many as it fills and across the end of the driver's store,
// with the new pushes' bytes after it; bytes that join the store while those it holds
// already run past its end go on from where they stop at its start.
TEST_F(VirtualCameraTest, ACarryLargerThanABufferFillsTheNextBuffersInOrder) {
  ASSERT_NO_FATAL_FAILURE(StartAudio());
  Section s(Leaf(VCAM_AUDIO, 0), 2 * PAGE_SIZE);
  const ULONG room = 2 * PAGE_SIZE - VCAM_PAYLOAD_OFFSET;  // 8,112
  Audio(VCAM_COMMAND_ATTACH);
  size_t pushedAt = 0, deliveredAt = 0;
  const struct Step {
    ULONG buffers, extent;  // queued before the push
    ULONG push;
    ULONG completed, carry;
  } steps[] = {
      {0, 0, 8000, 0, 8000},     // waits
      {1, 4096, 10, 1, 3914},    // the first 4,096 go out, the rest and the new 10 wait
      {0, 0, 4000, 0, 7914},     // waits behind them
      {2, 4096, 100, 1, 3918},   // 4,096 go out; 3,818 and the new 100 go into the next buffer
      {0, 0, 178, 1, 0},         // that fills it
      {0, 0, room, 0, room},     // a whole section's payload waits
      {3, 2000, 50, 3, 2162},    // three buffers' worth go out
      {2, 2000, 1838, 2, 0},     // the rest and the new bytes fill two
      {0, 0, 4096, 0, 4096},     // the store from its start
      {1, 4096, room, 1, room},  // emptied into a buffer, then full from offset 4,096
      {1, 2000, 1000, 1, 7112},  // 2,000 go out; the rest runs past the end, so the new join at 4,096
      {2, 4096, 1080, 2, 0},     // all of it comes back, in order
  };
  for (const Step& st : steps) {
    SCOPED_TRACE("push of " + std::to_string(st.push));
    for (ULONG i = 0; i < st.buffers; i++) SubmitAudio(st.extent);
    for (ULONG i = 0; i < st.push; i++) s.Payload()[i] = StreamByte(pushedAt + i);
    pushedAt += st.push;
    s.Info()->nDataSize = st.push;
    Audio(VCAM_COMMAND_PUSH);
    const auto got = CollectAll(audioPin_);
    ASSERT_EQ(got.size(), st.completed);
    for (const auto& f : got) {
      EXPECT_EQ(f.Header.DataUsed, f.FrameExtent);
      EXPECT_TRUE(GuardIntact(f, f.FrameExtent));
    }
    EXPECT_EQ(StreamMismatches(got, &deliveredAt), 0u);
    EXPECT_EQ(Carry(), st.carry);
    EXPECT_EQ(pushedAt - deliveredAt, st.carry);
  }
}

// The virtual audio pin takes only the stereo 16-bit 48 kHz format of its range: the
// finishing's down-conversions (and their shorter buffers) never apply to it, and every
// buffer it completes is used to its extent.
TEST_F(VirtualCameraTest, TheVirtualAudioPinRunsAt48kHzOnly) {
  PKSFILTER f = nullptr;
  ASSERT_EQ(Open(KSCATEGORY_AUDIO, 1, &audioFilter_, &f), STATUS_SUCCESS);
  ASSERT_EQ(Ctx(f)->nKind, (ULONG)FILTER_KIND_VIRTUAL_AUDIO);
  for (ULONG rate : {8000u, 16000u, 24000u, 32000u, 44100u}) {
    EXPECT_EQ(CreateAudioPin(rate), STATUS_NO_MATCH) << rate;
    EXPECT_EQ(Dev()->m_pAudioPin[VCAM_PIN_SLOT], nullptr) << rate;
  }
  ASSERT_EQ(CreateAudioPin(48000), STATUS_SUCCESS);
  EXPECT_EQ(static_cast<AudioPinContext*>(Dev()->m_pAudioPin[VCAM_PIN_SLOT]->Context)->nSamplesPerSec, 48000u);
}

// Attach, push and detach of one medium from three threads, while buffers keep coming:
// one at a time, no buffer lost, nothing left locked.
TEST_F(VirtualCameraTest, ConcurrentCommandsOnOneMedium) {
  ASSERT_NO_FATAL_FAILURE(StartVideo(0));
  Section s(Leaf(VCAM_VIDEO, 4), VCAM_PAYLOAD_OFFSET + kFrameBytes);
  s.Info()->nDataSize = kFrameBytes;
  std::atomic<int> running{3};
  auto commands = [&](std::vector<ULONG> words) {
    for (int i = 0; i < 150; i++)
      for (ULONG w : words) {
        pk::ScopedProcess in(producer_);
        client->SetProperty({videoFilter_}, KSPROPSETID_CustomDevice, 601, &w, 4);
      }
    running--;
  };
  for (int i = 0; i < 8; i++) SubmitVideo();
  std::thread a(commands, std::vector<ULONG>{VCAM_COMMAND_ATTACH, VCAM_COMMAND_DETACH});
  std::thread b(commands, std::vector<ULONG>{VCAM_COMMAND_PUSH});
  std::thread c(commands, std::vector<ULONG>{VCAM_COMMAND_PUSH, VCAM_COMMAND_ATTACH});
  size_t completed = 0;
  while (running > 0) {
    ks::CompletedFrame f;
    if (client->Collect(videoPin_, &f, 1)) {
      completed++;
      EXPECT_EQ(f.Status, STATUS_SUCCESS);
      ASSERT_EQ(client->Submit(videoPin_, f.Data, f.FrameExtent, f.Tag), STATUS_SUCCESS);
    }
  }
  a.join();
  b.join();
  c.join();
  EXPECT_GT(completed, 0u);
  Video(VCAM_COMMAND_DETACH);
  EXPECT_EQ(pk::MappedViewCount(), 0u);
  EXPECT_EQ(pk::LockedMdlCount(), 0u);
  // The pin stops with every buffer it still holds given back.
  ASSERT_EQ(client->SetState(videoPin_, KSSTATE_STOP), STATUS_SUCCESS);
  size_t back = 0;
  ks::CompletedFrame f;
  while (client->Collect(videoPin_, &f, 0)) back++;
  EXPECT_EQ(back, 8u) << "every buffer still queued comes back at stop";
}

// A producer that shrinks its shared memory under an attached medium: the driver's reads
// of the pages it lost find zeros, never a bus error, and every buffer comes back; a new
// attach maps only what is left.
TEST_F(VirtualCameraTest, ProducerShrinkingItsSectionUnderAPush) {
  ASSERT_NO_FATAL_FAILURE(StartVideo(0));
  struct Case {
    const char* name;
    size_t keep;        // bytes the producer keeps
    size_t copiedSame;  // leading payload bytes still as written
  } cases[] = {
      {"keeps the header page", PAGE_SIZE, PAGE_SIZE - VCAM_PAYLOAD_OFFSET},
      {"keeps nothing (the header reads as zeros: nothing to copy)", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Section s(Leaf(VCAM_VIDEO, 4), 8 * PAGE_SIZE);
    std::fill(s.Payload(), s.Payload() + s.Room(), 0x5A);
    s.Info()->nDataSize = (ULONG)s.Room();
    Video(VCAM_COMMAND_ATTACH);
    SubmitVideo();
    std::fill(videoBuffers_.back().begin(), videoBuffers_.back().begin() + kFrameBytes, 0x11);
    ASSERT_NO_FATAL_FAILURE(s.Shrink(c.keep));
    Video(VCAM_COMMAND_PUSH);
    auto got = CollectAll(videoPin_);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Status, STATUS_SUCCESS);
    const auto* p = static_cast<const uint8_t*>(got[0].Data);
    size_t same = 0;
    while (same < kFrameBytes && p[same] == 0x5A) same++;
    EXPECT_EQ(same, c.copiedSame);
    if (c.keep) {
      EXPECT_EQ(std::count(p + same, p + s.Room(), 0), (long)(s.Room() - same)) << "the lost pages read as zeros";
    } else {
      EXPECT_EQ(p[0], 0x11) << "the buffer is as the client gave it";
    }
    EXPECT_TRUE(GuardIntact(got[0], kFrameBytes));
    // Attaching again maps what is left (or nothing), and detach gives it all back.
    Video(VCAM_COMMAND_ATTACH);
    SubmitVideo();
    Video(VCAM_COMMAND_PUSH);
    EXPECT_EQ(CollectAll(videoPin_).size(), c.keep ? 1u : 0u);
    Video(VCAM_COMMAND_DETACH);
    EXPECT_EQ(pk::LockedMdlCount(), 0u);
    EXPECT_EQ(pk::MappedViewCount(), 0u);
    CollectAll(videoPin_);
  }
  ASSERT_EQ(client->SetState(videoPin_, KSSTATE_STOP), STATUS_SUCCESS);
  CollectAll(videoPin_);
}

// A push holds the pin mutex from the slot read until its buffers are completed. The state
// steps that take buffers, lists or the clock away from the pin wait for it, whichever
// switches are set: the test holds the mutex as a push in progress would.
TEST_F(VirtualCameraTest, StateStepsWaitForAPushInProgress) {
  struct Case {
    const char* name;
    ULONG directSound;
    ULONG zq4;
    KSSTATE before;  // where the pin is when the push holds the mutex
    KSSTATE step;
  } cases[] = {
      {"pause with the direct-sound switch (flushes)", 1, 0, KSSTATE_RUN, KSSTATE_PAUSE},
      {"pause with both switches", 1, 1, KSSTATE_RUN, KSSTATE_PAUSE},
      {"stop with the customer switch (flushes without the row steps' mutex)", 0, 1, KSSTATE_PAUSE, KSSTATE_STOP},
      {"run publishes the worker", 0, 0, KSSTATE_PAUSE, KSSTATE_RUN},
  };
  ASSERT_NO_FATAL_FAILURE(StartVideo(0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dev()->m_nAnalogAudioDirectSoundPatch.Store(0u);
    Dev()->m_nCompanyZq4.Store(0u);
    ASSERT_EQ(client->SetState(videoPin_, KSSTATE_RUN), STATUS_SUCCESS);
    for (int i = 0; i < 3; i++) SubmitVideo();
    ASSERT_EQ(client->SetState(videoPin_, c.before), STATUS_SUCCESS);
    ASSERT_TRUE(CollectAll(videoPin_).empty());
    Dev()->m_nAnalogAudioDirectSoundPatch.Store(c.directSound);
    Dev()->m_nCompanyZq4.Store(c.zq4);

    PFAST_MUTEX mutex = &Dev()->m_PinMutex;
    const ULONG waitersBefore = pk::FastMutexContention(mutex);
    KeEnterCriticalRegion();
    ExAcquireFastMutexUnsafe(mutex);
    std::atomic<bool> done{false};
    std::thread step([&] {
      client->SetState(videoPin_, c.step);
      done = true;
    });
    while (!done && pk::FastMutexContention(mutex) == waitersBefore) std::this_thread::yield();
    EXPECT_FALSE(done) << "the step ran while a push held the pin mutex";
    EXPECT_TRUE(CollectAll(videoPin_).empty()) << "buffers taken from under a push";
    ExReleaseFastMutexUnsafe(mutex);
    KeLeaveCriticalRegion();
    step.join();

    Dev()->m_nAnalogAudioDirectSoundPatch.Store(0u);
    Dev()->m_nCompanyZq4.Store(0u);
    ASSERT_EQ(client->SetState(videoPin_, KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(CollectAll(videoPin_).size(), 3u) << "every buffer comes back once";
    videoBuffers_.clear();
  }
}

// Audio pushes from one thread while another pauses, runs and stops the pin with both
// switches set, and the client keeps buffers queued: every buffer comes back, none twice,
// and the thread sanitizer sees every step that touches the pin's
// buffers, carry or times ordered against the pushes.
TEST_F(VirtualCameraTest, AudioPushesRaceStateSteps) {
  // The switches are set before the pin runs and cleared after it stops: its processing
  // reads them.
  Dev()->m_nAnalogAudioDirectSoundPatch.Store(1u);
  Dev()->m_nCompanyZq4.Store(1u);
  ASSERT_NO_FATAL_FAILURE(StartAudio());
  Section s(Leaf(VCAM_AUDIO, 0), 4 * PAGE_SIZE);
  std::fill(s.Payload(), s.Payload() + 6000, 0x42);
  s.Info()->nDataSize = 6000;  // one buffer and a carry each push
  Audio(VCAM_COMMAND_ATTACH);

  constexpr int kBuffers = 6;
  constexpr ULONG kExtent = 4096;
  std::vector<std::vector<uint8_t>> buffers(kBuffers, std::vector<uint8_t>(kExtent + kGuard, 0xEE));
  for (int i = 0; i < kBuffers; i++)
    ASSERT_EQ(client->Submit(audioPin_, buffers[i].data(), kExtent, (uint64_t)i), STATUS_SUCCESS);

  std::atomic<bool> stop{false};
  std::thread pusher([&] {
    ULONG word = VCAM_COMMAND_PUSH;
    while (!stop) {
      pk::ScopedProcess in(producer_);
      client->SetProperty({audioFilter_}, KSPROPSETID_CustomDevice, 602, &word, 4);
    }
  });
  std::thread stepper([&] {
    for (int i = 0; i < 60; i++) {
      client->SetState(audioPin_, i % 5 == 4 ? KSSTATE_STOP : KSSTATE_PAUSE);
      client->SetState(audioPin_, KSSTATE_RUN);
    }
    stop = true;
  });
  // Buffers come back filled, empty (flushed) or cancelled (a stop before KS handed them
  // to the pin); a stopped pin takes none, so they wait for the next run.
  size_t completed = 0;
  std::vector<ks::CompletedFrame> held;
  bool bad = false;
  while (!stop && !bad) {
    ks::CompletedFrame f;
    if (client->Collect(audioPin_, &f, 1)) {
      completed++;
      bad = f.Tag >= (uint64_t)kBuffers || (f.Status != STATUS_SUCCESS && f.Status != STATUS_CANCELLED) ||
            !GuardIntact(f, kExtent);
      EXPECT_FALSE(bad) << "buffer " << f.Tag << " status " << std::hex << f.Status;
      held.push_back(f);
    }
    for (auto it = held.begin(); it != held.end();)
      it = client->Submit(audioPin_, it->Data, kExtent, it->Tag) == STATUS_SUCCESS ? held.erase(it) : it + 1;
  }
  stop = true;
  stepper.join();
  pusher.join();
  ASSERT_EQ(client->SetState(audioPin_, KSSTATE_STOP), STATUS_SUCCESS);
  Dev()->m_nAnalogAudioDirectSoundPatch.Store(0u);
  Dev()->m_nCompanyZq4.Store(0u);
  size_t back = 0;
  ks::CompletedFrame f;
  while (client->Collect(audioPin_, &f, 0)) back++;
  EXPECT_EQ(back + held.size(), (size_t)kBuffers) << "every buffer still queued comes back at stop, once";
  EXPECT_GT(completed, 0u);
  EXPECT_EQ(Carry(), 0u);
  Audio(VCAM_COMMAND_DETACH);
  EXPECT_EQ(pk::LockedMdlCount(), 0u);
}

}  // namespace
