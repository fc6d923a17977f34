// The summary's parts that stand on the job's tables and counts rather than on a run: the
// live pins' table and the board's counts met through it, the "keeping up" line's words,
// the virtual camera's push-side lines from their numbers, and the lines of one pin's account.
#include "apps/capture/report.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "driver/streaming/timestamps.h"

namespace {

namespace vc = vorlix::capture;
namespace board = platform::board;
using vc::BoardCounts;
using vc::LivePin;

TEST(LivePins, EachKindHasItsRowFileAndBoardSource) {
  struct Row {
    LivePin pin;
    const char* name;
    const char* file;
    board::BoardSource boardSource;
  } rows[] = {{LivePin::Preview, "preview", "preview.yuv", board::kPreviewSource},
              {LivePin::Main, "main", "main.h264", board::kMainSource},
              {LivePin::Sub, "sub", "sub.h264", board::kSubSource},
              {LivePin::Audio, "audio", "audio.wav", board::kAudioSource}};
  ASSERT_EQ(std::size(rows), vc::kLivePinCount);
  for (const Row& r : rows) {
    const vc::LivePinRow& row = vc::LivePinRowOf(r.pin);
    SCOPED_TRACE(r.name);
    EXPECT_EQ(row.pin, r.pin);
    EXPECT_STREQ(row.name, r.name);
    EXPECT_STREQ(row.file, r.file);
    EXPECT_EQ(row.boardSource, r.boardSource);
  }
}

// What the board let go of each pin's content, from its own counts: each source's drops
// by the pin's row, and the signal frames (every picture pin misses them) or the sound
// packets (324 sample frames each) it never made.
TEST(LivePins, TheBoardsLossesMeetEachPinByItsSource) {
  BoardCounts from, to;
  const uint64_t dropped[vc::kBoardSources] = {1, 20, 300, 4000};
  for (size_t i = 0; i < vc::kBoardSources; i++) {
    from.dropped[i] = 7;
    to.dropped[i] = 7 + dropped[i];
  }
  from.missedFrames = 5;
  to.missedFrames = 5 + 50000;
  from.missedAudioPackets = 2;
  to.missedAudioPackets = 2 + 600000;
  struct Case {
    LivePin pin;
    uint64_t lost;
  } cases[] = {{LivePin::Preview, 1 + 50000},
               {LivePin::Main, 20 + 50000},
               {LivePin::Sub, 300 + 50000},
               {LivePin::Audio, (4000 + 600000) * vc::kBoardSoundPacket}};
  for (const Case& c : cases) EXPECT_EQ(vc::BoardLostOf(c.pin, from, to), c.lost) << vc::LivePinRowOf(c.pin).name;
  const BoardCounts d = vc::BoardCountsBetween(from, to);
  for (size_t i = 0; i < vc::kBoardSources; i++) EXPECT_EQ(d.dropped[i], dropped[i]) << i;
  EXPECT_EQ(d.missedFrames, 50000u);
  EXPECT_EQ(d.missedAudioPackets, 600000u);
}

// The board's own count of what it made of each source (its state's own fields) meets
// each pin through the pin's row, and so does its count of what it dropped.
TEST(LivePins, TheBoardsOwnCountsMeetEachPinByItsSource) {
  board::EncoderState state;
  state.previewPictures = 11;
  state.streamPackets[0] = 22;  // the main stream's
  state.streamPackets[1] = 33;  // the sub stream's
  state.audioPackets = 44;
  struct Case {
    LivePin pin;
    ULONG made;
  } cases[] = {{LivePin::Preview, 11}, {LivePin::Main, 22}, {LivePin::Sub, 33}, {LivePin::Audio, 44}};
  for (const Case& c : cases) {
    const vc::LivePinRow& row = vc::LivePinRowOf(c.pin);
    SCOPED_TRACE(row.name);
    EXPECT_EQ(state.Made(row.boardSource), c.made);
    if (row.carries == vc::Carries::AccessUnits) {
      EXPECT_EQ(state.streamPackets[board::StreamOf(row.boardSource)], c.made);
    }
  }
}

// The summary's lines, each as Summary writes it.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Report, TheBoardsDropsAreListedByPin) {
  vc::RunReport report;
  report.boardCounted = true;
  report.board.made[board::kPreviewSource] = 90;
  report.board.made[board::kMainSource] = 89;
  report.board.made[board::kSubSource] = 88;
  report.board.made[board::kAudioSource] = 444;
  report.board.droppedResponses = 4321;
  const uint64_t dropped[vc::kBoardSources] = {1, 20, 300, 4000};
  for (size_t i = 0; i < vc::kBoardSources; i++) report.board.dropped[i] = dropped[i];
  report.board.missedFrames = 3;
  report.board.missedAudioPackets = 2;
  std::ostringstream out;
  vc::Summary summary{out};
  vc::RenderAccounts(report, summary);
  EXPECT_EQ(Lines(out.str()),
            std::vector<std::string>{"  board made              90 preview pictures, 89 + 88 access units, 444 sound "
                                     "packets from RUN to STOP; 4321 dropped with no room left on the board (1 + 20 + "
                                     "300 + 4000); 3 signal frames and 2 sound packets not made, its own thread too "
                                     "late for them"});
}

