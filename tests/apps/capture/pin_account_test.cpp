// A pin's account fed buffer by buffer: what it counts as delivered, missing and late, and
// when it says the pin kept up.
#include "apps/capture/pin_account.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/streaming/timestamps.h"

namespace {

using vorlix::capture::BufferSeen;
using vorlix::capture::PinAccount;

constexpr int64_t kRun = 50000000;  // RUN at 5 s of machine time
constexpr int64_t kPeriod = 333333;

// A picture pin at 30 a second, run for 2 s, fed the pictures numbered in `numbers` (0:
// an empty buffer), each collected one period after the one before from `firstAt` on.
PinAccount Pictures(const std::vector<int64_t>& numbers, int64_t firstAt = 200000,
                    PinAccount::Source source = PinAccount::Source::Content) {
  PinAccount a("preview", PinAccount::Kind::Pictures, 30, source);
  a.Start(kRun);
  int64_t picture = 0;
  for (size_t i = 0; i < numbers.size(); i++) {
    BufferSeen b;
    b.collected = kRun + firstAt + (int64_t)i * kPeriod;
    b.numbered = true;
    b.picture = ++picture;
    b.timed = true;
    b.time = (int64_t)i * kPeriod;
    b.duration = kPeriod;
    if (numbers[i]) {
      b.bytes = b.written = 100;
      b.patterned = true;
      b.pattern = numbers[i];
    }
    a.Add(b);
  }
  a.Stop(kRun + 20000000);
  return a;
}

std::vector<int64_t> Numbers(int64_t from, int64_t to) {
  std::vector<int64_t> v;
  for (int64_t n = from; n <= to; n++) v.push_back(n);
  return v;
}

TEST(PinAccount, PicturesAgainstTheSourceAndTheClock) {
  struct Case {
    const char* what;
    PinAccount account;
    uint64_t expected, delivered, shortBy, lostInRun, byPattern, empty;
    bool late, kept, nothing;
  };
  std::vector<int64_t> gap = Numbers(1, 60);
  gap.erase(gap.begin() + 20, gap.begin() + 25);  // pictures 21-25 never came
  std::vector<int64_t> leading = Numbers(1, 59);
  leading.insert(leading.begin(), 0);  // begun before the pin ran
  std::vector<int64_t> middle = Numbers(1, 60);
  middle[30] = 0;  // picture 31 lost to an empty buffer
  const Case cases[] = {
      {"every picture", Pictures(Numbers(1, 60)), 60, 60, 0, 0, 0, 0, false, true, false},
      // Up to the in-flight time (3 pictures at 30) still on its way at the stop.
      {"three in flight", Pictures(Numbers(1, 57)), 60, 57, 0, 0, 0, 0, false, true, false},
      {"four missing at the end", Pictures(Numbers(1, 56)), 60, 56, 4, 0, 0, 0, false, false, false},
      {"a gap in the counter", Pictures(gap), 60, 55, 0, 5, 5, 0, false, false, false},
      {"one empty before the first picture", Pictures(leading), 60, 59, 0, 0, 0, 1, false, true, false},
      // Lost in the run: the allowance for what is on its way at STOP does not cover it.
      {"one empty in the middle", Pictures(middle), 60, 59, 0, 1, 1, 1, false, false, false},
      // The pictures all came, but the first only 0.2 s after RUN.
      {"first buffer late", Pictures(Numbers(1, 60), 2000000), 60, 60, 0, 0, 0, 0, true, false, false},
      {"nothing", Pictures({}), 60, 0, 60, 0, 0, 0, false, false, true},
      {"only empty buffers", Pictures({0, 0, 0}), 60, 0, 60, 0, 0, 3, false, false, true},
      // An encoder without input: its empty buffers at the pin's rate are what it makes.
      {"no input, empty buffers", Pictures(std::vector<int64_t>(60, 0), 200000, PinAccount::Source::EmptyBuffers), 60,
       60, 0, 0, 0, 60, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PinAccount& a = c.account;
    EXPECT_EQ(a.Expected(), c.expected);
    EXPECT_EQ(a.Delivered(), c.delivered);
    EXPECT_EQ(a.Short(), c.shortBy);
    EXPECT_EQ(a.LostInRun(), c.lostInRun);
    EXPECT_EQ(a.missingByPattern(), c.byPattern);
    EXPECT_EQ(a.empty(), c.empty);
    EXPECT_EQ(a.FirstCameLate(), c.late);
    EXPECT_EQ(a.KeptUp(), c.kept);
    EXPECT_EQ(a.DeliveredNothing(), c.nothing);
    EXPECT_FALSE(a.Faulty());
    EXPECT_NEAR(a.DeliveredRate(), (double)c.delivered / 2.0, 1e-9);
  }
}

TEST(PinAccount, SoundAgainstTheClock) {
  struct Case {
    const char* what;
    uint64_t samples;  // delivered in buffers of 324
    int64_t firstAt;
    uint64_t shortBy;
    bool kept;
  };
  // 2 s at 48 kHz: 96,000 samples; 0.1 s of them (4,800) may still be on their way.
  const Case cases[] = {
      {"all of it", 96000, 67500, 0, true},
      {"0.1 s on its way", 91200, 67500, 0, true},
      {"0.1 s and a sample short", 91199, 67500, 4801, false},
      {"started 1.1 s late", 96000 - 52800, 11000000, 52800, false},
      {"none", 0, 0, 96000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PinAccount a("audio", PinAccount::Kind::Sound, 48000, PinAccount::Source::Content);
    a.Start(kRun);
    for (uint64_t done = 0, i = 0; done < c.samples; i++) {
      BufferSeen b;
      b.samples = std::min<uint64_t>(324, c.samples - done);
      b.bytes = b.written = b.samples * 2;
      b.collected = kRun + c.firstAt + (int64_t)i * 67500;
      done += b.samples;
      a.Add(b);
    }
    a.Stop(kRun + 20000000);
    EXPECT_EQ(a.Expected(), 96000u);
    EXPECT_EQ(a.Delivered(), c.samples);
    EXPECT_EQ(a.bytesDelivered(), c.samples * 2);
    EXPECT_EQ(a.Short(), c.shortBy);
    EXPECT_EQ(a.KeptUp(), c.kept);
    EXPECT_EQ(a.DeliveredNothing(), c.samples == 0);
  }
  // A pin whose source has no sound (no input) keeps up with nothing and is not "nothing".
  PinAccount idle("audio", PinAccount::Kind::Sound, 48000, PinAccount::Source::Nothing);
  idle.Start(kRun);
  idle.Stop(kRun + 20000000);
  EXPECT_EQ(idle.Expected(), 0u);
  EXPECT_TRUE(idle.KeptUp());
  EXPECT_FALSE(idle.DeliveredNothing());
}

// Losses inside the system: a buffer back with an error, one never returned, pictures out
// of order by number or by the pattern's counter, a time going back, an access unit that
// filled its buffer.
TEST(PinAccount, LossesInsideTheSystemAreFaults) {
  auto numbered = [](std::vector<int64_t> pictures, std::vector<int64_t> patterns, std::vector<int64_t> times) {
    PinAccount a("main", PinAccount::Kind::Pictures, 30, PinAccount::Source::Content);
    a.Start(0);
    for (size_t i = 0; i < pictures.size(); i++) {
      BufferSeen b;
      b.bytes = 10;
      b.numbered = true;
      b.picture = pictures[i];
      b.patterned = true;
      b.pattern = patterns[i];
      b.timed = true;
      b.time = times[i];
      b.duration = kPeriod;
      a.Add(b);
    }
    a.Stop(10000000);
    return a;
  };
  PinAccount clean = numbered({1, 2, 3}, {7, 8, 9}, {0, kPeriod, 2 * kPeriod});
  EXPECT_FALSE(clean.Faulty());
  EXPECT_EQ(clean.durationSteps(), 2u);
  EXPECT_EQ(clean.StampedRate(), 1e7 / kPeriod);

  // Pictures missing by the pattern's counter: lost, not out of order.
  PinAccount skipped = numbered({1, 2, 3}, {7, 10, 11}, {0, 3 * kPeriod, 4 * kPeriod});
  EXPECT_EQ(skipped.missingByPattern(), 2u);
  EXPECT_EQ(skipped.LostInRun(), 2u);
  EXPECT_EQ(skipped.otherSteps(), 1u);
  EXPECT_FALSE(skipped.Faulty());

  PinAccount byNumber = numbered({1, 3, 2}, {7, 8, 9}, {0, kPeriod, 2 * kPeriod});
  EXPECT_EQ(byNumber.disorder(), 1u);
  EXPECT_TRUE(byNumber.Faulty());
  PinAccount byPattern = numbered({1, 2, 3}, {7, 9, 8}, {0, kPeriod, 2 * kPeriod});
  EXPECT_EQ(byPattern.disorder(), 1u);
  EXPECT_EQ(byPattern.missingByPattern(), 1u);
  EXPECT_TRUE(byPattern.Faulty());
  PinAccount repeated = numbered({1, 2, 2}, {7, 8, 9}, {0, kPeriod, 2 * kPeriod});
  EXPECT_TRUE(repeated.Faulty());
  PinAccount back = numbered({1, 2, 3}, {7, 8, 9}, {0, kPeriod, kPeriod - 1});
  EXPECT_EQ(back.backwards(), 1u);
  EXPECT_EQ(back.otherSteps(), 1u);
  EXPECT_TRUE(back.Faulty());

  PinAccount lost = numbered({1}, {1}, {0});
  BufferSeen failed;
  failed.ok = false;
  lost.Add(failed);
  EXPECT_EQ(lost.lost(), 1u);
  EXPECT_EQ(lost.buffers(), 1u);
  EXPECT_TRUE(lost.Faulty());
  PinAccount kept = numbered({1}, {1}, {0});
  kept.NotReturned(1);
  EXPECT_TRUE(kept.Faulty());
  PinAccount cut = numbered({1}, {1}, {0});
  cut.Filled();
  EXPECT_TRUE(cut.Faulty());
}

// The driver's own stamping: its timestamp engine on a pin's context, by the rules of the
// pin's kind, at the rate it runs at (`fast`: a rate it snapped to that is twice the
// pictures', its duration half theirs).
struct DriverStamps {
  bool sound = false;
  PinContext context = {};
  int64_t duration = 0;
  int64_t Stamp(int64_t now, bool fast = false) {
    LONGLONG time = 0, d = 0;
    StampTime(&context, now, sound ? 48000 : fast ? 60000 : 30000,
              sound ? LiveAudioTimestampRules : LiveVideoTimestampRules, &time, &d);
    duration = d;
    return time;
  }
};

// A run of 4 s as the board makes it and the client collects it, with the blind spots a
// loaded host shows: content the board never made or the driver had no buffer for (gone
// from the pin), a pin worker held back while the board keeps time (its buffers then
// stamped in a burst), a client that stops collecting for a while.
struct Scenario {
  const char* what;
  PinAccount::Kind kind = PinAccount::Kind::Pictures;
  PinAccount::Source source = PinAccount::Source::Content;
  std::vector<int> lost = {};                // content (from 0) gone from the pin
  double stallFrom = 0, stallTo = 0;         // the worker stamps nothing (s after RUN)
  double pauseFrom = 0, pauseTo = 0;         // the client collects nothing
  int fastFrom = 0, fastTo = 0;              // content the driver stamps at twice its rate
  uint64_t boardLost = 0;                    // the board's count of what it let go or never made
  // What the account must say.
  uint64_t lostInRun = 0;
  uint64_t lateAtLeast = 0, lateAtMost = 0;  // buffers later than 0.1 s
  double latest = 0;                         // s, within 0.02 s
  bool kept = false;
};

PinAccount Play(const Scenario& c) {
  const bool sound = c.kind == PinAccount::Kind::Sound;
  const double rate = sound ? 48000 : 30;
  const double period = sound ? 67500 : 1e7 / 30;
  const int count = (int)std::llround(4e7 / period);
  PinAccount a(sound ? "audio" : c.source == PinAccount::Source::EmptyBuffers ? "main" : "preview", c.kind, rate,
               c.source);
  a.StampedBy(sound ? LiveAudioTimestampRules : LiveVideoTimestampRules);
  const bool h264 = !sound && c.source != PinAccount::Source::EmptyBuffers && c.lost.size() && !c.stallTo;
  if (h264) a.WritesFromKeyPicture();
  a.Start(kRun);
  DriverStamps driver;
  driver.sound = sound;
  int stalled = 0;
  for (int k = 0; k < count; k++) {
    if (std::find(c.lost.begin(), c.lost.end(), k) != c.lost.end()) continue;
    const int64_t made = kRun + 200000 + (int64_t)std::llround(k * period);
    const double at = (double)(made - kRun) / 1e7;
    // A millisecond's work in the worker, unless it is held back: then what came in the
    // meantime is stamped together once it runs.
    int64_t stamped = made + 10000 + (k % 5) * 3000;
    if (at >= c.stallFrom && at < c.stallTo) stamped = kRun + (int64_t)(c.stallTo * 1e7) + 1000 * stalled++;
    int64_t collected = stamped + 20000;
    const double when = (double)(collected - kRun) / 1e7;
    if (when >= c.pauseFrom && when < c.pauseTo) collected = kRun + (int64_t)(c.pauseTo * 1e7) + 1000;
    BufferSeen b;
    b.collected = b.clock = collected;
    b.clocked = true;
    b.timed = true;
    const bool fast = k >= c.fastFrom && k < c.fastTo;
    b.time = driver.Stamp(stamped, fast);
    b.duration = driver.duration;
    if (sound) {
      b.samples = 324;
      b.bytes = b.written = 648;
    } else if (c.source == PinAccount::Source::Content) {
      b.bytes = b.written = 1000;
      b.key = k % 30 == 0;
      if (!h264) {
        b.patterned = true;
        b.pattern = k + 1;
      }
    }
    a.Add(b);
  }
  a.Stop(kRun + (int64_t)std::llround(count * period) + 200000);
  if (c.boardLost) a.BoardLost(c.boardLost);
  return a;
}

// Every loss and every late buffer, wherever in the run: each says NO, with its amount.
TEST(PinAccount, LossesAndLatenessInTheRun) {
  std::vector<Scenario> cases;
  cases.push_back({.what = "pictures, clean", .kept = true});
  cases.push_back({.what = "sound, clean", .kind = PinAccount::Kind::Sound, .kept = true});
  cases.push_back({.what = "no signal, clean", .source = PinAccount::Source::EmptyBuffers, .kept = true});
  // Two sound packets gone in the middle: 13.5 ms, far inside the 0.1 s still on its way
  // at STOP, and a hole in the timestamps once the driver's drift window moves them on.
  cases.push_back({.what = "sound: a short hole", .kind = PinAccount::Kind::Sound, .lost = {200, 201}, .lostInRun = 648});
  cases.push_back({.what = "sound: a 175 ms hole",
                   .kind = PinAccount::Kind::Sound,
                   .lost = {300, 301, 302, 303, 304, 305, 306, 307, 308, 309, 310, 311, 312,
                            313, 314, 315, 316, 317, 318, 319, 320, 321, 322, 323, 324, 325},
                   .lostInRun = 26 * 324});
  // One packet the board never made: the driver's drift window hides it in the
  // timestamps, the board's count does not.
  cases.push_back({.what = "sound: one packet not made",
                   .kind = PinAccount::Kind::Sound,
                   .lost = {200},
                   .boardLost = 324,
                   .lostInRun = 324});
  // The pin's worker held back 0.9 s while the board made its pictures: they come
  // stamped together after a hole, the oldest 0.9 s old by the pattern's counter; none is
  // lost. The first picture after them is stamped as late still: the driver's times run
  // on by the duration ahead of the clock (up to the 100 ms it holds them so).
  cases.push_back({.what = "pictures: a worker held back",
                   .stallFrom = 1.0,
                   .stallTo = 1.9,
                   .lateAtLeast = 20,
                   .lateAtMost = 28,
                   .latest = 0.88});
  // Without a signal: no pattern to read, but a hole and a burst in the timestamps.
  cases.push_back({.what = "no signal: a worker held back",
                   .source = PinAccount::Source::EmptyBuffers,
                   .stallFrom = 1.0,
                   .stallTo = 2.1,
                   .lateAtLeast = 20,
                   .lateAtMost = 33,
                   .latest = 1.08});
  cases.push_back({.what = "sound: a worker held back",
                   .kind = PinAccount::Kind::Sound,
                   .stallFrom = 1.0,
                   .stallTo = 1.3,
                   .lateAtLeast = 20,
                   .lateAtMost = 45,
                   .latest = 0.29});
  // The driver snaps to twice the pictures' rate for a while (intervals between its clock
  // readings fall in the 60 a second window): its times fall behind the clock until it
  // moves them to the clock, a hole that only takes back what they fell behind. The
  // buffers stamped behind the clock reach the client that much after their times,
  // within the driver's 0.1 s drift window.
  cases.push_back(
      {.what = "pictures: times at twice the rate, then back", .fastFrom = 40, .fastTo = 52, .latest = 0.09, .kept = true});
  cases.push_back({.what = "no signal: times at twice the rate, then back",
                   .source = PinAccount::Source::EmptyBuffers,
                   .fastFrom = 40,
                   .fastTo = 52,
                   .latest = 0.09,
                   .kept = true});
  // Stamped in time, collected 0.3 s late.
  cases.push_back({.what = "pictures: a client that paused",
                   .pauseFrom = 1.0,
                   .pauseTo = 1.3,
                   .lateAtLeast = 5,
                   .lateAtMost = 7,
                   .latest = 0.29});
  for (const Scenario& c : cases) {
    SCOPED_TRACE(c.what);
    PinAccount a = Play(c);
    EXPECT_EQ(a.LostInRun(), c.lostInRun);
    EXPECT_GE(a.late(), c.lateAtLeast);
    EXPECT_LE(a.late(), c.lateAtMost);
    EXPECT_NEAR((double)a.latest() / 1e7, c.latest, 0.02);
    EXPECT_EQ(a.KeptUp(), c.kept);
    EXPECT_EQ(a.Short(), 0u);  // the loss is in the run, not at STOP
    EXPECT_FALSE(a.Faulty());
  }
}

// A hole in the times of a pin that delivered every picture of its source: the driver
// moved its times, fallen a picture behind the clock, to the clock. Nothing was lost.
TEST(PinAccount, AHoleOverAFullCountLosesNothing) {
  PinAccount a("main", PinAccount::Kind::Pictures, 30, PinAccount::Source::EmptyBuffers);
  a.Start(kRun);
  for (int i = 0; i < 120; i++) {
    BufferSeen b;
    b.collected = b.clock = kRun + 200000 + (int64_t)i * kPeriod;
    b.clocked = b.timed = true;
    b.time = kRun + 190000 + (int64_t)(i < 60 ? i - 1 : i) * kPeriod;
    b.duration = kPeriod;
    a.Add(b);
  }
  a.Stop(kRun + 40000000);
  EXPECT_EQ(a.holes(), 1u);
  EXPECT_EQ(a.Delivered(), a.Expected());
  EXPECT_EQ(a.LostInRun(), 0u);
  EXPECT_TRUE(a.KeptUp());
}

// The driver holds its times behind the clock (up to 100 ms, a little more each picture
// while the pictures come slower than its rate): a buffer collected at once is not late,
// though its collection's clock stands more than 0.1 s past its time.
TEST(PinAccount, TimesHeldBehindTheClockAreNotLateness) {
  PinAccount a("preview", PinAccount::Kind::Pictures, 30, PinAccount::Source::EmptyBuffers);
  a.Start(kRun);
  for (int i = 0; i < 120; i++) {
    BufferSeen b;
    b.collected = b.clock = kRun + 200000 + (int64_t)i * kPeriod + 20000;
    b.clocked = b.timed = true;
    const int64_t behind = std::min<int64_t>(i, 100) * 10000;  // 1 ms more a picture, to 100 ms
    b.time = kRun + 200000 + (int64_t)i * kPeriod - behind;
    b.duration = kPeriod;
    a.Add(b);
  }
  a.Stop(kRun + 40000000);
  EXPECT_EQ(a.late(), 0u);
  EXPECT_LT(a.latest(), 400000);  // what the last 32 pictures added to it, and the 2 ms
  EXPECT_TRUE(a.KeptUp());
}

// H.264: access units gone from the pin are named by the hole they leave in the
// timestamps, with the access units written from there until the next IDR picture (a
// decoder shows them damaged).
TEST(PinAccount, AccessUnitsLostAreNamedWithThoseWrittenAfterThem) {
  // Four gone: more than the driver's 100 ms drift window, so its times jump at once.
  Scenario gap{.what = "four access units gone", .lost = {40, 41, 42, 43}};
  PinAccount a = Play(gap);
  ASSERT_TRUE(a.writesFromKeyPicture());
  EXPECT_EQ(a.LostInRun(), 4u);
  ASSERT_EQ(a.losses().size(), 1u);
  EXPECT_EQ(a.losses()[0].buffer, 41u);  // the 41st delivered, content 44
  EXPECT_EQ(a.losses()[0].units, 4u);
  // Content 44 to 59, before the IDR of content 60.
  EXPECT_EQ(a.losses()[0].writtenBeforeKey, 16u);
  EXPECT_EQ(a.writtenAfterLoss(), 16u);
  EXPECT_EQ(a.late(), 0u);
  // The same after the driver's times ran at twice the rate for a while and were moved
  // back to the clock: that step is not named as a loss.
  Scenario fast{.what = "four gone after times at twice the rate", .lost = {40, 41, 42, 43}, .fastFrom = 10,
                .fastTo = 22};
  PinAccount f = Play(fast);
  EXPECT_EQ(f.LostInRun(), 4u);
  ASSERT_EQ(f.losses().size(), 1u);
  EXPECT_EQ(f.losses()[0].buffer, 41u);
  EXPECT_EQ(f.losses()[0].writtenBeforeKey, 16u);
  EXPECT_FALSE(a.KeptUp());
  // Another gap in a later GOP, and one right before an IDR: none written after it.
  Scenario more{.what = "three gaps", .lost = {10, 11, 12, 13, 65, 66, 67, 68, 86, 87, 88, 89}};
  PinAccount b = Play(more);
  EXPECT_EQ(b.LostInRun(), 12u);
  ASSERT_EQ(b.losses().size(), 3u);
  EXPECT_EQ(b.losses()[0].writtenBeforeKey, 16u);  // 14 to 29
  EXPECT_EQ(b.losses()[1].writtenBeforeKey, 17u);  // 69 to 85, the rest gone
  EXPECT_EQ(b.losses()[2].writtenBeforeKey, 0u);   // 90 is an IDR
  EXPECT_EQ(b.writtenAfterLoss(), 33u);
  // A single access unit gone stays inside the driver's drift window (its times go on
  // by the duration, a duration behind the clock): the timestamps place it only once the
  // window is passed, and the board's count of it holds meanwhile.
  Scenario one{.what = "one gone", .lost = {40}, .boardLost = 1};
  PinAccount c = Play(one);
  EXPECT_EQ(c.LostInRun(), 1u);
  EXPECT_FALSE(c.KeptUp());
}

// Read back from the file, what is written after lost references is the file's own count,
// whether or not the timestamps place a loss for it (a skip in the frame numbers with the
// times running on by the duration).
TEST(PinAccount, WrittenAfterALossIsTheFilesCountOnceTheFileIsRead) {
  PinAccount a("main", PinAccount::Kind::Pictures, 30, PinAccount::Source::Content);
  a.WritesFromKeyPicture();
  a.Start(kRun);
  for (int i = 0; i < 30; i++) {
    BufferSeen b;
    b.bytes = b.written = 100;
    b.key = i % 10 == 0;
    b.timed = true;
    b.time = kRun + (int64_t)i * kPeriod;
    b.duration = kPeriod;
    b.collected = b.time + 10000;
    b.referencesRead = true;
    // 14 to 19 follow a skip in the frame numbers, until the IDR of 20.
    b.referencesLost = i >= 14 && i < 20;
    a.Add(b);
  }
  a.Stop(kRun + 30 * kPeriod);
  EXPECT_TRUE(a.losses().empty());
  EXPECT_EQ(a.lostInHoles(), 0u);
  EXPECT_EQ(a.writtenAfterLoss(), 6u);
}

}  // namespace

namespace parts {

using vorlix::capture::DeliveryCounts;
using vorlix::capture::Lateness;
using vorlix::capture::TimestampTrack;

BufferSeen Carrying(uint64_t bytes, uint64_t written = 0, int64_t number = 0, int64_t pattern = 0, bool ok = true) {
  BufferSeen b;
  b.ok = ok;
  b.bytes = bytes;
  b.written = written;
  b.samples = bytes / 2;
  b.numbered = number != 0;
  b.picture = number;
  b.patterned = pattern != 0;
  b.pattern = pattern;
  return b;
}

// The counts: each buffer by what it carries, each loss by its cause.
TEST(DeliveryCounts, EachBufferByWhatItCarriesAndEachLossByItsCause) {
  struct Case {
    const char* what;
    bool sound;
    std::vector<BufferSeen> in;
    uint64_t buffers, pictures, samples, empty, leadingEmpty, lost, bytes, written, buffersWritten, disorder, gaps;
  };
  const Case cases[] = {
      {"pictures", false, {Carrying(10, 10, 1, 5), Carrying(10, 10, 2, 6)}, 2, 2, 0, 0, 0, 0, 20, 20, 2, 0, 0},
      {"an empty one first, one in the middle",
       false,
       {Carrying(0, 0, 1), Carrying(10, 10, 2, 5), Carrying(0, 0, 3), Carrying(10, 10, 4, 7)},
       4, 2, 0, 2, 1, 0, 20, 20, 2, 0, 1},
      {"H.264 before its first IDR: delivered, not written",
       false,
       {Carrying(30, 0, 1), Carrying(40, 40, 2)},
       2, 2, 0, 0, 0, 0, 70, 40, 1, 0, 0},
      {"a number that does not rise", false, {Carrying(10, 10, 2), Carrying(10, 10, 2)}, 2, 2, 0, 0, 0, 0, 20, 20, 2, 1, 0},
      {"a counter going back", false, {Carrying(10, 10, 1, 9), Carrying(10, 10, 2, 8)}, 2, 2, 0, 0, 0, 0, 20, 20, 2, 1, 0},
      {"one back with an error", false, {Carrying(10, 10, 1), Carrying(0, 0, 0, 0, false)}, 1, 1, 0, 0, 0, 1, 10, 10, 1, 0, 0},
      {"sound", true, {Carrying(648, 648), Carrying(0), Carrying(648, 648)}, 3, 0, 648, 1, 0, 0, 1296, 1296, 2, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeliveryCounts n;
    for (const BufferSeen& b : c.in) n.Add(b, c.sound);
    EXPECT_EQ(n.buffers, c.buffers);
    EXPECT_EQ(n.pictures, c.pictures);
    EXPECT_EQ(n.samples, c.samples);
    EXPECT_EQ(n.empty, c.empty);
    EXPECT_EQ(n.leadingEmpty, c.leadingEmpty);
    EXPECT_EQ(n.lost, c.lost);
    EXPECT_EQ(n.bytes, c.bytes);
    EXPECT_EQ(n.written, c.written);
    EXPECT_EQ(n.buffersWritten, c.buffersWritten);
    EXPECT_EQ(n.disorder, c.disorder);
    EXPECT_EQ(n.patternGaps, c.gaps);
  }
}

// 2 s of a pin's content, made every `interval` (100 ns) from 1 s on, stamped by the
// driver `stampedAfter` after it was made, collected `collectedAfter` after its stamping;
// `gone` (from 0) never reaches the pin, the worker stamps nothing from `stallFrom` to
// `stallTo` (s after the first) and then what came meanwhile at once.
struct Feed {
  bool sound = false;
  int64_t interval = kPeriod;
  int64_t collectedAfter = 20000;
  std::vector<int> gone = {};
  double stallFrom = 0, stallTo = 0;
  bool patterned = false;  // pictures carrying the pattern's counter
};

std::vector<BufferSeen> Stamped(const Feed& f) {
  DriverStamps driver;
  driver.sound = f.sound;
  std::vector<BufferSeen> out;
  const int count = (int)(20000000 / f.interval);
  int stalled = 0;
  for (int k = 0; k < count; k++) {
    if (std::find(f.gone.begin(), f.gone.end(), k) != f.gone.end()) continue;
    const int64_t made = 10000000 + (int64_t)k * f.interval;
    const double at = (double)(made - 10000000) / 1e7;
    int64_t stamped = made + 10000;
    if (at >= f.stallFrom && at < f.stallTo) stamped = 10000000 + (int64_t)(f.stallTo * 1e7) + 1000 * stalled++;
    BufferSeen b;
    b.time = driver.Stamp(stamped);
    b.duration = driver.duration;
    b.timed = b.clocked = true;
    b.collected = b.clock = stamped + f.collectedAfter;
    b.samples = f.sound ? 324 : 0;
    b.bytes = b.written = f.sound ? 648 : 1000;
    b.key = !f.sound && k % 30 == 0;  // H.264: an IDR picture every 30
    if (f.patterned) {
      b.patterned = true;
      b.pattern = 100 + k;
    }
    out.push_back(b);
  }
  return out;
}

// Lateness against the clock of buffers the driver stamped: what its own stamping holds
// them behind the clock (up to its hold limit) or ahead of it (the sound's lead) is not
// the client's; a client late by more than the hold, steadily, is late every buffer.
TEST(Lateness, AgainstTheClockOfTheDriversStamps) {
  struct Case {
    const char* what;
    Feed feed;
    uint64_t late;
    double latest;  // s, within 5 ms
  };
  const Case cases[] = {
      {"pictures collected at once", {}, 0, 0.002},
      {"sound collected at once", {.sound = true, .interval = 67500}, 0, 0.002},
      // The driver's times fall 1 ms a picture behind the clock (its rate faster than the
      // pictures come) and it holds them so up to 100 ms: no lateness of the client's.
      {"pictures held behind the clock", {.interval = kPeriod + 10000}, 0, 0.035},
      // Steadily 0.3 s after the clock: more than the driver may hold its times behind it.
      {"pictures 0.3 s late, steadily", {.collectedAfter = 3000000}, 60, 0.3},
      {"sound 0.3 s late, steadily", {.sound = true, .interval = 67500, .collectedAfter = 3000000}, 296, 0.3},
      // 0.15 s: the first buffer by all of it, the rest by what the hold does not cover.
      {"sound 0.15 s late, steadily", {.sound = true, .interval = 67500, .collectedAfter = 1500000}, 1, 0.15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lateness l;
    l.lead = c.feed.sound ? LiveAudioTimestampRules.nReferenceOffset : LiveVideoTimestampRules.nReferenceOffset;
    l.holdLimit = kStampHoldLimit;
    l.threshold = PinAccount::kLate;
    uint64_t n = 0;
    for (const BufferSeen& b : Stamped(c.feed)) l.Count(++n, l.Measure(b, 0));
    EXPECT_EQ(l.late, c.late);
    EXPECT_NEAR((double)l.latest / 1e7, c.latest, 0.005);
  }
}

// Lateness against the content: a picture's stamp past its source time (the pattern's
// counter) against the youngest picture before it, whenever the client collected it.
TEST(Lateness, AgainstTheContentByTheStamp) {
  struct Case {
    const char* what;
    std::vector<int64_t> stampedAfter;    // each picture's stamp after its source time (ms)
    std::vector<int64_t> collectedAfter;  // and its collection after its stamp (ms)
    uint64_t late;
    double latest;  // s
  };
  const Case cases[] = {
      {"stamped and collected at once", {5, 5, 5, 5}, {2, 2, 2, 2}, 0, 0},
      // The stamps creep stale while the client collects at once: the age is the stamp's.
      {"stamps creeping stale", {5, 60, 120, 192}, {2, 2, 2, 2}, 2, 0.187},
      // The first picture collected 0.1 s after its stamp: by collection the stale stamps
      // would read 0.1 s younger than they are.
      {"stale stamps after a late first collection", {5, 60, 120, 192}, {100, 2, 2, 2}, 2, 0.187},
      // Collected late, stamped in time: that lateness is the clock's measure, not this.
      {"collected late only", {5, 5, 5, 5}, {2, 150, 150, 2}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lateness l;
    l.threshold = PinAccount::kLate;
    for (size_t i = 0; i < c.stampedAfter.size(); i++) {
      BufferSeen b;
      b.patterned = true;
      b.pattern = 40 + (int64_t)i;
      b.timed = true;
      b.duration = kPeriod;
      b.time = b.pattern * kPeriod + c.stampedAfter[i] * 10000;
      b.collected = b.time + c.collectedAfter[i] * 10000;
      l.Count(i + 1, l.Measure(b, (double)kPeriod));
    }
    EXPECT_EQ(l.late, c.late);
    EXPECT_NEAR((double)l.latest / 1e7, c.latest, 0.001);
  }
}

// The timestamp track of buffers the driver stamped: holes where content never came (in
// whole buffers, named by the buffer after them), a burst that gives a worker's stall back
// as lateness, and what stays inside the driver's drift window.
TEST(TimestampTrack, HolesAndBurstsOfTheDriversStamps) {
  struct Case {
    const char* what;
    Feed feed;
    uint64_t holes, bursts;
    std::vector<std::pair<uint64_t, uint64_t>> losses;  // buffer after, units
    uint64_t late;
  };
  std::vector<int> sound26;
  for (int k = 100; k < 126; k++) sound26.push_back(k);
  const Case cases[] = {
      {"pictures, clean", {}, 0, 0, {}, 0},
      {"four pictures gone", {.gone = {20, 21, 22, 23}}, 1, 0, {{21, 4}}, 0},
      // One picture gone: its times go on by the duration, a duration behind the clock,
      // for as many buffers as the driver holds them; no hole in 2 s.
      {"one picture gone", {.gone = {20}}, 0, 0, {}, 0},
      // 0.5 s of pictures (15) stamped at once when the worker ran again, the first by
      // the clock and the rest 1 ms apart (12 of them less than half a duration after the
      // one before): the 12 made more than 0.1 s before are late, none is lost.
      {"a worker held back", {.stallFrom = 0.5, .stallTo = 1.0}, 1, 12, {}, 12},
      // Two sound packets (13.5 ms): past the sound's 10 ms window once the driver moves
      // its times to the clock, after the five buffers it holds them off it (the sixth
      // after the gap, buffer 106).
      {"two sound packets gone", {.sound = true, .interval = 67500, .gone = {100, 101}}, 1, 0, {{106, 648}}, 0},
      {"26 sound packets gone", {.sound = true, .interval = 67500, .gone = sound26}, 1, 0, {{101, 26 * 324}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TimestampTrack t;
    t.sound = c.feed.sound;
    t.driftLimit = c.feed.sound ? LiveAudioTimestampRules.nDriftLimit : LiveVideoTimestampRules.nDriftLimit;
    Lateness l;
    l.lead = t.lead = c.feed.sound ? kStampSoundLead : 0;
    l.holdLimit = kStampHoldLimit;
    l.threshold = PinAccount::kLate;
    uint64_t n = 0;
    for (const BufferSeen& b : Stamped(c.feed)) {
      ++n;
      l.Take(n, l.Measure(b, 0),
             t.Add(b, n, c.feed.sound ? 1e7 / 48000 : 1e10 / (double)std::llround(1e10 / (double)b.duration),
                   c.feed.sound ? 48000 : 30));
    }
    l.Settled(t.Close());
    EXPECT_EQ(t.holes, c.holes);
    EXPECT_EQ(t.bursts, c.bursts);
    std::vector<std::pair<uint64_t, uint64_t>> losses;
    for (const auto& loss : t.losses) losses.emplace_back(loss.buffer, loss.units);
    EXPECT_EQ(losses, c.losses);
    EXPECT_EQ(l.late, c.late);
  }
}

// H.264 without its file read back: the access units written after a loss until the next
// IDR picture, by the timestamps alone. A later hole that gives no loss (a worker held
// back over the IDR) neither drops the unit it held open nor keeps the count going past
// the IDR met while it was open.
TEST(TimestampTrack, WrittenAfterALossEndsAtTheIdrWhateverHoleIsOpen) {
  struct Case {
    const char* what;
    Feed feed;
    uint64_t losses, writtenAfterLoss;
  };
  const Case cases[] = {
      // 20-23 gone (the loss named at 24): 24 to 29 written before the IDR of 30.
      {"a loss", {.gone = {20, 21, 22, 23}}, 1, 6},
      // The worker held back from 0.95 s to 1.15 s (pictures 29 to 34, the IDR of 30
      // among them): stamped late in a burst, nothing lost there.
      {"a loss, then a hole over the IDR", {.gone = {20, 21, 22, 23}, .stallFrom = 0.95, .stallTo = 1.15}, 1, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TimestampTrack t;
    t.fromKey = true;
    Lateness l;
    l.holdLimit = kStampHoldLimit;
    l.threshold = PinAccount::kLate;
    uint64_t n = 0;
    for (const BufferSeen& b : Stamped(c.feed)) {
      ++n;
      l.Take(n, l.Measure(b, 0), t.Add(b, n, 1e10 / (double)std::llround(1e10 / (double)b.duration), 30));
    }
    l.Settled(t.Close());
    ASSERT_EQ(t.losses.size(), c.losses);
    EXPECT_EQ(t.writtenAfterLoss, c.writtenAfterLoss);
    EXPECT_EQ(t.losses[0].writtenBeforeKey, c.writtenAfterLoss);
  }
}

// The virtual video pin at 59.94 a second on a 30 a second input: the driver stamps the
// input's duration (1/30 s, the faster snap dropped above the signal's rate) and keeps its
// times within 1 ms of the clock, so its steps are far from its durations. A step of a
// second in its times, where the producer pushed nothing, is a hole all the same.
TEST(TimestampTrack, TheVirtualVideoPinsHolesWhateverItsStamping) {
  struct Case {
    const char* what;
    double gapFrom, gapTo;  // s: nothing pushed
    uint64_t holes;
  };
  const Case cases[] = {
      {"steady", 0, 0, 0},
      {"nothing pushed for 0.99 s", 2.0, 2.99, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SignalTiming signal = {};
    signal.nFrameRate = 30;
    signal.nSignalFrameRate = 30;
    PinContext context = {};
    TimestampTrack t;
    t.driftLimit = VirtualVideoTimestampRules.nDriftLimit;
    Lateness l;
    l.holdLimit = kStampHoldLimit;
    l.threshold = PinAccount::kLate;
    uint64_t n = 0;
    for (int k = 0; k < 300; k++) {
      const double at = k * 166833 / 1e7;
      if (at >= c.gapFrom && at < c.gapTo) continue;
      const LONGLONG now = 10000000 + (LONGLONG)k * 166833;
      const LONGLONG rate =
          ChooseVideoRate(&context, signal, (ULONGLONG)now - (ULONGLONG)context.nLastClockTime, VirtualVideoTimestampRules);
      BufferSeen b;
      LONGLONG time = 0, duration = 0;
      StampTime(&context, now, rate, VirtualVideoTimestampRules, &time, &duration);
      b.timed = b.clocked = true;
      b.time = time;
      b.duration = duration;
      b.collected = b.clock = now + 20000;
      b.bytes = b.written = 1000;
      ++n;
      l.Take(n, l.Measure(b, 0), t.Add(b, n, 1e10 / (double)std::llround(1e10 / (double)b.duration), 1e7 / 166833));
    }
    l.Settled(t.Close());
    EXPECT_EQ(t.holes, c.holes);
    EXPECT_EQ(l.late, 0u);
  }
}

}  // namespace parts
