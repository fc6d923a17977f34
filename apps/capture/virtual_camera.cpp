#include "apps/capture/virtual_camera.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "apps/capture/capture_files.h"
#include "apps/capture/client_pins.h"
#include "apps/vcam_producer/playout.h"
#include "apps/vcam_producer/producer.h"
#include "apps/vcam_producer/schedule.h"
#include "apps/vcam_producer/sources.h"
#include "platform/kernel/machine.h"
#include "platform/kernel/registry_host.h"
#include "platform/ks/client.h"

namespace vorlix::capture {

namespace pk = platform::kernel;
namespace ks = platform::ks;
namespace vc = vorlix::vcam;
namespace fs = std::filesystem;

namespace {

constexpr char16_t kSwitchName[] = u"CustomVirtualCaptureDeviceProperty";
// The virtual pictures the job asks for: the producer's own default size.
constexpr long kVirtualWidth = 704, kVirtualHeight = 480;
constexpr ULONG kVideoBuffers = 8, kAudioBuffers = 16;
// Audio buffers of the length the driver stamps on each: 1,024 sample frames of 48 kHz
// 16-bit stereo. The producer pushes whole buffers, at most four at a time.
constexpr ULONG kAudioBufferBytes = (ULONG)vc::kAudioBufferSamples * 4;
// The section channel indices of channel 0: its virtual video filter has a pin (4), its
// virtual audio filter is channel 0's.
constexpr uint32_t kVideoIndex = 4, kAudioIndex = 0;

class VirtualRun {
 public:
  VirtualRun(const VirtualSettings& settings, Summary& summary, RunReport& report)
      : settings_(settings),
        summary_(summary),
        report_(report),
        queue_(client_, [this](ClientPin& pin, const ks::CompletedFrame& f) { Completed(pin, f); }) {
    queue_.Add(&videoIn_);
    queue_.Add(&audioIn_);
  }

  void Run() {
    // Sections are named host-wide: runs side by side keep theirs apart.
    const std::string ns = "vorlix-capture." + std::to_string(::getpid()) + ".";
    ::setenv("VORLIX_SECTION_NAMESPACE", ns.c_str(), 0);
    process_ = pk::CreateUserProcess("virtual camera producer");
    {
      pk::ScopedProcess in(process_);
      if (OpenFilters() && CreatePins() && OpenSource() && OpenFiles()) Stream();
      CloseAll();
    }
    pk::EndUserProcess(process_);
    Report();
  }

 private:
  // The encoder board lists its virtual filters after channel 0's own.
  bool OpenFilters() {
    auto video = client_.ListFilters(KSCATEGORY_VIDEO);
    auto audio = client_.ListFilters(KSCATEGORY_AUDIO);
    if (video.size() < 2 || audio.size() < 2) {
      summary_.Fail("virtual filters", "NO VIRTUAL CAPTURE FILTERS (is the virtual device on?)");
      return false;
    }
    NTSTATUS status = client_.OpenFilter(video[1], &videoFilter_);
    if (NT_SUCCESS(status)) status = client_.OpenFilter(audio[1], &audioFilter_);
    summary_.Step("virtual filters open", status);
    return NT_SUCCESS(status);
  }

  bool CreatePin(ClientPin& r, HANDLE filter, const std::vector<uint8_t>& format, ULONG count, ULONG bytes,
                 const std::string& stage) {
    NTSTATUS status = client_.CreatePin(filter, 0, reinterpret_cast<const KSDATAFORMAT*>(format.data()), &r.handle);
    if (NT_SUCCESS(status)) status = client_.SetMasterClock(r.handle, &clock_);
    if (!NT_SUCCESS(status)) {
      summary_.Fail(stage, "FAILED " + StatusText(status));
      return false;
    }
    r.MakeBuffers(count, bytes);
    return true;
  }

