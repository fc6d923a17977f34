// The main job's summary: one line per stage and how it went; every stage that fails is
// named again in the last line, and fails the run.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "apps/capture/pin_account.h"
#include "apps/capture/progress.h"
#include "platform/kernel/ntdef.h"

namespace vorlix::capture {

inline std::string StatusText(NTSTATUS status) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", (unsigned)status);
  return text;
}

struct Summary {
  std::ostream& out;
  bool ok = true;
  std::string failed = {};
  // The terminal's status line, wiped before each line (none: no status line).
  Progress* progress = nullptr;
  // Each line goes out as it happens, also into a pipe or a file.
  void Line(const std::string& stage, const std::string& result) {
    if (progress) progress->Clear();
    out << "  " << stage;
    for (size_t n = stage.size(); n < 24; n++) out << ' ';
    if (stage.size() >= 24) out << ' ';
    out << result << std::endl;
  }
  void Fail(const std::string& stage, const std::string& result) {
    Line(stage, result);
    ok = false;
    failed += (failed.empty() ? "" : ", ") + stage;
  }
  void Step(const std::string& stage, NTSTATUS status) {
    if (NT_SUCCESS(status))
      Line(stage, "ok");
    else
      Fail(stage, "FAILED " + StatusText(status));
  }
};

// The board's own counts of what it made and what it dropped, from RUN to STOP.
struct BoardCounts {
  uint64_t previewPictures = 0;   // preview pictures announced to the host
  uint64_t streamPackets[2] = {};  // main and sub access units
  uint64_t audioPackets = 0;
  uint64_t droppedResponses = 0;  // pictures, access units and packets dropped: no room left on the board
  uint64_t dropped[4] = {};       // of those, by kLivePins
  // Signal frames and sound packets the board did not make because its own thread came
  // to them too late (every pin misses those frames).
  uint64_t missedFrames = 0, missedAudioPackets = 0;
};

// The live pins in the order the job runs them and the report lists them.
inline constexpr const char* kLivePins[4] = {"preview", "main", "sub", "audio"};

// Sample frames in each sound packet the board makes: one buffer's worth, 6.75 ms.
inline constexpr uint64_t kBoardSoundPacket = 324;

// What the board let go or never made of a live pin's content between two of its counts
// (pictures, or sample frames for the sound): a signal frame it did not make is a
// picture missing on every picture pin.
uint64_t BoardLostOf(size_t pin, const BoardCounts& from, const BoardCounts& to);

// What the run came to. `progress` may be read from another thread while the pins run:
// each count rises as the job collects a buffer of that pin (with or without data),
// `running` is set while the pins run; the rest is filled in once the capture is over.
struct RunReport {
  struct Progress {
    std::atomic<uint64_t> buffers[4] = {};  // by kLivePins
    std::atomic<bool> running{false};
  } progress;
  bool captured = false;          // the live pins ran; `pins` holds their accounts
  std::vector<PinAccount> pins;   // by kLivePins
  // The virtual camera's video and audio pins, once their producer has pushed.
  std::vector<PinAccount> virtualPins;
  bool boardCounted = false;
  BoardCounts board;
  bool keptUp = false;            // every pin delivered every picture and all its sound at its rate
  int exitCode = -1;
  std::string failed;             // the stages that failed, as the last line names them
};

// The live pins' part of the summary, from their accounts: per pin what it delivered
// against what its source made, what was lost and how, and its timestamps; the board's
// own counts; whether the run kept up. A loss inside the system (a buffer lost or never
// returned, pictures out of order, timestamps going back, an access unit filling its
// buffer, a pin with something to deliver that delivered nothing) fails its stage; what a
// slow host costs is said, in counts.
void RenderAccounts(const RunReport& report, Summary& summary);
// One pin's lines of it, and the "keeping up" line (under `stage`) of a set of pins.
void RenderPin(const PinAccount& pin, Summary& summary);
void RenderKeepingUp(const std::vector<PinAccount>& pins, const std::string& stage, Summary& summary);

}  // namespace vorlix::capture
