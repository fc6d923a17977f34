// The main job's capture read back from its files: ffprobe decodes the H.264 streams and
// the sound, the preview file holds the test pattern's numbered frames in order, and the
// frame list's times rise by the snapped durations. The machine runs on the jumping test
// clock, so its seconds pass as fast as the work allows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "apps/capture/capture_job.h"
#include "apps/capture/capture_streams.h"
#include "driver/streaming/delivery.h"
#include "platform/board/board.h"
#include "platform/board/encoder_core.h"
#include "platform/board/test_pattern.h"
#include "platform/kernel/machine.h"
#include "tests/apps/capture/file_size_limit.h"
#include "tests/support/file_bytes.h"
#include "tests/support/sanitizers.h"

namespace {

namespace fs = std::filesystem;
using vorlix::capture::kMainHeight;
using vorlix::capture::kMainWidth;
using vorlix::capture::kPreviewHeight;
using vorlix::capture::kPreviewWidth;
using vorlix::capture::kSubHeight;
using vorlix::capture::kSubWidth;

// Two seconds of machine time: more than one GOP of 30. ThreadSanitizer's build runs one.
#if defined(VORLIX_THREAD_SANITIZER)
constexpr double kSeconds = 1;
#else
constexpr double kSeconds = 2;
#endif

struct Outcome {
  int code = -1;
  std::string report;
  fs::path out;
  std::unique_ptr<vorlix::capture::RunReport> account = std::make_unique<vorlix::capture::RunReport>();
  // A thread beside the run read its progress counts: never one going down, and the last
  // ones it saw.
  bool progressFell = false;
  uint64_t progressSeen[vorlix::capture::kLivePinCount] = {};
  const vorlix::capture::PinAccount& Pin(const std::string& name) const {
    for (const auto& p : account->pins)
      if (p.name() == name) return p;
    ADD_FAILURE() << "no account of the " << name << " pin";
    static const vorlix::capture::PinAccount none;
    return none;
  }
};

// What a command prints on its standard output.
std::string Output(const std::string& command) {
  std::string text;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), p)) > 0) text.append(buffer, n);
    ::pclose(p);
  }
  return text;
}

