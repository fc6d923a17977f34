#include "apps/capture/report.h"

#include <cstdio>
#include <iterator>
#include <string>
#include <utility>

namespace vorlix::capture {

namespace {

std::string Seconds(int64_t t) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.3f s", (double)t / 1e7);
  return text;
}

std::string Count(uint64_t n) { return std::to_string(n); }

// Of the signal frames and sound packets the board did not make, those due before RUN and
// those due in what the start of the run may lack, when there are any: not lost in the run.
std::string AtStart(const BoardCounts& b) {
  if (!b.missedFramesBeforeRun && !b.missedAudioPacketsBeforeRun && !b.missedFramesAtStart &&
      !b.missedAudioPacketsAtStart)
    return "";
  return "; of those, due before RUN " + Count(b.missedFramesBeforeRun) + " and " +
         Count(b.missedAudioPacketsBeforeRun) + ", in the first " + Seconds(PinAccount::kStartAllowance) +
         " after it " + Count(b.missedFramesAtStart) + " and " + Count(b.missedAudioPacketsAtStart) +
         " (not lost in the run)";
}

// What the board counts of a kind of content.
const char* BoardUnits(Carries carries) {
  return carries == Carries::Pictures      ? " preview pictures"
         : carries == Carries::AccessUnits ? " access units"
                                           : " sound packets";
}

// A lateness rounded up to the millisecond: a buffer later than the limit by less than the
// rounding must not read as late by exactly the limit.
std::string LatenessSeconds(int64_t t) { return Seconds(t > 0 ? (t + 9999) / 10000 * 10000 : t); }

// "90 pictures of 90 made in 3.000 s: 30.00 a second, 30.00 asked (100.0 %); 90 buffers, 17496000 bytes"
std::string DeliveredText(const PinAccount& p) {
  const bool sound = p.kind() == PinAccount::Kind::Sound;
  const char* unit = sound ? "samples" : p.source() == PinAccount::Source::EmptyBuffers ? "empty buffers" : "pictures";
  const int digits = sound ? 0 : 2;
  char text[256];
  std::snprintf(text, sizeof(text), "%llu %s of %llu made in %.3f s: %.*f a second, %.*f asked (%.1f %%); ",
                (unsigned long long)p.Delivered(), unit, (unsigned long long)p.Expected(), p.RunSeconds(), digits,
                p.DeliveredRate(), digits, p.askedRate(),
                p.askedRate() > 0 ? 100.0 * p.DeliveredRate() / p.askedRate() : 0.0);
  return text + Count(p.buffers()) + " buffers, " + Count(p.bytesDelivered()) + " bytes";
}

std::string Units(const PinAccount& p, uint64_t n) {
  const bool sound = p.kind() == PinAccount::Kind::Sound;
  const bool units = p.writesFromKeyPicture() && p.source() == PinAccount::Source::Content;
  return Count(n) + (sound ? " samples" : units ? " access units" : " pictures");
}

// Sound in seconds beside its samples.
std::string SoundSeconds(const PinAccount& p, uint64_t n) {
  if (p.kind() != PinAccount::Kind::Sound || p.askedRate() <= 0) return "";
  char text[32];
  std::snprintf(text, sizeof(text), " (%.3f s)", (double)n / p.askedRate());
  return text;
}

// Where the timestamps show the run's losses: "at buffer 17 (1.234 s) 3, 12 written
// after it until the next IDR".
std::string PlacesText(const PinAccount& p) {
  std::string text;
  size_t shown = 0;
  for (const LossAt& l : p.losses()) {
    if (shown++ == 4) {
      text += ", ...";
      break;
    }
    text += (text.empty() ? "" : ", ") + std::string("at buffer ") + Count(l.buffer) + " (" + Seconds(l.time) + ") " +
            Count(l.units);
    if (p.writesFromKeyPicture() && p.source() == PinAccount::Source::Content)
      text += ", " + Count(l.writtenBeforeKey) + " written after it until the next IDR";
  }
  return text;
}

// What is missing and how it shows; empty when nothing is.
std::string LossParts(const PinAccount& p) {
  std::string parts;
  auto add = [&parts](const std::string& part) { parts += (parts.empty() ? "" : ", ") + part; };
  if (p.LostInRun()) add(Units(p, p.LostInRun()) + " lost in the run" + SoundSeconds(p, p.LostInRun()));
  if (p.Short())
    add(Units(p, p.Short()) + " short of " + Count(p.Expected()) + SoundSeconds(p, p.Short()) + " at STOP");
  if (p.lostInHoles()) add(Count(p.lostInHoles()) + " in holes in the timestamps (" + PlacesText(p) + ")");
  if (p.boardLost())
    add(Count(p.boardLost()) + " let go or not made by the board" +
        (p.boardLost() > p.lostInHoles() ? " (" + Count(p.boardLost() - p.lostInHoles()) + " no hole shows)" : ""));
  const uint64_t byPattern = p.missingByPattern() - p.missingByPatternAtStart();
  if (byPattern) add(Count(byPattern) + " missing by the test pattern's counter");
  if (p.source() == PinAccount::Source::Content && p.empty() > p.leadingEmpty())
    add(Count(p.empty() - p.leadingEmpty()) + " came back empty");
  if (p.FirstCameLate()) add("first buffer " + Seconds(p.FirstLate()) + " after RUN");
  return parts;
}

std::string LostText(const PinAccount& p) {
  const std::string parts = LossParts(p);
  std::string text = parts.empty() ? "none" : parts;
  if (p.buffers() && !p.FirstCameLate()) text += "; first buffer " + Seconds(p.FirstLate()) + " after RUN";
  if (p.MissingAtStart()) {
    // What the start of the run may lack, said apart.
    std::string start;
    if (p.boardMissedAtStart())
      start = Units(p, p.boardMissedAtStart()) + SoundSeconds(p, p.boardMissedAtStart()) + " not made by the board";
    if (p.missingByPatternAtStart())
      start +=
          (start.empty() ? "" : ", ") + Count(p.missingByPatternAtStart()) + " missing by the test pattern's counter";
    text += "; in the first " + Seconds(PinAccount::kStartAllowance) + " after RUN, which may lack them: " + start;
  }
  if (p.leadingEmpty() && p.source() == PinAccount::Source::Content)
    text += "; " + Count(p.leadingEmpty()) + " empty before the first picture (begun before the pin ran)";
  if (p.pinCounted())
    text += "; the pin's own count " + std::to_string(p.pinPictures()) + " pictures, " +
            std::to_string(p.pinDropped()) + " dropped (the driver counts no drops there)";
  return text;
}

// The written pictures whose counter was not read, and why: they are neither aged nor
// checked for order.
std::string UnreadText(const PinAccount& p) {
  static constexpr std::pair<Unread, const char*> kWhy[] = {
      {Unread::ReferencesLost, " follow reference pictures that never reached the file"},
      {Unread::Damaged, " the decoder marks damaged, or follow one it does"},
      {Unread::NotProven, " cannot be proven whole (after a hole in the timestamps where units may have gone)"},
      {Unread::NotDecoded, " not decoded (the reader fell behind and let their bytes go)"},
  };
  std::string text = Count(p.unread()) + " pictures not read by their counter, not aged, not checked for order:";
  const char* sep = " ";
  for (const auto& [why, what] : kWhy)
    if (p.unread(why)) {
      text += sep + Count(p.unread(why)) + what;
      sep = "; ";
    }
  return text;
}

// How late the pin's buffers reached the client.
std::string LateText(const PinAccount& p) {
  std::string text = p.late() ? Count(p.late()) + " LATER THAN " : "none later than ";
  text += Seconds(PinAccount::kLate) + "; the latest " + LatenessSeconds(p.latest());
  if (p.latestBuffer()) text += " (buffer " + Count(p.latestBuffer()) + ")";
  return text;
}

std::string TimestampText(const PinAccount& p) {
  std::string durations;
  for (int64_t d : p.durations()) durations += (durations.empty() ? "" : " ") + std::to_string(d);
  char text[256];
  std::snprintf(text, sizeof(text),
                "%llu steps of the duration, %llu others (%lld to %lld): %llu holes (the largest %lld past the "
                "duration), %llu bursts; durations %s",
                (unsigned long long)p.durationSteps(), (unsigned long long)p.otherSteps(), (long long)p.minStep(),
                (long long)p.maxStep(), (unsigned long long)p.holes(), (long long)p.largestHole(),
                (unsigned long long)p.bursts(), durations.empty() ? "none" : durations.c_str());
  return text;
}

// "preview 101 pictures short, 101 missing by the test pattern's counter, first buffer 3.700 s after RUN"
std::string BehindText(const PinAccount& p) {
  if (p.DeliveredNothing()) return p.name() + " delivered nothing";
  std::string text = LossParts(p);
  if (p.late())
    text += (text.empty() ? "" : ", ") + Count(p.late()) + (p.late() == 1 ? " buffer" : " buffers") + " later than " +
            Seconds(PinAccount::kLate) + ", the latest " + LatenessSeconds(p.latest());
  return p.name() + " " + text;
}

}  // namespace