// A picture pin at 30 a second that delivered 30 pictures, `late` of them collected
// `lateBy` after their time (0.3 s unless told), the others 10 ms after it: the late ones
// are late by `lateBy` less those 10 ms.
vc::PinAccount LatePictures(int late, int64_t lateBy = 3000000) {
  constexpr int64_t kPeriod = 333333;
  vc::PinAccount a("preview", vc::PinAccount::Kind::Pictures, 30, vc::PinAccount::Source::Content);
  a.Start(0);
  for (int i = 0; i < 30; i++) {
    vc::BufferSeen b;
    b.bytes = b.written = 100;
    b.numbered = true;
    b.picture = i + 1;
    b.timed = true;
    b.time = 100000 + (int64_t)i * kPeriod;
    b.duration = kPeriod;
    b.clocked = true;
    b.clock = b.time + (i >= 30 - late ? lateBy : 100000);
    b.collected = b.clock;
    a.Add(b);
  }
  a.Stop(30 * kPeriod);
  return a;
}

// The keeping-up line and the pin's own "late" line say the same latest lateness.
TEST(Report, KeepingUpCountsLateBuffersInTheRightNumber) {
  struct Case {
    int late;
    int64_t lateBy;
    const char* said;
    const char* pinSays;
  } cases[] = {{1, 3000000, "1 buffer later than 0.100 s, the latest 0.290 s",
                "1 LATER THAN 0.100 s; the latest 0.290 s (buffer 30)"},
               {2, 3000000, "2 buffers later than 0.100 s, the latest 0.290 s",
                "2 LATER THAN 0.100 s; the latest 0.290 s (buffer 29)"},
               // Past the limit by less than a millisecond: not "the latest 0.100 s".
               {1, 1100400, "1 buffer later than 0.100 s, the latest 0.101 s",
                "1 LATER THAN 0.100 s; the latest 0.101 s (buffer 30)"}};
  for (const Case& c : cases) {
    const vc::PinAccount a = LatePictures(c.late, c.lateBy);
    ASSERT_EQ(a.late(), (uint64_t)c.late);
    std::ostringstream out;
    vc::Summary summary{out};
    vc::RenderKeepingUp({a}, "keeping up", summary);
    EXPECT_NE(out.str().find(std::string("keeping up              NO: preview ") + c.said), std::string::npos)
        << out.str();
    vc::RenderPin(a, summary);
    EXPECT_NE(out.str().find(std::string("preview late            ") + c.pinSays + "\n"), std::string::npos)
        << out.str();
  }
}

// The written pictures whose counter was not read are counted by why, on a line of their
// own; without any, no line.
TEST(Report, PicturesNotReadAreSaidWithWhy) {
  struct Case {
    std::vector<vc::Unread> unread;  // one written picture each
    const char* said;                // nullptr: no line
  } cases[] = {
      {{}, nullptr},
      {{vc::Unread::ReferencesLost, vc::Unread::ReferencesLost, vc::Unread::Damaged, vc::Unread::NotProven,
        vc::Unread::NotDecoded},
       "  main not read           5 pictures not read by their counter, not aged, not checked for order: 2 follow "
       "reference pictures that never reached the file; 1 the decoder marks damaged, or follow one it does; 1 "
       "cannot be proven whole (after a hole in the timestamps where units may have gone); 1 not decoded (the "
       "reader fell behind and let their bytes go)\n"},
      {{vc::Unread::Damaged},
       "  main not read           1 pictures not read by their counter, not aged, not checked for order: 1 the "
       "decoder marks damaged, or follow one it does\n"},
  };
  for (const Case& c : cases) {
    vc::PinAccount a("main", vc::PinAccount::Kind::Pictures, 30, vc::PinAccount::Source::Content);
    a.WritesFromKeyPicture();
    a.Start(0);
    for (size_t i = 0; i < c.unread.size() + 2; i++) {
      vc::BufferSeen b;
      b.bytes = b.written = 100;
      if (i >= 2) b.unread = c.unread[i - 2];
      a.Add(b);
    }
    a.Stop(10000000);
    std::ostringstream out;
    vc::Summary summary{out};
    vc::RenderPin(a, summary);
    if (c.said)
      EXPECT_NE(out.str().find(c.said), std::string::npos) << out.str();
    else
      EXPECT_EQ(out.str().find("not read"), std::string::npos) << out.str();
  }
}

