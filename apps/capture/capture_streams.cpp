#include "apps/capture/capture_streams.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TESSLIN/status_block.h"
#include "apps/capture/capture_files.h"
#include "apps/capture/decoded_content.h"
#include "platform/board/test_pattern.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/machine.h"
#include "platform/ks/client.h"

namespace vorlix::capture {

namespace pk = platform::kernel;
namespace ks = platform::ks;
namespace fs = std::filesystem;

void PassMachineTime(double seconds) {
  if (seconds <= 0) return;
  if (pk::JumpingTestClock()) {
    // Machine time: the clock moves on once every machine thread waits.
    LARGE_INTEGER delay;
    delay.QuadPart = -(LONGLONG)std::llround(seconds * 1e7);
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
}

BufferSeen SeenBuffer(const ks::CompletedFrame& f, const ks::ReferenceClock& clock, unsigned blockAlign) {
  BufferSeen b;
  b.ok = NT_SUCCESS(f.Status);
  b.collected = pk::InterruptTimeNow();
  b.clocked = true;
  b.clock = clock.Time();
  if (!b.ok) return b;
  const KSSTREAM_HEADER& h = f.Header;
  b.bytes = std::min(h.DataUsed, f.FrameExtent);
  if (blockAlign) b.samples = b.bytes / blockAlign;
  if (!blockAlign && h.Size >= sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO)) {
    b.numbered = true;
    b.picture = f.FrameInfo.PictureNumber;
  }
  if (h.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TIMEVALID) {
    b.timed = true;
    b.time = h.PresentationTime.Time;
    b.duration = h.Duration;
  }
  return b;
}

bool FlushedByStop(const ks::CompletedFrame& f, bool running) {
  return !running && (f.Status == STATUS_CANCELLED || (NT_SUCCESS(f.Status) && f.Header.DataUsed == 0));
}

NTSTATUS ClientPins::Submit(ClientPin& pin, size_t index) {
  std::vector<uint8_t>& b = pin.buffers[index];
  NTSTATUS status = client_.Submit(pin.handle, b.data(), (ULONG)b.size(), index);
  if (NT_SUCCESS(status)) pin.submitted++;
  return status;
}

NTSTATUS ClientPins::QueueAll() {
  NTSTATUS status = STATUS_SUCCESS;
  for (ClientPin* pin : pins_)
    for (size_t i = 0; i < pin->buffers.size() && NT_SUCCESS(status); i++) status = Submit(*pin, i);
  return status;
}

void ClientPins::Drain(bool running) {
  for (ClientPin* pin : pins_) {
    ks::CompletedFrame f;
    while (client_.Collect(pin->handle, &f, 0)) {
      pin->returned++;
      completed_(*pin, f);
      if (running && f.Tag < pin->buffers.size()) Submit(*pin, (size_t)f.Tag);
    }
  }
}

uint64_t ClientPins::Outstanding() const {
  uint64_t n = 0;
  for (const ClientPin* pin : pins_) n += pin->submitted - pin->returned;
  return n;
}

NTSTATUS ClientPins::StopAll() {
  NTSTATUS stop = STATUS_SUCCESS;
  for (ClientPin* pin : pins_) {
    NTSTATUS s = client_.SetState(pin->handle, KSSTATE_STOP);
    if (NT_SUCCESS(stop)) stop = s;
  }
  for (int wait = 0; wait < 50 && Outstanding(); wait++) {
    Drain(false);
    if (Outstanding()) PassMachineTime(0.01);
  }
  for (ClientPin* pin : pins_) pin->account.NotReturned(pin->submitted - pin->returned);
  return stop;
}

namespace {

// The property page's status block, as the page reads it through the custom set.
StatusWords ReadStatusWords(ks::KsClient& client, HANDLE filter) {
  ULONG v[16];
  for (int i = 0; i < 16; i++) {
    v[i] = 0;
    if (!NT_SUCCESS(client.GetProperty({filter}, KSPROPSETID_CustomDevice, kStatusWordIds[i], &v[i], sizeof(v[i]))))
      v[i] = 0;
  }
  return StatusWordsFrom(v);
}

std::vector<std::string> StatusLines(ks::KsClient& client, HANDLE filter) {
  char lines[kStatusLines][kStatusLineSize];
  FormatStatusBlock(ReadStatusWords(client, filter), lines);
  return std::vector<std::string>(std::begin(lines), std::end(lines));
}

// The input's frame rate as the property page reads it (0: no signal).
double InputRate(ks::KsClient& client, HANDLE filter) {
  const StatusWords w = ReadStatusWords(client, filter);
  if (!StatusHasSignal(w)) return 0;
  return w.fractional == 1 ? w.rate * 1000.0 / 1001.0 : w.rate;
}

// A live pin the job runs; what came back on it is in its account.
struct PinRun : ClientPin {
  std::string name;
  enum class Kind { Preview, Stream, Audio } kind;
  size_t index = 0;  // in kLivePins
  std::string fileName;  // under the output folder
  long width = 0, height = 0;
  // The rate the pin asks for: pictures a second (its format's, or its input's when that
  // is lower) or samples a second.
  double askedRate = 0;
  // H.264: written from the first IDR picture on.
  bool joined = false;
  uint64_t picture = 0;            // the picture column of frames.csv
  std::vector<uint8_t> lastFrame;  // preview: the last picture
  // H.264: every buffer as the account took it, to feed it again once the file's pictures
  // are decoded after the run.
  std::vector<BufferSeen> seen;
};

// True when an Annex B access unit holds a slice of an IDR picture (NAL unit type 5).
bool HasIdrPicture(const uint8_t* p, size_t n) {
  for (size_t i = 0; i + 3 < n; i++)
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && (p[i + 3] & 0x1F) == 5) return true;
  return false;
}

const char* KindName(PinRun::Kind k) {
  return k == PinRun::Kind::Preview ? "YV12" : k == PinRun::Kind::Stream ? "H.264" : "PCM";
}

class Capture {
 public:
  Capture(const CaptureSettings& settings, Summary& summary, RunReport& report)
      : settings_(settings),
        summary_(summary),
        report_(report),
        queue_(client_, [this](ClientPin& pin, const ks::CompletedFrame& f) { Completed(static_cast<PinRun&>(pin), f); }) {}

