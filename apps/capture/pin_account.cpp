#include "apps/capture/pin_account.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace vorlix::capture {

PinAccount::PinAccount(std::string name, Kind kind, double rate, Source source)
    : name_(std::move(name)), kind_(kind), rate_(rate), source_(source) {
  track_.sound = kind == Kind::Sound;
  lateness_.holdLimit = kStampHoldLimit;
  lateness_.threshold = kLate;
}

void DeliveryCounts::Add(const BufferSeen& b, bool sound) {
  if (!b.ok) {
    lost++;
    return;
  }
  if (buffers++ == 0) firstCollected = b.collected;
  bytes += b.bytes;
  written += b.written;
  if (b.written) buffersWritten++;
  if (b.filled) filled++;
  if (b.written && b.unread != Unread::No) unread[(size_t)b.unread]++;
  if (sound) {
    samples += b.samples;
    if (!b.bytes) empty++;
  } else if (b.bytes) {
    pictures++;
  } else {
    empty++;
    // Before the pin's first picture: a picture whose transfer began before the pin ran.
    if (!pictures) leadingEmpty++;
  }
  // The driver numbers the buffers it fills on the pin: a number that does not rise is a
  // fault, a number skipped cannot happen (a picture the board never sent gets none).
  if (b.numbered) {
    if (haveNumber_ && b.picture <= lastNumber_) disorder++;
    lastNumber_ = std::max(lastNumber_, b.picture);
    haveNumber_ = true;
  }
  if (b.patterned) {
    const int64_t between = (int64_t)(pictures - lastPatternPicture_);  // delivered since the last reading
    if (patterned && b.pattern <= lastPattern_)
      disorder++;
    else if (patterned && b.pattern - lastPattern_ > between)
      patternGaps += (uint64_t)(b.pattern - lastPattern_ - between);
    lastPattern_ = patterned ? std::max(lastPattern_, b.pattern) : b.pattern;
    lastPatternPicture_ = pictures;
    patterned++;
  }
}

int64_t Lateness::Measure(const BufferSeen& b, double period) {
  int64_t lateness = 0;
  // Late against its own time: collected after the clock passed it. The driver may hold
  // its times behind the clock, up to its hold limit; how far they stood behind at the
  // least over the buffers just before is its, not the client's.
  if (b.timed && b.clocked) {
    const int64_t behind = b.clock - (b.time - lead);
    int64_t held = 0;
    if (behindKept_) {
      held = *std::min_element(behindRing_, behindRing_ + std::min<uint64_t>(behindKept_, kBehindKept));
      held = std::clamp<int64_t>(held, 0, holdLimit);
    }
    lateness = std::max<int64_t>(lateness, behind - held);
    behindRing_[behindKept_++ % kBehindKept] = behind;
  }
  if (b.patterned && period > 0) {
    // The picture's age: its stamp (or without one its collection) past its source time
    // by the pattern's counter (one a signal frame), against the youngest picture before
    // it.
    const double age = (b.timed ? (double)(b.time - lead) : (double)b.collected) - (double)b.pattern * period;
    if (aged_++ == 0 || age < minAge_) minAge_ = age;
    lateness = std::max<int64_t>(lateness, std::llround(age - minAge_));
  }
  return lateness;
}

void Lateness::Count(uint64_t buffer, int64_t lateness) {
  if (lateness > threshold) late++;
  if (lateness > latest) {
    latest = lateness;
    latestBuffer = buffer;
  }
}

void Lateness::Settled(const TrackStep& step) {
  if (!step.settled) return;
  // What the burst gave back was late: the buffer after the hole by all of it, each
  // buffer after it by what was still to give back once it came.
  for (size_t i = 0; i < waiting_.size(); i++)
    Count(waiting_[i].buffer, std::max(waiting_[i].lateness, i == 0 ? step.back : step.back - waiting_[i].givenBack));
  waiting_.clear();
}

void Lateness::Take(uint64_t buffer, int64_t lateness, const TrackStep& step) {
  Settled(step);
  if (step.inHole)
    waiting_.push_back(Waiting{buffer, lateness, step.givenBack});
  else
    Count(buffer, lateness);
}

