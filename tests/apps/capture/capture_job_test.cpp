// The main job's command line, and one whole run of it on a scratch machine.
#include "apps/capture/capture_job.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/kernel/machine.h"

namespace {

namespace fs = std::filesystem;
using vorlix::capture::Options;

struct ArgCase {
  std::vector<std::string> args;
  bool ok;
  std::string root, out;
  double seconds;
  bool noSignal = false;
  bool help = false;
};

TEST(CaptureArguments, AreReadOrRefused) {
  const ArgCase cases[] = {
      {{}, true, "vorlix-root", "capture", 5},
      {{"--root", "r", "--out", "o", "--seconds", "0"}, true, "r", "o", 0},
      {{"--seconds", "2.5"}, true, "vorlix-root", "capture", 2.5},
      {{"--no-signal", "--seconds", "1"}, true, "vorlix-root", "capture", 1, true},
      {{"--help"}, true, "vorlix-root", "capture", 5, false, true},
      {{"--seconds", "1", "-h"}, true, "vorlix-root", "capture", 1, false, true},
      {{"--no-signal=1"}, false, "", "", 0},
      {{"--seconds"}, false, "", "", 0},
      {{"--seconds", "-1"}, false, "", "", 0},
      {{"--seconds", "5x"}, false, "", "", 0},
      {{"--seconds", "nan"}, false, "", "", 0},
      {{"--root", ""}, false, "", "", 0},
      {{"--verbose"}, false, "", "", 0},
      {{"capture"}, false, "", "", 0},
  };
  for (const ArgCase& c : cases) {
    Options options;
    std::string error;
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    ASSERT_EQ(vorlix::capture::ParseArguments(c.args, &options, &error), c.ok) << shown;
    if (c.ok) {
      EXPECT_EQ(options.root, fs::path(c.root)) << shown;
      EXPECT_EQ(options.out, fs::path(c.out)) << shown;
      EXPECT_EQ(options.seconds, c.seconds) << shown;
      EXPECT_EQ(options.noSignal, c.noSignal) << shown;
      EXPECT_EQ(options.help, c.help) << shown;
    } else {
      EXPECT_FALSE(error.empty()) << shown;
    }
  }
}

// Inputs the run cannot use fail it with exit 2 and one line on the refusals' stream
// before anything is set up: nothing made where --root and --out point, nothing in the
// summary's stream, nothing captured. A --virtual file that cannot be read or holds no
// picture; an --out or --root that is a file, lies under a file, or points where nothing
// can be made (/proc, even for root; a read-only folder for anyone else).
TEST(CaptureRun, RefusesInputsItCannotUseBeforeItStarts) {
  fs::path dir = fs::temp_directory_path() / ("vorlix_capture_input_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "readonly");
  std::ofstream(dir / "notes.mp4", std::ios::binary) << "not a video file\n";
  std::ofstream(dir / "file", std::ios::binary) << "a file\n";
  fs::permissions(dir / "readonly", fs::perms::owner_read | fs::perms::owner_exec);
  const std::string d = dir.string();
  struct Case {
    std::string virtualFile, root, out;
    std::string line;  // the refusal, "vorlix-capture: " left out
  };
  std::vector<Case> cases = {
      {d + "/missing.mp4", d + "/root", d + "/out", "--virtual " + d + "/missing.mp4: No such file or directory"},
      {d + "/notes.mp4", d + "/root", d + "/out", "--virtual " + d + "/notes.mp4: "},
      {"", d + "/root", d + "/file", "--out " + d + "/file: not a folder"},
      {"", d + "/file", d + "/out", "--root " + d + "/file: not a folder"},
      {"", d + "/root", d + "/file/run/1", "--out " + d + "/file/run/1: " + d + "/file is not a folder"},
      {"", "/proc/vorlix-root", d + "/out",
       "--root /proc/vorlix-root: cannot make a folder in /proc (No such file or directory)"},
  };
  if (::geteuid() != 0)
    cases.push_back({"", d + "/root", d + "/readonly/out",
                     "--out " + d + "/readonly/out: cannot make a folder in " + d + "/readonly (Permission denied)"});
  auto listing = [&dir] {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = listing();
  for (const Case& c : cases) {
    Options options;
    options.root = c.root;
    options.out = c.out;
    options.seconds = 1;
    options.virtualCamera = !c.virtualFile.empty();
    options.virtualFile = c.virtualFile;
    std::ostringstream report, refusals;
    options.refusals = &refusals;
    EXPECT_EQ(vorlix::capture::Run(options, report), 2) << c.line;
    const std::string r = refusals.str();
    EXPECT_EQ(r.rfind("vorlix-capture: " + c.line, 0), 0u) << r;
    EXPECT_EQ(std::count(r.begin(), r.end(), '\n'), 1) << r;
    EXPECT_EQ(report.str(), "") << c.line;
    EXPECT_EQ(listing(), before) << c.line;
  }
  fs::permissions(dir / "readonly", fs::perms::owner_all);
  fs::remove_all(dir);
}

TEST(CaptureRun, LeavesADebugLogThatStartsWithTheBanner) {
  fs::path dir = fs::temp_directory_path() / ("vorlix_capture_test_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  Options options;
  options.root = dir / "root";
  options.out = dir / "out";
  options.seconds = 0;
  std::ostringstream report;
  int code = vorlix::capture::Run(options, report);
  platform::kernel::ResetMachine();
  EXPECT_EQ(code, 0) << report.str();
  EXPECT_TRUE(fs::is_directory(options.root / "C"));
  EXPECT_TRUE(fs::is_regular_file(options.root / "registry.reg"));
  EXPECT_TRUE(fs::is_regular_file(options.out / "registry.reg"));

  std::ifstream log(options.out / "debug.log", std::ios::binary);
  ASSERT_TRUE(log.good());
  std::string first;
  std::getline(log, first);
  EXPECT_EQ(first, "KORVENT - DriverEntry() 1.1.0.167.0 (2016.08.15) (X64)");
  // PCI start found the memory above 4 GB, and the encoder was brought up.
  std::string rest((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rest.rfind("> 4GB (00000001.", 0), 0u) << rest;
  EXPECT_NE(rest.find("(SUCCESS)\n"), std::string::npos) << rest;
  EXPECT_NE(report.str().find("bus resources           none left"), std::string::npos) << report.str();
  fs::remove_all(dir);
}

// The device's own start and stop: the job finds the encoder board's capture filters
// as an application does, the monitor follows the input's change after the capture, and
// the settings the device's stop saved are in the registry file. The machine runs on the
// jumping test clock: on real time a sanitizer build's board cannot make its pictures
// as fast as their rate.
TEST(CaptureRun, FindsTheFiltersFollowsTheSignalAndKeepsTheSettings) {
  fs::path dir = fs::temp_directory_path() / ("vorlix_capture_run_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  Options options;
  options.root = dir / "root";
  options.out = dir / "out";
  options.seconds = 1;
  options.testClock = true;
  std::ostringstream report;
  int code = vorlix::capture::Run(options, report);
  platform::kernel::ResetMachine();
  const std::string r = report.str();
  EXPECT_EQ(code, 0) << r;
  for (const char* line : {"  encoder firmware        downloaded\n",
                           "  filter                  video capture {6F814BE9-9AF6-43CF-9249-C0340100021E}\n",
                           "  filter                  audio capture {6F814BE9-9AF6-43CF-9249-C0340100031E}\n",
                           "  signal change           1920 x 1080 at 30 -> 1280 x 720 at 60, followed by the monitor\n",
                           "  board 0 stop            ok\n"})
    EXPECT_NE(r.find(line), std::string::npos) << line << r;

  // The registry file as the device's stop left it: UTF-16 text with every saved value.
  std::ifstream in(options.root / "registry.reg", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string text;
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) text += bytes[i];
  size_t values = 0;
  for (size_t at = text.find("=dword:"); at != std::string::npos; at = text.find("=dword:", at + 1)) values++;
  EXPECT_GE(values, 1400u);
  fs::remove_all(dir);
}

TEST(CaptureRun, RefusesARegistryFileItCannotRead) {
  fs::path dir = fs::temp_directory_path() / ("vorlix_capture_bad_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "root");
  const std::string damaged = "not a registry file\n";
  std::ofstream(dir / "root" / "registry.reg", std::ios::binary) << damaged;
  Options options;
  options.root = dir / "root";
  options.out = dir / "out";
  options.seconds = 0;
  std::ostringstream report;
  EXPECT_NE(vorlix::capture::Run(options, report), 0);
  platform::kernel::ResetMachine();
  // Left as it was, not replaced by an empty registry.
  std::ifstream in(dir / "root" / "registry.reg", std::ios::binary);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, damaged);
  fs::remove_all(dir);
}

}  // namespace
