// What one capture pin delivered over a run, against what its source made in that time:
// fed one completed buffer at a time, it holds the one definition of a pin's rate and of
// its having kept up.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vorlix::capture {

// One buffer as the client collected it.
struct BufferSeen {
  bool ok = true;            // completed with success (else lost inside the system)
  uint64_t bytes = 0;        // the data it carries
  uint64_t written = 0;      // of those, the bytes the job wrote to the pin's file
  uint64_t samples = 0;      // sound: the sample frames it carries
  bool numbered = false;     // carries the driver's picture number
  int64_t picture = 0;
  bool patterned = false;    // a picture of the test pattern, its counter read
  int64_t pattern = 0;
  bool timed = false;        // carries a presentation time
  int64_t time = 0, duration = 0;  // 100 ns
  int64_t collected = 0;     // machine time the client collected it (100 ns)
  bool clocked = false;      // the graph's clock was read as the client collected it
  int64_t clock = 0;         // that reading, on the presentation times' clock (100 ns)
  bool key = false;          // H.264: the access unit holds an IDR picture
};

// Where a pin's content was lost in the run, as a hole in its timestamps shows it: the
// buffer after the loss (its number in the pin's order from 1, its presentation time),
// how much went (pictures or sample frames) and, for H.264, the access units written
// from it until the next IDR picture.
struct LossAt {
  uint64_t buffer = 0;
  int64_t time = 0;
  uint64_t units = 0;
  uint64_t writtenBeforeKey = 0;
};

class PinAccount {
 public:
  enum class Kind { Pictures, Sound };
  // What the pin's source makes while it runs: pictures or sound, pictures whose buffers
  // come back empty (an encoder without input: the pin's clock still runs), or nothing.
  enum class Source { Content, EmptyBuffers, Nothing };

  // A picture or sound this late is still on its way, not lost: the in-flight time of the
  // path from the board to the client, a few frame periods. It forgives only what was
  // still on its way at STOP; a buffer that reached the client later than this is late.
  static constexpr int64_t kInFlight = 1000000;  // 0.1 s
  static constexpr int64_t kLate = kInFlight;

  PinAccount() = default;
  PinAccount(std::string name, Kind kind, double rate, Source source)
      : name_(std::move(name)), kind_(kind), rate_(rate), source_(source) {}

  // The run's start (the pins set to run) and stop (the first pin set to stop).
  void Start(int64_t run) { run_ = run; }
  void Stop(int64_t stop) {
    stop_ = stop;
    CloseHole();
  }
  // After the last buffer: settles a hole in the timestamps still open (Stop does too).
  void Finish() { CloseHole(); }
  void Add(const BufferSeen& b);
  // After the stop: a buffer the stop flushed back, and the buffers submitted but never
  // returned.
  void Flushed() { flushed_++; }
  void NotReturned(uint64_t n) { notReturned_ = n; }
  // The driver's own count for the pin, as its dropped-frames property answers it.
  void PinCounts(int64_t pictures, int64_t dropped) {
    pinCounted_ = true;
    pinPictures_ = pictures;
    pinDropped_ = dropped;
  }
  // How far ahead of the clock the driver stamps the pin's buffers (its sound is stamped
  // 120 ms ahead): a buffer is late by what its collection's clock reading passes its
  // presentation time less this.
  void StampLead(int64_t lead) { lead_ = lead; }
  // The board's count of this pin's content it let go or never made from RUN to STOP.
  void BoardLost(uint64_t units) {
    boardCounted_ = true;
    boardLost_ = std::max(boardLost_, units);
  }

  const std::string& name() const { return name_; }
  // Why a source of Nothing has nothing to deliver, as the summary says it.
  void NothingBecause(std::string why) { nothingWhy_ = std::move(why); }
  const std::string& nothingWhy() const { return nothingWhy_; }
  Kind kind() const { return kind_; }
  Source source() const { return source_; }
  double askedRate() const { return rate_; }
  double RunSeconds() const { return stop_ > run_ ? (double)(stop_ - run_) / 1e7 : 0; }

