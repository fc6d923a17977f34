// The main job's virtual camera read back from its files: the numbered test pattern and
// its tone pushed through the encoder board's virtual pins come back whole and in order,
// a video file's frames all arrive, and a file that cannot be read fails the run. The
// machine runs on the jumping test clock, so its seconds pass as fast as the work allows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "apps/capture/capture_job.h"
#include "apps/capture/virtual_camera.h"
#include "apps/vcam_producer/schedule.h"
#include "apps/vcam_producer/sources.h"
#include "platform/kernel/machine.h"
#include "tests/support/file_bytes.h"

namespace {

namespace fs = std::filesystem;
namespace vc = vorlix::vcam;

// What the job asks of the virtual video pin.
const vc::VideoFormat kVirtualVideo{vc::FourCC("YV12"), 704, 480, 12, 0};

std::vector<uint8_t> Bytes(const fs::path& file) { return test_support::FileBytes<std::vector<uint8_t>>(file); }

// The run's pictures (virtual.yuv), read one at a time into one buffer: a run's file is
// hundreds of megabytes, and held whole every page of the copy is fresh memory, which a
// sanitizer build pays for several times over.
class RunPictures {
 public:
  explicit RunPictures(const fs::path& file)
      : in_(file, std::ios::binary),
        bytes_(fs::exists(file) ? fs::file_size(file) : 0),
        picture_(kVirtualVideo.FrameBytes()) {}
  uint64_t bytes() const { return bytes_; }
  size_t count() const { return (size_t)(bytes_ / picture_.size()); }
  // Picture `i`, whole; the file must hold it.
  const uint8_t* At(size_t i) {
    if (held_ != i) {
      EXPECT_LT(i, count());
      in_.seekg((std::streamoff)(i * picture_.size()));
      in_.read(reinterpret_cast<char*>(picture_.data()), (std::streamsize)picture_.size());
      EXPECT_EQ((size_t)in_.gcount(), picture_.size()) << "picture " << i;
      held_ = i;
    }
    return picture_.data();
  }
  // The luma at (x, y) of picture `i`.
  int LumaAt(size_t i, uint32_t x, uint32_t y) { return At(i)[(size_t)y * kVirtualVideo.width + x]; }

 private:
  std::ifstream in_;
  uint64_t bytes_;
  std::vector<uint8_t> picture_;
  size_t held_ = SIZE_MAX;
};

uint32_t Le(const std::vector<uint8_t>& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; i++) v |= (uint32_t)b[at + i] << (8 * i);
  return v;
}

class VirtualCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vorlix_virtual_capture_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    platform::kernel::ResetMachine();
    fs::remove_all(dir_);
  }
  // A short run with the virtual camera fed from `file` (empty: the test pattern).
  int Run(double seconds, const std::string& file, std::string* report, vorlix::capture::RunReport* account = nullptr) {
    vorlix::capture::Options options;
    options.root = dir_ / "root";
    options.out = out();
    options.seconds = seconds;
    // The live capture before the virtual run is checked by the live pins' own tests.
    options.liveSeconds = std::min(seconds, 1.0);
    options.testClock = true;
    options.virtualCamera = true;
    options.virtualFile = file;
    options.virtualStallAt = stallAt_;
    options.virtualStallFor = stallFor_;
    std::ostringstream text;
    const int code = vorlix::capture::Run(options, text, account);
    *report = text.str();
    return code;
  }
  fs::path out() const { return dir_ / "out"; }
  // Makes `name` under the test's folder with the ffmpeg program's arguments `args`.
  fs::path Make(const std::string& name, const std::string& args) {
    const fs::path clip = dir_ / name;
    const std::string make = "ffmpeg -v error -y " + args + " '" + clip.string() + "'";
    EXPECT_EQ(std::system(make.c_str()), 0) << make;
    return clip;
  }
  fs::path dir_;
  // The producer stopped from `stallAt_` s after its first tick for `stallFor_` s.
  double stallAt_ = 0, stallFor_ = 0;
};

