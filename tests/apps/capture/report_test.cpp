// The summary's lines of one pin's account.
#include "apps/capture/report.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "driver/streaming/timestamps.h"

namespace {

using vorlix::capture::BufferSeen;
using vorlix::capture::PinAccount;

constexpr int64_t kPeriod = 333333;

// An H.264 pin's 60 buffers with four pictures' time gone after the 20th (a hole in the
// timestamps past the driver's 100 ms), stamped by the driver's engine.
PinAccount WithAHole(PinAccount::Source source) {
  PinAccount a("main", PinAccount::Kind::Pictures, 30, source);
  a.WritesFromKeyPicture();
  a.StampedBy(LiveVideoTimestampRules);
  a.Start(0);
  PinContext c = {};
  for (int k = 0; k < 64; k++) {
    if (k >= 20 && k < 24) continue;
    const int64_t now = 1000000 + k * kPeriod;
    BufferSeen b;
    LONGLONG time = 0, duration = 0;
    StampTime(&c, now, 30000, LiveVideoTimestampRules, &time, &duration);
    b.timed = b.clocked = true;
    b.time = time;
    b.duration = duration;
    b.collected = b.clock = now + 20000;
    if (source == PinAccount::Source::Content) b.bytes = b.written = 1000;
    b.key = k % 30 == 0;
    a.Add(b);
  }
  a.Stop(1000000 + 64 * kPeriod);
  return a;
}

std::string Lines(const PinAccount& a) {
  std::ostringstream out;
  vorlix::capture::Summary summary{out};
  vorlix::capture::RenderPin(a, summary);
  return out.str();
}

// Where a loss is named: an H.264 pin with pictures says what it wrote after it until the
// next IDR; one without pictures (no input: its buffers come back empty) wrote nothing and
// says nothing of it.
TEST(Report, LossPlacesSayWhatWasWrittenAfterThemOnlyWherePicturesAre) {
  const std::string pictures = Lines(WithAHole(PinAccount::Source::Content));
  EXPECT_NE(pictures.find("(at buffer 21 ("), std::string::npos) << pictures;
  EXPECT_NE(pictures.find(" written after it until the next IDR)"), std::string::npos) << pictures;
  const std::string empty = Lines(WithAHole(PinAccount::Source::EmptyBuffers));
  EXPECT_NE(empty.find("(at buffer 21 ("), std::string::npos) << empty;
  EXPECT_EQ(empty.find("written after it"), std::string::npos) << empty;
}

}  // namespace