void PinAccount::Add(const BufferSeen& b) {
  const bool sound = kind_ == Kind::Sound;
  const uint64_t gaps = counts_.patternGaps;
  counts_.Add(b, sound);
  if (b.collected - run_ <= kStartAllowance) counts_.patternGapsAtStart += counts_.patternGaps - gaps;
  if (!b.ok) return;
  // One period of the pin's content: a picture (the exact period the stamped duration
  // stands for, its remainder cleared), or a sample frame.
  const double unit = sound            ? (rate_ > 0 ? 1e7 / rate_ : 0)
                      : b.duration > 0 ? 1e10 / (double)std::llround(1e10 / (double)b.duration)
                                       : (rate_ > 0 ? 1e7 / rate_ : 0);
  const double period = sound || unit <= 0 ? 0 : rate_ > 0 ? 1e7 / rate_ : unit;
  const int64_t lateness = lateness_.Measure(b, period);
  lateness_.Take(counts_.buffers, lateness, track_.Add(b, counts_.buffers, unit, rate_));
}

TrackStep TimestampTrack::Add(const BufferSeen& b, uint64_t number, double unit, double rate) {
  TrackStep step;
  auto settle = [&] {
    const TrackStep closed = Close();
    if (closed.settled) step = closed;
  };
  int64_t ahead = 0;
  bool burst = false;
  if (b.timed) {
    if (timed) {
      const int64_t step = b.time - lastTime_;
      if (step < 0) backwards++;
      // Times have their low bits cleared and carry the remainder of the exact rate.
      if (std::llabs(step - lastDuration_) <= 4)
        durationSteps++;
      else
        otherSteps++;
      minStep = timed == 1 ? step : std::min(minStep, step);
      maxStep = timed == 1 ? step : std::max(maxStep, step);
      // The driver's steps are the duration (and its carry); it keeps its times within
      // its drift window of the clock (half a duration, or the pin's own limit) and moves
      // them to the clock, or a millisecond on, only beyond that. A step further than
      // that past the pace the content comes at (a picture period of the pin's rate, or
      // the buffer's sound; the buffer's duration without either) is a hole, a step of
      // less than half a duration a burst. The duration the driver stamps need not be
      // that pace: a rate it snapped to may be faster than the pictures come (its times
      // fall behind, and a hole first takes back what they fell behind), or the input's
      // rate may be slower than the pictures pushed (its steps then alternate between
      // its duration and a millisecond, around the pace).
      const double period = sound ? (double)lastSamples_ * unit : rate > 0 ? 1e7 / rate : 0;
      const int64_t pace = period > 0 ? std::llround(period) : lastDuration_;
      const int64_t excess = step - pace - lag_;
      const int64_t window = std::max<int64_t>(lastDuration_ / 2, driftLimit);
      if (excess > window) {
        lag_ = 0;
        holes++;
        largestHole = std::max(largestHole, excess);
        settle();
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
        hole_.followsLoss = afterLoss_;
        hole_.waiting = 0;
      } else if (step < lastDuration_ / 2) {
        bursts++;
        burst = true;
        if (hole_.open) hole_.shortSteps += lastDuration_ - step;
      }
      if (excess <= window && !hole_.open) lag_ = std::max<int64_t>(0, lag_ + pace - step);
      // How far ahead of the clock the driver stamped this buffer. The hole is settled
      // once a buffer comes a duration after the one before, as the clock goes, with its
      // time back with the clock.
      if (b.clocked) ahead = std::max<int64_t>(0, b.time - lead - b.clock);
      if (hole_.open) hole_.ahead = ahead;
      const bool flowing = !b.clocked || b.clock - lastClock_ >= lastDuration_ / 2;
      if (hole_.open && hole_.buffer != number && !burst && flowing && ahead <= window) settle();
    }
    lastClock_ = b.clock;
    timed++;
    lastTime_ = b.time;
    lastDuration_ = b.duration;
    auto it = std::find_if(durations.begin(), durations.end(), [&](const auto& d) { return d.first == b.duration; });
    if (it == durations.end())
      durations.emplace_back(b.duration, 1);
    else
      it->second++;
  }
  if (hole_.open && hole_.waiting < kHoleKept) {
    hole_.waiting++;
    step.inHole = true;
    step.givenBack = hole_.shortSteps + ahead;
  }
  if (sound) lastSamples_ = b.samples;
  if (fromKey && b.written && b.referencesRead) {
    fileRead = true;
    if (!b.referencesLost) {
      inStretch_ = false;
    } else {
      if (!inStretch_) stretches_.push_back(Stretch{number, 0});
      inStretch_ = true;
      stretches_.back().units++;
    }
  } else if (fromKey && b.written) {
    // An IDR picture ends what follows every loss before it, whatever hole is open.
    if (b.key) afterLoss_ = false;
    if (hole_.open && !hole_.keySince) {
      if (b.key)
        hole_.keySince = true;
      else
        hole_.writtenBeforeKey++;
    } else if (afterLoss_) {
      losses.back().writtenBeforeKey++;
      writtenAfterLoss++;
    }
  }
  return step;
}