TEST_F(VirtualCapture, PatternComesBackNumberedInOrderWithItsSound) {
  std::string r;
  vorlix::capture::RunReport account;
  // Long enough for the audio carry to pass half a buffer many times over (a frame's
  // share of sound is a little more than one buffer).
  ASSERT_EQ(Run(10, "", &r, &account), 0) << r;
  EXPECT_NE(r.find("virtual source          the numbered test pattern"), std::string::npos) << r;

  // Every frame pushed, numbered 1, 2, 3, ... in the order they came back.
  RunPictures yuv(out() / "virtual.yuv");
  ASSERT_GT(yuv.bytes(), 0u);
  ASSERT_EQ(yuv.bytes() % kVirtualVideo.FrameBytes(), 0u);
  const size_t frames = yuv.count();
  for (size_t i = 0; i < frames; i++)
    ASSERT_EQ(vc::DecodePatternNumber(kVirtualVideo, yuv.At(i)), (int64_t)(i + 1)) << "frame " << i;
  ASSERT_TRUE(account.virtualPushed) << r;
  const vorlix::capture::VirtualPush& push = account.virtualPush;
  EXPECT_EQ(push.frames, frames);
  EXPECT_EQ(push.framesDelivered, frames);
  EXPECT_EQ(push.missingByNumber, 0u);
  EXPECT_FALSE(push.fromFile);
  // The pins' accounts, as the live pins' are: every frame in a buffer of its own with
  // a time, none going back, none lost or late.
  ASSERT_EQ(account.virtualPins.size(), 2u);
  const vorlix::capture::PinAccount& video = account.virtualPins[0];
  EXPECT_EQ(video.name(), "virtual video");
  EXPECT_EQ(video.pictures(), frames);
  EXPECT_EQ(video.buffers(), frames);
  EXPECT_EQ(video.bytesDelivered(), yuv.bytes());
  EXPECT_EQ(video.durationSteps() + video.otherSteps() + 1, frames);
  EXPECT_EQ(video.backwards(), 0u);
  EXPECT_EQ(video.missingByPattern(), 0u);
  for (const auto& p : account.virtualPins) {
    SCOPED_TRACE(p.name());
    EXPECT_FALSE(p.Faulty()) << r;
    EXPECT_EQ(p.LostInRun(), 0u) << r;
    EXPECT_EQ(p.late(), 0u) << r;
    EXPECT_TRUE(p.KeptUp()) << r;
  }
  EXPECT_EQ(r.find("GO BACKWARDS"), std::string::npos) << r;
  EXPECT_NE(r.find("virtual keeping up      yes"), std::string::npos) << r;

  // A WAV file of 48 kHz 16-bit stereo holding the tone the producer pushed, from its start.
  const std::vector<uint8_t> wav = Bytes(out() / "virtual.wav");
  ASSERT_GE(wav.size(), 44u);
  EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  EXPECT_EQ(Le(wav, 4, 4), wav.size() - 8);
  EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(Le(wav, 20, 2), 1u);  // PCM
  EXPECT_EQ(Le(wav, 22, 2), 2u);
  EXPECT_EQ(Le(wav, 24, 4), 48000u);
  EXPECT_EQ(Le(wav, 34, 2), 16u);
  EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
  const size_t data = Le(wav, 40, 4);
  ASSERT_EQ(data, wav.size() - 44);
  // The tone of the run's length, in whole buffers of 1,024 samples: the last closed with
  // silence.
  const size_t toneBytes = (size_t)(frames * 166833ull * 48000 / 10000000) * 4;
  EXPECT_EQ(data, (toneBytes + 4095) / 4096 * 4096);
  std::vector<uint8_t> tone(toneBytes);
  uint64_t position = 0;
  vc::DrawTone(vc::AudioFormat{}, &position, tone.data(), tone.size());
  EXPECT_TRUE(std::equal(tone.begin(), tone.end(), wav.begin() + 44)) << "the pushed tone, byte for byte";
  EXPECT_TRUE(std::all_of(wav.begin() + 44 + (long)toneBytes, wav.end(), [](uint8_t b) { return b == 0; }));

  const std::vector<uint8_t> png = Bytes(out() / "virtual.png");
  ASSERT_GE(png.size(), 8u);
  EXPECT_EQ(std::memcmp(png.data(), "\x89PNG\r\n\x1a\n", 8), 0);

  // The virtual device's switch served the start only: the saved registry (UTF-16) does not keep it.
  const std::vector<uint8_t> reg = Bytes(out() / "registry.reg");
  auto has = [&reg](const std::string& ascii) {
    std::string wide;
    for (char c : ascii) wide += std::string{c, '\0'};
    return std::string(reg.begin(), reg.end()).find(wide) != std::string::npos;
  };
  EXPECT_TRUE(has("CurrentVersion"));
  EXPECT_FALSE(has("CustomVirtualCaptureDeviceProperty"));
}

bool HaveFfmpeg() { return std::system("command -v ffmpeg >/dev/null 2>&1") == 0; }