// The virtual camera's push-side lines come from the report's numbers: what was pushed
// against what came back, and a shortfall of either fails its line. (No pin accounts here:
// their lines, and the "virtual keeping up" line they make, are the live pins'.)
TEST(Report, VirtualPushLinesComeFromTheirNumbers) {
  vc::VirtualPush file;
  file.frames = file.framesDelivered = 240;
  file.fromFile = true;
  file.filePictures = 100;
  file.shownAgain = 140;
  file.ticks = 240;
  file.tickDuration = 166833;
  file.soundBytesPerSecond = 192000;
  file.soundBytes = file.soundDelivered = 770048;
  file.soundPadding = 2048;
  file.soundEnded = true;
  file.soundSamplesPerSecond = 48000;
  const std::string frames =
      "  virtual frames          240 pushed, 240 delivered; the file's 100 pictures: 140 ticks "
      "showed one again, 0 never shown, 0 damaged";
  const std::string timing = "  virtual timing          pictures 4.004 s, sound 4.000 s pushed (-0.004 s)";
  const std::string sound =
      "  virtual sound           770048 bytes pushed (2048 of silence closing the last buffer), 770048 delivered";
  struct Case {
    const char* name;
    void (*change)(vc::VirtualPush&);
    std::vector<std::string> lines;
    bool ok;
  } cases[] = {
      {"all back", [](vc::VirtualPush&) {}, {frames, timing, sound}, true},
      {"a picture short",
       [](vc::VirtualPush& v) {
         v.framesDelivered = 239;
         v.missingByNumber = 1;
       },
       {"  virtual frames          240 pushed, 239 delivered; the file's 100 pictures: 140 ticks showed one again, 0 "
        "never shown, 0 damaged; 1 MISSING BY NUMBER",
        timing, sound},
       false},
      {"a picture short by the count alone",
       [](vc::VirtualPush& v) { v.framesDelivered = 239; },
       {"  virtual frames          240 pushed, 239 delivered; the file's 100 pictures: 140 ticks showed one again, 0 "
        "never shown, 0 damaged; 0 MISSING BY NUMBER",
        timing, sound},
       false},
      {"sound short",
       [](vc::VirtualPush& v) { v.soundDelivered = 765952; },
       {frames, timing,
        "  virtual sound           770048 bytes pushed (2048 of silence closing the last buffer), 765952 delivered, "
        "NOT "
        "THE SOUND PUSHED"},
       false},
      {"sound left at the source's end",
       [](vc::VirtualPush& v) { v.soundLeft = 4096; },
       {frames, timing, sound + ", 4096 BYTES NEVER PUSHED"},
       false},
      {"sound left, the file going on",
       [](vc::VirtualPush& v) {
         v.soundLeft = 4096;
         v.soundEnded = false;
       },
       {frames, timing, sound},
       true},
      {"the test pattern, a producer late",
       [](vc::VirtualPush& v) {
         v.fromFile = false;
         v.lateTicks = 3;
       },
       {"  virtual frames          240 pushed, 240 delivered", timing,
        "  virtual producer        3 ticks skipped, the producer late for them (pictures never pushed)",
        "  virtual keeping up      NO: the producer skipped 3 ticks (pictures never pushed)", sound},
       true},
      {"one tick skipped",
       [](vc::VirtualPush& v) { v.lateTicks = 1; },
       {frames, timing, "  virtual producer        1 tick skipped, the producer late for them (pictures never pushed)",
        "  virtual keeping up      NO: the producer skipped 1 tick (pictures never pushed)", sound},
       true},
      {"holes in the sound's times, the file's and the host's",
       [](vc::VirtualPush& v) {
         v.soundFileHoles = 10240;
         v.soundHostHoles = 2048;
       },
       {frames, timing,
        "  virtual keeping up      NO: virtual audio 2048 samples' time (0.043 s) in holes in the timestamps, the "
        "host's (the producer late for them)",
        sound + "; 12288 samples' time (0.256 s) in holes in the timestamps (10240 the file's own gaps, 2048 the "
                "host's, the producer late), none lost"},
       true},
      {"holes in the sound's times, the file's alone",
       [](vc::VirtualPush& v) { v.soundFileHoles = 10240; },
       {frames, timing,
        sound + "; 10240 samples' time (0.213 s) in holes in the timestamps (10240 the file's own gaps), none lost"},
       true},
      {"holes in the sound's times, the host's alone, and a sound that did not come back",
       [](vc::VirtualPush& v) {
         v.soundHostHoles = 4096;
         v.soundDelivered = 765952;
       },
       {frames, timing,
        "  virtual keeping up      NO: virtual audio 4096 samples' time (0.085 s) in holes in the timestamps, the "
        "host's (the producer late for them)",
        "  virtual sound           770048 bytes pushed (2048 of silence closing the last buffer), 765952 delivered, "
        "NOT THE SOUND PUSHED"},
       false},
      {"the file's sound ending before its pictures, a gap in its pictures",
       [](vc::VirtualPush& v) {
         v.picturesEnd = 40000000;
         v.soundEnd = 38000000;
         v.pictureGaps = 1;
         v.pictureGapTime = 2000000;
       },
       {frames + "; 1 gap in their times (0.200 s), the picture before shown on",
        timing + "; the file ends its pictures at 4.000 s, its sound at 3.800 s", sound},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vc::RunReport report;
    report.virtualPushed = true;
    report.virtualPush = file;
    c.change(report.virtualPush);
    std::ostringstream out;
    vc::Summary summary{out};
    vc::RenderVirtual(report, summary);
    EXPECT_EQ(Lines(out.str()), c.lines);
    EXPECT_EQ(summary.ok, c.ok);
  }
  // Nothing pushed: nothing said.
  vc::RunReport none;
  std::ostringstream out;
  vc::Summary summary{out};
  vc::RenderVirtual(none, summary);
  EXPECT_EQ(out.str(), "");
}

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

// What the start of a run may lack, said once and apart: of the board's count of what it
// did not make, what was due before RUN and what was due in the run's first 0.1 s is not
// lost in the run; what was due after that is.
TEST(Report, TheBoardsCountsOfTheRunsStartAreNotLostInTheRun) {
  BoardCounts from, to;
  from.missedFrames = 100;
  to.missedFrames = 100 + 7;
  to.missedFramesBeforeRun = 1;
  to.missedFramesAtStart = 2;
  from.missedAudioPackets = 50;
  to.missedAudioPackets = 50 + 20;
  from.missedAudioPacketsBeforeRun = 9;
  to.missedAudioPacketsBeforeRun = 9 + 5;
  to.missedAudioPacketsAtStart = 10;
  to.dropped[board::kAudioSource] = 1;
  struct Case {
    LivePin pin;
    uint64_t lost, atStart;
  } cases[] = {{LivePin::Preview, 7 - 1 - 2, 2},
               {LivePin::Sub, 7 - 1 - 2, 2},
               {LivePin::Audio, (1 + 20 - 5 - 10) * vc::kBoardSoundPacket, 10 * vc::kBoardSoundPacket}};
  for (const Case& c : cases) {
    SCOPED_TRACE(vc::LivePinRowOf(c.pin).name);
    EXPECT_EQ(vc::BoardLostOf(c.pin, from, to), c.lost);
    EXPECT_EQ(vc::BoardMissedAtStartOf(c.pin, from, to), c.atStart);
  }
  // The board's line says them apart.
  vc::RunReport report;
  report.boardCounted = true;
  report.board = vc::BoardCountsBetween(from, to);
  std::ostringstream out;
  vc::Summary summary{out};
  vc::RenderAccounts(report, summary);
  EXPECT_EQ(Lines(out.str()), std::vector<std::string>{
                                  "  board made              0 preview pictures, 0 + 0 access units, 0 sound packets "
                                  "from RUN to STOP; 0 dropped with no room left on the board (0 + 0 + 0 + 1); 7 "
                                  "signal frames and 20 sound packets not made, its own thread too late for them; of "
                                  "those, due before RUN 1 and 5, in the first 0.100 s after it 2 and 10 (not lost "
                                  "in the run)"});
}

// A second of sound at 48 kHz in buffers of 324 samples, the first collected 0.08 s after
// RUN, 5232 samples short of the second: 3240 of them the board did not make in the run's
// first 0.1 s, and 1992 still on their way at STOP. Handed to the account as what the
// start lacked, it is said so and kept up with; the same count as a loss in the run says
// NO.
TEST(Report, WhatTheStartOfARunLackedIsSaidAndNotCountedAgainstThePin) {
  constexpr int64_t kRun = 50000000, kPacket = 67500;
  auto sound = [](bool placed) {
    PinAccount a("audio", PinAccount::Kind::Sound, 48000, PinAccount::Source::Content);
    a.Start(kRun);
    for (int i = 0; i < 132; i++) {
      vc::BufferSeen b;
      b.bytes = b.written = 648;
      b.samples = 324;
      b.timed = true;
      b.time = 800000 + (int64_t)i * kPacket;
      b.duration = kPacket;
      b.collected = kRun + b.time;
      a.Add(b);
    }
    a.Stop(kRun + 10000000);
    if (placed)
      a.BoardMissedAtStart(3240);
    else
      a.BoardLost(3240);
    return a;
  };
  const PinAccount placed = sound(true), lost = sound(false);
  ASSERT_EQ(placed.Expected() - placed.Delivered(), 5232u);
  EXPECT_EQ(placed.LostInRun(), 0u);
  EXPECT_EQ(placed.MissingAtStart(), 3240u);
  EXPECT_EQ(placed.Short(), 0u);
  EXPECT_TRUE(placed.KeptUp());
  EXPECT_EQ(lost.LostInRun(), 3240u);
  EXPECT_FALSE(lost.KeptUp());
  std::ostringstream out;
  vc::Summary summary{out};
  vc::RenderPin(placed, summary);
  EXPECT_NE(out.str().find("  audio lost              none; first buffer 0.080 s after RUN; in the first 0.100 s after "
                           "RUN, which may lack them: 3240 samples (0.068 s) not made by the board\n"),
            std::string::npos)
      << out.str();
}

// Pictures missing by the test pattern's counter, found by a buffer collected within the
// run's first 0.1 s, are what its start may lack, and the hole they leave in the
// timestamps is not counted as lost either; found later, they are lost in the run.
TEST(Report, APatternGapFoundInTheRunsFirstTenthOfASecondIsItsStarts) {
  constexpr int64_t kRun = 50000000, kPeriod = 333333;
  struct Case {
    int64_t firstAt;  // the first buffer's collection after RUN
    uint64_t atStart, lostInRun;
    bool kept;
    const char* said;
  } cases[] = {
      {200000, 1, 0, true,
       "  preview lost            none; first buffer 0.020 s after RUN; in the first 0.100 s after RUN, which may "
       "lack them: 1 missing by the test pattern's counter\n"},
      {700000, 0, 1, false,
       "  preview lost            1 pictures lost in the run, 1 in holes in the timestamps (at buffer 2 (0.100 s) 1), "
       "1 "
       "missing by the test pattern's counter; first buffer 0.070 s after RUN\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firstAt);
    PinAccount a("preview", PinAccount::Kind::Pictures, 30, PinAccount::Source::Content);
    a.Start(kRun);
    // Counters 1, 3, 4, ... 30: picture 2 never came, found by the second buffer.
    for (int64_t i = 0; i < 29; i++) {
      vc::BufferSeen b;
      b.bytes = b.written = 100;
      b.patterned = true;
      b.pattern = i == 0 ? 1 : i + 2;
      b.timed = true;
      b.time = b.pattern * kPeriod;
      b.duration = kPeriod;
      b.collected = kRun + c.firstAt + i * kPeriod;
      a.Add(b);
    }
    a.Stop(kRun + 10000000);
    EXPECT_EQ(a.missingByPattern(), 1u);
    EXPECT_EQ(a.missingByPatternAtStart(), c.atStart);
    EXPECT_EQ(a.LostInRun(), c.lostInRun);
    EXPECT_EQ(a.KeptUp(), c.kept);
    std::ostringstream out;
    vc::Summary summary{out};
    vc::RenderPin(a, summary);
    EXPECT_NE(out.str().find(c.said), std::string::npos) << out.str();
  }
}

}  // namespace