BoardCounts BoardCountsBetween(const BoardCounts& from, const BoardCounts& to) {
  BoardCounts d;
  for (size_t i = 0; i < kBoardSources; i++) {
    d.made[i] = to.made[i] - from.made[i];
    d.dropped[i] = to.dropped[i] - from.dropped[i];
  }
  d.droppedResponses = to.droppedResponses - from.droppedResponses;
  d.missedFrames = to.missedFrames - from.missedFrames;
  d.missedAudioPackets = to.missedAudioPackets - from.missedAudioPackets;
  d.missedFramesBeforeRun = to.missedFramesBeforeRun - from.missedFramesBeforeRun;
  d.missedAudioPacketsBeforeRun = to.missedAudioPacketsBeforeRun - from.missedAudioPacketsBeforeRun;
  d.missedFramesAtStart = to.missedFramesAtStart - from.missedFramesAtStart;
  d.missedAudioPacketsAtStart = to.missedAudioPacketsAtStart - from.missedAudioPacketsAtStart;
  return d;
}

uint64_t BoardMissedAtStartOf(LivePin pin, const BoardCounts& from, const BoardCounts& to) {
  const BoardCounts d = BoardCountsBetween(from, to);
  if (LivePinRowOf(pin).carries == Carries::Sound) return d.missedAudioPacketsAtStart * kBoardSoundPacket;
  return d.missedFramesAtStart;
}

