#include "apps/capture/capture_streams.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "TESSLIN/status_block.h"
#include "apps/capture/capture_files.h"
#include "apps/capture/client_pins.h"
#include "apps/capture/content_follower.h"
#include "platform/board/test_pattern.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/machine.h"
#include "platform/ks/client.h"

namespace vorlix::capture {

namespace pk = platform::kernel;
namespace ks = platform::ks;
namespace fs = std::filesystem;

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

// The longest the client sleeps between two looks at the run's progress and end.
constexpr LONGLONG kProgressWait = 1000000;

// A live pin the job runs; what came back on it is in its account.
struct PinRun : ClientPin {
  explicit PinRun(const LivePinRow& r) : row(r) {}
  const LivePinRow& row;
  HANDLE filter = nullptr;  // the pin's own filter
  // The rate the pin asks for: pictures a second (its format's, or its input's when that
  // is lower) or samples a second.
  double askedRate = 0;
  // H.264: written from the first IDR picture on.
  bool joined = false;
  uint64_t picture = 0;            // the picture column of frames.csv
  std::vector<uint8_t> lastFrame;  // preview: the last picture
  std::string Name() const { return row.name; }
  bool Sound() const { return row.carries == Carries::Sound; }
  bool Stream() const { return row.carries == Carries::AccessUnits; }
  // Buffers completed while running, as the account counts them (the progress's count:
  // an H.264 pin's account is fed on its reading thread).
  uint64_t collected = 0;
  // H.264 with pictures: its pictures read as the run goes, the account fed from there.
  std::unique_ptr<ContentFollower> follower;
  // What the stop, the driver and the board tell the account, given it once every
  // buffer is in it.
  uint64_t flushed = 0;
  bool boardCounted = false;
  uint64_t boardLost = 0, boardMissedAtStart = 0;
  bool pinCounted = false;
  int64_t pinPictures = 0, pinDropped = 0;
  // One buffer into the account, through the reader when the pin has one (`unit`: the
  // bytes written of it).
  void Feed(const BufferSeen& b, const uint8_t* unit) {
    if (b.ok) collected++;
    if (follower)
      follower->Take(b, unit);
    else
      account.Add(b);
  }
};

// True when an Annex B access unit holds a slice of an IDR picture (NAL unit type 5).
bool HasIdrPicture(const uint8_t* p, size_t n) {
  for (size_t i = 0; i + 3 < n; i++)
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && (p[i + 3] & 0x1F) == 5) return true;
  return false;
}

ULONG FourCCOf(const char* c) {
  return (ULONG)(UCHAR)c[0] | (ULONG)(UCHAR)c[1] << 8 | (ULONG)(UCHAR)c[2] << 16 | (ULONG)(UCHAR)c[3] << 24;
}

// One line per completed buffer of every pin.
constexpr const char* kFramesFile = "frames.csv";

const char* KindName(Carries c) {
  return c == Carries::Pictures ? "YV12" : c == Carries::AccessUnits ? "H.264" : "PCM";
}

