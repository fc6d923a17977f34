// The producer's schedule on the pin's clock: which source picture each pin tick shows,
// how many ticks a source lasts, the sound due by each tick in whole buffers, and the
// pacing of ticks against fixed deadlines.
#include "apps/vcam_producer/schedule.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

namespace vc = vorlix::vcam;

constexpr int64_t kPin5994 = 166833;  // the virtual pin's interval, 59.94 a second

std::vector<int64_t> Steady(size_t pictures, int64_t interval) {
  std::vector<int64_t> t;
  for (size_t i = 0; i < pictures; i++) t.push_back((int64_t)i * interval);
  return t;
}

TEST(VcamSchedule, EachTickShowsTheNewestPictureWhoseTimeHasCome) {
  struct Case {
    const char* name;
    std::vector<int64_t> times;
    int64_t end;
    int64_t interval;
    size_t ticks;
    std::vector<size_t> first;  // the plan's first entries
    size_t last;                // the picture of the last tick
  } const cases[] = {
      // 25 a second on 59.94: each picture twice or three times, 4 s in 240 ticks.
      {"25 on 59.94", Steady(100, 400000), 40000000, kPin5994, 240, {0, 0, 0, 1, 1, 2, 2, 2, 3, 3, 4, 4, 5, 5}, 99},
      // The fields of 1080i at 25: 50 a second, one shown again about every fifth tick.
      {"50 fields on 59.94", Steady(100, 200000), 20000000, kPin5994, 120, {0, 0, 1, 2, 3, 4, 5, 5, 6, 7, 8, 9}, 99},
      // Faster than the pin: 120 a second, every other picture and now and then two
      // dropped; the last comes after the last tick.
      {"120 on 59.94", Steady(240, 83333), 20000000, kPin5994, 120, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22}, 238},
      // The pin's own rate: one to one.
      {"59.94 on 59.94", Steady(6, kPin5994), 6 * kPin5994, kPin5994, 6, {0, 1, 2, 3, 4, 5}, 5},
      // Pictures of their own times: a gap holds the last one; two within one tick, the
      // older never shown.
      {"uneven", {0, 100000, 150000, 700000}, 900000, 200000, 5, {0, 2, 2, 2, 3}, 3},
      // A picture lasting less than a tick still gets one.
      {"one short picture", {0}, 1, kPin5994, 1, {0}, 0},
      {"no picture", {}, 40000000, kPin5994, 0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<size_t> plan = vc::PlanTicks(c.times, c.end, c.interval);
    ASSERT_EQ(plan.size(), c.ticks);
    ASSERT_GE(plan.size(), c.first.size());
    EXPECT_EQ(std::vector<size_t>(plan.begin(), plan.begin() + (long)c.first.size()), c.first);
    for (size_t i = 1; i < plan.size(); i++) ASSERT_GE(plan[i], plan[i - 1]) << "tick " << i;
    if (!plan.empty()) {
      EXPECT_EQ(plan.back(), c.last);
    }
  }
  // A source slower than the pin shows every one of its pictures.
  const std::vector<size_t> plan = vc::PlanTicks(Steady(100, 400000), 40000000, kPin5994);
  std::vector<int> shown(100);
  for (size_t p : plan) shown[p]++;
  for (size_t p = 0; p < 100; p++) EXPECT_GE(shown[p], 2) << p;
}

TEST(VcamSchedule, SoundDueIsWholeBuffersByTheTicksEnd) {
  struct Case {
    uint64_t tick;
    int64_t interval;
    uint32_t rate;
    uint64_t samples;
  } const cases[] = {
      {0, kPin5994, 48000, 0},         // 800.8 samples: no whole buffer yet
      {1, kPin5994, 48000, 1024},      // 1,601.6
      {5, kPin5994, 48000, 4096},      // 4,804.8
      {239, kPin5994, 48000, 191488},  // 4.004 s: 192,191.6
      {59, 166667, 44100, 44032},      // 1 s at 44.1 kHz: 44,100.2
      // A long run does not overflow.
      {(uint64_t)1 << 40, 400000, 48000, ((((uint64_t)1 << 40) + 1) * 1920) / 1024 * 1024},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vc::SoundDue(c.tick, c.interval, c.rate), c.samples) << c.tick << " at " << c.interval;
}

TEST(VcamSchedule, TicksArePacedAgainstFixedDeadlines) {
  // A clock the work moves on: each tick's work takes 5 ms, tick 10's 40 ms. The ticks
  // keep to the start plus whole intervals; tick 11, whose whole interval passed during
  // the long work, is skipped, tick 12 goes at once, late within its own interval, and
  // from tick 13 on each is on time again.
  const int64_t start = 123456;
  const vc::TickPacer pacer(start, kPin5994);
  int64_t now = start;
  std::vector<int64_t> at;
  std::vector<uint64_t> skipped;
  for (uint64_t tick = 0; tick < 100; tick++) {
    if (pacer.Late(tick, now)) {
      skipped.push_back(tick);
    } else {
      at.push_back(now - start);
      now += tick == 10 ? 400000 : 50000;
    }
    now += pacer.WaitAfter(tick, now);
  }
  EXPECT_EQ(now, start + 100 * kPin5994) << "no drift over the run";
  EXPECT_EQ(skipped, (std::vector<uint64_t>{11}));
  ASSERT_EQ(at.size(), 99u);
  for (size_t i = 0; i < at.size(); i++) {
    const uint64_t tick = i < 11 ? i : i + 1;
    const int64_t due = tick == 12 ? 10 * kPin5994 + 400000 : (int64_t)tick * kPin5994;
    EXPECT_EQ(at[i], due) << "tick " << tick;
  }
}

}  // namespace
