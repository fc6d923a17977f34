#include "apps/capture/pin_account.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace vorlix::capture {

void PinAccount::Add(const BufferSeen& b) {
  if (!b.ok) {
    lost_++;
    return;
  }
  if (buffers_++ == 0) firstCollected_ = b.collected;
  bytes_ += b.bytes;
  written_ += b.written;
  if (b.written) buffersWritten_++;
  if (kind_ == Kind::Sound) {
    samples_ += b.samples;
    if (!b.bytes) empty_++;
  } else if (b.bytes) {
    pictures_++;
  } else {
    empty_++;
    // Before the pin's first picture: a picture whose transfer began before the pin ran.
    if (!pictures_) leadingEmpty_++;
  }
  if (b.numbered) {
    if (haveNumber_ && b.picture <= lastNumber_)
      disorder_++;
    else if (haveNumber_ && b.picture > lastNumber_ + 1)
      numberGaps_ += (uint64_t)(b.picture - lastNumber_ - 1);
    lastNumber_ = std::max(lastNumber_, b.picture);
    haveNumber_ = true;
  }
  if (b.patterned) {
    if (patterned_ && b.pattern <= lastPattern_)
      disorder_++;
    else if (patterned_ && b.pattern > lastPattern_ + 1)
      patternGaps_ += (uint64_t)(b.pattern - lastPattern_ - 1);
    lastPattern_ = patterned_ ? std::max(lastPattern_, b.pattern) : b.pattern;
    patterned_++;
  }
  if (b.timed) {
    if (timed_) {
      const int64_t step = b.time - lastTime_;
      if (step < 0) backwards_++;
      // Times have their low bits cleared and carry the remainder of the exact rate.
      if (std::llabs(step - lastDuration_) <= 4)
        durationSteps_++;
      else
        otherSteps_++;
      minStep_ = timed_ == 1 ? step : std::min(minStep_, step);
      maxStep_ = timed_ == 1 ? step : std::max(maxStep_, step);
    }
    timed_++;
    lastTime_ = b.time;
    lastDuration_ = b.duration;
    auto it = std::find_if(durations_.begin(), durations_.end(), [&](const auto& d) { return d.first == b.duration; });
    if (it == durations_.end())
      durations_.emplace_back(b.duration, 1);
    else
      it->second++;
  }
}

std::vector<int64_t> PinAccount::durations() const {
  std::vector<int64_t> out;
  for (const auto& d : durations_) out.push_back(d.first);
  std::sort(out.begin(), out.end());
  return out;
}

double PinAccount::StampedRate() const {
  int64_t duration = 0;
  uint64_t most = 0;
  for (const auto& [d, n] : durations_)
    if (n > most) {
      most = n;
      duration = d;
    }
  return duration > 0 ? 1e7 / (double)duration : 0;
}

uint64_t PinAccount::Expected() const {
  if (source_ == Source::Nothing || rate_ <= 0 || stop_ <= run_) return 0;
  return (uint64_t)std::floor(rate_ * (double)(stop_ - run_) / 1e7 + 1e-9);
}

uint64_t PinAccount::Delivered() const {
  if (kind_ == Kind::Sound) return samples_;
  return source_ == Source::EmptyBuffers ? buffers_ : pictures_;
}

uint64_t PinAccount::Short() const {
  const uint64_t expected = Expected(), delivered = Delivered();
  const uint64_t inFlight = (uint64_t)std::ceil(rate_ * (double)kInFlight / 1e7);
  return expected > delivered + inFlight ? expected - delivered : 0;
}

double PinAccount::DeliveredRate() const {
  const double seconds = RunSeconds();
  return seconds > 0 ? (double)Delivered() / seconds : 0;
}

bool PinAccount::DeliveredNothing() const { return source_ != Source::Nothing && Delivered() == 0; }

bool PinAccount::KeptUp() const {
  if (source_ == Source::Nothing) return true;
  const bool lostToEmpty = source_ == Source::Content && empty_ > leadingEmpty_;
  return !DeliveredNothing() && !Short() && !numberGaps_ && !patternGaps_ && !lostToEmpty && !FirstCameLate();
}

}  // namespace vorlix::capture