// A 4 s file at 25 pictures a second, picture N a flat grey of luma 16 + 2N (lossless),
// with 4 s of 48 kHz stereo tone. The run is longer than the file: the file plays on its
// own clock, each picture shown as long as its time lasts, and all of its sound comes back.
TEST_F(VirtualCapture, FilePlaysOnItsOwnClockWithAllItsSound) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "no ffmpeg program to make a clip";
  const fs::path clip = dir_ / "numbered.mkv", pcm = dir_ / "numbered.pcm";
  const std::string make =
      "ffmpeg -v error -y -f lavfi -i \"color=c=black:s=64x48:r=25:d=4,format=yuv420p,geq=lum='16+2*N':cb=128:cr=128\" "
      "-f lavfi -i sine=frequency=1000:sample_rate=48000:duration=4 -ac 2 -c:v ffv1 -c:a pcm_s16le '" +
      clip.string() + "' && ffmpeg -v error -y -i '" + clip.string() + "' -f s16le -ac 2 -ar 48000 '" + pcm.string() +
      "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  std::string r;
  vorlix::capture::RunReport account;
  ASSERT_EQ(Run(5, clip.string(), &r, &account), 0) << r;
  const vorlix::capture::VirtualPush& push = account.virtualPush;

  // 4 s of the pin's 59.94 ticks: 240 pictures, each the file's picture of its time.
  const int64_t interval = 166833;
  std::vector<int64_t> times;
  for (int i = 0; i < 100; i++) times.push_back(i * 400000LL);
  const std::vector<size_t> plan = vc::PlanTicks(times, 40000000, interval);
  ASSERT_EQ(plan.size(), 240u);
  ASSERT_TRUE(account.virtualPushed) << r;
  EXPECT_EQ(push.frames, 240u);
  EXPECT_EQ(push.framesDelivered, 240u);
  EXPECT_TRUE(push.fromFile);
  EXPECT_EQ(push.filePictures, 100u);
  EXPECT_EQ(push.shownAgain, 140u);
  EXPECT_EQ(push.neverShown, 0u);
  RunPictures yuv(out() / "virtual.yuv");
  ASSERT_EQ(yuv.bytes(), 240 * kVirtualVideo.FrameBytes());
  for (size_t i = 0; i < plan.size(); i++) ASSERT_EQ(yuv.LumaAt(i, 352, 240), 16 + 2 * (int)plan[i]) << "tick " << i;
  // The 4:3 picture keeps its shape in the 704 x 480 one: 640 wide, black bars of 32.
  EXPECT_EQ(yuv.LumaAt(239, 31, 240), 16);
  EXPECT_EQ(yuv.LumaAt(239, 32, 240), 16 + 2 * 99);
  EXPECT_EQ(yuv.LumaAt(239, 671, 240), 16 + 2 * 99);
  EXPECT_EQ(yuv.LumaAt(239, 672, 240), 16);

  // Every byte of the file's sound, in whole buffers of 1,024 samples: its last closed
  // with silence.
  const std::vector<uint8_t> sound = Bytes(pcm), wav = Bytes(out() / "virtual.wav");
  ASSERT_EQ(sound.size(), 768000u);
  ASSERT_EQ(wav.size(), 44u + 770048u);
  EXPECT_TRUE(std::equal(sound.begin(), sound.end(), wav.begin() + 44)) << "the file's sound, byte for byte";
  EXPECT_TRUE(std::all_of(wav.begin() + 44 + 768000, wav.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(push.soundBytes, 770048u);
  EXPECT_EQ(push.soundPadding, 2048u);
  EXPECT_EQ(push.soundDelivered, 770048u);
  EXPECT_EQ(push.soundLeft, 0u);
  EXPECT_EQ(push.ticks, 240u);
  EXPECT_NEAR(push.PictureSeconds(), 4.004, 0.0005);
  EXPECT_NEAR(push.SoundSeconds(), 4.0, 1e-9);
  EXPECT_NE(r.find("virtual video delivered 240 pictures of 240 made in 4.004 s: 59.94 a second"), std::string::npos)
      << r;
  EXPECT_NE(r.find("virtual keeping up      yes"), std::string::npos) << r;

  // A file that cannot be read fails the run before anything starts, in one line that
  // says why.
  const std::string missing = (dir_ / "missing.mkv").string();
  ASSERT_EQ(Run(0.1, missing, &r), 2) << r;
  EXPECT_EQ(r, "vorlix-capture: --virtual " + missing + ": No such file or directory\n");
}

// What the process writes on standard error while `run` runs.
std::string StandardErrorOf(const std::function<void()>& run, const fs::path& file) {
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  run();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A damaged H.264 file (the container whole, about one byte in 200 of the pictures
// overwritten): it plays as far as it decodes, its damaged pictures are counted in the
// summary, and the decoding libraries say nothing on standard error (the ffmpeg program
// says 33 lines about this file).
TEST_F(VirtualCapture, DamagedFileIsCountedAndTheLibrariesSayNothing) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "no ffmpeg program to make a clip";
  const fs::path clean = dir_ / "clean.mkv", damaged = dir_ / "damaged.mkv";
  const std::string make = "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25:d=2 -c:v libx264 -g 10 '" +
                           clean.string() + "' && ffmpeg -v error -y -i '" + clean.string() +
                           "' -c copy -bsf:v noise=amount=200 '" + damaged.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);

  // The file's pictures and the damaged ones among them, as the source decodes them.
  uint64_t pictures = 0, broken = 0;
  const std::string decoding = StandardErrorOf(
      [&] {
        vc::FileSource source;
        std::string error;
        ASSERT_TRUE(source.Open(damaged.string(), kVirtualVideo, vc::AudioFormat{}, &error)) << error;
        std::vector<uint8_t> frame;
        while (source.NextFrame(&frame)) pictures++;
        broken = source.DamagedPictures();
      },
      dir_ / "decoding.err");
  EXPECT_EQ(decoding, "");
  // The file has 50 pictures: those the decoder made nothing of are damaged, and so are
  // those it showed with parts made up (17 of the 48 it gave, with the libraries of
  // Debian 12).
  ASSERT_GT(pictures, 0u);
  ASSERT_LE(pictures, 50u);
  EXPECT_GT(broken, 50 - pictures);
  EXPECT_LE(broken, 50u);

  std::string r;
  int code = -1;
  vorlix::capture::RunReport account;
  const std::string running = StandardErrorOf([&] { code = Run(3, damaged.string(), &r, &account); }, dir_ / "run.err");
  EXPECT_EQ(code, 0) << r;
  EXPECT_EQ(running, "") << r;
  ASSERT_TRUE(account.virtualPushed) << r;
  EXPECT_EQ(account.virtualPush.filePictures, pictures) << r;
  EXPECT_EQ(account.virtualPush.damaged, broken) << r;
}

// A file damaged in its middle half (40 runs of 64 random bytes overwritten in a 6 s mp4
// with sound): every sample the producer pushed comes back, and virtual.wav holds the
// decoder's own output. The gaps the damage leaves in the sound's time are the file's,
// said as such; the sound pin lost nothing and kept up.
TEST_F(VirtualCapture, DamagedFilesSoundIsTheFilesNotLost) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "no ffmpeg program to make a clip";
  const fs::path clip = dir_ / "damaged.mp4";
  const std::string make =
      "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25:d=6 -f lavfi -i "
      "sine=frequency=1000:sample_rate=48000:duration=6 -c:v libx264 -g 25 -c:a aac -b:a 128k '" +
      clip.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  {
    std::fstream f(clip, std::ios::binary | std::ios::in | std::ios::out);
    f.seekg(0, std::ios::end);
    const long size = (long)f.tellg();
    uint32_t seed = 48;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    for (int run = 0; run < 40; run++) {
      const long at = size / 4 + (long)(next() % (uint32_t)(size / 2 - 64));
      char bytes[64];
      for (char& b : bytes) b = (char)(next() >> 16);
      f.seekp(at);
      f.write(bytes, sizeof bytes);
    }
  }
  std::string r;
  vorlix::capture::RunReport account;
  ASSERT_EQ(Run(6, clip.string(), &r, &account), 0) << r;
  ASSERT_EQ(account.virtualPins.size(), 2u);
  const vorlix::capture::PinAccount& audio = account.virtualPins[1];
  // Every byte pushed came back.
  EXPECT_NE(r.find("virtual sound           "), std::string::npos) << r;
  EXPECT_EQ(r.find("NOT THE SOUND PUSHED"), std::string::npos) << r;
  // Nothing of it is called lost, and the pin kept up.
  EXPECT_EQ(audio.LostInRun(), 0u) << r;
  EXPECT_EQ(r.find("virtual audio " + std::to_string(audio.lostInHoles()) + " samples lost"), std::string::npos) << r;
  EXPECT_EQ(r.find(" samples lost in the run"), std::string::npos) << r;
  EXPECT_TRUE(audio.KeptUp()) << r;
  // The file's gaps, where there are any, are named as the file's.
  if (audio.holes()) {
    EXPECT_NE(r.find("the file's own gaps"), std::string::npos) << r;
  }
}

