// What one capture pin delivered over a run, against what its source made in that time:
// fed one completed buffer at a time, it holds the one definition of a pin's rate and of
// its having kept up.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "driver/streaming/stamping_rules.h"

namespace vorlix::capture {

// Why a written access unit's picture was not read by its counter: it follows reference
// pictures that never reached the file (a skip in the frame numbers, or a group of
// pictures short of the units its encoder made), the decoder marked it or a reference
// before it damaged, it could not be proven whole (a hole in the timestamps in a group
// not closed by its next IDR picture), or it was not decoded (the reader fell behind and
// let its bytes go, until the next IDR picture).
enum class Unread : uint8_t { No, ReferencesLost, Damaged, NotProven, NotDecoded, Count };

// One buffer as the client collected it.
struct BufferSeen {
  bool ok = true;         // completed with success (else lost inside the system)
  uint64_t bytes = 0;     // the data it carries
  uint64_t written = 0;   // of those, the bytes the job wrote to the pin's file
  uint64_t samples = 0;   // sound: the sample frames it carries
  bool numbered = false;  // carries the driver's picture number
  int64_t picture = 0;
  bool patterned = false;  // a picture of the test pattern, its counter read
  int64_t pattern = 0;
  bool timed = false;              // carries a presentation time
  int64_t time = 0, duration = 0;  // 100 ns
  int64_t collected = 0;           // machine time the client collected it (100 ns)
  bool clocked = false;            // the graph's clock was read as the client collected it
  int64_t clock = 0;               // that reading, on the presentation times' clock (100 ns)
  bool key = false;                // H.264: the access unit holds an IDR picture
  bool filled = false;             // H.264: the access unit filled its whole buffer (it may be cut)
  // H.264, read back from the written file: its slice headers were read, and it follows
  // reference pictures that never reached the file (until the next IDR picture).
  bool referencesRead = false;
  bool referencesLost = false;
  Unread unread = Unread::No;  // written, and its picture not read: why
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

// The three parts of a pin's account. Each takes the pin's buffers in order and keeps one
// kind of count; PinAccount owns one of each and hands every buffer to all three.

// Counts: what was delivered, what was lost by which cause, and the bytes.
class DeliveryCounts {
 public:
  void Add(const BufferSeen& b, bool sound);
  uint64_t buffers = 0;  // completed while running, with or without data
  uint64_t pictures = 0, samples = 0, empty = 0, leadingEmpty = 0;
  uint64_t lost = 0;  // completed with an error
  uint64_t notReturned = 0, flushed = 0, filled = 0;
  uint64_t bytes = 0, written = 0, buffersWritten = 0;
  int64_t firstCollected = 0;
  // Pictures out of order (by the driver's number or the content's counter), and missing
  // between two delivered by the content's counter: its step beyond the pictures
  // delivered from one reading to the next (a picture whose counter could not be read,
  // as a damaged decoded one, is delivered all the same).
  uint64_t disorder = 0, patterned = 0, patternGaps = 0;
  // Of the gaps, those found within the start allowance (the pin's account places them).
  uint64_t patternGapsAtStart = 0;
  // Written pictures not read by their counter, by why (Unread).
  uint64_t unread[(size_t)Unread::Count] = {};