  // Pictures or sample frames: what the source made from RUN to STOP at the asked rate,
  // and what the pin delivered of it.
  uint64_t Expected() const;
  // (An encoder without input: its empty buffers, one a picture period.)
  uint64_t Delivered() const;
  // What is missing against the source at STOP beyond what was lost in the run: 0 when
  // it is no more than what may still have been on its way then.
  uint64_t Short() const;
  // Content lost in the middle of the run, whatever its size: the largest of the
  // pattern's gaps, the holes in the timestamps no burst gave back, and the board's own
  // count of what it let go or never made for the pin (what the board counts shows as a
  // hole too once it passes the driver's drift window; what the driver had no buffer for
  // shows only as a hole).
  uint64_t LostInRun() const;
  // What is missing beyond what was lost in the run: never made or still on its way at
  // STOP (the allowance covers this part only).
  uint64_t MissingAtStop() const;
  // Delivered a second over the whole run, RUN to STOP.
  double DeliveredRate() const;
  // When the first buffer came, after RUN (100 ns); -1 without one.
  int64_t FirstLate() const { return buffers_ ? firstCollected_ - run_ : -1; }
  bool FirstCameLate() const { return buffers_ && FirstLate() > kInFlight; }
  // Every picture and all the sound at the asked rate: nothing lost in the run (by the
  // pattern's counter or the board's counts), nothing missing against the clock beyond
  // what was on its way at STOP, no picture lost to an empty buffer once the pin
  // delivered, the first buffer in time and no buffer late.
  bool KeptUp() const;
  // Had something to deliver and delivered none of it.
  bool DeliveredNothing() const;
  // Losses inside the system, whatever the host's speed: each fails the run.
  bool Faulty() const { return lost_ || notReturned_ || disorder_ || backwards_ || filled_; }

  uint64_t buffers() const { return buffers_; }  // completed while running, with or without data
  uint64_t pictures() const { return pictures_; }
  uint64_t samples() const { return samples_; }
  uint64_t empty() const { return empty_; }
  uint64_t leadingEmpty() const { return leadingEmpty_; }
  uint64_t lost() const { return lost_; }
  uint64_t notReturned() const { return notReturned_; }
  uint64_t flushed() const { return flushed_; }
  uint64_t bytesDelivered() const { return bytes_; }
  uint64_t bytesWritten() const { return written_; }
  uint64_t missingByPattern() const { return patternGaps_; }
  bool boardCounted() const { return boardCounted_; }
  uint64_t boardLost() const { return boardLost_; }
  // Lateness: how late each buffer reached the client, the largest of: its collection's
  // clock reading past its presentation time (less the stamping lead, and less what the
  // driver's times stood behind the clock at the least over the 32 buffers before, up to
  // the 100 ms it may hold them there); what a burst of
  // buffers after a hole in the timestamps gave back of the hole by it (the hole was
  // their lateness, not a loss); and for the test pattern, its picture's age by the
  // pattern's counter against the youngest before it. Buffers later than kLate, and
  // the latest.
  uint64_t late() const { return late_; }
  int64_t latest() const { return latest_; }
  uint64_t latestBuffer() const { return latestBuffer_; }  // its number in the pin's order from 1
  // Timestamp steps beyond the driver's: holes (more than half a duration past the
  // buffer before's end; sound, more than its 10 ms drift window) and bursts (less than
  // half a duration), and the largest hole's excess.
  uint64_t holes() const { return holes_; }
  uint64_t bursts() const { return bursts_; }
  int64_t largestHole() const { return largestHole_; }
  // The losses the timestamps show (holes no burst gave back), in order, and their sum,
  // held to what the pin's count is short of its source: a driver whose times drift from
  // the clock moves them to it with a step that looks like a hole, and what the pin
  // delivered in full was not lost.
  const std::vector<LossAt>& losses() const { return losses_; }
  uint64_t lostInHoles() const;
  bool patternRead() const { return patterned_ > 0; }
  uint64_t disorder() const { return disorder_; }
  uint64_t backwards() const { return backwards_; }
  uint64_t durationSteps() const { return durationSteps_; }
  uint64_t otherSteps() const { return otherSteps_; }
  int64_t minStep() const { return minStep_; }
  int64_t maxStep() const { return maxStep_; }
  // The durations the pin stamped, in order.
  std::vector<int64_t> durations() const;
  // Pictures a second by the duration most of the pin's buffers carry; 0 without one.
  double StampedRate() const;
  void SetRate(double rate) { rate_ = rate; }
  bool pinCounted() const { return pinCounted_; }
  int64_t pinPictures() const { return pinPictures_; }
  int64_t pinDropped() const { return pinDropped_; }
  // H.264: the file starts at the first IDR picture, the access units before it are left
  // out of it.
  void WritesFromKeyPicture() { fromKey_ = true; }
  bool writesFromKeyPicture() const { return fromKey_; }
  uint64_t buffersWritten() const { return buffersWritten_; }
  // H.264: access units written after a lost one until the next IDR picture (a decoder
  // shows them damaged); they are written, and said.
  uint64_t writtenAfterLoss() const { return lostInHoles() ? writtenAfterLoss_ : 0; }
  // An access unit as large as its buffer: it may have been cut.
  void Filled() { filled_++; }
  uint64_t filled() const { return filled_; }

