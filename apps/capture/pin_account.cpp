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
  // The driver numbers the buffers it fills on the pin: a number that does not rise is a
  // fault, a number skipped cannot happen (a picture the board never sent gets none).
  if (b.numbered) {
    if (haveNumber_ && b.picture <= lastNumber_) disorder_++;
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
  // One period of the pin's content: a picture (the exact period the stamped duration
  // stands for, its remainder cleared), or a sample frame.
  const bool sound = kind_ == Kind::Sound;
  const double unit = sound ? (rate_ > 0 ? 1e7 / rate_ : 0)
                            : b.duration > 0 ? 1e10 / (double)std::llround(1e10 / (double)b.duration)
                                             : (rate_ > 0 ? 1e7 / rate_ : 0);
  const uint64_t number = buffers_;  // this buffer's, from 1
  int64_t lateness = 0, ahead = 0;
  bool burst = false;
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
      // The driver's steps are the duration (and its carry); it keeps its times within
      // half a duration of the clock (sound: 10 ms) and moves them to the clock, or a
      // millisecond on, only beyond that. A step further than that past the pace the
      // content comes at (a buffer's duration, or a picture period of the pin's rate
      // when the driver stamped a shorter one) is a hole, a step of less than half a
      // duration a burst. A hole first takes back what the times had fallen behind that
      // pace (a rate the driver snapped to that is faster than the pictures come).
      const double period = sound ? (double)lastSamples_ * unit : rate_ > 0 ? 1e7 / rate_ : 0;
      const int64_t pace = std::max<int64_t>(lastDuration_, std::llround(period));
      const int64_t excess = step - pace - lag_;
      const int64_t window = std::max<int64_t>(lastDuration_ / 2, sound ? 100000 : 0);
      if (excess > window) {
        lag_ = 0;
        holes_++;
        largestHole_ = std::max(largestHole_, excess);
        CloseHole();
        hole_.open = true;
        hole_.buffer = number;
        hole_.time = b.time;
        hole_.excess = excess;
        hole_.shortSteps = 0;
        hole_.ahead = 0;
        hole_.perUnit = sound && lastSamples_ ? lastSamples_ : 1;
        hole_.unit = (double)hole_.perUnit * unit;
        hole_.keySince = false;
        hole_.writtenBeforeKey = 0;
        hole_.since.clear();
      } else if (step < lastDuration_ / 2) {
        bursts_++;
        burst = true;
        if (hole_.open) hole_.shortSteps += lastDuration_ - step;
      }
      if (excess <= window && !hole_.open) lag_ = std::max<int64_t>(0, lag_ + pace - step);
      // How far ahead of the clock the driver stamped this buffer. The hole is settled
      // once a buffer comes a duration after the one before, as the clock goes, with its
      // time back with the clock.
      if (b.clocked) ahead = std::max<int64_t>(0, b.time - lead_ - b.clock);
      if (hole_.open) hole_.ahead = ahead;
      const bool flowing = !b.clocked || b.clock - lastClock_ >= lastDuration_ / 2;
      if (hole_.open && hole_.buffer != number && !burst && flowing && ahead <= window) CloseHole();
    }
    lastClock_ = b.clock;
    timed_++;
    lastTime_ = b.time;
    lastDuration_ = b.duration;
    auto it = std::find_if(durations_.begin(), durations_.end(), [&](const auto& d) { return d.first == b.duration; });
    if (it == durations_.end())
      durations_.emplace_back(b.duration, 1);
    else
      it->second++;
    // Late against its own time: collected after the clock passed it. The driver may
    // hold its times up to 100 ms behind the clock; how far they stood behind at the
    // least over the buffers just before is its, not the client's.
    if (b.clocked) {
      const int64_t behind = b.clock - (b.time - lead_);
      int64_t held = 0;
      if (behindKept_) {
        held = *std::min_element(behindRing_, behindRing_ + std::min<uint64_t>(behindKept_, kBehindKept));
        held = std::clamp<int64_t>(held, 0, kDriftHold);
      }
      lateness = std::max<int64_t>(lateness, behind - held);
      behindRing_[behindKept_++ % kBehindKept] = behind;
    }
  }
  if (b.patterned && unit > 0 && !sound) {
    // The picture's age by the pattern's counter (one a signal frame), against the
    // youngest picture before it.
    const double age = (double)b.collected - (double)b.pattern * (rate_ > 0 ? 1e7 / rate_ : unit);
    if (patterned_ == 1 || age < minAge_) minAge_ = age;
    lateness = std::max<int64_t>(lateness, std::llround(age - minAge_));
  }
  if (hole_.open && hole_.since.size() < kHoleKept)
    hole_.since.emplace_back(lateness, hole_.shortSteps + ahead);
  else
    CountLate(number, lateness);
  if (sound) lastSamples_ = b.samples;
  if (fromKey_ && b.written) {
    if (hole_.open && !hole_.keySince) {
      if (b.key)
        hole_.keySince = true;
      else
        hole_.writtenBeforeKey++;
    } else if (afterLoss_) {
      if (b.key) {
        afterLoss_ = false;
      } else {
        losses_.back().writtenBeforeKey++;
        writtenAfterLoss_++;
      }
    }
  }
}