uint64_t BoardLostOf(LivePin pin, const BoardCounts& from, const BoardCounts& to) {
  const LivePinRow& row = LivePinRowOf(pin);
  const BoardCounts d = BoardCountsBetween(from, to);
  const uint64_t dropped = d.dropped[row.boardSource];
  if (row.carries == Carries::Sound)
    return (dropped + d.missedAudioPackets - d.missedAudioPacketsBeforeRun - d.missedAudioPacketsAtStart) *
           kBoardSoundPacket;
  return dropped + d.missedFrames - d.missedFramesBeforeRun - d.missedFramesAtStart;
}

void RenderPin(const PinAccount& p, Summary& summary) {
  const std::string& n = p.name();
  if (p.source() == PinAccount::Source::Nothing && !p.buffers() && !p.lost() && !p.notReturned()) {
    summary.Line(n + " delivered", "nothing: " + p.nothingWhy());
    return;
  }
  if (p.DeliveredNothing()) {
    summary.Fail(n + " delivered", "NOTHING: " + DeliveredText(p));
  } else {
    summary.Line(n + " delivered", DeliveredText(p));
  }
  if (p.writesFromKeyPicture())
    summary.Line(n + " written",
                 Count(p.buffersWritten()) + " access units from the first IDR on, " +
                     Count(p.pictures() - p.buffersWritten()) + " before it left out; " + Count(p.writtenAfterLoss()) +
                     " written after a lost one until the next IDR (a decoder shows them "
                     "damaged); " +
                     Count(p.bytesWritten()) + " bytes of the " + Count(p.bytesDelivered()) + " delivered");
  else if (p.bytesWritten() != p.bytesDelivered())
    summary.Line(n + " written", Count(p.bytesWritten()) + " bytes of the " + Count(p.bytesDelivered()) + " delivered");
  if (p.unread()) summary.Line(n + " not read", UnreadText(p));
  summary.Line(n + " lost", LostText(p));
  summary.Line(n + " late", LateText(p));
  if (p.backwards())
    summary.Fail(n + " timestamps", Count(p.backwards()) + " GO BACKWARDS; " + TimestampText(p));
  else
    summary.Line(n + " timestamps", TimestampText(p));
  if (p.disorder()) summary.Fail(n + " order", Count(p.disorder()) + " PICTURES OUT OF ORDER");
  if (p.lost() || p.notReturned())
    summary.Fail(n + " buffers", Count(p.lost()) + " LOST, " + Count(p.notReturned()) + " NOT RETURNED");
  if (p.filled()) summary.Fail(n + " buffers", Count(p.filled()) + " ACCESS UNITS FILLED THEIR BUFFER");
}

