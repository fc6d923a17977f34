// The main job: load the driver on the simulated machine, plug in a board, run it for a
// while, take everything down again and keep the debugger log.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "apps/capture/report.h"

namespace platform::board {
class EncoderBoard;
}

namespace vorlix::capture {

class Progress;

struct Options {
  std::filesystem::path root = "vorlix-root";  // the machine: C: drive and registry file
  std::filesystem::path out = "capture";       // what the run leaves behind
  double seconds = 5;
  // The input unplugged for the whole capture: the driver draws its no-signal picture.
  bool noSignal = false;
  // The virtual camera as well (--virtual [FILE]): after the live capture a producer
  // pushes `virtualFile` (empty: the numbered test pattern) into the virtual pins.
  bool virtualCamera = false;
  std::string virtualFile;
  // --help: the usage, and nothing run.
  bool help = false;
  // The machine's jumping test clock instead of real time: machine time moves on only
  // while every machine thread waits, so a capture's seconds take what the work needs
  // (tests; delays then take their scaled length of machine time).
  bool testClock = false;
  // Scale of the delays the driver asks for (1: as asked; tests make them shorter).
  double delayScale = 1.0;
  // A client that stops taking its buffers for a while (tests): from `pauseAt` seconds
  // after RUN it collects nothing for `pauseFor` seconds of machine time.
  double pauseAt = 0, pauseFor = 0;
  // A virtual camera producer that stops for a while (tests): from `virtualStallAt`
  // seconds after its first tick it pushes nothing for `virtualStallFor` seconds of
  // machine time, as on a host that gives its core to another program.
  double virtualStallAt = 0, virtualStallFor = 0;
  // The live capture's length where it is not `seconds` (tests of the virtual run, which
  // need the live pins to have run but check only what the virtual pins deliver): 0 keeps
  // `seconds`.
  double liveSeconds = 0;
  // Called once the machine is set up and the board plugged in, just before the driver
  // loads: where a test injects its faults.
  std::function<void(platform::board::EncoderBoard&)> beforeLoad;
  // Where a refusal's line goes (the program: standard error, so that standard output is
  // the summary's alone); none, into the report.
  std::ostream* refusals = nullptr;
  // Where the run shows its progress while the pins run (the program: its terminal);
  // none, nothing shown.
  Progress* progress = nullptr;
};

// Reads `vorlix-capture [--root DIR] [--out DIR] [--seconds N] [--no-signal]
// [--virtual [FILE]]` or `--help`. False with a message in *error on anything else.
bool ParseArguments(const std::vector<std::string>& args, Options* options, std::string* error);
std::string Usage();

// What can be checked before anything is made or started: a --virtual file must open and
// give a decodable picture, so that a bad file fails in the first seconds rather than
// after the whole live capture; --root and --out must each be a folder, or be one that
// can be made where they point. Nothing is left behind by the check. False with one line
// in *error.
bool CheckInputs(const Options& options, std::string* error);

// Runs the job and prints its summary to `report`, each line as it happens. Returns the
// process exit code: 2 when CheckInputs refuses the inputs (its line goes to
// `options.refusals`; nothing is made or started); 0 on success, also when the host was
// too slow (said in counts, "keeping up NO"); 1 when a stage failed or something was
// lost inside the system (a buffer lost or never returned, pictures out of order, a
// timestamp gone backwards, a pin that delivered nothing, an output file not written
// among them), the verifier reported a failure or pool leaked; the last line then names
// every stage that failed ("vorlix-capture: FAILED: ...").
// `account`, when given, receives what the run came to; its progress counts may be read
// from another thread while the pins run.
int Run(const Options& options, std::ostream& report, RunReport* account = nullptr);

}  // namespace vorlix::capture
