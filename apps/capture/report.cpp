#include "apps/capture/report.h"

#include <cstdio>
#include <string>

namespace vorlix::capture {

namespace {

std::string Seconds(int64_t t) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.3f s", (double)t / 1e7);
  return text;
}

std::string Count(uint64_t n) { return std::to_string(n); }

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

// What is missing and how it shows; "none" when nothing is.
std::string LostText(const PinAccount& p) {
  const bool sound = p.kind() == PinAccount::Kind::Sound;
  std::string parts;
  auto add = [&parts](const std::string& part) { parts += (parts.empty() ? "" : ", ") + part; };
  if (p.Short()) {
    std::string s = Count(p.Short()) + (sound ? " samples" : " pictures") + " short of " + Count(p.Expected());
    if (sound && p.askedRate() > 0) {
      char text[32];
      std::snprintf(text, sizeof(text), " (%.3f s)", (double)p.Short() / p.askedRate());
      s += text;
    }
    add(s);
  }
  if (p.missingByNumber()) add(Count(p.missingByNumber()) + " missing by picture number");
  if (p.missingByPattern()) add(Count(p.missingByPattern()) + " missing by the test pattern's counter");
  if (p.source() == PinAccount::Source::Content && p.empty() > p.leadingEmpty())
    add(Count(p.empty() - p.leadingEmpty()) + " came back empty");
  if (p.FirstCameLate()) add("first buffer " + Seconds(p.FirstLate()) + " after RUN");
  std::string text = parts.empty() ? "none" : parts;
  if (p.buffers() && !p.FirstCameLate()) text += "; first buffer " + Seconds(p.FirstLate()) + " after RUN";
  if (p.leadingEmpty() && p.source() == PinAccount::Source::Content)
    text += "; " + Count(p.leadingEmpty()) + " empty before the first picture (begun before the pin ran)";
  if (p.pinCounted())
    text += "; the pin's own count " + std::to_string(p.pinPictures()) + " pictures, " +
            std::to_string(p.pinDropped()) + " dropped (the driver counts no drops there)";
  return text;
}

std::string TimestampText(const PinAccount& p) {
  std::string durations;
  for (int64_t d : p.durations()) durations += (durations.empty() ? "" : " ") + std::to_string(d);
  char text[256];
  std::snprintf(text, sizeof(text), "%llu steps of the duration, %llu others (%lld to %lld); durations %s",
                (unsigned long long)p.durationSteps(), (unsigned long long)p.otherSteps(), (long long)p.minStep(),
                (long long)p.maxStep(), durations.empty() ? "none" : durations.c_str());
  return text;
}

// "preview 101 pictures short, 101 missing by the test pattern's counter, first buffer 3.700 s after RUN"
std::string BehindText(const PinAccount& p) {
  if (p.DeliveredNothing()) return p.name() + " delivered nothing";
  return p.name() + " " + LostText(p).substr(0, LostText(p).find(';'));
}

}  // namespace

void RenderAccounts(const RunReport& report, Summary& summary) {
  for (const PinAccount& p : report.pins) {
    const std::string& n = p.name();
    if (p.source() == PinAccount::Source::Nothing && !p.buffers() && !p.lost() && !p.notReturned()) {
      summary.Line(n + " delivered", "nothing: no sound without an input signal");
      continue;
    }
    if (p.DeliveredNothing()) {
      summary.Fail(n + " delivered", "NOTHING: " + DeliveredText(p));
    } else {
      summary.Line(n + " delivered", DeliveredText(p));
    }
    if (p.writesFromKeyPicture())
      summary.Line(n + " written", Count(p.buffersWritten()) + " access units from the first IDR on, " +
                                       Count(p.pictures() - p.buffersWritten()) + " before it left out; " +
                                       Count(p.bytesWritten()) + " bytes of the " + Count(p.bytesDelivered()) +
                                       " delivered");
    else if (p.bytesWritten() != p.bytesDelivered())
      summary.Line(n + " written", Count(p.bytesWritten()) + " bytes of the " + Count(p.bytesDelivered()) +
                                       " delivered");
    summary.Line(n + " lost", LostText(p));
    if (p.backwards())
      summary.Fail(n + " timestamps", Count(p.backwards()) + " GO BACKWARDS; " + TimestampText(p));
    else
      summary.Line(n + " timestamps", TimestampText(p));
    if (p.disorder()) summary.Fail(n + " order", Count(p.disorder()) + " PICTURES OUT OF ORDER");
    if (p.lost() || p.notReturned())
      summary.Fail(n + " buffers", Count(p.lost()) + " LOST, " + Count(p.notReturned()) + " NOT RETURNED");
    if (p.filled()) summary.Fail(n + " buffers", Count(p.filled()) + " ACCESS UNITS FILLED THEIR BUFFER");
  }
  if (report.boardCounted) {
    const BoardCounts& b = report.board;
    summary.Line("board made", Count(b.previewPictures) + " preview pictures, " + Count(b.streamPackets[0]) + " + " +
                                   Count(b.streamPackets[1]) + " access units, " + Count(b.audioPackets) +
                                   " sound packets from RUN to STOP; " + Count(b.droppedResponses) +
                                   " dropped with no room left on the board; " + Count(b.missedFrames) +
                                   " signal frames and " + Count(b.missedAudioPackets) +
                                   " sound packets not made, its own thread too late for them");
  }
  std::string behind, idle;
  for (const PinAccount& p : report.pins) {
    if (!p.KeptUp()) behind += (behind.empty() ? "" : "; ") + BehindText(p);
    if (p.source() == PinAccount::Source::Nothing) idle += ", " + p.name() + " had no sound to deliver";
  }
  if (report.pins.empty()) return;
  if (behind.empty())
    summary.Line("keeping up", "yes: every pin delivered every picture and all its sound at its rate" + idle);
  else
    summary.Line("keeping up", "NO: " + behind);
}

}  // namespace vorlix::capture
