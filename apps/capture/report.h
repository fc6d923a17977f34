// The main job's summary: one line per stage and how it went; every stage that fails is
// named again in the last line, and fails the run.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "apps/capture/live_pins.h"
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
  // By the board's source (a live pin's row names its own): the preview pictures announced
  // to the host, the access units, the sound packets.
  uint64_t made[kBoardSources] = {};
  uint64_t droppedResponses = 0;         // pictures, access units and packets dropped: no room left on the board
  uint64_t dropped[kBoardSources] = {};  // of those, by the board's source
  // Signal frames and sound packets the board did not make because its own thread came
  // to them too late (every pin misses those frames).
  uint64_t missedFrames = 0, missedAudioPackets = 0;
  // Of those, the ones due before RUN (the board's thread came to them after it) and the
  // ones due in the run's start allowance: neither is lost in the run.
  uint64_t missedFramesBeforeRun = 0, missedAudioPacketsBeforeRun = 0;
  uint64_t missedFramesAtStart = 0, missedAudioPacketsAtStart = 0;
};

// What the board counted from `from` to `to`.
BoardCounts BoardCountsBetween(const BoardCounts& from, const BoardCounts& to);

// Sample frames in each sound packet the board makes: one buffer's worth, 6.75 ms.
inline constexpr uint64_t kBoardSoundPacket = 324;

// What the board let go or never made of a live pin's content between two of its counts
// (pictures, or sample frames for the sound): a signal frame it did not make is a
// picture missing on every picture pin. What it did not make in the run's start allowance
// is not lost: BoardMissedAtStartOf gives it.
uint64_t BoardLostOf(LivePin pin, const BoardCounts& from, const BoardCounts& to);
uint64_t BoardMissedAtStartOf(LivePin pin, const BoardCounts& from, const BoardCounts& to);

// What the virtual camera's producer pushed, against what came back on its pins.
struct VirtualPush {
  uint64_t frames = 0;            // pictures pushed, one a tick
  uint64_t framesDelivered = 0;   // pictures the video pin delivered
  uint64_t missingByNumber = 0;   // the test pattern's numbers not seen among them
  // From a file (not the test pattern): its pictures, and what the ticks made of them.
  bool fromFile = false;
  uint64_t filePictures = 0;
  bool deinterlaced = false;      // the file's pictures are its fields
  uint64_t shownAgain = 0;        // ticks that showed a picture again
  uint64_t neverShown = 0;
  uint64_t damaged = 0;           // pictures the decoder could not make whole
  uint64_t ticks = 0;             // of the pin's clock, pushed or skipped
  int64_t tickDuration = 0;       // 100 ns units
  uint64_t lateTicks = 0;         // skipped: the producer came to them too late
  uint64_t soundBytesPerSecond = 0;
  uint64_t soundBytes = 0;        // pushed, in whole buffers
  uint64_t soundPadding = 0;      // of them silence closing the last buffer
  uint64_t soundDelivered = 0;    // bytes the audio pin delivered
  uint64_t soundLeft = 0;         // bytes the producer had and did not push
  bool soundEnded = false;        // the source's sound was over (the test pattern's, or the file ended)
  // The sound lost in holes in the audio pin's timestamps (sample frames): what the file's
  // own gaps in its sound explain, and the rest, the host's (the producer late for it).
  uint64_t soundFileHoles = 0, soundHostHoles = 0;
  uint64_t soundSamplesPerSecond = 0;
  // A file's: the gaps in its pictures' times (the picture before shown on) and their
  // time, and where its pictures and its sound end in the pin's time (100 ns; -1: not
  // known, the run ended before the file).
  uint64_t pictureGaps = 0;
  int64_t pictureGapTime = 0;
  int64_t picturesEnd = -1, soundEnd = -1;
  double PictureSeconds() const { return (double)ticks * (double)tickDuration / 1e7; }
  double SoundSeconds() const {
    return soundBytesPerSecond ? (double)(soundBytes - soundPadding) / (double)soundBytesPerSecond : 0;
  }
};

// What the run came to. `progress` may be read from another thread while the pins run:
// each count rises as the job collects a buffer of that pin (with or without data),
// `running` is set while the pins run; the rest is filled in once the capture is over.
struct RunReport {
  struct Progress {
    std::atomic<uint64_t> buffers[kLivePinCount] = {};  // by the live pin's kind (IndexOf)
    std::atomic<bool> running{false};
  } progress;
  bool captured = false;          // the live pins ran; `pins` holds their accounts
  std::vector<PinAccount> pins;   // by the live pin's kind (IndexOf), as kLivePins lists them
  // The virtual camera's video and audio pins, once their producer has pushed, and what
  // the producer pushed.
  std::vector<PinAccount> virtualPins;
  bool virtualPushed = false;
  VirtualPush virtualPush;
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
// `alsoBehind`: what kept the pins from keeping up that their accounts do not hold.
void RenderKeepingUp(const std::vector<PinAccount>& pins, const std::string& stage, Summary& summary,
                     const std::vector<std::string>& alsoBehind = {});
// The virtual pins' part: each pin's lines, what was pushed against what came back (every
// pushed picture, in number order, and every byte of sound), the pictures' time against
// the sound's, whose the holes in the sound's timestamps are (the file's or the host's),
// and whether they kept up: not where the producer skipped a tick or the host put a hole
// in the sound's times.
void RenderVirtual(const RunReport& report, Summary& summary);

}  // namespace vorlix::capture