  bool CreatePins() {
    std::vector<uint8_t> format;
    if (!VideoFormatFor(client_, videoFilter_, FourCC("YV12"), kVirtualWidth, kVirtualHeight, &format) ||
        format.size() < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) {
      summary_.Fail("virtual video pin", "NO YV12 FORMAT OF 704 x 480");
      return false;
    }
    KS_DATAFORMAT_VIDEOINFOHEADER vih;
    std::memcpy(&vih, format.data(), sizeof(vih));
    video_ = vc::VideoFormat{vc::FourCC("YV12"), (uint32_t)kVirtualWidth, (uint32_t)kVirtualHeight, 12,
                             vih.VideoInfoHeader.AvgTimePerFrame > 0 ? vih.VideoInfoHeader.AvgTimePerFrame : 333333};
    if (!CreatePin(videoIn_, videoFilter_, format, kVideoBuffers, (ULONG)video_.FrameBytes(), "virtual video pin"))
      return false;
    char text[128];
    std::snprintf(text, sizeof(text), "YV12 %ld x %ld at %.3f; %u buffers of %u bytes", kVirtualWidth, kVirtualHeight,
                  1e7 / (double)video_.avgTimePerFrame, (unsigned)kVideoBuffers, (unsigned)video_.FrameBytes());
    summary_.Line("virtual video pin", text);

    if (!AudioFormatFor(client_, audioFilter_, &format, &wave_)) {
      summary_.Fail("virtual audio pin", "NO 48 kHz 16-BIT PCM FORMAT");
      return false;
    }
    audio_ = vc::AudioFormat{wave_.nChannels, wave_.nSamplesPerSec, wave_.wBitsPerSample};
    if (!CreatePin(audioIn_, audioFilter_, format, kAudioBuffers, kAudioBufferBytes, "virtual audio pin")) return false;
    std::snprintf(text, sizeof(text), "PCM %u Hz, %u channels, %u bits; %u buffers of %u bytes",
                  (unsigned)wave_.nSamplesPerSec, (unsigned)wave_.nChannels, (unsigned)wave_.wBitsPerSample,
                  (unsigned)kAudioBuffers, (unsigned)kAudioBufferBytes);
    summary_.Line("virtual audio pin", text);
    return true;
  }

  bool OpenSource() {
    if (settings_.file.empty()) {
      summary_.Line("virtual source", "the numbered test pattern and a 1 kHz tone");
      return true;
    }
    std::string error;
    if (!source_.Open(settings_.file, video_, audio_, &error)) {
      summary_.Fail("virtual source", "CANNOT READ: " + error);
      return false;
    }
    summary_.Line("virtual source", settings_.file + (source_.HasAudio() ? "" : " (no sound)"));
    return true;
  }

  bool OpenFiles() {
    const fs::path names[2] = {settings_.out / "virtual.yuv", settings_.out / "virtual.wav"};
    ClientPin* pins[2] = {&videoIn_, &audioIn_};
    for (int i = 0; i < 2; i++)
      if (!pins[i]->output.Open(names[i])) {
        summary_.Fail("virtual files", "CANNOT WRITE " + names[i].string() + ": " + pins[i]->output.Failure());
        return false;
      }
    std::vector<uint8_t> header = WaveHeader(wave_, 0);
    audioIn_.output.Write(header.data(), header.size());
    return true;
  }

  // The frames of the run: as many as its length holds, fewer when the file ends first.
  uint64_t FramesToPush() const {
    return (uint64_t)std::floor(settings_.seconds * 1e7 / (double)video_.avgTimePerFrame + 1e-9);
  }

