// The pin tick schedule of a source.
#include "apps/vcam_producer/schedule.h"

namespace vorlix::vcam {

std::vector<size_t> PlanTicks(const std::vector<int64_t>& times, int64_t end, int64_t interval) {
  std::vector<size_t> plan;
  if (times.empty() || interval <= 0) return plan;
  size_t shown = 0;
  for (uint64_t tick = 0; !PastEnd(tick, interval, end); tick++) {
    const int64_t now = TickTime(tick, interval);
    while (shown + 1 < times.size() && PictureDue(times[shown + 1], now)) shown++;
    plan.push_back(shown);
  }
  return plan;
}

uint64_t SoundDue(uint64_t tick, int64_t interval, uint32_t samplesPerSec) {
  // Whole sample frames by the end of the tick, then whole buffers of them.
  const unsigned __int128 samples = (unsigned __int128)(tick + 1) * (uint64_t)interval * samplesPerSec / 10000000u;
  return (uint64_t)samples / kAudioBufferSamples * kAudioBufferSamples;
}

}  // namespace vorlix::vcam