 private:
  bool haveNumber_ = false;
  int64_t lastNumber_ = 0, lastPattern_ = 0;
  uint64_t lastPatternPicture_ = 0;
};

// What the timestamp track tells the lateness of one buffer: a hole settled before it (by
// `back`, what of the hole a burst of buffers after it gave back: late, not lost), and
// whether the buffer came while a hole is still open (with what the burst had given back
// of it by then): its lateness is known once the hole is settled.
struct TrackStep {
  bool settled = false;
  int64_t back = 0;
  bool inHole = false;
  int64_t givenBack = 0;
};

// Lateness: how late each buffer reached the client, the most of two measures. Against
// the clock: its collection's clock reading past its presentation time, less the lead the
// driver stamps the pin with and less what the driver's times stood behind the clock at
// the least over the buffers just before (its own hold, up to the most it holds them).
// Against its content: the picture's age, its stamp past its source time by the
// content's counter, against the youngest picture before it (what the path from the
// source to the stamp always takes is not lateness).
class Lateness {
 public:
  // The lead the pin's buffers are stamped with (the sound's 120 ms) and the most the
  // driver holds its times behind the clock.
  int64_t lead = 0;
  int64_t holdLimit = 0;
  // The buffer's lateness by both measures; `period` is a picture's time at the content's
  // rate (0: no content counter to age by).
  int64_t Measure(const BufferSeen& b, double period);
  // A buffer's lateness, once known.
  void Count(uint64_t buffer, int64_t lateness);
  // A buffer's lateness by those measures, with what the timestamp track tells of it: a
  // hole settled before it is counted first; while a hole is open the buffer waits.
  void Take(uint64_t buffer, int64_t lateness, const TrackStep& step);
  // A hole the track settled (at the stop, or after the last buffer).
  void Settled(const TrackStep& step);
  static constexpr uint64_t kBehindKept = 32;
  uint64_t late = 0, latestBuffer = 0;
  int64_t latest = 0;
  int64_t threshold = 0;  // later than this is late

 private:
  int64_t behindRing_[kBehindKept] = {};
  uint64_t behindKept_ = 0, aged_ = 0;
  double minAge_ = 0;
  // The buffers since a hole still open: each one's lateness by the other measures and
  // what the burst had given back of the hole by it.
  struct Waiting {
    uint64_t buffer;
    int64_t lateness, givenBack;
  };
  std::vector<Waiting> waiting_;
};

// The timestamp track: the steps between the buffers' times against the driver's own
// stamping (the duration and its carry), the holes (content lost, or late content whose
// buffers come in a burst after it), the bursts, and what a burst gives back of its hole
// (reported to the lateness); the rest of a hole is lost, in whole buffers, named where it
// is.
class TimestampTrack {
 public:
  // The pin's drift window beyond half a duration (the sound's 10 ms), whether its
  // buffers carry sound (their content time is their sample frames), and the lead they
  // are stamped with ahead of the clock (the sound's 120 ms).
  int64_t driftLimit = 0;
  bool sound = false;
  int64_t lead = 0;
  // H.264: the file starts at the first IDR picture.
  bool fromKey = false;
  // Takes one buffer (its number in the pin's order from 1, its content's period): what it
  // tells of lateness, for Lateness::Take.
  TrackStep Add(const BufferSeen& b, uint64_t number, double unit, double rate);
  // Settles a hole still open.
  TrackStep Close();

  uint64_t timed = 0, backwards = 0, durationSteps = 0, otherSteps = 0;
  int64_t minStep = 0, maxStep = 0;
  uint64_t holes = 0, bursts = 0, holeLost = 0;
  int64_t largestHole = 0;
  std::vector<LossAt> losses;
  uint64_t writtenAfterLoss = 0;
  // H.264 read back from its file: the access units written after lost references, as
  // the file shows them, each stretch until the next IDR picture told to the loss the
  // timestamps place nearest before its end (or the first after it).
  bool fileRead = false;
  std::vector<std::pair<int64_t, uint64_t>> durations;  // each duration and its buffers

 private:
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
    bool followsLoss = false;  // opened while what is written follows an earlier loss
    uint64_t waiting = 0;      // the buffers since the hole whose lateness waits for it (up to kHoleKept)
  };
  static constexpr size_t kHoleKept = 256;
  Hole hole_;
  int64_t lastTime_ = 0, lastDuration_ = 0, lastClock_ = 0;
  uint64_t lastSamples_ = 0;
  int64_t lag_ = 0;  // how far the times have fallen behind the content's pace
  bool afterLoss_ = false;
  struct Stretch {
    uint64_t first = 0, units = 0;  // the buffer it starts at, the access units in it
  };
  std::vector<Stretch> stretches_;
  bool inStretch_ = false;
  void TellStretches();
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
  // What the start of a run may lack: its first 0.1 s after RUN, while the first buffers
  // are on their way and the board's encoder starts. The first buffer may come that late,
  // and what the board did not make in that time is not lost; beyond it, both are.
  static constexpr int64_t kStartAllowance = kInFlight;