  void Stream() {
    NTSTATUS status = STATUS_SUCCESS;
    for (ClientPin* r : {&videoIn_, &audioIn_})
      if (NT_SUCCESS(status)) status = client_.SetState(r->handle, KSSTATE_PAUSE);
    if (NT_SUCCESS(status)) status = queue_.QueueAll();
    for (ClientPin* r : {&videoIn_, &audioIn_})
      if (NT_SUCCESS(status)) status = client_.SetState(r->handle, KSSTATE_RUN);
    summary_.Step("virtual pins run", status);
    if (NT_SUCCESS(status)) {
      // A push finds only buffers the pin has already taken in: the producer starts once
      // both pins have taken every buffer queued before the run, or its first frame and
      // sound could come before them and be dropped.
      for (ClientPin* r : {&videoIn_, &audioIn_}) client_.WaitProcessingIdle(r->handle);
      running_ = true;
      videoIn_.account = PinAccount("virtual video", PinAccount::Kind::Pictures, 1e7 / (double)video_.avgTimePerFrame,
                                    PinAccount::Source::Content);
      // A file without sound gives the pin nothing to deliver.
      const bool sound = settings_.file.empty() || source_.HasAudio();
      audioIn_.account = PinAccount("virtual audio", PinAccount::Kind::Sound, audio_.samplesPerSec,
                                    sound ? PinAccount::Source::Content : PinAccount::Source::Nothing);
      audioIn_.account.NothingBecause("no sound in the file");
      // The driver stamps the virtual pins by their own rules (the sound 120 ms ahead of
      // the clock, as the live sound).
      videoIn_.account.StampedBy(VirtualVideoTimestampRules);
      audioIn_.account.StampedBy(VirtualAudioTimestampRules);
      Push();
      Drain();
      running_ = false;
    }
    summary_.Step("virtual pins stop", queue_.StopAll());
  }

  // The producer's playout on the pin's clock, paced on the machine's clock (the jumping
  // test clock moves only once every machine thread waits, the real one as it goes), with
  // what the pins completed collected after every tick and between the parts of a tick's
  // sound.
  void Push() {
    vc::KsCommandSink sink(client_, videoFilter_, audioFilter_);
    vc::Producer producer(sink, kVideoIndex, kAudioIndex);
    const bool file = !settings_.file.empty();
    const bool sound = !file || source_.HasAudio();
    std::string error;
    if (!producer.Start(video_, audio_, sound ? vc::kAudioBuffersPerPush * kAudioBufferBytes : 0, &error)) {
      summary_.Fail("virtual attach", "FAILED: " + error);
      return;
    }
    summary_.Line("virtual attach", "ok");
    vc::PlayoutHost host;
    host.now = [] { return (int64_t)pk::InterruptTimeNow(); };
    const LONGLONG start = pk::InterruptTimeNow();
    bool stalled = false;
    host.wait = [&](int64_t t) {
      PassMachineTime((double)t / 1e7);
      if (!stalled && settings_.stallFor > 0 && (double)(pk::InterruptTimeNow() - start) >= settings_.stallAt * 1e7) {
        stalled = true;
        PassMachineTime(settings_.stallFor);
      }
    };
    host.afterTick = [this] { Drain(); };
    host.betweenSound = [this] {
      Drain();
      client_.WaitProcessingIdle(audioIn_.handle);
    };
    host.progress = [this](const vc::PlayoutCounts& c) {
      if (summary_.progress)
        summary_.progress->Show(
            "virtual camera", (double)c.ticks * (double)video_.avgTimePerFrame / 1e7, settings_.seconds,
            {{"pushed", c.pushed}, {"video", videoIn_.account.buffers()}, {"audio", audioIn_.account.buffers()}});
    };
    videoIn_.account.Start(start);
    audioIn_.account.Start(start);
    played_ = vc::Playout(producer, video_, audio_, file ? &source_ : nullptr, sound, FramesToPush(), host);
    if (played_.noPicture) {
      summary_.Fail("virtual source", "NO PICTURE IN THE FILE");
      producer.Stop();
      return;
    }
    pushed_started_ = true;
    const LONGLONG end = pk::InterruptTimeNow();
    videoIn_.account.Stop(end);
    audioIn_.account.Stop(end);
    Drain();
    if (played_.refused) summary_.Fail("virtual push", "REFUSED after " + std::to_string(played_.pushed) + " frames");
    producer.Stop();
  }

  void Drain() { queue_.Drain(running_); }