// "key=value" lines of ffprobe's default writer without section wrappers.
std::map<std::string, std::string> Fields(const std::string& text) {
  std::map<std::string, std::string> fields;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

std::string Quoted(const fs::path& p) { return "'" + p.string() + "'"; }

std::string FileText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Text with its line breaks as spaces, as a reader reads a wrapped paragraph.
std::string Unwrapped(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

struct Stream {
  std::map<std::string, std::string> fields;
  std::vector<int> keyFrames;  // indexes of the decoded frames that are key frames
  int frames = 0;
};

// The access units of an H.264 file as the demuxer splits them, without decoding: one
// entry each, true for a key frame (an IDR picture).
std::vector<bool> AccessUnits(const fs::path& file) {
  std::vector<bool> units;
  std::istringstream packets(
      Output("ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 " + Quoted(file)));
  for (std::string line; std::getline(packets, line);)
    if (!line.empty()) units.push_back(line[0] == 'K');
  return units;
}

Stream Probe(const fs::path& file) {
  Stream s;
  s.fields =
      Fields(Output("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                    "stream=codec_name,profile,level,width,height,nb_read_frames -of default=nw=1 " +
                    Quoted(file)));
  std::istringstream frames(
      Output("ffprobe -v error -select_streams v:0 -show_entries frame=key_frame -of csv=p=0 " + Quoted(file)));
  for (std::string line; std::getline(frames, line); s.frames++)
    if (line.rfind("1", 0) == 0) s.keyFrames.push_back(s.frames);
  return s;
}

struct CsvLine {
  std::string pin;
  unsigned long long picture;
  long long time, duration;
  unsigned flags;
  unsigned bytes;
};

std::vector<CsvLine> ReadCsv(const fs::path& file) {
  std::vector<CsvLine> lines;
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "pin,picture,time,duration,flags,bytes");
  while (std::getline(in, line)) {
    CsvLine c{};
    char pin[16] = {};
    if (std::sscanf(line.c_str(), "%15[^,],%llu,%lld,%lld,0x%x,%u", pin, &c.picture, &c.time, &c.duration, &c.flags,
                    &c.bytes) == 6) {
      c.pin = pin;
      lines.push_back(c);
    } else {
      ADD_FAILURE() << "frames.csv: " << line;
    }
  }
  return lines;
}

// The number after `key` in the result column of the summary line of `stage` (the
// column's first number for an empty key); -1 without that line or key.
long SummaryNumber(const std::string& report, const std::string& stage, const std::string& key) {
  size_t at = report.find("\n  " + stage + " ");
  if (at == std::string::npos) return -1;
  std::string result = report.substr(at + 3 + 24, report.find('\n', at + 1) - (at + 3 + 24));
  size_t k = result.find(key);
  if (k == std::string::npos) return -1;
  return std::strtol(result.c_str() + k + key.size(), nullptr, 10);
}

// The result column of the summary line of `stage`; empty without it.
std::string SummaryText(const std::string& report, const std::string& stage) {
  std::string key = "\n  " + stage;
  key.resize(3 + 24, ' ');
  size_t at = report.find(key);
  if (at == std::string::npos) return "";
  return report.substr(at + key.size(), report.find('\n', at + 1) - at - key.size());
}

// The test pattern's counter of every picture in preview.yuv.
std::vector<int64_t> PatternNumbers(const fs::path& file) {
  const std::string yuv = test_support::FileBytes(file);
  const size_t frameBytes = kPreviewWidth * kPreviewHeight * 3 / 2;
  EXPECT_EQ(yuv.size() % frameBytes, 0u);
  std::vector<int64_t> numbers;
  for (size_t i = 0; i + frameBytes <= yuv.size(); i += frameBytes)
    numbers.push_back(platform::board::ReadPatternNumber(reinterpret_cast<const uint8_t*>(yuv.data()) + i,
                                                         kPreviewWidth, kPreviewWidth, kPreviewHeight));
  return numbers;
}

// Pictures missing between one and the next of `numbers` (any that go back count none).
uint64_t Gaps(const std::vector<int64_t>& numbers) {
  uint64_t gaps = 0;
  for (size_t i = 1; i < numbers.size(); i++)
    if (numbers[i] > numbers[i - 1] + 1) gaps += (uint64_t)(numbers[i] - numbers[i - 1] - 1);
  return gaps;
}

// Each pin's account against what its files hold, and the summary's lines against the
// account: buffers and pictures as frames.csv lists them, samples and bytes as the files
// hold them, pictures missing by number as frames.csv's picture column shows and by the
// test pattern's counter as preview.yuv's pictures show.
void ExpectAccountsAgreeWithTheFiles(const Outcome& run) {
  std::map<std::string, std::vector<CsvLine>> byPin;
  for (const CsvLine& c : ReadCsv(run.out / "frames.csv")) byPin[c.pin].push_back(c);
  const std::map<std::string, std::string> files = {
      {"preview", "preview.yuv"}, {"main", "main.h264"}, {"sub", "sub.h264"}, {"audio", "audio.wav"}};
  ASSERT_EQ(run.account->pins.size(), 4u) << run.report;
  for (const vorlix::capture::PinAccount& p : run.account->pins) {
    SCOPED_TRACE(p.name());
    const std::vector<CsvLine>& lines = byPin[p.name()];
    uint64_t filled = 0, bytes = 0;
    std::vector<int64_t> numbers;
    for (const CsvLine& c : lines) {
      filled += c.bytes > 0;
      bytes += c.bytes;
      numbers.push_back((int64_t)c.picture);
    }
    EXPECT_EQ(p.buffers(), lines.size());
    EXPECT_EQ(p.bytesDelivered(), bytes);
    const uint64_t header = p.name() == "audio" ? 44 : 0;
    EXPECT_EQ(p.bytesWritten() + header, fs::file_size(run.out / files.at(p.name())));
    if (p.kind() == vorlix::capture::PinAccount::Kind::Sound) {
      EXPECT_EQ(p.samples(), bytes / 2);  // 16-bit mono
    } else {
      EXPECT_EQ(p.pictures(), filled);
      EXPECT_EQ(p.empty(), lines.size() - filled);
      // The driver numbers the buffers it fills: never a gap.
      EXPECT_EQ(Gaps(numbers), 0u);
    }
    if (p.name() == "preview" && p.patternRead()) {
      EXPECT_EQ(p.missingByPattern(), Gaps(PatternNumbers(run.out / "preview.yuv")));
    }
    // The summary's lines are the account's.
    std::string delivered = SummaryText(run.report, p.name() + " delivered");
    if (delivered.rfind("NOTHING: ", 0) == 0) delivered.erase(0, 9);
    if (!(p.source() == vorlix::capture::PinAccount::Source::Nothing && !p.buffers())) {
      EXPECT_EQ(delivered.rfind(std::to_string(p.Delivered()) + " ", 0), 0u) << delivered;
      EXPECT_NE(delivered.find(" of " + std::to_string(p.Expected()) + " made"), std::string::npos) << delivered;
    }
    const std::string lost = SummaryText(run.report, p.name() + " lost");
    const bool sound = p.kind() == vorlix::capture::PinAccount::Kind::Sound;
    const std::string unit = sound ? " samples" : p.writesFromKeyPicture() ? " access units" : " pictures";
    if (p.LostInRun()) {
      EXPECT_EQ(lost.rfind(std::to_string(p.LostInRun()) + unit + " lost in the run", 0), 0u) << lost;
    }
    if (p.Short()) {
      EXPECT_NE(lost.find(std::to_string(p.Short()) + unit + " short of " + std::to_string(p.Expected())),
                std::string::npos)
          << lost;
    }
    // What the files miss is what was lost in the run and what was missing at STOP.
    EXPECT_EQ(p.LostInRun() + p.MissingAtStop() >= p.Expected() - std::min(p.Expected(), p.Delivered()), true);
    if (p.missingByPattern()) {
      EXPECT_NE(lost.find(std::to_string(p.missingByPattern()) + " missing by the test pattern's counter"),
                std::string::npos)
          << lost;
    }
    if (p.source() == vorlix::capture::PinAccount::Source::Nothing && !p.buffers()) {
      EXPECT_EQ(lost, "");  // its one line says it had nothing to deliver
    } else if (p.KeptUp()) {
      EXPECT_EQ(lost.rfind("none", 0), 0u) << lost;
    }
  }
}

// How "keeping up" names a pin's late buffers after its losses.
std::string LateSaid(const vorlix::capture::PinAccount& p) {
  if (!p.late()) return "";
  char text[96];
  std::snprintf(text, sizeof(text), ", %llu %s later than 0.100 s, the latest %.3f s", (unsigned long long)p.late(),
                p.late() == 1 ? "buffer" : "buffers", (double)((p.latest() + 9999) / 10000) / 1e3);
  return text;
}

class CaptureOutput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(Output("command -v ffprobe").empty()) << "ffprobe is not installed (Debian package ffmpeg)";
  }
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vorlix_capture_output_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override {
    platform::kernel::ResetMachine();
    fs::remove_all(dir_);
  }
  Outcome Capture(bool noSignal, std::function<void(platform::board::EncoderBoard&)> inject = nullptr,
                  std::function<void(vorlix::capture::Options&)> adjust = nullptr) {
    vorlix::capture::Options options;
    options.beforeLoad = inject;
    options.root = dir_ / "root";
    options.out = dir_ / "out";
    options.seconds = inject ? 1 : kSeconds;
    options.noSignal = noSignal;
    options.testClock = true;
    if (adjust) adjust(options);
    std::ostringstream report;
    Outcome r;
    std::atomic<bool> done{false};
    std::thread watcher([&r, &done] {
      while (!done.load()) {
        for (size_t i = 0; i < vorlix::capture::kLivePinCount; i++) {
          const uint64_t n = r.account->progress.buffers[i].load(std::memory_order_relaxed);
          r.progressFell = r.progressFell || n < r.progressSeen[i];
          r.progressSeen[i] = n;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    r.code = vorlix::capture::Run(options, report, r.account.get());
    done = true;
    watcher.join();
    r.report = report.str();
    r.out = options.out;
    return r;
  }
  fs::path dir_;
};

TEST_F(CaptureOutput, StreamsDecodeAndFramesComeInOrder) {
  Outcome run = Capture(false);
  const std::string& r = run.report;
  ASSERT_EQ(run.code, 0) << r;
  for (const char* name :
       {"preview.yuv", "preview.png", "main.h264", "sub.h264", "audio.wav", "frames.csv", "debug.log"})
    EXPECT_TRUE(fs::is_regular_file(run.out / name)) << name;
  // The files the pins and the frame list filled, each named once.
  EXPECT_NE(r.find("  output files            " +
                   (run.out / "{preview.yuv,main.h264,sub.h264,audio.wav,frames.csv}").string() + "\n"),
            std::string::npos)
      << r;
  const std::vector<CsvLine> csv = ReadCsv(run.out / "frames.csv");
  std::map<std::string, std::vector<CsvLine>> byPin;
  for (const CsvLine& c : csv) byPin[c.pin].push_back(c);
  // A picture whose transfer began before its pin ran comes back empty: on a loaded machine
  // the board can begin one while the job is still starting its pins. Only the start of a
  // run may hold such buffers; every buffer after the first filled one carries its frame.
  std::map<std::string, size_t> leadingEmpty;
  for (const char* pin : {"preview", "main"}) {
    const auto& lines = byPin[pin];
    size_t& n = leadingEmpty[pin];
    while (n < lines.size() && lines[n].bytes == 0) n++;
    EXPECT_LE(n, 1u) << pin;
    for (size_t i = n; i < lines.size(); i++) EXPECT_GT(lines[i].bytes, 0u) << pin << " buffer " << i;
  }

  // The property page's status block, read through the custom set while the pins ran.
  for (const char* line :
       {"    DRIVER VERSION       : 1.1.0.167.0", "    CARD INFO            : SN", "    STREAM INFO          : PV",
        "    SIGNAL STATUS        : 1920 X 1080P @ 30.00FPS",
        "    SIGNAL COLORIMETRY   : ", "    SIGNAL COLORRANGE    : ", "    SIGNAL DEBUG INFO    : 0x"})
    EXPECT_NE(r.find(line), std::string::npos) << line << "\n" << r;

  // Both H.264 streams as the encoder was told: size, profile, GOP, every access unit;
  // the level is the lowest that holds the stream's size at 30 a second, and the README
  // says it.
  struct Expect {
    const char* pin;
    const char* stage;
    long w, h;
    int level;
  } streams[] = {{"main", "main encoder", kMainWidth, kMainHeight, 40},
                 {"sub", "sub encoder", kSubWidth, kSubHeight, 31}};
  const std::string readme = FileText(fs::path(VORLIX_TEST_SOURCE_DIR) / "../../../README.md");
  ASSERT_FALSE(readme.empty());
  for (const Expect& e : streams) {
    SCOPED_TRACE(e.pin);
    const long gop = SummaryNumber(r, e.stage, "GOP ");
    ASSERT_GT(gop, 0) << r;
    Stream s = Probe(run.out / (std::string(e.pin) + ".h264"));
    EXPECT_EQ(s.fields["codec_name"], "h264");
    EXPECT_EQ(s.fields["profile"], "High");
    EXPECT_EQ(std::atoi(s.fields["level"].c_str()), e.level);
    const std::string said =
        "level " + std::to_string(e.level / 10) + "." + std::to_string(e.level % 10) + " for the " + e.pin + " stream";
    EXPECT_NE(Unwrapped(readme).find(said), std::string::npos) << said;
    EXPECT_EQ(std::atol(s.fields["width"].c_str()), e.w);
    EXPECT_EQ(std::atol(s.fields["height"].c_str()), e.h);
    // Every access unit the pin delivered from its first IDR on, and 30 a second for the
    // run's length, give or take the start and the stop.
    const long written = SummaryNumber(r, std::string(e.pin) + " written", "");
    const long before = SummaryNumber(r, std::string(e.pin) + " written", "on, ");
    long units = 0;
    for (const CsvLine& c : byPin[e.pin]) units += c.bytes > 0;
    EXPECT_EQ(written + before, units) << r;
    EXPECT_EQ(std::atol(s.fields["nb_read_frames"].c_str()), written);
    EXPECT_EQ(s.frames, written);
    EXPECT_NEAR((double)units, kSeconds * 30, 4);
    // An IDR opens the stream and one follows every GOP.
    ASSERT_FALSE(s.keyFrames.empty());
    EXPECT_EQ(s.keyFrames[0], 0);
    for (size_t i = 1; i < s.keyFrames.size(); i++) EXPECT_EQ(s.keyFrames[i] - s.keyFrames[i - 1], gop) << i;
    EXPECT_EQ((long)s.keyFrames.size(), (s.frames + gop - 1) / gop);
  }

  // The sound: 48 kHz, 16 bits, the one channel the pin offers, as long as the run.
  auto audio =
      Fields(Output("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,duration "
                    "-of default=nw=1 " +
                    Quoted(run.out / "audio.wav")));
  EXPECT_EQ(audio["codec_name"], "pcm_s16le");
  EXPECT_EQ(audio["sample_rate"], "48000");
  EXPECT_EQ(audio["channels"], "1");
  EXPECT_NEAR(std::atof(audio["duration"].c_str()), kSeconds, 0.1);

  // The preview: whole YV12 pictures, one per listed buffer, numbered one after another.
  const std::string yuv = test_support::FileBytes(run.out / "preview.yuv");
  const size_t frameBytes = kPreviewWidth * kPreviewHeight * 3 / 2;
  ASSERT_EQ(yuv.size() % frameBytes, 0u);
  const size_t pictures = yuv.size() / frameBytes;
  EXPECT_EQ(pictures, byPin["preview"].size() - leadingEmpty["preview"]);
  EXPECT_NEAR((double)pictures, kSeconds * 30, 4);
  std::vector<int64_t> numbers;
  for (size_t i = 0; i < pictures; i++)
    numbers.push_back(platform::board::ReadPatternNumber(reinterpret_cast<const uint8_t*>(yuv.data()) + i * frameBytes,
                                                         kPreviewWidth, kPreviewWidth, kPreviewHeight));
  for (size_t i = 1; i < numbers.size(); i++) ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << i;

  // Video times rise by the snapped duration of the buffer before (the low bits of a
  // time are cleared, and the remainder of the exact rate carries into every third step).
  // Audio packets come at the stamped duration's rhythm, so their times rise by exactly it.
  for (const auto& [pin, lines] : byPin) {
    SCOPED_TRACE(pin);
    ASSERT_GE(lines.size(), 10u);
    for (size_t i = 0; i < lines.size(); i++) {
      if (pin == "audio") {
        EXPECT_EQ(lines[i].duration, 67500) << i;
        if (i) {
          EXPECT_EQ(lines[i].time - lines[i - 1].time, 67500) << i;
        }
      } else {
        EXPECT_EQ(lines[i].duration, 333333) << i;
        if (i) {
          EXPECT_NEAR(lines[i].time - lines[i - 1].time, lines[i - 1].duration, 4) << i;
        }
      }
    }
  }
  // The account says the same, and every pin delivered every picture and all its sound at
  // the rate it runs at: the test clock waits for the machine.
  ExpectAccountsAgreeWithTheFiles(run);
  for (const auto& p : run.account->pins) {
    SCOPED_TRACE(p.name());
    // The input's rate: 1080p at 30 a second.
    EXPECT_EQ(p.askedRate(), p.name() == "audio" ? 48000 : 30);
    // Every picture pin's pictures read by what they carry: the H.264 ones decoded.
    EXPECT_EQ(p.patternRead(), p.name() != "audio");
    EXPECT_EQ(p.LostInRun(), 0u);
    EXPECT_EQ(p.late(), 0u);
    EXPECT_EQ(p.missingByPattern(), 0u);
    EXPECT_EQ(p.Short(), 0u);
    EXPECT_TRUE(p.KeptUp());
    EXPECT_FALSE(p.Faulty());
    if (p.name() != "audio") {
      EXPECT_EQ(p.leadingEmpty(), leadingEmpty[p.name()]);
      EXPECT_TRUE(p.pinCounted());
    }
  }
  EXPECT_EQ(run.Pin("main").bytesWritten(), fs::file_size(run.out / "main.h264"));
  // The progress counts end at each pin's buffers, having only risen.
  EXPECT_FALSE(run.progressFell);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(run.account->progress.buffers[i].load(), run.account->pins[i].buffers()) << i;
    EXPECT_LE(run.progressSeen[i], run.account->pins[i].buffers()) << i;
  }
  EXPECT_FALSE(run.account->progress.running.load());
  EXPECT_EQ(run.account->exitCode, run.code);
  EXPECT_TRUE(run.account->keptUp);
  EXPECT_EQ(SummaryText(r, "keeping up"), "yes: every pin delivered every picture and all its sound at its rate") << r;
}

// A host too slow for its board: every chunk's transfer takes 5 ms, so a frame's preview,
// access units and sound take longer than the frame lasts, and the board drops what finds
// no room. The delay is machine time on the jumping test clock: the run is late the same
// way however loaded the host running the test is. The summary counts what was lost as
// the files show it and says NO; nothing was lost inside the system, so the run succeeds.
TEST_F(CaptureOutput, AHostTooSlowForItsBoardIsCountedAndSaysNo) {
  Outcome run = Capture(false, [](platform::board::EncoderBoard& b) { b.encoder().SetChunkDelay(50000); });
  const std::string& r = run.report;
  EXPECT_EQ(run.code, 0) << r;
  ExpectAccountsAgreeWithTheFiles(run);
  std::string behind;
  for (const auto& p : run.account->pins) {
    SCOPED_TRACE(p.name());
    EXPECT_FALSE(p.Faulty()) << r;
    EXPECT_FALSE(p.DeliveredNothing()) << r;
    // Each pin lost pictures or sound in the run, or is short against the clock.
    EXPECT_GT(p.LostInRun() + p.Short(), 0u) << r;
    EXPECT_FALSE(p.KeptUp()) << r;
    const std::string lost = SummaryText(r, p.name() + " lost");
    behind += (behind.empty() ? "" : "; ") + p.name() + " " + lost.substr(0, lost.find(';')) + LateSaid(p);
  }
  EXPECT_FALSE(run.account->keptUp);
  EXPECT_EQ(SummaryText(r, "keeping up"), "NO: " + behind) << r;
  // The board dropped what found no room, and says so.
  ASSERT_TRUE(run.account->boardCounted);
  EXPECT_GT(run.account->board.droppedResponses, 0u) << r;
  EXPECT_EQ(r.substr(r.rfind('\n', r.size() - 2) + 1), "vorlix-capture: done\n") << r;
}

// A client that stops taking its buffers for 0.8 s, longer than any pin's queued buffers
// last: the pictures and sound of that time find no buffer and are gone. The summary counts them as the files show them
// (the pattern's counter in preview.yuv skips them) and says NO; nothing was lost inside the system, so the run
// succeeds. The pause is machine time on the jumping test clock.
TEST_F(CaptureOutput, AClientThatStopsTakingBuffersIsCountedAndSaysNo) {
  Outcome run = Capture(false, nullptr, [](vorlix::capture::Options& o) {
    // The run goes on well past the pause, in every build.
    o.seconds = 2;
    o.pauseAt = 0.5;
    o.pauseFor = 0.8;
  });
  const std::string& r = run.report;
  EXPECT_EQ(run.code, 0) << r;
  ExpectAccountsAgreeWithTheFiles(run);
  std::string behind;
  for (const auto& p : run.account->pins) {
    SCOPED_TRACE(p.name());
    EXPECT_FALSE(p.Faulty()) << r;
    EXPECT_FALSE(p.KeptUp()) << r;
    const std::string lost = SummaryText(r, p.name() + " lost");
    behind += (behind.empty() ? "" : "; ") + p.name() + " " + lost.substr(0, lost.find(';')) + LateSaid(p);
  }
  // 0.8 s of pictures at 30 a second less the preview's 10 buffers queued when the client
  // stopped, give or take one at either end.
  const auto& preview = run.Pin("preview");
  EXPECT_GE(preview.missingByPattern(), 12u) << r;
  EXPECT_LE(preview.missingByPattern(), 16u) << r;
  EXPECT_EQ(preview.LostInRun(), preview.missingByPattern()) << r;
  EXPECT_EQ(preview.LostInRun() + preview.MissingAtStop(), preview.Expected() - preview.Delivered()) << r;
  EXPECT_FALSE(run.account->keptUp);
  EXPECT_EQ(SummaryText(r, "keeping up"), "NO: " + behind) << r;
  EXPECT_EQ(r.substr(r.rfind('\n', r.size() - 2) + 1), "vorlix-capture: done\n") << r;
}

// The blind spots of a loaded host, each on the jumping test clock so that it happens the
// same way however loaded the machine running the test is: a client that stops taking its
// buffers for 0.15 s. The board keeps time meanwhile. The sound pin's 16 queued buffers
// last 0.108 s: the rest of the pause's sound finds no buffer and is gone in the middle of
// the run, less than the 0.1 s allowed for what is still on its way at STOP, and it says
// NO with the amount. The picture pins' queues outlast the pause: nothing of theirs is
// lost, but their buffers reach the client up to 0.15 s after their time, and that says
// NO with their lateness. Without a signal the same pause makes the driver's pictures and
// empty buffers late.
TEST_F(CaptureOutput, ShortLossesAndLateBuffersInTheRunSayNo) {
  for (bool noSignal : {false, true}) {
    SCOPED_TRACE(noSignal ? "no signal" : "signal");
    Outcome run = Capture(noSignal, nullptr, [](vorlix::capture::Options& o) {
      o.seconds = 2;
      o.pauseAt = 0.5;
      o.pauseFor = 0.15;
    });
    const std::string& r = run.report;
    EXPECT_EQ(run.code, 0) << r;
    ExpectAccountsAgreeWithTheFiles(run);
    const auto& b = run.account->board;
    for (const auto& p : run.account->pins) {
      SCOPED_TRACE(p.name());
      EXPECT_FALSE(p.Faulty()) << r;
      if (p.kind() == vorlix::capture::PinAccount::Kind::Sound) {
        if (noSignal) continue;
        // Lost in the run, as the hole in the timestamps shows (the driver found no buffer
        // for it, so the board's own count has none of it).
        EXPECT_EQ(p.boardLost(),
                  b.dropped[vorlix::capture::LivePinRowOf(vorlix::capture::LivePin::Audio).boardSource] * 324)
            << r;
        EXPECT_EQ(p.LostInRun(), p.lostInHoles()) << r;
        EXPECT_GT(p.LostInRun(), 0u) << r;
        EXPECT_LT(p.LostInRun(), 4800u) << r;  // under the allowance for what is on its way
        ASSERT_EQ(p.losses().size(), 1u) << r;
        // audio.wav misses them: its samples are the delivered ones.
        EXPECT_EQ(fs::file_size(run.out / "audio.wav"), 44 + 2 * p.Delivered());
      } else {
        EXPECT_EQ(p.LostInRun(), 0u) << r;
        EXPECT_GT(p.late(), 0u) << r;
        // The latest was stamped up to a period before the pause began.
        EXPECT_GT(p.latest(), vorlix::capture::PinAccount::kLate) << r;
        EXPECT_LE((double)p.latest() / 1e7, 0.17) << r;
      }
      EXPECT_FALSE(p.KeptUp()) << r;
      const std::string lost = SummaryText(r, p.name() + " lost");
      const std::string late = SummaryText(r, p.name() + " late");
      EXPECT_EQ(late.rfind(std::to_string(p.late()) + (p.late() ? " LATER THAN" : " later than"), 0), 0u) << late;
    }
    EXPECT_FALSE(run.account->keptUp);
    EXPECT_EQ(SummaryText(r, "keeping up").rfind("NO: ", 0), 0u) << r;
    EXPECT_EQ(r.substr(r.rfind('\n', r.size() - 2) + 1), "vorlix-capture: done\n") << r;
  }
}

// A client that stops long enough for the H.264 pins to lose access units: each pin names
// where (by the hole in its timestamps) and how many of the access units it wrote after
// the loss precede the next IDR picture (a decoder shows them damaged); the file holds
// every access unit the summary says it wrote, and its next key frame stands where the
// account says the damaged stretch ends.
TEST_F(CaptureOutput, LostAccessUnitsAreNamedAndTheWrittenCountAgreesWithTheFile) {
  Outcome run = Capture(false, nullptr, [](vorlix::capture::Options& o) {
    o.seconds = 2;
    o.pauseAt = 0.5;
    o.pauseFor = 0.8;
  });
  const std::string& r = run.report;
  EXPECT_EQ(run.code, 0) << r;
  for (const char* name : {"main", "sub"}) {
    SCOPED_TRACE(name);
    const vorlix::capture::PinAccount& p = run.Pin(name);
    ASSERT_TRUE(p.writesFromKeyPicture());
    ASSERT_GE(p.losses().size(), 1u) << r;
    EXPECT_EQ(p.LostInRun(), p.lostInHoles()) << r;
    EXPECT_FALSE(p.KeptUp());
    // The file holds every access unit the summary says it wrote (a decoder may show
    // fewer: it can drop the pictures whose references were lost).
    const std::vector<bool> units = AccessUnits(run.out / (std::string(name) + ".h264"));
    EXPECT_EQ((uint64_t)units.size(), p.buffersWritten()) << r;
    // The access units before the first IDR were left out of the file.
    const uint64_t leftOut = p.pictures() - p.buffersWritten();
    uint64_t damaged = 0;
    for (const vorlix::capture::LossAt& l : p.losses()) {
      if (l.buffer <= leftOut) {  // before the first IDR: none of what follows it is written
        EXPECT_EQ(l.writtenBeforeKey, 0u) << r;
        continue;
      }
      const size_t first = (size_t)(l.buffer - 1 - leftOut);  // the first written after the loss
      size_t next = first;
      while (next < units.size() && !units[next]) next++;
      EXPECT_EQ((uint64_t)(next - first), l.writtenBeforeKey) << r;
      damaged += l.writtenBeforeKey;
    }
    EXPECT_EQ(p.writtenAfterLoss(), damaged);
    EXPECT_NE(SummaryText(r, std::string(name) + " written")
                  .find(std::to_string(p.writtenAfterLoss()) + " written after a lost one until the next IDR"),
              std::string::npos)
        << r;
    EXPECT_NE(SummaryText(r, "keeping up").find(std::string(name) + " "), std::string::npos) << r;
  }
}

// The input unplugged: every preview buffer carries the driver's no-signal picture, the
// H.264 buffers come back empty on time, and the run still ends cleanly.
TEST_F(CaptureOutput, WithoutSignalTheDriversPicture) {
  Outcome run = Capture(true);
  const std::string& r = run.report;
  ASSERT_EQ(run.code, 0) << r;
  EXPECT_NE(r.find("    SIGNAL STATUS        : NO SIGNAL\n"), std::string::npos) << r;
  EXPECT_NE(r.find("  signal change           no signal -> 1280 x 720 at 60, followed by the monitor\n"),
            std::string::npos)
      << r;
  // The pins run at the rate of the driver's own pictures, 30 a second, and deliver it:
  // the preview its picture, the H.264 pins empty buffers; the sound pin has nothing to
  // deliver and says so.
  ExpectAccountsAgreeWithTheFiles(run);
  for (const auto& p : run.account->pins) {
    SCOPED_TRACE(p.name());
    if (p.name() != "audio") {
      EXPECT_EQ(p.askedRate(), 1e7 / 333333);
    }
    EXPECT_TRUE(p.KeptUp());
    EXPECT_FALSE(p.DeliveredNothing());
  }
  EXPECT_EQ(run.Pin("audio").source(), vorlix::capture::PinAccount::Source::Nothing);
  EXPECT_EQ(SummaryText(r, "audio delivered"), "nothing: no sound without an input signal") << r;
  EXPECT_TRUE(run.account->keptUp);
  EXPECT_EQ(SummaryText(r, "keeping up"),
            "yes: every pin delivered every picture and all its sound at its rate, audio had no sound to deliver")
      << r;
  EXPECT_EQ(r.find(" NO:"), std::string::npos) << r;

  const size_t frameBytes = kPreviewWidth * kPreviewHeight * 3 / 2;
  std::vector<UCHAR> expected(frameBytes);
  DrawNoSignalYv12(expected.data(), (ULONG)frameBytes, kPreviewWidth, kPreviewHeight, kPreviewWidth);
  const std::string yuv = test_support::FileBytes(run.out / "preview.yuv");
  ASSERT_EQ(yuv.size() % frameBytes, 0u);
  const size_t pictures = yuv.size() / frameBytes;
  EXPECT_GE(pictures, 10u);
  for (size_t i = 0; i < pictures; i++)
    ASSERT_EQ(std::memcmp(yuv.data() + i * frameBytes, expected.data(), frameBytes), 0) << "picture " << i;
  EXPECT_TRUE(fs::is_regular_file(run.out / "preview.png"));

  EXPECT_EQ(fs::file_size(run.out / "main.h264"), 0u);
  EXPECT_EQ(fs::file_size(run.out / "sub.h264"), 0u);
  // The audio frame clock stands in for the board only on input 0; on the default
  // input the pin gets nothing, and whatever it got is silence.
  const std::string wav = test_support::FileBytes(run.out / "audio.wav");
  ASSERT_GE(wav.size(), 44u);
  EXPECT_EQ(wav.find_first_not_of('\0', 44), std::string::npos);

  // Times still rise.
  std::map<std::string, std::vector<CsvLine>> byPin;
  for (const CsvLine& c : ReadCsv(run.out / "frames.csv")) byPin[c.pin].push_back(c);
  for (const char* pin : {"preview", "main", "sub"}) {
    SCOPED_TRACE(pin);
    const auto& lines = byPin[pin];
    ASSERT_GE(lines.size(), 10u);
    for (size_t i = 1; i < lines.size(); i++) EXPECT_GE(lines[i].time, lines[i - 1].time) << i;
  }
}

// Boards whose pins get nothing: an encoder that never sends anything, and one whose
// every picture, access unit and sound packet is dropped for want of room. The pins run and
// stop with every buffer back; every pin is named as having delivered nothing, "keeping
// up" says no, the run fails naming them, and nothing is left allocated.
TEST_F(CaptureOutput, PinsThatDeliverNothingAreNamedAndFailTheRun) {
  using F = std::function<void(platform::board::EncoderBoard&)>;
  const std::pair<const char*, F> boards[] = {
      {"sends nothing", [](platform::board::EncoderBoard& b) { b.encoder().SetProducersEnabled(false); }},
      {"no room for anything", [](platform::board::EncoderBoard& b) { b.encoder().SetResponseQueueLimit(0); }},
  };
  for (const auto& [what, inject] : boards) {
    SCOPED_TRACE(what);
    Outcome run = Capture(false, inject);
    const std::string& r = run.report;
    EXPECT_EQ(run.code, 1) << r;
    for (const char* line :
         {"  pins run                ok\n", "  pins stop               ok\n",
          "  main written            0 access units", "  preview picture         NO PREVIEW PICTURE\n",
          "  driver unload           ok, no pool left\n", "  verifier                no failures\n"})
      EXPECT_NE(r.find(line), std::string::npos) << line << "\n" << r;
    EXPECT_EQ(r.find(" NOT RETURNED"), std::string::npos) << r;
    ExpectAccountsAgreeWithTheFiles(run);
    std::string named;
    for (const auto& p : run.account->pins) {
      EXPECT_TRUE(p.DeliveredNothing()) << p.name();
      EXPECT_FALSE(p.KeptUp()) << p.name();
      EXPECT_EQ(SummaryText(r, p.name() + " delivered").rfind("NOTHING: 0 ", 0), 0u) << r;
      named += (named.empty() ? "" : "; ") + p.name() + " delivered nothing";
    }
    EXPECT_FALSE(run.account->keptUp);
    EXPECT_EQ(SummaryText(r, "keeping up"), "NO: " + named) << r;
    EXPECT_EQ(r.find("keeping up              yes"), std::string::npos) << r;
    std::string last = r.substr(r.rfind('\n', r.size() - 2) + 1);
    EXPECT_EQ(last,
              "vorlix-capture: FAILED: preview delivered, main delivered, sub delivered, audio delivered, preview "
              "picture\n")
        << r;
    EXPECT_EQ(platform::kernel::PoolLiveBlocks(), 0);
    TearDown();
  }
}

// A disk that is full from the start (main.h264 on a device with no room) and a file
// system that fills during the run (no file may grow past 200,000 bytes: a picture of the
// preview goes in, the second does not, and main.h264 fills part-way). Each file that did
// not take all it was given fails the run once, naming what it holds; every "written"
// count is what its file holds, a file holds whole buffers only, and the H.264 file that
// filled is read back for what it holds rather than given up on.
TEST_F(CaptureOutput, AFullDiskFailsTheRunAndEachFileSaysWhatItHolds) {
  constexpr rlim_t kMostAFileHolds = 200000;
  for (bool fills : {false, true}) {
    SCOPED_TRACE(fills ? "a file system that fills" : "a full disk");
    Outcome run;
    {
      std::optional<vorlix::capture::testing::FileSizeLimit> limit;
      if (fills) limit.emplace(kMostAFileHolds);
      run = Capture(false, nullptr, [fills](vorlix::capture::Options& o) {
        // Past main's first IDR picture and one group of pictures on, in every build.
        o.seconds = 2;
        if (fills) return;
        fs::create_directories(o.out);
        fs::create_symlink("/dev/full", o.out / "main.h264");
      });
    }
    const std::string& r = run.report;
    EXPECT_EQ(run.code, 1) << r;
    EXPECT_EQ(r.find("CANNOT DECODE"), std::string::npos) << r;
    EXPECT_EQ(r.find("  output files "), std::string::npos) << r;
    const auto& main = run.Pin("main");
    const auto& preview = run.Pin("preview");
    EXPECT_GT(main.bytesDelivered(), kMostAFileHolds) << r;
    const std::string mainFile = (run.out / "main.h264").string();
    if (!fills) {
      EXPECT_EQ(main.bytesWritten(), 0u);
      EXPECT_EQ(main.buffersWritten(), 0u);
      EXPECT_EQ(SummaryText(r, "main file")
                    .rfind("CANNOT WRITE " + mainFile + ": No space left on device; it holds 0 bytes (", 0),
                0u)
          << r;
      EXPECT_NE(SummaryText(r, "main written").find("; 0 bytes of the " + std::to_string(main.bytesDelivered())),
                std::string::npos)
          << r;
      EXPECT_EQ(r.substr(r.rfind('\n', r.size() - 2) + 1), "vorlix-capture: FAILED: main file\n") << r;
      TearDown();
      continue;
    }
    ExpectAccountsAgreeWithTheFiles(run);
    // One picture of the preview, and main's access units up to the one that did not fit.
    EXPECT_EQ(preview.bytesWritten(), (uint64_t)kPreviewWidth * kPreviewHeight * 3 / 2) << r;
    EXPECT_GT(main.buffersWritten(), 0u) << r;
    EXPECT_LE(main.bytesWritten(), kMostAFileHolds) << r;
    for (const auto* p : {&preview, &main}) {
      const std::string file = (run.out / (p == &main ? "main.h264" : "preview.yuv")).string();
      EXPECT_EQ(SummaryText(r, p->name() + " file")
                    .rfind("CANNOT WRITE " + file + ": File too large; it holds " + std::to_string(p->bytesWritten()) +
                               " bytes (",
                           0),
                0u)
          << r;
    }
    // The access units main.h264 holds are read back: their pictures carry the pattern.
    EXPECT_TRUE(main.patternRead()) << r;
    EXPECT_EQ(r.substr(r.rfind('\n', r.size() - 2) + 1), "vorlix-capture: FAILED: preview file, main file\n") << r;
    TearDown();
  }
}

}  // namespace