class Capture {
 public:
  Capture(const CaptureSettings& settings, Summary& summary, RunReport& report)
      : settings_(settings),
        summary_(summary),
        report_(report),
        queue_(client_,
               [this](ClientPin& pin, const ks::CompletedFrame& f) { Completed(static_cast<PinRun&>(pin), f); }) {}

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
    for (const LivePinRow& row : kLivePins) {
      auto& pin = *pins_.emplace_back(std::make_unique<PinRun>(row));
      if (NT_SUCCESS(status))
        status = client_.OpenFilter(row.carries == Carries::Sound ? audio[0] : video[0], &pin.filter);
    }
    summary_.Step("capture filters open", status);
    return NT_SUCCESS(status);
  }

  bool CreatePin(PinRun& pin, const std::vector<uint8_t>& format) {
    NTSTATUS status =
        client_.CreatePin(pin.filter, 0, reinterpret_cast<const KSDATAFORMAT*>(format.data()), &pin.handle);
    if (NT_SUCCESS(status)) status = client_.SetMasterClock(pin.handle, &clock_);
    KSALLOCATOR_FRAMING_EX framing{};
    if (NT_SUCCESS(status)) status = client_.AllocatorFraming(pin.handle, &framing);
    if (!NT_SUCCESS(status)) {
      summary_.Fail(pin.Name() + " pin", "FAILED " + StatusText(status));
      return false;
    }
    KSDATAFORMAT head;
    std::memcpy(&head, format.data(), sizeof(head));
    const KS_FRAMING_ITEM& item = framing.FramingItem[0];
    ULONG count = std::clamp<ULONG>(item.Frames, 4, 16);
    ULONG bytes = item.FramingRange.Range.MaxFrameSize;
    if (pin.row.carries == Carries::Pictures) {
      // Every buffer holds one whole picture.
      bytes = head.SampleSize;
    } else if (pin.Stream()) {
      // Room for an access unit as large as the raw picture, whatever the framing says.
      bytes = std::max<ULONG>(bytes, (ULONG)(pin.row.width * pin.row.height * 3 / 2));
    } else {
      bytes = std::max<ULONG>(bytes, 1920);
    }
    if (bytes == 0) {
      summary_.Fail(pin.Name() + " pin", "NO BUFFER SIZE");
      return false;
    }
    pin.MakeBuffers(count, bytes);
    if (pin.Sound()) {
      pin.askedRate = wave_.nSamplesPerSec;
    } else if (format.size() >= sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) {
      KS_DATAFORMAT_VIDEOINFOHEADER video;
      std::memcpy(&video, format.data(), sizeof(video));
      if (video.VideoInfoHeader.AvgTimePerFrame > 0)
        pin.askedRate = 1e7 / (double)video.VideoInfoHeader.AvgTimePerFrame;
    }
    char text[128];
    if (pin.Sound())
      std::snprintf(text, sizeof(text), "%s %u Hz, %u channel%s, %u bits; %u buffers of %u bytes",
                    KindName(pin.row.carries), (unsigned)wave_.nSamplesPerSec, (unsigned)wave_.nChannels,
                    wave_.nChannels == 1 ? "" : "s", (unsigned)wave_.wBitsPerSample, (unsigned)count, (unsigned)bytes);
    else
      std::snprintf(text, sizeof(text), "%s %ld x %ld at 30; %u buffers of %u bytes", KindName(pin.row.carries),
                    pin.row.width, pin.row.height, (unsigned)count, (unsigned)bytes);
    summary_.Line(pin.Name() + " pin", text);
    return true;
  }

  bool CreatePins() {
    for (auto& p : pins_) {
      PinRun& pin = *p;
      const LivePinRow& row = pin.row;
      std::vector<uint8_t> format;
      if (pin.Sound()) {
        if (!AudioFormatFor(client_, pin.filter, &format, &wave_)) {
          summary_.Fail(pin.Name() + " pin", "NO 48 kHz 16-BIT PCM FORMAT");
          return false;
        }
      } else if (!VideoFormatFor(client_, pin.filter, FourCCOf(row.compression), row.width, row.height, &format)) {
        summary_.Fail(pin.Name() + " pin", std::string("NO ") + KindName(row.carries) + " FORMAT OF " +
                                               std::to_string(row.width) + " x " + std::to_string(row.height));
        return false;
      }
      if (!CreatePin(pin, format)) return false;
    }
    return true;
  }

  bool OpenFiles() {
    for (auto& pin : pins_) {
      if (!pin->output.Open(settings_.out / pin->row.file)) {
        summary_.Fail("output files", "CANNOT WRITE " + pin->output.path().string() + ": " + pin->output.Failure());
        return false;
      }
      // The header's lengths are written again once the data's are known; a header that
      // does not go in is said with the file at the end.
      if (pin->Sound()) {
        const std::vector<uint8_t> header = WaveHeader(wave_, 0);
        pin->output.Write(header.data(), header.size());
      }
    }
    if (!csv_.Open(settings_.out / kFramesFile)) {
      summary_.Fail("output files", "CANNOT WRITE " + csv_.path().string() + ": " + csv_.Failure());
      return false;
    }
    const std::string head = "pin,picture,time,duration,flags,bytes\n";
    csv_.Write(head.data(), head.size());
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
        summary_.Fail("encoder bring-up", "FAILED " + StatusText(status) + " (" + pin->Name() + " pin's pause)");
        bringUpFailed = true;
      }
    }
    for (auto& pin : pins_) queue_.Add(pin.get());
    if (NT_SUCCESS(status)) status = queue_.QueueAll();
    const LONGLONG run = pk::InterruptTimeNow();
    if (settings_.markBoardCounts) settings_.markBoardCounts(run, run + PinAccount::kStartAllowance);
    const BoardCounts boardAtRun = settings_.boardCounts ? settings_.boardCounts() : BoardCounts{};
    for (auto& pin : pins_)
      if (NT_SUCCESS(status)) status = client_.SetState(pin->handle, KSSTATE_RUN);
    summary_.Step("pins run", status);
    if (NT_SUCCESS(status)) {
      // A picture pin gets no more pictures than its input has, whatever its format allows
      // (without a signal the page reads no rate).
      const double input = InputRate(client_, StatusFilter());
      for (auto& pin : pins_)
        if (!pin->Sound() && input > 0 && (pin->askedRate == 0 || input < pin->askedRate)) pin->askedRate = input;
      for (auto& pin : pins_) {
        // Without a signal the encoder has no pictures (its pins' buffers come back empty
        // at their rate) and the pin gets no sound; the preview shows the driver's picture.
        PinAccount::Source source = PinAccount::Source::Content;
        if (settings_.noSignal && pin->Stream()) source = PinAccount::Source::EmptyBuffers;
        if (settings_.noSignal && pin->Sound()) source = PinAccount::Source::Nothing;
        pin->account = PinAccount(pin->Name(), pin->Sound() ? PinAccount::Kind::Sound : PinAccount::Kind::Pictures,
                                  pin->askedRate, source);
        if (pin->Stream()) pin->account.WritesFromKeyPicture();
        // The driver stamps each kind by its own rules (its sound 120 ms ahead of the clock).
        pin->account.StampedBy(pin->Sound() ? LiveAudioTimestampRules : LiveVideoTimestampRules);
        pin->account.Start(run);
        if (pin->Stream() && source == PinAccount::Source::Content) {
          PinRun* p = pin.get();
          pin->follower =
              std::make_unique<ContentFollower>(settings_.groupOfPictures ? settings_.groupOfPictures(pin->row.pin) : 0,
                                                [p](const BufferSeen& b) { p->account.Add(b); });
        }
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
      for (LONGLONG now = run; now < end; now = pk::InterruptTimeNow()) {
        if (now >= pause && now < resume) {
          // The client collects nothing meanwhile.
          ShowProgress(end);
          PassMachineTime((double)(std::min(resume, end) - now) / 1e7);
          continue;
        }
        queue_.Drain(running_);
        ShowProgress(end);
        // Asleep until a buffer comes back; the time-out keeps the progress going and
        // the run's end on time when none does.
        queue_.WaitForCompletion((double)std::min<LONGLONG>(end - now, kProgressWait) / 1e7);
      }
      queue_.Drain(running_);
      stop_ = pk::InterruptTimeNow();
      input_ = input;
      if (settings_.boardCounts) {
        report_.board = BoardCountsBetween(boardAtRun, settings_.boardCounts());
        report_.boardCounted = true;
      }
      for (auto& pin : pins_) {
        pin->boardCounted = report_.boardCounted;
        if (report_.boardCounted) {
          pin->boardLost = BoardLostOf(pin->row.pin, BoardCounts{}, report_.board);
          pin->boardMissedAtStart = BoardMissedAtStartOf(pin->row.pin, BoardCounts{}, report_.board);
        }
        if (pin->Sound()) continue;
        KSPROPERTY_DROPPEDFRAMES_CURRENT_S frames{};
        // The request carries the whole record, the answer comes back in it.
        ULONG returned = 0;
        const auto* extra = reinterpret_cast<const uint8_t*>(&frames) + sizeof(KSPROPERTY);
        if (NT_SUCCESS(client_.Property({pin->handle}, PROPSETID_VIDCAP_DROPPEDFRAMES, KSPROPERTY_DROPPEDFRAMES_CURRENT,
                                        KSPROPERTY_TYPE_GET, extra, sizeof(frames) - sizeof(KSPROPERTY), &frames,
                                        sizeof(frames), &returned))) {
          pin->pinCounted = true;
          pin->pinPictures = frames.PictureNumber;
          pin->pinDropped = frames.DropCount;
        }
      }
      running_ = false;
      report_.progress.running = false;
      report_.captured = true;
      status_ = StatusLines(client_, StatusFilter());
    }
    // Stop every pin: what is still queued comes back cancelled.
    summary_.Step("pins stop", queue_.StopAll());
    if (bringUpFailed)
      for (auto& pin : pins_)
        if (!pin->collected) summary_.Fail(pin->Name() + " pin", "DELIVERED NOTHING");
  }

  // The live pin of a kind: the pins stand in the table's order.
  PinRun& Pin(LivePin kind) { return *pins_[IndexOf(kind)]; }
  // The property page's status block is the video capture filter's: the preview pin's.
  HANDLE StatusFilter() { return Pin(LivePin::Preview).filter; }

  // Seconds done of the run's and buffers per pin, on the terminal's status line.
  void ShowProgress(LONGLONG end) {
    if (!summary_.progress) return;
    std::vector<std::pair<std::string, uint64_t>> counts;
    for (const auto& pin : pins_) counts.emplace_back(pin->Name(), pin->collected);
    const double left = (double)(end - pk::InterruptTimeNow()) / 1e7;
    summary_.progress->Show("capturing", settings_.seconds - left, settings_.seconds, counts);
  }

  // One buffer back: into the pin's account, its file and frames.csv.
  void Completed(PinRun& pin, const ks::CompletedFrame& f) {
    const KSSTREAM_HEADER& h = f.Header;
    if (FlushedByStop(f, running_)) {
      pin.flushed++;
      return;
    }
    const bool video = !pin.Sound();
    BufferSeen b = SeenBuffer(f, clock_, video ? 0 : wave_.nBlockAlign);
    if (!b.ok) {
      pin.Feed(b, nullptr);
      return;
    }
    const ULONG used = (ULONG)b.bytes;
    pin.picture = b.numbered ? (uint64_t)b.picture : pin.picture + 1;
    b.filled = pin.Stream() && used == f.FrameExtent;
    const auto* data = static_cast<const uint8_t*>(f.Data);
    if (pin.Stream() && used && data) {
      // A decoder can start only at an IDR picture, which carries the parameter sets: the
      // access units the pin delivered before its first one are listed, not written.
      b.key = HasIdrPicture(data, used);
      pin.joined = pin.joined || b.key;
    }
    if (used && data && (!pin.Stream() || pin.joined)) {
      // What reached the file, none once it is full.
      const uint64_t before = pin.output.bytes();
      pin.output.Write(data, used);
      b.written = pin.output.bytes() - before;
      if (pin.row.pin == LivePin::Preview) {
        pin.lastFrame.assign(data, data + used);
        if (!settings_.noSignal) {
          b.patterned = true;
          b.pattern = platform::board::ReadPatternNumber(data, (uint32_t)pin.row.width, (uint32_t)pin.row.width,
                                                         (uint32_t)pin.row.height);
        }
      }
    }
    pin.Feed(b, b.written ? data : nullptr);
    report_.progress.buffers[IndexOf(pin.row.pin)].store(pin.collected, std::memory_order_relaxed);
    char line[160];
    std::snprintf(line, sizeof(line), "%s,%llu,%lld,%lld,0x%08X,%u\n", pin.row.name, (unsigned long long)pin.picture,
                  (long long)h.PresentationTime.Time, (long long)h.Duration, (unsigned)h.OptionsFlags, (unsigned)used);
    csv_.Write(line, std::strlen(line));
  }

  // Waits for the H.264 pins' readers, showing how far they are as the capture shows its
  // own progress.
  void FinishReading() {
    for (auto& pin : pins_) {
      if (!pin->follower) continue;
      const double rate = pin->askedRate > 0 ? pin->askedRate : 30;
      pin->follower->Finish([&](uint64_t done, uint64_t taken) {
        if (summary_.progress)
          summary_.progress->Show("reading " + std::string(pin->row.file), (double)done / rate, (double)taken / rate,
                                  {{pin->Name(), done}});
      });
    }
    if (summary_.progress) summary_.progress->Clear();
  }

  // The account told what the stop, the driver and the board said, after its last buffer.
  void Settle(PinRun& pin) {
    for (uint64_t i = 0; i < pin.flushed; i++) pin.account.Flushed();
    if (!report_.captured) return;
    pin.account.Stop(stop_);
    pin.account.Finish();
    if (pin.boardCounted) {
      pin.account.BoardLost(pin.boardLost);
      pin.account.BoardMissedAtStart(pin.boardMissedAtStart);
    }
    if (pin.pinCounted) pin.account.PinCounts(pin.pinPictures, pin.pinDropped);
    // Without a signal the driver makes its own pictures at its own rate, which need not
    // be the format's: the rate its buffers' durations give is the one the pin ran at.
    // With one, the input's rate holds: a late host's durations stretch, but the source
    // made its pictures at its rate all the same.
    if (!pin.Sound() && input_ <= 0 && pin.account.StampedRate() > 0) pin.account.SetRate(pin.account.StampedRate());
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
    for (auto& pin : pins_)
      if (pin->filter) {
        NTSTATUS s = client_.Close(pin->filter);
        if (NT_SUCCESS(status)) status = s;
        pin->filter = nullptr;
      }
    summary_.Step("capture filters close", status);
  }

  // A file that did not take all it was given fails the run, once, with what it holds.
  bool Closed(OutputFile& file, const std::string& name) {
    if (file.Close()) return true;
    summary_.Fail(name + " file", "CANNOT WRITE " + file.path().string() + ": " + file.Failure());
    return false;
  }

  void Report() {
    bool filesOk = true;
    for (auto& pin : pins_) {
      if (pin->Sound()) {
        // The header now knows the data's length: what reached the file after it.
        std::vector<uint8_t> header =
            WaveHeader(wave_, (uint32_t)std::min<uint64_t>(pin->account.bytesWritten(), 0xFFFFFFD0u));
        pin->output.Rewrite(0, header.data(), header.size());
      }
      filesOk = Closed(pin->output, pin->Name()) && filesOk;
    }
    filesOk = Closed(csv_, "frames") && filesOk;
    // The H.264 pictures aged by what they carry, as the preview's are: what their readers
    // have not read yet (the last group of pictures), then what the stop, the driver and
    // the board told each account.
    FinishReading();
    for (auto& pin : pins_) Settle(*pin);
    for (auto& pin : pins_)
      if (pin->follower && !pin->follower->ok() && pin->account.bytesWritten())
        summary_.Fail(pin->Name() + " decoded", "CANNOT DECODE " + (settings_.out / pin->row.file).string());

    if (report_.captured) {
      for (auto& pin : pins_) report_.pins.push_back(pin->account);
      bool kept = true;
      for (const PinAccount& p : report_.pins) kept = kept && p.KeptUp();
      report_.keptUp = kept;
      RenderAccounts(report_, summary_);
    }

    const PinRun* preview = &Pin(LivePin::Preview);
    if (!preview->lastFrame.empty()) {
      fs::path png = settings_.out / "preview.png";
      if (WriteYv12Png(preview->lastFrame, preview->row.width, preview->row.height, png))
        summary_.Line("preview picture", png.string());
      else
        summary_.Fail("preview picture", "CANNOT WRITE " + png.string());
    } else {
      summary_.Fail("preview picture", "NO PREVIEW PICTURE");
    }
    if (filesOk) {
      std::string names;
      for (const LivePinRow& row : kLivePins) names += std::string(row.file) + ",";
      summary_.Line("output files", (settings_.out / ("{" + names + kFramesFile + "}")).string());
    }

    summary_.out << "  board status (as the property page shows it):\n";
    for (const std::string& line : status_) summary_.out << "    " << line << "\n";
  }

  const CaptureSettings& settings_;
  Summary& summary_;
  RunReport& report_;
  ks::KsClient client_;
  ks::ReferenceClock clock_;
  std::vector<std::unique_ptr<PinRun>> pins_;
  WAVEFORMATEX wave_{};
  OutputFile csv_;
  bool running_ = false;
  LONGLONG stop_ = 0;  // the first pin set to stop
  double input_ = 0;   // the input's rate at RUN (0: no signal)
  std::vector<std::string> status_;
  ClientPins queue_;
};

}  // namespace

void CaptureChannel0(const CaptureSettings& settings, Summary& summary, RunReport& report) {
  Capture capture(settings, summary, report);
  capture.Run();
}

}  // namespace vorlix::capture