void RenderKeepingUp(const std::vector<PinAccount>& pins, const std::string& stage, Summary& summary,
                     const std::vector<std::string>& alsoBehind) {
  std::string behind, idle;
  for (const PinAccount& p : pins) {
    if (!p.KeptUp()) behind += (behind.empty() ? "" : "; ") + BehindText(p);
    if (p.source() == PinAccount::Source::Nothing) idle += ", " + p.name() + " had no sound to deliver";
  }
  for (const std::string& also : alsoBehind) behind += (behind.empty() ? "" : "; ") + also;
  if (pins.empty() && alsoBehind.empty()) return;
  if (behind.empty())
    summary.Line(stage, "yes: every pin delivered every picture and all its sound at its rate" + idle);
  else
    summary.Line(stage, "NO: " + behind);
}

void RenderAccounts(const RunReport& report, Summary& summary) {
  for (const PinAccount& p : report.pins) RenderPin(p, summary);
  if (report.boardCounted) {
    const BoardCounts& b = report.board;
    // What it made and what it dropped, by live pin in the report's order: the pins that
    // carry the same kind one after another share the kind's words ("89 + 88 access units").
    std::string made, dropped;
    for (size_t i = 0; i < kLivePinCount; i++) {
      const LivePinRow& row = kLivePins[i];
      const bool sameAsBefore = i > 0 && kLivePins[i - 1].carries == row.carries;
      made += std::string(i == 0 ? "" : sameAsBefore ? " + " : ", ") + Count(b.made[row.boardSource]);
      if (i + 1 == kLivePinCount || kLivePins[i + 1].carries != row.carries) made += BoardUnits(row.carries);
      dropped += (dropped.empty() ? "" : " + ") + Count(b.dropped[row.boardSource]);
    }
    summary.Line("board made", made + " from RUN to STOP; " + Count(b.droppedResponses) +
                                   " dropped with no room left on the board (" + dropped + "); " +
                                   Count(b.missedFrames) + " signal frames and " + Count(b.missedAudioPackets) +
                                   " sound packets not made, its own thread too late for them" + AtStart(b));
  }
  RenderKeepingUp(report.pins, "keeping up", summary);
}