  void Run() {
    if (!OpenFilters() || !CreatePins() || !OpenFiles()) {
      CloseAll();
      return;
    }
    Stream();
    CloseAll();
    Report();
  }

 private:
  // The video capture filter's pin factory makes one pin per filter: the preview, main
  // and sub stream pins each take a filter of their own, all on channel 0.
  bool OpenFilters() {
    auto video = client_.ListFilters(KSCATEGORY_VIDEO);
    auto audio = client_.ListFilters(KSCATEGORY_AUDIO);
    if (video.empty() || audio.empty()) {
      summary_.Fail("capture filters", "CHANNEL 0 HAS NO VIDEO AND AUDIO CAPTURE FILTERS");
      return false;
    }
    NTSTATUS status = STATUS_SUCCESS;
    for (HANDLE& filter : videoFilters_)
      if (NT_SUCCESS(status)) status = client_.OpenFilter(video[0], &filter);
    if (NT_SUCCESS(status)) status = client_.OpenFilter(audio[0], &audioFilter_);
    summary_.Step("capture filters open", status);
    return NT_SUCCESS(status);
  }

  bool CreatePin(PinRun& pin, HANDLE filter, const std::vector<uint8_t>& format) {
    NTSTATUS status = client_.CreatePin(filter, 0, reinterpret_cast<const KSDATAFORMAT*>(format.data()), &pin.handle);
    if (NT_SUCCESS(status)) status = client_.SetMasterClock(pin.handle, &clock_);
    KSALLOCATOR_FRAMING_EX framing{};
    if (NT_SUCCESS(status)) status = client_.AllocatorFraming(pin.handle, &framing);
    if (!NT_SUCCESS(status)) {
      summary_.Fail(pin.name + " pin", "FAILED " + StatusText(status));
      return false;
    }
    KSDATAFORMAT head;
    std::memcpy(&head, format.data(), sizeof(head));
    const KS_FRAMING_ITEM& item = framing.FramingItem[0];
    ULONG count = std::clamp<ULONG>(item.Frames, 4, 16);
    ULONG bytes = item.FramingRange.Range.MaxFrameSize;
    if (pin.kind == PinRun::Kind::Preview) {
      // Every buffer holds one whole picture.
      bytes = head.SampleSize;
    } else if (pin.kind == PinRun::Kind::Stream) {
      // Room for an access unit as large as the raw picture, whatever the framing says.
      bytes = std::max<ULONG>(bytes, (ULONG)(pin.width * pin.height * 3 / 2));
    } else {
      bytes = std::max<ULONG>(bytes, 1920);
    }
    if (bytes == 0) {
      summary_.Fail(pin.name + " pin", "NO BUFFER SIZE");
      return false;
    }
    pin.buffers.assign(count, std::vector<uint8_t>(bytes));
    if (pin.kind == PinRun::Kind::Audio) {
      pin.askedRate = wave_.nSamplesPerSec;
    } else if (format.size() >= sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) {
      KS_DATAFORMAT_VIDEOINFOHEADER video;
      std::memcpy(&video, format.data(), sizeof(video));
      if (video.VideoInfoHeader.AvgTimePerFrame > 0)
        pin.askedRate = 1e7 / (double)video.VideoInfoHeader.AvgTimePerFrame;
    }
    char text[128];
    if (pin.kind == PinRun::Kind::Audio)
      std::snprintf(text, sizeof(text), "%s %u Hz, %u channel%s, %u bits; %u buffers of %u bytes", KindName(pin.kind),
                    (unsigned)wave_.nSamplesPerSec, (unsigned)wave_.nChannels, wave_.nChannels == 1 ? "" : "s",
                    (unsigned)wave_.wBitsPerSample, (unsigned)count, (unsigned)bytes);
    else
      std::snprintf(text, sizeof(text), "%s %ld x %ld at 30; %u buffers of %u bytes", KindName(pin.kind), pin.width,
                    pin.height, (unsigned)count, (unsigned)bytes);
    summary_.Line(pin.name + " pin", text);
    return true;
  }

