// The live pins the job runs on channel 0, one row per kind: what each is called, the file
// it fills, what it carries and asks for, and the board's number for its source. The
// board's counts, the progress, the files and the report all meet a pin through its row,
// by its kind, never by a position of their own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/board/encoder_core.h"

namespace vorlix::capture {

// The kinds, in the order the job creates and runs the pins and the report lists them.
enum class LivePin : uint8_t { Preview, Main, Sub, Audio, Count };
inline constexpr size_t kLivePinCount = (size_t)LivePin::Count;

// What a pin's buffers hold.
enum class Carries : uint8_t { Pictures, AccessUnits, Sound };

// The board's sources, numbered as its per-source counts are (what it made and dropped of each).
using platform::board::BoardSource;
inline constexpr size_t kBoardSources = platform::board::kBoardSources;

struct LivePinRow {
  LivePin pin;
  const char* name;  // in the summary, frames.csv and the progress
  const char* file;  // under the output folder
  Carries carries;
  const char* compression;  // the picture pins' four-character code; none for the sound
  long width, height;       // the picture pins' size
  BoardSource boardSource;  // the board's source of what the pin carries
};

// The sizes the picture pins ask for: the 1080-line input at a quarter for the preview, at
// full size for the main stream and at half for the sub stream, the sizes the board makes
// from it without cropping.
inline constexpr long kPreviewWidth = 480, kPreviewHeight = 270;
inline constexpr long kMainWidth = 1920, kMainHeight = 1080;
inline constexpr long kSubWidth = 960, kSubHeight = 540;

inline constexpr LivePinRow kLivePins[kLivePinCount] = {
    {LivePin::Preview, "preview", "preview.yuv", Carries::Pictures, "YV12", kPreviewWidth, kPreviewHeight,
     platform::board::kPreviewSource},
    {LivePin::Main, "main", "main.h264", Carries::AccessUnits, "H264", kMainWidth, kMainHeight,
     platform::board::kMainSource},
    {LivePin::Sub, "sub", "sub.h264", Carries::AccessUnits, "X264", kSubWidth, kSubHeight, platform::board::kSubSource},
    {LivePin::Audio, "audio", "audio.wav", Carries::Sound, nullptr, 0, 0, platform::board::kAudioSource},
};

constexpr const LivePinRow& LivePinRowOf(LivePin pin) { return kLivePins[(size_t)pin]; }
constexpr size_t IndexOf(LivePin pin) { return (size_t)pin; }

// Every row stands at its kind's place, and no two pins share a board source, which lies
// within the board's counts: a pin added without its own row and source does not build.
constexpr bool LivePinTableHolds() {
  for (size_t i = 0; i < kLivePinCount; i++) {
    if ((size_t)kLivePins[i].pin != i || kLivePins[i].boardSource >= kBoardSources) return false;
    for (size_t j = 0; j < i; j++)
      if (kLivePins[j].boardSource == kLivePins[i].boardSource) return false;
  }
  return true;
}
static_assert(LivePinTableHolds(), "one row per live pin kind, at its place, each with a board source of its own");

}  // namespace vorlix::capture
