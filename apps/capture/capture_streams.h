// The main job's capture: channel 0 of the encoder board, run as an application runs it
// through Kernel Streaming: a YV12 preview pin, the H.264 main and sub stream pins and
// the audio pin, each on the graph's reference clock; what they deliver is written to
// files and summed up.
#pragma once

#include <filesystem>
#include <functional>

#include "apps/capture/live_pins.h"
#include "apps/capture/report.h"

namespace vorlix::capture {

struct CaptureSettings {
  std::filesystem::path out;  // preview.yuv, preview.png, main.h264, sub.h264, audio.wav, frames.csv
  double seconds = 0;         // machine time the pins run
  bool noSignal = false;      // the input is unplugged: the driver's own pictures and silence
  // The board's own counts as they stand (read at RUN and at STOP); none when empty.
  std::function<BoardCounts()> boardCounts;
  // Tells the board the machine times of RUN and of the end of what the run's start may
  // lack: its counts of what it did not make are placed by them (none when empty).
  std::function<void(int64_t run, int64_t startEnds)> markBoardCounts;
  // The access units from one IDR picture to the next the board's encoder makes for an
  // H.264 pin, as it was told them (read at RUN); none (0: not known) when empty.
  std::function<uint32_t(LivePin)> groupOfPictures;
  // The client collects nothing from `pauseAt` seconds after RUN for `pauseFor` seconds.
  double pauseAt = 0, pauseFor = 0;
};

// Opens channel 0's video and audio capture filters, creates and runs the four pins for
// `seconds`, then stops every pin and closes the filters (their close saves the
// settings). Every stage and its result go to `summary`, each pin's account to `report`
// (its progress counts while the pins run); a loss inside the system (see RenderAccounts)
// or a file that cannot be written fails the run.
void CaptureChannel0(const CaptureSettings& settings, Summary& summary, RunReport& report);

}  // namespace vorlix::capture