  void Completed(ClientPin& r, const ks::CompletedFrame& f) {
    if (FlushedByStop(f, running_)) {
      r.account.Flushed();
      return;
    }
    BufferSeen b = SeenBuffer(f, clock_, &r == &audioIn_ ? wave_.nBlockAlign : 0);
    if (&r == &audioIn_ && b.ok && b.timed && !soundTimed_) {
      soundTimed_ = true;
      firstSoundTime_ = b.time;
    }
    const auto* data = static_cast<const uint8_t*>(f.Data);
    if (b.ok && b.bytes && data) {
      const uint64_t before = r.output.bytes();
      r.output.Write(data, b.bytes);
      b.written = r.output.bytes() - before;
      if (&r == &videoIn_) {
        lastFrame_.assign(data, data + b.bytes);
        if (settings_.file.empty()) {
          b.patterned = true;
          b.pattern = vc::DecodePatternNumber(video_, data);
        }
      }
    }
    r.account.Add(b);
  }

  void CloseAll() {
    NTSTATUS status = STATUS_SUCCESS;
    for (HANDLE* h : {&videoIn_.handle, &audioIn_.handle, &videoFilter_, &audioFilter_})
      if (*h) {
        NTSTATUS s = client_.Close(*h);
        if (NT_SUCCESS(status)) status = s;
        *h = nullptr;
      }
    summary_.Step("virtual filters close", status);
  }

  void Report() {
    // The header now knows the data's length: what reached the file after it.
    std::vector<uint8_t> header =
        WaveHeader(wave_, (uint32_t)std::min<uint64_t>(audioIn_.account.bytesWritten(), 0xFFFFFFD0u));
    audioIn_.output.Rewrite(0, header.data(), header.size());
    // Each file that did not take all it was handed, and what it holds.
    std::string filesFailed;
    for (ClientPin* r : {&videoIn_, &audioIn_})
      if (!r->output.Close())
        filesFailed += (filesFailed.empty() ? "" : "; ") + r->output.path().string() + ": " + r->output.Failure();
    // Nothing was pushed: the stage that failed is listed, and no counts of nothing follow.
    if (!pushed_started_) return;

    // What the pins' source made is what the producer pushed: the pictures of the ticks it
    // came to (those it skipped are said as the producer's), and a file's sound as the file has
    // it, its own gaps and its end included (the producer pushes all of the sound due at
    // every tick, a late one too). Holes in the sound's times then lose nothing the
    // producer had: they are the file's gaps or the host's lateness, told apart below.
    videoIn_.account.SourceMade(played_.pushed);
    if (!settings_.file.empty() && source_.HasAudio() && wave_.nBlockAlign)
      audioIn_.account.SourceMade(played_.soundPushed / wave_.nBlockAlign);
    for (ClientPin* r : {&videoIn_, &audioIn_}) {
      r->account.Finish();
      report_.virtualPins.push_back(r->account);
    }
    VirtualPush& v = report_.virtualPush;
    v.frames = played_.pushed;
    v.framesDelivered = videoIn_.account.pictures();
    v.missingByNumber = videoIn_.account.missingByPattern();
    v.fromFile = !settings_.file.empty();
    if (v.fromFile) {
      v.filePictures = played_.sourcePictures;
      v.deinterlaced = source_.Deinterlacing();
      v.shownAgain = played_.repeated;
      v.neverShown = played_.neverShown;
      v.damaged = source_.DamagedPictures();
    }
    v.ticks = played_.ticks;
    v.tickDuration = video_.avgTimePerFrame;
    v.lateTicks = played_.lateTicks;
    v.soundBytesPerSecond = audio_.BytesPerSecond();
    v.soundBytes = played_.soundPushed;
    v.soundPadding = played_.soundPadding;
    v.soundDelivered = audioIn_.account.bytesDelivered();
    v.soundLeft = played_.soundLeft;
    v.soundEnded = !v.fromFile || source_.Ended();
    v.soundSamplesPerSecond = audio_.samplesPerSec;
    // The file has no sound in its own gaps, nor from its sound's end to its pictures'.
    std::vector<vc::FileGap> silent = played_.soundGaps;
    if (played_.soundEnd >= 0 && played_.picturesEnd > played_.soundEnd)
      silent.push_back({played_.soundEnd, played_.picturesEnd - played_.soundEnd});
    const HoleShares holes =
        ShareHoles(audioIn_.account.losses(), firstSoundTime_, silent, audio_.samplesPerSec, vc::kAudioBufferSamples);
    v.soundFileHoles = holes.file;
    v.soundHostHoles = holes.host;
    for (const vc::FileGap& g : played_.pictureGaps) {
      v.pictureGaps++;
      v.pictureGapTime += g.length;
    }
    v.picturesEnd = played_.picturesEnd;
    v.soundEnd = played_.soundEnd;
    report_.virtualPushed = true;
    RenderVirtual(report_, summary_);

    const fs::path png = settings_.out / "virtual.png";
    if (lastFrame_.empty())
      summary_.Fail("virtual picture", "NO VIRTUAL PICTURE");
    else if (WriteYv12Png(lastFrame_, kVirtualWidth, kVirtualHeight, png))
      summary_.Line("virtual picture", png.string());
    else
      summary_.Fail("virtual picture", "CANNOT WRITE " + png.string());
    if (filesFailed.empty())
      summary_.Line("virtual files", (settings_.out / "{virtual.yuv,virtual.wav}").string());
    else
      summary_.Fail("virtual files", "CANNOT WRITE " + filesFailed);
  }