  bool CreatePins() {
    struct Video {
      const char* name;
      const char* file;
      PinRun::Kind kind;
      ULONG compression;
      long w, h;
    };
    const Video videos[] = {
        {"preview", "preview.yuv", PinRun::Kind::Preview, FourCC("YV12"), kPreviewWidth, kPreviewHeight},
        {"main", "main.h264", PinRun::Kind::Stream, FourCC("H264"), kMainWidth, kMainHeight},
        {"sub", "sub.h264", PinRun::Kind::Stream, FourCC("X264"), kSubWidth, kSubHeight}};
    for (size_t i = 0; i < std::size(videos); i++) {
      const Video& v = videos[i];
      auto& pin = *pins_.emplace_back(std::make_unique<PinRun>());
      pin.name = v.name;
      pin.fileName = v.file;
      pin.index = i;
      pin.kind = v.kind;
      pin.width = v.w;
      pin.height = v.h;
      std::vector<uint8_t> format;
      if (!VideoFormatFor(client_, videoFilters_[i], v.compression, v.w, v.h, &format)) {
        summary_.Fail(pin.name + " pin", std::string("NO ") + KindName(v.kind) + " FORMAT OF " + std::to_string(v.w) +
                                             " x " + std::to_string(v.h));
        return false;
      }
      if (!CreatePin(pin, videoFilters_[i], format)) return false;
    }
    auto& audio = *pins_.emplace_back(std::make_unique<PinRun>());
    audio.name = "audio";
    audio.fileName = "audio.wav";
    audio.index = 3;
    audio.kind = PinRun::Kind::Audio;
    std::vector<uint8_t> format;
    if (!AudioFormatFor(client_, audioFilter_, &format, &wave_)) {
      summary_.Fail("audio pin", "NO 48 kHz 16-BIT PCM FORMAT");
      return false;
    }
    return CreatePin(audio, audioFilter_, format);
  }

  bool OpenFiles() {
    for (auto& pin : pins_) {
      pin->file.open(settings_.out / pin->fileName, std::ios::binary | std::ios::trunc);
      if (!pin->file) {
        summary_.Fail("output files", "CANNOT WRITE " + (settings_.out / pin->fileName).string());
        return false;
      }
      if (pin->kind == PinRun::Kind::Audio) {
        // The header's lengths are written again once the data's are known.
        std::vector<uint8_t> header = WaveHeader(wave_, 0);
        pin->file.write(reinterpret_cast<const char*>(header.data()), (std::streamsize)header.size());
      }
    }
    csv_.open(settings_.out / "frames.csv", std::ios::binary | std::ios::trunc);
    csv_ << "pin,picture,time,duration,flags,bytes\n";
    if (!csv_) {
      summary_.Fail("output files", "CANNOT WRITE " + (settings_.out / "frames.csv").string());
      return false;
    }
    return true;
  }

