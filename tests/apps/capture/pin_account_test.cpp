// A pin's account fed buffer by buffer: what it counts as delivered, missing and late, and
// when it says the pin kept up.
#include "apps/capture/pin_account.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
    uint64_t expected, delivered, shortBy, byPattern, empty;
    bool late, kept, nothing;
  };
  std::vector<int64_t> gap = Numbers(1, 60);
  gap.erase(gap.begin() + 20, gap.begin() + 25);  // pictures 21-25 never came
  std::vector<int64_t> leading = Numbers(1, 59);
  leading.insert(leading.begin(), 0);  // begun before the pin ran
  std::vector<int64_t> middle = Numbers(1, 60);
  middle[30] = 0;  // picture 31 lost to an empty buffer
  const Case cases[] = {
      {"every picture", Pictures(Numbers(1, 60)), 60, 60, 0, 0, 0, false, true, false},
      // Up to the in-flight time (3 pictures at 30) still on its way at the stop.
      {"three in flight", Pictures(Numbers(1, 57)), 60, 57, 0, 0, 0, false, true, false},
      {"four missing at the end", Pictures(Numbers(1, 56)), 60, 56, 4, 0, 0, false, false, false},
      {"a gap in the counter", Pictures(gap), 60, 55, 5, 5, 0, false, false, false},
      {"one empty before the first picture", Pictures(leading), 60, 59, 0, 0, 1, false, true, false},
      {"one empty in the middle", Pictures(middle), 60, 59, 0, 1, 1, false, false, false},
      // The pictures all came, but the first only 0.2 s after RUN.
      {"first buffer late", Pictures(Numbers(1, 60), 2000000), 60, 60, 0, 0, 0, true, false, false},
      {"nothing", Pictures({}), 60, 0, 60, 0, 0, false, false, true},
      {"only empty buffers", Pictures({0, 0, 0}), 60, 0, 60, 0, 3, false, false, true},
      // An encoder without input: its empty buffers at the pin's rate are what it makes.
      {"no input, empty buffers", Pictures(std::vector<int64_t>(60, 0), 200000, PinAccount::Source::EmptyBuffers), 60,
       60, 0, 0, 60, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PinAccount& a = c.account;
    EXPECT_EQ(a.Expected(), c.expected);
    EXPECT_EQ(a.Delivered(), c.delivered);
    EXPECT_EQ(a.Short(), c.shortBy);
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

  // Pictures the driver numbered but never delivered: missing, not out of order.
  PinAccount skipped = numbered({1, 4, 5}, {7, 10, 11}, {0, 3 * kPeriod, 4 * kPeriod});
  EXPECT_EQ(skipped.missingByNumber(), 2u);
  EXPECT_EQ(skipped.missingByPattern(), 2u);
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

}  // namespace