// A run shorter than its file ends at its own length: the pictures and sound of that
// length, the rest of the file not read on.
TEST_F(VirtualCapture, RunShorterThanTheFileEndsAtItsLength) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "no ffmpeg program to make a clip";
  const fs::path clip = dir_ / "clip.mkv";
  const std::string cmd =
      "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=12 -f lavfi -i sine=frequency=440:sample_rate=44100 "
      "-t 1 -c:v mpeg4 -c:a pcm_s16le '" +
      clip.string() + "' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string r;
  vorlix::capture::RunReport account;
  ASSERT_EQ(Run(0.5, clip.string(), &r, &account), 0) << r;
  const vorlix::capture::VirtualPush& push = account.virtualPush;
  ASSERT_TRUE(account.virtualPushed) << r;
  EXPECT_EQ(push.frames, 29u);  // 0.5 s of 59.94 ticks
  EXPECT_EQ(push.framesDelivered, 29u);
  EXPECT_EQ(push.filePictures, 6u);
  EXPECT_EQ(push.shownAgain, 23u);
  EXPECT_EQ(fs::file_size(out() / "virtual.yuv"), 29 * kVirtualVideo.FrameBytes());
  // 29 ticks' sound: 23,210 sample frames, in 23 buffers.
  EXPECT_EQ(fs::file_size(out() / "virtual.wav"), 44u + 23 * 4096u);
}