  // Pause every pin, queue its buffers, then run them all, as a graph starts.
  void Stream() {
    NTSTATUS status = STATUS_SUCCESS;
    bool bringUpFailed = false;
    for (auto& pin : pins_) {
      if (!NT_SUCCESS(status)) break;
      status = client_.SetState(pin->handle, KSSTATE_PAUSE);
      // A pause powers the pin's stream up: its failure is the encoder bring-up's.
      if (!NT_SUCCESS(status)) {
        summary_.Fail("encoder bring-up", "FAILED " + StatusText(status) + " (" + pin->name + " pin's pause)");
        bringUpFailed = true;
      }
    }
    for (auto& pin : pins_) queue_.Add(pin.get());
    if (NT_SUCCESS(status)) status = queue_.QueueAll();
    const LONGLONG run = pk::InterruptTimeNow();
    const BoardCounts boardAtRun = settings_.boardCounts ? settings_.boardCounts() : BoardCounts{};
    for (auto& pin : pins_)
      if (NT_SUCCESS(status)) status = client_.SetState(pin->handle, KSSTATE_RUN);
    summary_.Step("pins run", status);
    if (NT_SUCCESS(status)) {
      // A picture pin gets no more pictures than its input has, whatever its format allows
      // (without a signal the page reads no rate).
      const double input = InputRate(client_, videoFilters_[0]);
      for (auto& pin : pins_)
        if (pin->kind != PinRun::Kind::Audio && input > 0 && (pin->askedRate == 0 || input < pin->askedRate))
          pin->askedRate = input;
      for (auto& pin : pins_) {
        // Without a signal the encoder has no pictures (its pins' buffers come back empty
        // at their rate) and the pin gets no sound; the preview shows the driver's picture.
        PinAccount::Source source = PinAccount::Source::Content;
        if (settings_.noSignal && pin->kind == PinRun::Kind::Stream) source = PinAccount::Source::EmptyBuffers;
        if (settings_.noSignal && pin->kind == PinRun::Kind::Audio) source = PinAccount::Source::Nothing;
        pin->account = PinAccount(pin->name,
                                  pin->kind == PinRun::Kind::Audio ? PinAccount::Kind::Sound : PinAccount::Kind::Pictures,
                                  pin->askedRate, source);
        if (pin->kind == PinRun::Kind::Stream) pin->account.WritesFromKeyPicture();
        // The driver stamps each kind by its own rules (its sound 120 ms ahead of the clock).
        pin->account.StampedBy(pin->kind == PinRun::Kind::Audio ? LiveAudioTimestampRules : LiveVideoTimestampRules);
        pin->account.Start(run);
      }
      running_ = true;
      report_.progress.running = true;
      // This thread is the application's streaming thread: it collects and queues the
      // buffers again, so it asks for the share such a thread has, or on a busy host the
      // pins run out of buffers while it waits for a processor.
      pk::SetHostUrgency(pk::HostUrgency::Application);
      const LONGLONG end = run + (LONGLONG)std::llround(settings_.seconds * 1e7);
      const LONGLONG pause = run + (LONGLONG)std::llround(settings_.pauseAt * 1e7);
      const LONGLONG resume = pause + (LONGLONG)std::llround(settings_.pauseFor * 1e7);
      while (pk::InterruptTimeNow() < end) {
        const LONGLONG now = pk::InterruptTimeNow();
        if (now < pause || now >= resume) queue_.Drain(running_);
        ShowProgress(end);
        PassMachineTime(0.002);
      }
      queue_.Drain(running_);
      const LONGLONG stop = pk::InterruptTimeNow();
      if (settings_.boardCounts) {
        const BoardCounts now = settings_.boardCounts();
        BoardCounts& d = report_.board;
        d.previewPictures = now.previewPictures - boardAtRun.previewPictures;
        for (int i = 0; i < 2; i++) d.streamPackets[i] = now.streamPackets[i] - boardAtRun.streamPackets[i];
        d.audioPackets = now.audioPackets - boardAtRun.audioPackets;
        d.droppedResponses = now.droppedResponses - boardAtRun.droppedResponses;
        for (int i = 0; i < 4; i++) d.dropped[i] = now.dropped[i] - boardAtRun.dropped[i];
        d.missedFrames = now.missedFrames - boardAtRun.missedFrames;
        d.missedAudioPackets = now.missedAudioPackets - boardAtRun.missedAudioPackets;
        report_.boardCounted = true;
      }
      for (auto& pin : pins_) {
        pin->account.Stop(stop);
        if (report_.boardCounted) pin->account.BoardLost(BoardLostOf(pin->index, BoardCounts{}, report_.board));
        if (pin->kind == PinRun::Kind::Audio) continue;
        // Without a signal the driver makes its own pictures at its own rate, which need
        // not be the format's: the rate its buffers' durations give is the one the pin
        // ran at. With one, the input's rate holds: a late host's durations stretch, but
        // the source made its pictures at its rate all the same.
        if (input <= 0 && pin->account.StampedRate() > 0) pin->account.SetRate(pin->account.StampedRate());
        KSPROPERTY_DROPPEDFRAMES_CURRENT_S frames{};
        // The request carries the whole record, the answer comes back in it.
        ULONG returned = 0;
        const auto* extra = reinterpret_cast<const uint8_t*>(&frames) + sizeof(KSPROPERTY);
        if (NT_SUCCESS(client_.Property({pin->handle}, PROPSETID_VIDCAP_DROPPEDFRAMES,
                                        KSPROPERTY_DROPPEDFRAMES_CURRENT, KSPROPERTY_TYPE_GET, extra,
                                        sizeof(frames) - sizeof(KSPROPERTY), &frames, sizeof(frames), &returned)))
          pin->account.PinCounts(frames.PictureNumber, frames.DropCount);
      }
      running_ = false;
      report_.progress.running = false;
      report_.captured = true;
      status_ = StatusLines(client_, videoFilters_[0]);
    }
    // Stop every pin: what is still queued comes back cancelled.
    summary_.Step("pins stop", queue_.StopAll());
    if (bringUpFailed)
      for (auto& pin : pins_)
        if (!pin->account.buffers()) summary_.Fail(pin->name + " pin", "DELIVERED NOTHING");
  }

