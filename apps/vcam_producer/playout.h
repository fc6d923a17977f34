// The producer's playout: a source played on the pin's clock through a Producer, as the
// stand-alone producer and the main job's virtual camera both run it. At each tick of the
// pin the newest source picture whose time has come is pushed (the test pattern's next
// number without a file), then the sound due by the tick's end in whole buffers; after the
// last tick the rest of the sound, its last buffer closed with silence. With a clock, each
// tick is paced against its own deadline and a tick whose whole interval has already
// passed is skipped, as a live source's picture would be.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "apps/vcam_producer/producer.h"
#include "apps/vcam_producer/sources.h"

namespace vorlix::vcam {

// Sound buffers in one push at most: a push finds only the buffers the pin has taken in.
inline constexpr uint64_t kAudioBuffersPerPush = 4;

// What the playout did.
struct PlayoutCounts {
  bool noPicture = false;       // the file gave no picture: nothing was pushed
  bool refused = false;         // a push was refused; the playout stopped there
  uint64_t ticks = 0;           // the pin's ticks run
  uint64_t pushed = 0;          // pictures pushed
  uint64_t sourcePictures = 0;  // the file's pictures read and reached
  uint64_t repeated = 0;        // ticks that showed a picture again
  uint64_t neverShown = 0;      // the file's pictures no tick showed
  uint64_t lateTicks = 0;       // ticks skipped, their interval gone by
  uint64_t soundPushed = 0;     // bytes, the closing silence included
  uint64_t soundPadding = 0;    // silence closing the last buffer
  uint64_t soundLeft = 0;       // sound made and never pushed
  // A file's own, in the pin's time (its first tick shows the file's first picture): the
  // gaps in its pictures' and its sound's times before the last tick's end, and, once the
  // file has ended, where its pictures and its sound end (-1: not known).
  std::vector<FileGap> pictureGaps, soundGaps;
  int64_t picturesEnd = -1, soundEnd = -1;
};

// Where the playout meets its host; each part optional.
struct PlayoutHost {
  // The clock ticks are paced on (100 ns) and a wait of that many on it; without them the
  // ticks go as fast as the pushes are taken.
  std::function<int64_t()> now;
  std::function<void(int64_t)> wait;
  // After each tick's pushes, and between two pushes of one tick's sound (the buffers the
  // pin completed go back to it before the next part).
  std::function<void()> afterTick, betweenSound;
  // Each tick as it is done, with the counts so far.
  std::function<void(const PlayoutCounts&)> progress;
};

// Plays `file` (null: the numbered test pattern and a 1 kHz tone), with its sound when
// `sound`, for at most `maxTicks` ticks of the video format's interval (fewer when the
// file ends first) through a producer already started with these formats.
PlayoutCounts Playout(Producer& producer, const VideoFormat& video, const AudioFormat& audio, FileSource* file,
                      bool sound, uint64_t maxTicks, const PlayoutHost& host);

}  // namespace vorlix::vcam