  const VirtualSettings& settings_;
  Summary& summary_;
  RunReport& report_;
  ks::KsClient client_;
  ks::ReferenceClock clock_;
  PEPROCESS process_ = nullptr;
  HANDLE videoFilter_ = nullptr, audioFilter_ = nullptr;
  ClientPin videoIn_, audioIn_;
  vc::VideoFormat video_;
  vc::AudioFormat audio_;
  WAVEFORMATEX wave_{};
  vc::FileSource source_;
  bool running_ = false, pushed_started_ = false;
  // The audio pin's first time: where the pin's time of its sound begins.
  bool soundTimed_ = false;
  int64_t firstSoundTime_ = 0;
  // What the producer's playout did.
  vc::PlayoutCounts played_;
  std::vector<uint8_t> lastFrame_;
  ClientPins queue_;
};

}  // namespace

HoleShares ShareHoles(const std::vector<LossAt>& holes, int64_t first, const std::vector<vc::FileGap>& gaps,
                      double samplesPerSecond, uint64_t bufferSamples) {
  HoleShares shares;
  size_t reached = 0;
  uint64_t open = 0;  // sample frames of the gaps reached that no hole has taken yet
  for (const LossAt& hole : holes) {
    while (reached < gaps.size() && gaps[reached].at <= hole.time - first + kStampHoldLimit) {
      const double buffers = (double)gaps[reached++].length * samplesPerSecond / 1e7 / (double)bufferSamples;
      open += (uint64_t)std::llround(buffers) * bufferSamples;
    }
    const uint64_t file = std::min(hole.units, open);
    open -= file;
    shares.file += file;
    shares.host += hole.units - file;
  }
  return shares;
}

VirtualDeviceSwitch::VirtualDeviceSwitch(ULONG hostInstance) : key_(pk::RegistryDriverKeyPath(hostInstance)) {
  pk::RegistryCreateKey(key_);
  pk::RegistrySetDword(key_, kSwitchName, 1);
}

VirtualDeviceSwitch::~VirtualDeviceSwitch() { pk::RegistryDeleteValue(key_, kSwitchName); }

void RunVirtualCamera(const VirtualSettings& settings, Summary& summary, RunReport& report) {
  VirtualRun run(settings, summary, report);
  run.Run();
}

bool ProbeVirtualFile(const std::string& file, std::string* error) {
  vc::VideoFormat video;
  video.width = (uint32_t)kVirtualWidth;
  video.height = (uint32_t)kVirtualHeight;
  vc::FileSource source;
  if (!source.Open(file, video, vc::AudioFormat{}, error)) return false;
  std::vector<uint8_t> picture;
  if (!source.NextFrame(&picture)) {
    *error = file + ": no picture could be decoded";
    return false;
  }
  return true;
}

}  // namespace vorlix::capture