  // Seconds done of the run's and buffers per pin, on the terminal's status line.
  void ShowProgress(LONGLONG end) {
    if (!summary_.progress) return;
    std::vector<std::pair<std::string, uint64_t>> counts;
    for (const auto& pin : pins_) counts.emplace_back(pin->name, pin->account.buffers());
    const double left = (double)(end - pk::InterruptTimeNow()) / 1e7;
    summary_.progress->Show("capturing", settings_.seconds - left, settings_.seconds, counts);
  }

  // One buffer back: into the pin's account, its file and frames.csv.
  void Completed(PinRun& pin, const ks::CompletedFrame& f) {
    const KSSTREAM_HEADER& h = f.Header;
    if (FlushedByStop(f, running_)) {
      pin.account.Flushed();
      return;
    }
    const bool video = pin.kind != PinRun::Kind::Audio;
    BufferSeen b = SeenBuffer(f, clock_, video ? 0 : wave_.nBlockAlign);
    if (!b.ok) {
      pin.account.Add(b);
      return;
    }
    const ULONG used = (ULONG)b.bytes;
    pin.picture = b.numbered ? (uint64_t)b.picture : pin.picture + 1;
    if (pin.kind == PinRun::Kind::Stream && used == f.FrameExtent) pin.account.Filled();
    const auto* data = static_cast<const uint8_t*>(f.Data);
    if (pin.kind == PinRun::Kind::Stream && used && data) {
      // A decoder can start only at an IDR picture, which carries the parameter sets: the
      // access units the pin delivered before its first one are listed, not written.
      b.key = HasIdrPicture(data, used);
      pin.joined = pin.joined || b.key;
    }
    if (used && data && (pin.kind != PinRun::Kind::Stream || pin.joined)) {
      pin.file.write(reinterpret_cast<const char*>(data), used);
      b.written = used;
      if (pin.kind == PinRun::Kind::Preview) {
        pin.lastFrame.assign(data, data + used);
        if (!settings_.noSignal) {
          b.patterned = true;
          b.pattern =
              platform::board::ReadPatternNumber(data, (uint32_t)pin.width, (uint32_t)pin.width, (uint32_t)pin.height);
        }
      }
    }
    pin.account.Add(b);
    if (pin.kind == PinRun::Kind::Stream) pin.seen.push_back(b);
    report_.progress.buffers[pin.index].store(pin.account.buffers(), std::memory_order_relaxed);
    char line[160];
    std::snprintf(line, sizeof(line), "%s,%llu,%lld,%lld,0x%08X,%u\n", pin.name.c_str(),
                  (unsigned long long)pin.picture, (long long)h.PresentationTime.Time, (long long)h.Duration,
                  (unsigned)h.OptionsFlags, (unsigned)used);
    csv_ << line;
  }