  PinAccount() : PinAccount("", Kind::Pictures, 0, Source::Content) {}
  PinAccount(std::string name, Kind kind, double rate, Source source);

  // The run's start (the pins set to run) and stop (the first pin set to stop).
  void Start(int64_t run) { run_ = run; }
  void Stop(int64_t stop) {
    stop_ = stop;
    lateness_.Settled(track_.Close());
  }
  // After the last buffer: settles a hole in the timestamps still open (Stop does too).
  void Finish() { lateness_.Settled(track_.Close()); }
  void Add(const BufferSeen& b);
  // After the stop: a buffer the stop flushed back, and the buffers submitted but never
  // returned.
  void Flushed() { counts_.flushed++; }
  void NotReturned(uint64_t n) { counts_.notReturned = n; }
  // The driver's own count for the pin, as its dropped-frames property answers it.
  void PinCounts(int64_t pictures, int64_t dropped) {
    pinCounted_ = true;
    pinPictures_ = pictures;
    pinDropped_ = dropped;
  }
  // The rules the driver stamps the pin's buffers by: how far ahead of the clock (its
  // sound 120 ms ahead: a buffer is late by what its collection's clock reading passes its
  // presentation time less this) and its drift window (a step within it is no hole).
  void StampedBy(const TimestampRules& rules) {
    lateness_.lead = track_.lead = rules.nReferenceOffset;
    track_.driftLimit = rules.nDriftLimit;
  }
  // What the pin's source made, where it is known better than by the clock: a file the
  // producer played has in its sound what its decoder gave, gaps in its time and all.
  void SourceMade(uint64_t units) {
    sourceMadeKnown_ = true;
    sourceMade_ = units;
  }
  // The board's count of this pin's content it let go or never made from RUN to STOP.
  void BoardLost(uint64_t units) {
    boardCounted_ = true;
    boardLost_ = std::max(boardLost_, units);
  }

  // Of what the pin's source made, what the board did not make in the start allowance
  // (its count placed by the time each was due): missing, neither lost nor short.
  void BoardMissedAtStart(uint64_t units) { boardMissedAtStart_ = units; }
  uint64_t boardMissedAtStart() const { return boardMissedAtStart_; }
  // The test pattern's gaps found by a buffer collected within the start allowance.
  uint64_t missingByPatternAtStart() const { return counts_.patternGapsAtStart; }
  // What the start of the run lacked: the most of the board's count and the pattern's gaps
  // there (both may show the same pictures).
  uint64_t MissingAtStart() const { return std::max(boardMissedAtStart_, counts_.patternGapsAtStart); }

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
  // What is missing beyond what was lost in the run and what the board did not make in
  // the start allowance: never made or still on its way at STOP (the allowance at STOP
  // covers this part only).
  uint64_t MissingAtStop() const;
  // Delivered a second over the whole run, RUN to STOP.
  double DeliveredRate() const;
  // When the first buffer came, after RUN (100 ns); -1 without one.
  int64_t FirstLate() const { return counts_.buffers ? counts_.firstCollected - run_ : -1; }
  bool FirstCameLate() const { return counts_.buffers && FirstLate() > kStartAllowance; }
  // Every picture and all the sound at the asked rate: nothing lost in the run (by the
  // pattern's counter or the board's counts), nothing missing against the clock beyond
  // what was on its way at STOP, no picture lost to an empty buffer once the pin
  // delivered, the first buffer in time and no buffer late.
  bool KeptUp() const;
  // Had something to deliver and delivered none of it.
  bool DeliveredNothing() const;
  // Losses inside the system, whatever the host's speed: each fails the run.
  bool Faulty() const {
    return counts_.lost || counts_.notReturned || counts_.disorder || track_.backwards || counts_.filled;
  }