// An interlaced file of 1 s at 25 pictures a second, 320 x 240 of pixels a third wider
// than high: each field is shown as a picture of its own (50 a second), and the 16:9
// picture keeps its shape, with black bars above and below.
TEST_F(VirtualCapture, InterlacedFileIsDeinterlacedAndKeepsItsShape) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "no ffmpeg program to make a clip";
  const fs::path clip = dir_ / "interlaced.mkv";
  const std::string cmd =
      "ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25:d=1 -vf setsar=4/3,setfield=tff "
      "-c:v mpeg2video -flags +ilme+ildct -top 1 -q:v 2 '" +
      clip.string() + "' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string r;
  vorlix::capture::RunReport account;
  ASSERT_EQ(Run(2, clip.string(), &r, &account), 0) << r;
  const vorlix::capture::VirtualPush& push = account.virtualPush;
  ASSERT_TRUE(account.virtualPushed) << r;
  EXPECT_EQ(push.frames, 60u);  // 1 s of 59.94 ticks
  EXPECT_EQ(push.framesDelivered, 60u);
  EXPECT_EQ(push.filePictures, 50u);
  EXPECT_TRUE(push.deinterlaced);
  EXPECT_EQ(push.shownAgain, 10u);
  EXPECT_EQ(push.neverShown, 0u);
  EXPECT_NE(r.find("(no sound)"), std::string::npos) << r;
  // 704 wide and 396 high (704 / (16/9)), from row 42.
  RunPictures yuv(out() / "virtual.yuv");
  ASSERT_EQ(yuv.bytes(), 60 * kVirtualVideo.FrameBytes());
  auto lit = [&](uint32_t y) {
    int n = 0;
    for (uint32_t x = 0; x < 704; x += 8) n += yuv.LumaAt(30, x, y) != 16;
    return n;
  };
  EXPECT_EQ(lit(0), 0);
  EXPECT_EQ(lit(41), 0);
  EXPECT_GT(lit(44), 40);
  EXPECT_GT(lit(240), 40);
  EXPECT_GT(lit(435), 40);
  EXPECT_EQ(lit(438), 0);
  EXPECT_EQ(lit(479), 0);
}