  // Pins first, then the filters; the filters' close saves the settings.
  void CloseAll() {
    NTSTATUS status = STATUS_SUCCESS;
    for (auto& pin : pins_)
      if (pin->handle) {
        NTSTATUS s = client_.Close(pin->handle);
        if (NT_SUCCESS(status)) status = s;
        pin->handle = nullptr;
      }
    for (HANDLE* filter : {&videoFilters_[0], &videoFilters_[1], &videoFilters_[2], &audioFilter_})
      if (*filter) {
        NTSTATUS s = client_.Close(*filter);
        if (NT_SUCCESS(status)) status = s;
        *filter = nullptr;
      }
    summary_.Step("capture filters close", status);
  }

  void Report() {
    bool filesOk = true;
    for (auto& pin : pins_) {
      if (pin->kind == PinRun::Kind::Audio) {
        // The header now knows the data's length.
        std::vector<uint8_t> header =
            WaveHeader(wave_, (uint32_t)std::min<uint64_t>(pin->account.bytesWritten(), 0xFFFFFFD0u));
        pin->file.seekp(0);
        pin->file.write(reinterpret_cast<const char*>(header.data()), (std::streamsize)header.size());
      }
      pin->file.close();
      filesOk = filesOk && !pin->file.fail();
    }
    csv_.close();
    filesOk = filesOk && !csv_.fail();
    // The H.264 pictures aged by what they carry, as the preview's are: their files
    // decoded now that the run is over.
    for (auto& pin : pins_)
      if (pin->kind == PinRun::Kind::Stream && pin->account.source() == PinAccount::Source::Content &&
          pin->account.bytesWritten() &&
          !AccountByDecodedContent(&pin->account, std::move(pin->seen), settings_.out / pin->fileName))
        summary_.Fail(pin->name + " decoded", "CANNOT DECODE " + (settings_.out / pin->fileName).string());

    if (report_.captured) {
      for (auto& pin : pins_) report_.pins.push_back(pin->account);
      bool kept = true;
      for (const PinAccount& p : report_.pins) kept = kept && p.KeptUp();
      report_.keptUp = kept;
      RenderAccounts(report_, summary_);
    }

    const PinRun* preview = nullptr;
    for (const auto& pin : pins_)
      if (pin->kind == PinRun::Kind::Preview) preview = pin.get();
    if (preview && !preview->lastFrame.empty()) {
      fs::path png = settings_.out / "preview.png";
      if (WriteYv12Png(preview->lastFrame, preview->width, preview->height, png))
        summary_.Line("preview picture", png.string());
      else
        summary_.Fail("preview picture", "CANNOT WRITE " + png.string());
    } else {
      summary_.Fail("preview picture", "NO PREVIEW PICTURE");
    }
    if (filesOk)
      summary_.Line("output files", (settings_.out / "{preview.yuv,main.h264,sub.h264,audio.wav,frames.csv}").string());
    else
      summary_.Fail("output files", "CANNOT WRITE under " + settings_.out.string());

    summary_.out << "  board status (as the property page shows it):\n";
    for (const std::string& line : status_) summary_.out << "    " << line << "\n";
  }

  const CaptureSettings& settings_;
  Summary& summary_;
  RunReport& report_;
  ks::KsClient client_;
  ks::ReferenceClock clock_;
  HANDLE videoFilters_[3] = {}, audioFilter_ = nullptr;
  std::vector<std::unique_ptr<PinRun>> pins_;
  WAVEFORMATEX wave_{};
  std::ofstream csv_;
  bool running_ = false;
  std::vector<std::string> status_;
  ClientPins queue_;
};

}  // namespace

void CaptureChannel0(const CaptureSettings& settings, Summary& summary, RunReport& report) {
  Capture capture(settings, summary, report);
  capture.Run();
}

}  // namespace vorlix::capture