 private:
  std::string name_;
  std::string nothingWhy_ = "no sound without an input signal";
  Kind kind_ = Kind::Pictures;
  double rate_ = 0;
  Source source_ = Source::Content;
  int64_t run_ = 0, stop_ = 0;
  uint64_t buffers_ = 0, pictures_ = 0, samples_ = 0, empty_ = 0, leadingEmpty_ = 0, lost_ = 0;
  uint64_t notReturned_ = 0, flushed_ = 0, bytes_ = 0, written_ = 0, filled_ = 0, buffersWritten_ = 0;
  bool fromKey_ = false;
  int64_t firstCollected_ = 0;
  bool haveNumber_ = false;
  int64_t lastNumber_ = 0;
  uint64_t patterned_ = 0, patternGaps_ = 0, disorder_ = 0;
  // A hole in the timestamps not yet settled: content lost, or content late whose buffers
  // come in a burst after it. The driver stamps a late burst ahead of the clock and then
  // closer together than the durations until its times are back with the clock: what
  // the burst gives back of the hole so (its short steps, and how far ahead of the clock
  // its times still stand) was late, the rest lost. The hole is settled once a buffer's
  // time is back with the clock.
  struct Hole {
    bool open = false;
    uint64_t buffer = 0;  // the buffer after the hole
    int64_t time = 0, excess = 0, shortSteps = 0;
    int64_t ahead = 0;     // how far ahead of the clock the latest buffer's time stood
    double unit = 0;       // a buffer's content in time: the loss goes in whole buffers
    uint64_t perUnit = 1;  // and its pictures or sample frames
    bool keySince = false;
    uint64_t writtenBeforeKey = 0;
    // The buffers since the hole (up to kHoleKept): each one's lateness by the other
    // measures and what had been given back by it.
    std::vector<std::pair<int64_t, int64_t>> since;
  };
  static constexpr size_t kHoleKept = 256;
  void CloseHole();
  void CountLate(uint64_t buffer, int64_t lateness);
  int64_t lead_ = 0;
  uint64_t lastSamples_ = 0;
  int64_t lastClock_ = 0;
  int64_t lag_ = 0;  // how far the times have fallen behind the content's pace
  // How far each of the latest buffers' times stood behind the clock at collection, and
  // the most the driver holds its times behind the clock.
  static constexpr uint64_t kBehindKept = 32;
  static constexpr int64_t kDriftHold = 1000000;
  int64_t behindRing_[kBehindKept] = {};
  uint64_t behindKept_ = 0;
  bool afterLoss_ = false;
  double minAge_ = 0;
  Hole hole_;
  uint64_t late_ = 0, latestBuffer_ = 0, holes_ = 0, bursts_ = 0, holeLost_ = 0;
  int64_t latest_ = 0, largestHole_ = 0;
  bool boardCounted_ = false;
  uint64_t boardLost_ = 0;
  std::vector<LossAt> losses_;
  uint64_t writtenAfterLoss_ = 0;
  int64_t lastPattern_ = 0;
  uint64_t timed_ = 0, backwards_ = 0, durationSteps_ = 0, otherSteps_ = 0;
  int64_t lastTime_ = 0, lastDuration_ = 0, minStep_ = 0, maxStep_ = 0;
  std::vector<std::pair<int64_t, uint64_t>> durations_;  // each duration and its buffers
  bool pinCounted_ = false;
  int64_t pinPictures_ = 0, pinDropped_ = 0;
};

}  // namespace vorlix::capture