// The sound the pin delivered in holes in its timestamps is the file's as far as the file's
// own sound has gaps at or before them, the host's beyond that.
TEST(VirtualHoles, AreTheFilesOnlyWhereItsSoundHasAGap) {
  using vorlix::capture::LossAt;
  constexpr int64_t first = 50000000;  // the pin's first buffer's time
  auto hole = [](double at, uint64_t samples) { return LossAt{0, first + (int64_t)(at * 1e7), samples, 0}; };
  auto gap = [](double at, double length) { return vc::FileGap{(int64_t)(at * 1e7), (int64_t)(length * 1e7)}; };
  struct Case {
    const char* name;
    std::vector<LossAt> holes;
    std::vector<vc::FileGap> gaps;  // 48 kHz: 0.1 s is 4,800 samples, five buffers as holes are counted
    uint64_t file, host;
  } const cases[] = {
      {"a clean file under a stall", {hole(1.0, 21504)}, {}, 0, 21504},
      {"a gap, its hole once the sound read ahead ran out", {hole(2.3, 4096)}, {gap(2.0, 0.1)}, 4096, 0},
      {"a hole larger than the gap", {hole(2.3, 8192)}, {gap(2.0, 0.1)}, 5120, 3072},
      {"a stall before the file's gap", {hole(1.0, 4096), hole(3.2, 4096)}, {gap(3.0, 0.1)}, 4096, 4096},
      {"one gap taken by the holes after it in turn", {hole(2.1, 4096), hole(2.5, 4096)}, {gap(2.0, 0.1)}, 5120, 3072},
      {"two gaps, one hole", {hole(2.5, 9216)}, {gap(1.0, 0.1), gap(2.0, 0.1)}, 9216, 0},
      {"a gap within the driver's hold of the hole", {hole(2.0, 4096)}, {gap(2.0999, 0.1)}, 4096, 0},
      {"a gap past the driver's hold of the hole", {hole(2.0, 4096)}, {gap(2.1001, 0.1)}, 0, 4096},
      // The last part of a buffer goes once the file has ended, at its pictures' end.
      {"the sound ending 0.4 s before the pictures", {hole(3.0, 19456)}, {gap(2.6, 0.4)}, 19456, 0},
      {"no holes", {}, {gap(2.0, 0.1)}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vorlix::capture::HoleShares shares = vorlix::capture::ShareHoles(c.holes, first, c.gaps, 48000, 1024);
    EXPECT_EQ(shares.file, c.file);
    EXPECT_EQ(shares.host, c.host);
  }
}

// The producer's source finds the file's own gaps and ends from the file's times: a gap in
// its sound (a fifth of a second of it cut out, its times kept), sound that ends before
// the pictures, a gap in its pictures; a clean file has none.
TEST_F(VirtualCapture, SourceFindsTheFilesOwnGapsAndEnds) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "no ffmpeg program to make a clip";
  const std::string pictures = "-f lavfi -i testsrc=size=64x48:rate=25:d=3 ";
  struct Case {
    const char* name;
    std::string args;
    std::vector<vc::FileGap> soundGaps, pictureGaps;
    int64_t soundEnd;
  } const cases[] = {
      {"clean", pictures + "-f lavfi -i sine=sample_rate=48000:duration=3 -c:v ffv1 -c:a pcm_s16le", {}, {}, 30000000},
      // The tone's parts of 1,024 samples from 1 s to 1.2 s gone: from 1.002 s to 1.216 s
      // (the container keeps times to the millisecond).
      {"a gap in its sound",
       pictures + "-f lavfi -i \"sine=sample_rate=48000:duration=3,aselect='not(between(t,1,1.2))'\" -c:v ffv1 "
                  "-c:a pcm_s16le",
       {{10020000, 2140000}},
       {},
       30000000},
      {"its sound ending first",
       pictures + "-f lavfi -i sine=sample_rate=48000:duration=2.6 -c:v ffv1 -c:a pcm_s16le",
       {},
       {},
       26000000},
      // Pictures 25 to 29 gone: picture 24 at 0.96 s is followed by picture 30 at 1.2 s.
      {"a gap in its pictures",
       pictures + "-f lavfi -i sine=sample_rate=48000:duration=3 -vf \"select='not(between(n,25,29))'\" "
                  "-fps_mode passthrough -c:v ffv1 -c:a pcm_s16le",
       {},
       {{10000000, 2000000}},
       30000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path clip = Make("gaps.mkv", c.args);
    vc::FileSource source;
    std::string error;
    ASSERT_TRUE(source.Open(clip.string(), kVirtualVideo, vc::AudioFormat{}, &error)) << error;
    std::vector<uint8_t> frame;
    while (source.NextFrame(&frame)) {
    }
    // To the millisecond the container keeps times in.
    auto near = [](const std::vector<vc::FileGap>& got, const std::vector<vc::FileGap>& want) {
      bool same = got.size() == want.size();
      for (size_t i = 0; same && i < got.size(); i++)
        same = std::abs(got[i].at - want[i].at) <= 10000 && std::abs(got[i].length - want[i].length) <= 10000;
      return same;
    };
    const std::vector<vc::FileGap> soundGaps = source.SoundGaps(), pictureGaps = source.PictureGaps();
    EXPECT_TRUE(near(soundGaps, c.soundGaps))
        << soundGaps.size() << " gaps, the first at " << (soundGaps.empty() ? 0 : soundGaps[0].at);
    EXPECT_TRUE(near(pictureGaps, c.pictureGaps))
        << pictureGaps.size() << " gaps, the first at " << (pictureGaps.empty() ? 0 : pictureGaps[0].at);
    EXPECT_NEAR((double)source.SoundEnd(), (double)c.soundEnd, 10000);
  }
}

// A clean file (its sound without a gap) under a host that stops the producer for a second
// near the file's end: the hole that leaves in the sound's timestamps is the host's, not
// the file's, and it and the producer's skipped ticks keep the run from having kept up;
// every byte of the sound still comes back.
TEST_F(VirtualCapture, CleanFileUnderAStallHasNoGapsOfItsOwn) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "no ffmpeg program to make a clip";
  const fs::path clip = Make("clean.mp4",
                             "-f lavfi -i testsrc=size=160x120:rate=25:d=3 -f lavfi -i "
                             "sine=frequency=1000:sample_rate=48000:duration=3 -c:v libx264 -g 25 -c:a aac");
  stallAt_ = 2.5;
  stallFor_ = 1.0;
  std::string r;
  vorlix::capture::RunReport account;
  ASSERT_EQ(Run(3, clip.string(), &r, &account), 0) << r;
  ASSERT_TRUE(account.virtualPushed) << r;
  const vorlix::capture::VirtualPush& push = account.virtualPush;
  ASSERT_EQ(account.virtualPins.size(), 2u);
  const vorlix::capture::PinAccount& audio = account.virtualPins[1];
  uint64_t holes = 0;
  for (const vorlix::capture::LossAt& l : audio.losses()) holes += l.units;
  ASSERT_GT(holes, 0u) << "the stall leaves a hole in the sound's times\n" << r;
  EXPECT_EQ(push.soundFileHoles, 0u) << r;
  EXPECT_EQ(push.soundHostHoles, holes) << r;
  EXPECT_EQ(r.find("the file's own gaps"), std::string::npos) << r;
  EXPECT_NE(r.find(" the host's, the producer late), none lost"), std::string::npos) << r;
  EXPECT_EQ(r.find("NOT THE SOUND PUSHED"), std::string::npos) << r;
  EXPECT_GT(push.lateTicks, 0u) << r;
  EXPECT_NE(r.find("virtual keeping up      NO: "), std::string::npos) << r;
  EXPECT_NE(r.find("in holes in the timestamps, the host's (the producer late for them)"), std::string::npos) << r;
}

