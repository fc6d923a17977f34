// How a producer plays a source on a pin's clock: the pin takes a picture every interval,
// and at each of its ticks the producer pushes the newest source picture whose time has
// come, as a live source would; pictures of a faster source are dropped and those of a
// slower one shown again. The sound goes on the source's clock too, in whole buffers of
// the length the driver stamps on each (1,024 sample frames), so no push leaves part of a
// buffer behind.
//
// Times are in 100 ns units from the source's first picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorlix::vcam {

// Sample frames in each audio buffer.
inline constexpr uint64_t kAudioBufferSamples = 1024;

// The time of pin tick `tick` (tick 0 shows the first picture).
inline int64_t TickTime(uint64_t tick, int64_t interval) { return (int64_t)tick * interval; }

// Whether a source picture at `pictureTime` has come by tick time `tickTime`.
inline bool PictureDue(int64_t pictureTime, int64_t tickTime) { return pictureTime <= tickTime; }

// Whether tick `tick` lies past a source whose last picture ends at `end`.
inline bool PastEnd(uint64_t tick, int64_t interval, int64_t end) { return TickTime(tick, interval) >= end; }

// The source picture each pin tick shows, for pictures at `times` (ascending, the first
// at 0) ending at `end`: one entry per tick until the source ends.
std::vector<size_t> PlanTicks(const std::vector<int64_t>& times, int64_t end, int64_t interval);

// The sample frames of sound due once the pin's ticks up to and including `tick` have
// passed (the end of that tick's interval), in whole buffers.
uint64_t SoundDue(uint64_t tick, int64_t interval, uint32_t samplesPerSec);

// The deadline of tick `tick` on a clock that read `start` at tick 0: ticks are paced
// against these fixed times, so the time the work takes does not add up over a run.
inline int64_t Deadline(int64_t start, uint64_t tick, int64_t interval) { return start + TickTime(tick, interval); }

// Paces the ticks of a run that started at `start` on some clock.
class TickPacer {
 public:
  TickPacer(int64_t start, int64_t interval) : start_(start), interval_(interval) {}
  int64_t start() const { return start_; }
  // Whether tick `tick`'s whole interval has passed by `now`: a live source's picture of
  // that tick is gone, so it is skipped.
  bool Late(uint64_t tick, int64_t now) const { return now >= Deadline(start_, tick + 1, interval_); }
  // How long to wait at `now`, once tick `tick`'s work is done, for the next tick.
  int64_t WaitAfter(uint64_t tick, int64_t now) const {
    const int64_t next = Deadline(start_, tick + 1, interval_);
    return next > now ? next - now : 0;
  }

 private:
  int64_t start_, interval_;
};

}  // namespace vorlix::vcam