void TimestampTrack::TellStretches() {
  if (!fileRead) return;
  writtenAfterLoss = 0;
  for (LossAt& l : losses) l.writtenBeforeKey = 0;
  for (const Stretch& s : stretches_) {
    writtenAfterLoss += s.units;
    if (losses.empty()) continue;
    // The loss placed nearest before the stretch's end (the driver may place it a while
    // after the file shows it), else the first after it.
    LossAt* to = &losses.front();
    for (LossAt& l : losses)
      if (l.buffer <= s.first + s.units) to = &l;
    to->writtenBeforeKey += s.units;
  }
}

TrackStep TimestampTrack::Close() {
  struct Tell {
    TimestampTrack* t;
    ~Tell() { t->TellStretches(); }
  } tell{this};
  TrackStep step;
  if (!hole_.open) return step;
  hole_.open = false;
  // What the burst gave back of the hole was late (the lateness counts it); the rest is
  // lost, in whole buffers.
  const int64_t back = std::min(hole_.excess, hole_.shortSteps + hole_.ahead);
  step.settled = true;
  step.back = back;
  const int64_t lost = hole_.excess - back;
  const uint64_t units = hole_.unit > 0 ? (uint64_t)std::max<int64_t>(0, std::llround((double)lost / hole_.unit)) : 0;
  if (!units) {
    // No loss here: what was written while the hole was open still follows an earlier
    // loss, up to an IDR picture met meanwhile.
    if (hole_.followsLoss && !losses.empty()) {
      losses.back().writtenBeforeKey += hole_.writtenBeforeKey;
      writtenAfterLoss += hole_.writtenBeforeKey;
    }
    return step;
  }
  holeLost += units * hole_.perUnit;
  losses.push_back(LossAt{hole_.buffer, hole_.time, units * hole_.perUnit, hole_.writtenBeforeKey});
  writtenAfterLoss += hole_.writtenBeforeKey;
  // H.264: what is written from here on until the next IDR picture follows the loss too.
  afterLoss_ = !hole_.keySince;
  return step;
}

std::vector<int64_t> PinAccount::durations() const {
  std::vector<int64_t> out;
  for (const auto& d : track_.durations) out.push_back(d.first);
  std::sort(out.begin(), out.end());
  return out;
}

double PinAccount::StampedRate() const {
  int64_t duration = 0;
  uint64_t most = 0;
  for (const auto& [d, n] : track_.durations)
    if (n > most) {
      most = n;
      duration = d;
    }
  return duration > 0 ? 1e7 / (double)duration : 0;
}

uint64_t PinAccount::Expected() const {
  if (sourceMadeKnown_) return sourceMade_;
  if (source_ == Source::Nothing || rate_ <= 0 || stop_ <= run_) return 0;
  return (uint64_t)std::floor(rate_ * (double)(stop_ - run_) / 1e7 + 1e-9);
}

uint64_t PinAccount::Delivered() const {
  if (kind_ == Kind::Sound) return counts_.samples;
  return source_ == Source::EmptyBuffers ? counts_.buffers : counts_.pictures;
}

uint64_t PinAccount::LostInRun() const {
  // The pattern's gaps are pictures lost between two delivered; the board's count also
  // holds those it let go or never made before the first or after the last.
  return std::max({counts_.patternGaps - counts_.patternGapsAtStart, boardLost_, lostInHoles()});
}

uint64_t PinAccount::lostInHoles() const {
  // What the start of the run lacked is not the holes' either.
  const uint64_t expected = Expected(), delivered = Delivered() + MissingAtStart();
  return std::min(track_.holeLost, expected > delivered ? expected - delivered : 0);
}

uint64_t PinAccount::MissingAtStop() const {
  const uint64_t expected = Expected(), delivered = Delivered(), lost = LostInRun() + MissingAtStart();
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
  const bool lostToEmpty = source_ == Source::Content && counts_.empty > counts_.leadingEmpty;
  return !DeliveredNothing() && !Short() && !LostInRun() && !lostToEmpty && !FirstCameLate() && !lateness_.late;
}

}  // namespace vorlix::capture