  uint64_t buffers() const { return counts_.buffers; }  // completed while running, with or without data
  uint64_t pictures() const { return counts_.pictures; }
  uint64_t samples() const { return counts_.samples; }
  uint64_t empty() const { return counts_.empty; }
  uint64_t leadingEmpty() const { return counts_.leadingEmpty; }
  uint64_t lost() const { return counts_.lost; }
  uint64_t notReturned() const { return counts_.notReturned; }
  uint64_t flushed() const { return counts_.flushed; }
  uint64_t bytesDelivered() const { return counts_.bytes; }
  uint64_t bytesWritten() const { return counts_.written; }
  uint64_t missingByPattern() const { return counts_.patternGaps; }
  bool boardCounted() const { return boardCounted_; }
  uint64_t boardLost() const { return boardLost_; }
  // Lateness (see Lateness, and what a burst of buffers after a hole in the timestamps
  // gave back of the hole by it: the hole was their lateness, not a loss). Buffers later
  // than kLate, and the latest.
  uint64_t late() const { return lateness_.late; }
  int64_t latest() const { return lateness_.latest; }
  uint64_t latestBuffer() const { return lateness_.latestBuffer; }  // its number in the pin's order from 1
  // Timestamp steps beyond the driver's: holes (more than half a duration past the
  // buffer before's end, or the pin's drift window when wider: the sound's 10 ms) and
  // bursts (less than half a duration), and the largest hole's excess.
  uint64_t holes() const { return track_.holes; }
  uint64_t bursts() const { return track_.bursts; }
  int64_t largestHole() const { return track_.largestHole; }
  // The losses the timestamps show (holes no burst gave back), in order, and their sum,
  // held to what the pin's count is short of its source beyond what the start lacked: a
  // driver whose times drift from the clock moves them to it with a step that looks like
  // a hole, and what the pin delivered in full was not lost.
  const std::vector<LossAt>& losses() const { return track_.losses; }
  uint64_t lostInHoles() const;
  bool patternRead() const { return counts_.patterned > 0; }
  uint64_t disorder() const { return counts_.disorder; }
  uint64_t backwards() const { return track_.backwards; }
  uint64_t durationSteps() const { return track_.durationSteps; }
  uint64_t otherSteps() const { return track_.otherSteps; }
  int64_t minStep() const { return track_.minStep; }
  int64_t maxStep() const { return track_.maxStep; }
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
  void WritesFromKeyPicture() { track_.fromKey = true; }
  bool writesFromKeyPicture() const { return track_.fromKey; }
  uint64_t buffersWritten() const { return counts_.buffersWritten; }
  // H.264: access units written after a lost one until the next IDR picture (a decoder
  // shows them damaged); they are written, and said.
  // Read back from the file, the file's own count, whatever the timestamps place.
  uint64_t writtenAfterLoss() const { return track_.fileRead || lostInHoles() ? track_.writtenAfterLoss : 0; }
  // An access unit as large as its buffer: it may have been cut.
  void Filled() { counts_.filled++; }
  uint64_t filled() const { return counts_.filled; }

  // H.264 read back by what it carries: written pictures not read by their counter, by why.
  uint64_t unread(Unread why) const { return counts_.unread[(size_t)why]; }
  uint64_t unread() const {
    uint64_t n = 0;
    for (uint64_t u : counts_.unread) n += u;
    return n;
  }

  // The three parts, for what reads one of them whole.
  const DeliveryCounts& counts() const { return counts_; }
  const TimestampTrack& track() const { return track_; }
  const Lateness& lateness() const { return lateness_; }

 private:
  std::string name_;
  std::string nothingWhy_ = "no sound without an input signal";
  Kind kind_ = Kind::Pictures;
  double rate_ = 0;
  Source source_ = Source::Content;
  int64_t run_ = 0, stop_ = 0;
  DeliveryCounts counts_;
  TimestampTrack track_;
  Lateness lateness_;
  bool boardCounted_ = false;
  uint64_t boardLost_ = 0;
  uint64_t boardMissedAtStart_ = 0;
  bool pinCounted_ = false;
  int64_t pinPictures_ = 0, pinDropped_ = 0;
  bool sourceMadeKnown_ = false;
  uint64_t sourceMade_ = 0;
};

}  // namespace vorlix::capture