void PinAccount::CountLate(uint64_t buffer, int64_t lateness) {
  if (lateness > kLate) late_++;
  if (lateness > latest_) {
    latest_ = lateness;
    latestBuffer_ = buffer;
  }
}

void PinAccount::CloseHole() {
  if (!hole_.open) return;
  hole_.open = false;
  // What the burst gave back was late: the buffer after the hole by all of it, each
  // buffer after it by what was still to give back once it came.
  const int64_t late = std::min(hole_.excess, hole_.shortSteps + hole_.ahead);
  for (size_t i = 0; i < hole_.since.size(); i++)
    CountLate(hole_.buffer + i, std::max(hole_.since[i].first, i == 0 ? late : late - hole_.since[i].second));
  // The rest is lost, in whole buffers.
  const int64_t lost = hole_.excess - late;
  const uint64_t units =
      hole_.unit > 0 ? (uint64_t)std::max<int64_t>(0, std::llround((double)lost / hole_.unit)) : 0;
  if (!units) return;
  holeLost_ += units * hole_.perUnit;
  losses_.push_back(LossAt{hole_.buffer, hole_.time, units * hole_.perUnit, hole_.writtenBeforeKey});
  writtenAfterLoss_ += hole_.writtenBeforeKey;
  // H.264: what is written from here on until the next IDR picture follows the loss too.
  afterLoss_ = !hole_.keySince;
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

uint64_t PinAccount::LostInRun() const {
  // The pattern's gaps are pictures lost between two delivered; the board's count also
  // holds those it let go or never made before the first or after the last.
  return std::max({patternGaps_, boardLost_, lostInHoles()});
}

uint64_t PinAccount::lostInHoles() const {
  const uint64_t expected = Expected(), delivered = Delivered();
  return std::min(holeLost_, expected > delivered ? expected - delivered : 0);
}

uint64_t PinAccount::MissingAtStop() const {
  const uint64_t expected = Expected(), delivered = Delivered(), lost = LostInRun();
  return expected > delivered + lost ? expected - delivered - lost : 0;
}

uint64_t PinAccount::Short() const {
  const uint64_t inFlight = (uint64_t)std::ceil(rate_ * (double)kInFlight / 1e7);
  return MissingAtStop() > inFlight ? MissingAtStop() : 0;
}

double PinAccount::DeliveredRate() const {
  const double seconds = RunSeconds();
  return seconds > 0 ? (double)Delivered() / seconds : 0;
}

bool PinAccount::DeliveredNothing() const { return source_ != Source::Nothing && Delivered() == 0; }

bool PinAccount::KeptUp() const {
  if (source_ == Source::Nothing) return true;
  const bool lostToEmpty = source_ == Source::Content && empty_ > leadingEmpty_;
  return !DeliveredNothing() && !Short() && !LostInRun() && !lostToEmpty && !FirstCameLate() && !late_;
}

}  // namespace vorlix::capture