// A file whose sound ends before its pictures, on an idle host: every sample the file
// holds comes back, so the sound is not short, and the run kept up; the timing line says
// where the file's pictures and sound end.
TEST_F(VirtualCapture, FileWhoseSoundEndsFirstKeepsUp) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "no ffmpeg program to make a clip";
  struct Case {
    const char* name;
    std::string args;
    double soundEndWithin;  // the file's own times: the container's millisecond, the coder's whole frames
  } const cases[] = {
      {"ffv1 and PCM in mkv", "-c:v ffv1 -c:a pcm_s16le", 0.001},
      {"H.264 and AAC in mp4", "-c:v libx264 -g 25 -c:a aac", 1024 / 48000.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path clip =
        Make(std::string("sound-ends-first.") + (c.args.find("aac") != std::string::npos ? "mp4" : "mkv"),
             "-f lavfi -i testsrc=size=160x120:rate=25:d=3 -f lavfi -i "
             "sine=frequency=1000:sample_rate=48000:duration=2.6 " +
                 c.args);
    std::string r;
    vorlix::capture::RunReport account;
    ASSERT_EQ(Run(4, clip.string(), &r, &account), 0) << r;
    ASSERT_TRUE(account.virtualPushed) << r;
    const vorlix::capture::VirtualPush& push = account.virtualPush;
    const vorlix::capture::PinAccount& audio = account.virtualPins[1];
    EXPECT_EQ(audio.Short(), 0u) << r;
    EXPECT_TRUE(audio.KeptUp()) << r;
    EXPECT_EQ(r.find("short of"), std::string::npos) << r;
    EXPECT_NE(r.find("virtual keeping up      yes"), std::string::npos) << r;
    EXPECT_EQ(push.picturesEnd, 30000000) << r;
    EXPECT_NEAR((double)push.soundEnd, 26000000.0, c.soundEndWithin * 1e7) << r;
    char ends[96];
    std::snprintf(ends, sizeof ends, "; the file ends its pictures at 3.000 s, its sound at %.3f s\n",
                  (double)push.soundEnd / 1e7);
    EXPECT_NE(r.find(ends), std::string::npos) << r;
    platform::kernel::ResetMachine();
  }
}

// A file with a fifth of a second cut out of its sound (its times kept), on an idle host:
// the hole that leaves in the sound's times is the file's own, and the run kept up.
TEST_F(VirtualCapture, GapInTheFilesSoundIsTheFilesOwn) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "no ffmpeg program to make a clip";
  const fs::path clip = Make("gap.mkv",
                             "-f lavfi -i testsrc=size=160x120:rate=25:d=3 -f lavfi -i "
                             "\"sine=sample_rate=48000:duration=3,aselect='not(between(t,1,1.2))'\" -c:v ffv1 "
                             "-c:a pcm_s16le");
  std::string r;
  vorlix::capture::RunReport account;
  ASSERT_EQ(Run(4, clip.string(), &r, &account), 0) << r;
  ASSERT_TRUE(account.virtualPushed) << r;
  const vorlix::capture::VirtualPush& push = account.virtualPush;
  uint64_t holes = 0;
  for (const vorlix::capture::LossAt& l : account.virtualPins[1].losses()) holes += l.units;
  ASSERT_GT(holes, 0u) << r;
  EXPECT_EQ(push.soundFileHoles, holes) << r;
  EXPECT_EQ(push.soundHostHoles, 0u) << r;
  EXPECT_NE(r.find(" the file's own gaps), none lost"), std::string::npos) << r;
  EXPECT_NE(r.find("virtual keeping up      yes"), std::string::npos) << r;
}