void RenderVirtual(const RunReport& report, Summary& summary) {
  // Nothing was pushed: the stage that failed is listed, and no counts of nothing follow.
  if (!report.virtualPushed) return;
  for (const PinAccount& a : report.virtualPins) {
    RenderPin(a, summary);
    // Every pushed frame and byte of sound fills a buffer: an empty one lost what it carried.
    if (a.empty()) summary.Fail(a.name() + " buffers", Count(a.empty()) + " EMPTY");
  }
  const VirtualPush& v = report.virtualPush;
  char text[200];
  std::snprintf(text, sizeof(text), "%llu pushed, %llu delivered", (unsigned long long)v.frames,
                (unsigned long long)v.framesDelivered);
  std::string frames = text;
  if (v.fromFile) {
    std::snprintf(text, sizeof(text),
                  "; the file's %llu pictures%s: %llu ticks showed one again, %llu never shown, %llu damaged",
                  (unsigned long long)v.filePictures, v.deinterlaced ? " (fields, deinterlaced)" : "",
                  (unsigned long long)v.shownAgain, (unsigned long long)v.neverShown, (unsigned long long)v.damaged);
    frames += text;
    if (v.pictureGaps)
      frames += "; " + Count(v.pictureGaps) + (v.pictureGaps == 1 ? " gap" : " gaps") + " in their times (" +
                Seconds(v.pictureGapTime) + "), the picture before shown on";
  }
  if (v.framesDelivered != v.frames || v.missingByNumber)
    summary.Fail("virtual frames", frames + "; " + Count(v.missingByNumber) + " MISSING BY NUMBER");
  else
    summary.Line("virtual frames", frames);

  // The pictures' time on the pin against the sound's, and where the file's own end.
  std::snprintf(text, sizeof(text), "pictures %.3f s, sound %.3f s pushed (%+.3f s)", v.PictureSeconds(),
                v.SoundSeconds(), v.SoundSeconds() - v.PictureSeconds());
  std::string timing = text;
  if (v.fromFile && (v.picturesEnd >= 0 || v.soundEnd >= 0)) {
    std::string ends;
    if (v.picturesEnd >= 0) ends += "its pictures at " + Seconds(v.picturesEnd);
    if (v.soundEnd >= 0) ends += (ends.empty() ? "its sound at " : ", its sound at ") + Seconds(v.soundEnd);
    timing += "; the file ends " + ends;
  }
  summary.Line("virtual timing", timing);

  // What kept the virtual pins from keeping up that their accounts do not hold: the
  // producer's ticks it came to too late to push (pictures never pushed, in the middle of
  // the run), and holes the host put in the sound's times.
  std::vector<std::string> behind;
  if (v.lateTicks) {
    const std::string ticks = Count(v.lateTicks) + (v.lateTicks == 1 ? " tick" : " ticks");
    summary.Line("virtual producer", ticks + " skipped, the producer late for them (pictures never pushed)");
    behind.push_back("the producer skipped " + ticks + " (pictures never pushed)");
  }
  // "21924 samples' time (0.457 s)"
  auto soundTime = [&v](uint64_t samples) {
    char t[64];
    std::snprintf(t, sizeof(t), "%llu samples' time (%.3f s)", (unsigned long long)samples,
                  v.soundSamplesPerSecond ? (double)samples / (double)v.soundSamplesPerSecond : 0.0);
    return std::string(t);
  };
  if (v.soundHostHoles)
    behind.push_back("virtual audio " + soundTime(v.soundHostHoles) +
                     " in holes in the timestamps, the host's (the producer late for them)");
  RenderKeepingUp(report.virtualPins, "virtual keeping up", summary, behind);

  // Every byte of sound pushed comes back: the producer pushes whole buffers only.
  std::snprintf(text, sizeof(text), "%llu bytes pushed (%llu of silence closing the last buffer), %llu delivered",
                (unsigned long long)v.soundBytes, (unsigned long long)v.soundPadding,
                (unsigned long long)v.soundDelivered);
  std::string line = text;
  if (v.soundDelivered != v.soundBytes) {
    summary.Fail("virtual sound", line + ", NOT THE SOUND PUSHED");
    return;
  }
  if (v.soundLeft && v.soundEnded) {
    summary.Fail("virtual sound", line + ", " + Count(v.soundLeft) + " BYTES NEVER PUSHED");
    return;
  }
  // All of it came back: the holes in its times are the file's where its own sound has a
  // gap there, else the host's; none of it lost.
  if (v.soundFileHoles || v.soundHostHoles) {
    std::string whose;
    if (v.soundFileHoles) whose = std::to_string(v.soundFileHoles) + " the file's own gaps";
    if (v.soundHostHoles)
      whose += (whose.empty() ? "" : ", ") + std::to_string(v.soundHostHoles) + " the host's, the producer late";
    line += "; " + soundTime(v.soundFileHoles + v.soundHostHoles) + " in holes in the timestamps (" + whose +
            "), none lost";
  }
  summary.Line("virtual sound", line);
}

}  // namespace vorlix::capture