// The producer late for a tick skips it: the picture is never pushed. The run did not keep
// up, the ticks are said (one "tick", more "ticks"), and the video pin, which delivered
// every picture pushed, is not short at STOP.
TEST_F(VirtualCapture, SkippedTicksAreSaidAndTheRunDidNotKeepUp) {
  struct Case {
    double stallTicks;
    uint64_t skipped;
    std::string said;
  } const cases[] = {
      {1.5, 1, "1 tick skipped"},
      {3.5, 3, "3 ticks skipped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    stallAt_ = 0.5;
    stallFor_ = c.stallTicks * 166833 / 1e7;
    std::string r;
    vorlix::capture::RunReport account;
    ASSERT_EQ(Run(1, "", &r, &account), 0) << r;
    ASSERT_TRUE(account.virtualPushed) << r;
    EXPECT_EQ(account.virtualPush.lateTicks, c.skipped) << r;
    EXPECT_NE(r.find("virtual producer        " + c.said + ", the producer late for them"), std::string::npos) << r;
    const std::string ticks = c.said.substr(0, c.said.find(" skipped"));
    EXPECT_NE(r.find("virtual keeping up      NO: "), std::string::npos) << r;
    EXPECT_NE(r.find("the producer skipped " + ticks + " (pictures never pushed)"), std::string::npos) << r;
    const vorlix::capture::PinAccount& video = account.virtualPins[0];
    EXPECT_EQ(video.Short(), 0u) << r;
    EXPECT_EQ(video.Expected(), account.virtualPush.frames) << r;
    const size_t lost = r.find("virtual video lost");
    ASSERT_NE(lost, std::string::npos) << r;
    EXPECT_EQ(r.substr(lost, r.find('\n', lost) - lost).find("short of"), std::string::npos) << r;
    platform::kernel::ResetMachine();
  }
}

// A full disk under virtual.yuv: the run fails, the files' line says what each file holds,
// and the video pin's written count is what reached its file (nothing), while the sound's
// file, which had room, holds every byte delivered.
TEST_F(VirtualCapture, AFullDiskIsSaidWithWhatEachFileHolds) {
  fs::create_directories(out());
  fs::create_symlink("/dev/full", out() / "virtual.yuv");
  std::string r;
  vorlix::capture::RunReport account;
  ASSERT_EQ(Run(1, "", &r, &account), 1) << r;
  ASSERT_TRUE(account.virtualPushed) << r;
  ASSERT_EQ(account.virtualPins.size(), 2u);
  const vorlix::capture::PinAccount& video = account.virtualPins[0];
  const vorlix::capture::PinAccount& audio = account.virtualPins[1];
  EXPECT_GT(video.bytesDelivered(), 0u) << r;
  EXPECT_EQ(video.bytesWritten(), 0u) << r;
  EXPECT_EQ(audio.bytesWritten(), audio.bytesDelivered()) << r;
  EXPECT_EQ(fs::file_size(out() / "virtual.wav"), 44 + audio.bytesWritten());
  const std::string said = "  virtual files           CANNOT WRITE " + (out() / "virtual.yuv").string() +
                           ": No space left on device; it holds 0 bytes (";
  EXPECT_NE(r.find(said), std::string::npos) << r;
  EXPECT_EQ(r.find("virtual.wav:"), std::string::npos) << r;
}

TEST(VirtualArguments, FileIsOptional) {
  struct Case {
    std::vector<std::string> args;
    bool on;
    std::string file;
    double seconds;
  } cases[] = {
      {{"--virtual"}, true, "", 5},
      {{"--virtual", "clip.mkv"}, true, "clip.mkv", 5},
      {{"--virtual", "--seconds", "2"}, true, "", 2},
      {{"--seconds", "2", "--virtual", "a b.mp4"}, true, "a b.mp4", 2},
      {{"--seconds", "2"}, false, "", 2},
  };
  for (const Case& c : cases) {
    vorlix::capture::Options o;
    std::string error;
    ASSERT_TRUE(vorlix::capture::ParseArguments(c.args, &o, &error)) << error;
    EXPECT_EQ(o.virtualCamera, c.on);
    EXPECT_EQ(o.virtualFile, c.file);
    EXPECT_EQ(o.seconds, c.seconds);
  }
  EXPECT_NE(vorlix::capture::Usage().find("[--virtual [FILE]]"), std::string::npos);
}

}  // namespace
