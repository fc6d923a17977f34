// An H.264 pin's pictures read back by what they carry: every picture's test-pattern
// counter, the references a lost access unit takes with it until the next IDR picture
// (whose pictures are damaged, their counters not read), a picture read only where its
// group of pictures proves it whole, and the account fed once with it, on the reading
// thread: the pictures aged by their stamps against their counters, and the access units
// written after a loss as the file shows them.
#include "apps/capture/decoded_content.h"

#include "apps/capture/content_follower.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/board/h264_model.h"
#include "platform/board/test_pattern.h"

namespace {

namespace fs = std::filesystem;
using vorlix::capture::BufferSeen;
using vorlix::capture::ContentFollower;
using vorlix::capture::ContentReader;
using vorlix::capture::DecodedUnits;
using vorlix::capture::PinAccount;
using vorlix::capture::ReferenceChain;
using vorlix::capture::Unread;

constexpr int64_t kPeriod = 333333;

// Pictures 1..n of the test pattern at 320 x 192 as the board's engine encodes them
// (GOP 10 unless told), one access unit each.
std::vector<std::vector<uint8_t>> Encoded(uint32_t n, uint32_t gop = 10) {
  platform::board::H264Model model;
  platform::board::H264Settings s;
  s.width = 320;
  s.height = 192;
  s.gop = gop;
  EXPECT_TRUE(model.Open(s));
  std::vector<std::vector<uint8_t>> units;
  for (uint32_t i = 1; i <= n; i++) {
    const std::vector<uint8_t> picture = platform::board::TestPatternI420(s.width, s.height, i);
    int type = 0;
    units.push_back(model.Encode(picture.data(), &type));
  }
  return units;
}

class DecodedContent : public ::testing::Test {
 protected:
  void SetUp() override { file_ = fs::temp_directory_path() / ("vorlix_decoded_" + std::to_string(::getpid())); }
  void TearDown() override { fs::remove(file_); }
  // Writes the units numbered (from 1) in `kept` and returns their sizes.
  std::vector<uint64_t> Write(const std::vector<std::vector<uint8_t>>& units, const std::vector<int>& kept) {
    std::ofstream out(file_, std::ios::binary | std::ios::trunc);
    std::vector<uint64_t> sizes;
    for (int k : kept) {
      out.write(reinterpret_cast<const char*>(units[k - 1].data()), (std::streamsize)units[k - 1].size());
      sizes.push_back(units[k - 1].size());
    }
    return sizes;
  }
  fs::path file_;
};

std::vector<int> Range(int from, int to, std::vector<int> gone = {}) {
  std::vector<int> v;
  for (int k = from; k <= to; k++)
    if (std::find(gone.begin(), gone.end(), k) == gone.end()) v.push_back(k);
  return v;
}

// What a decoder makes of the file, unit by unit.
TEST_F(DecodedContent, CountersAndTheReferencesALossTakes) {
  const auto units = Encoded(30);
  struct Case {
    const char* what;
    std::vector<int> kept;
    std::vector<int> lostBefore;  // by written unit: the reference pictures that went before it
    std::vector<bool> damaged;    // by written unit
  };
  const Case cases[] = {
      {"whole", Range(1, 30), std::vector<int>(30, 0), std::vector<bool>(30, false)},
      // 14 to 16 gone: 17 follows lost references, and so does all until the IDR of 21.
      {"three gone in the middle of a GOP", Range(1, 30, {14, 15, 16}), {}, {}},
      // The file starts at an IDR: what went before it is nothing the file shows.
      {"from the second IDR on", Range(11, 30), std::vector<int>(20, 0), std::vector<bool>(20, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto sizes = Write(units, c.kept);
    const auto read = DecodedUnits(file_, sizes);
    ASSERT_EQ(read.size(), c.kept.size());
    for (size_t i = 0; i < read.size(); i++) {
      SCOPED_TRACE(c.kept[i]);
      const int k = c.kept[i];
      const bool afterGap = c.lostBefore.empty() && k >= 17 && k <= 20;
      const int lostBefore = c.lostBefore.empty() ? (k == 17 ? 3 : 0) : c.lostBefore[i];
      EXPECT_TRUE(read[i].chain.parsed);
      EXPECT_EQ(read[i].chain.key, (k - 1) % 10 == 0);
      EXPECT_EQ(read[i].chain.lostBefore, (uint64_t)lostBefore);
      EXPECT_EQ(read[i].chain.damaged, c.damaged.empty() ? afterGap : c.damaged[i]);
      // A damaged picture's counter is not read: it shows whatever its wrong references
      // give.
      EXPECT_EQ(read[i].counter, afterGap ? -1 : k);
    }
  }
  // A file shorter than its units: nothing read.
  auto sizes = Write(units, Range(1, 5));
  sizes.push_back(100);
  EXPECT_TRUE(DecodedUnits(file_, sizes).empty());
}

// The account fed with the decoded counters: pictures stamped 0.25 s after their
// source time from one on (as after a stall) are late, though collected at once; the access units written after a loss
// until the next IDR are counted as the file shows them, and a loss before the file's
// first IDR counts none.
TEST_F(DecodedContent, TheAccountAgesThePicturesAndCountsWhatFollowsALoss) {
  const auto units = Encoded(40);
  struct Case {
    const char* what;
    std::vector<int> delivered;  // the units the pin delivered
    int firstWritten;            // the file starts here (an IDR)
    int staleAt;                 // from this picture on stamped 0.25 s late (0: none)
    uint64_t late, writtenAfterLoss, byCounter;
  };
  const Case cases[] = {
      {"clean", Range(1, 40), 1, 0, 0, 0, 0},
      {"stale from picture 25 on", Range(1, 40), 1, 25, 16, 0, 0},
      // 14-16 gone: 17 to 20 written after it; the counter's gap counts the three.
      {"three gone", Range(1, 40, {14, 15, 16}), 1, 0, 0, 4, 3},
      // The pin joined at the IDR of 11: the loss of 4-6 is before its file.
      {"a loss before the file's first IDR", Range(1, 40, {4, 5, 6}), 11, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> written;
    for (int k : c.delivered)
      if (k >= c.firstWritten) written.push_back(k);
    Write(units, written);
    PinAccount a("main", PinAccount::Kind::Pictures, 30, PinAccount::Source::Content);
    a.WritesFromKeyPicture();
    a.StampedBy(LiveVideoTimestampRules);
    a.Start(0);
    ContentReader reader(10, [&a](const BufferSeen& b) { a.Add(b); });
    for (int k : c.delivered) {
      BufferSeen b;
      b.bytes = units[k - 1].size();
      b.written = k >= c.firstWritten ? b.bytes : 0;
      b.key = (k - 1) % 10 == 0;
      b.timed = b.clocked = true;
      b.duration = kPeriod;
      b.time = 1000000 + k * kPeriod + (c.staleAt && k >= c.staleAt ? 2500000 : 0);
      b.collected = b.clock = b.time + 20000;
      reader.Take(b, b.written ? units[k - 1].data() : nullptr);
    }
    reader.Finish();
    a.Stop(1000000 + 41 * kPeriod);
    EXPECT_TRUE(a.patternRead());
    EXPECT_FALSE(a.Faulty());
    EXPECT_EQ(a.late(), c.late);
    EXPECT_EQ(a.writtenAfterLoss(), c.writtenAfterLoss);
    EXPECT_EQ(a.missingByPattern(), c.byCounter);
  }
}

// The board's streams: an IDR picture every 30, frame numbers wrapping at 16, one
// reference picture. A loss of units whose count leaves the frame numbers running on (14
// with an IDR picture among them, 16 in one group) shows only by where the next IDR
// picture comes, and the timestamps place it; a picture not proven whole is not read,
// and says why.
TEST_F(DecodedContent, APictureIsReadOnlyWhereItsGroupProvesItWhole) {
  constexpr uint32_t kGop = 30;
  const auto units = Encoded(120, kGop);
  struct Unreads {
    int from, to;
    Unread why;
  };
  struct Case {
    const char* what;
    std::vector<int> delivered;   // the units the pin delivered, in order
    std::vector<Unreads> unread;  // by unit number; every other written picture is read
    int cutUnit = 0;              // this unit's bytes cut to half (the decoder marks it)
    int shiftFrom = 0;            // from this unit on the times stand `shiftBy` periods later
    int shiftBy = 6;              // (6: the board never encoded 6 signal frames before it)
  };
  const Case cases[] = {
      {"whole", Range(1, 120), {}},
      // 24-37 gone with the IDR picture of 31: 38 follows 23 with the next frame number.
      {"14 gone, an IDR among them", Range(1, 120, Range(24, 37)), {{38, 60, Unread::ReferencesLost}}},
      // 40-55 gone: 56 follows 39 with the next frame number; the IDR of 61 comes early.
      {"16 reference pictures gone in a group", Range(1, 120, Range(40, 55)), {{56, 60, Unread::ReferencesLost}}},
      {"32 gone, across an IDR", Range(1, 120, Range(40, 71)), {{72, 90, Unread::ReferencesLost}}},
      // The pin's first units went: its file starts at the IDR of 31.
      {"a loss before the first IDR", Range(3, 120, {10, 11, 12}), {}},
      {"a hole the board never encoded", Range(1, 120), {}, 0, 45},
      // The same hole before 34, then 40-55 gone: the loss is at one of the group's two
      // holes; what lies between them cannot be proven whole.
      {"a hole never encoded, then 16 gone",
       Range(1, 120, Range(40, 55)),
       {{34, 39, Unread::NotProven}, {56, 60, Unread::ReferencesLost}},
       0,
       34},
      // 40-55 gone with no hole in the times: the group is short, but nothing places the
      // loss.
      {"16 gone, no hole", Range(1, 120, Range(40, 55)), {{32, 60, Unread::NotProven}}, 0, 56, -16},
      // 93-108 gone in the last group: no IDR after it proves or disproves what follows.
      {"16 gone in the last group", Range(1, 120, Range(93, 108)), {{109, 120, Unread::NotProven}}},
      // A cut access unit, no frame number skipped: the decoder's mark, to the next IDR.
      {"a cut access unit", Range(1, 120), {{45, 60, Unread::Damaged}}, 45},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<BufferSeen> out;
    ContentReader reader(kGop, [&out](const BufferSeen& b) { out.push_back(b); });
    ASSERT_TRUE(reader.ok());
    std::vector<int> written;
    bool joined = false;
    for (int k : c.delivered) {
      std::vector<uint8_t> unit = units[k - 1];
      if (k == c.cutUnit) unit.resize(unit.size() / 2);
      BufferSeen b;
      b.bytes = unit.size();
      b.key = (k - 1) % kGop == 0;
      joined = joined || b.key;
      b.written = joined ? b.bytes : 0;
      if (b.written) written.push_back(k);
      b.timed = true;
      b.duration = kPeriod;
      b.time = k * kPeriod + (c.shiftFrom && k >= c.shiftFrom ? c.shiftBy * kPeriod : 0);
      reader.Take(b, b.written ? unit.data() : nullptr);
      // Nothing is held beyond the current group.
      EXPECT_LE(reader.held(), kGop);
    }
    reader.Finish();
    EXPECT_EQ(reader.held(), 0u);
    ASSERT_EQ(out.size(), c.delivered.size());
    size_t w = 0;
    for (const BufferSeen& b : out) {
      if (!b.written) continue;
      const int k = written[w++];
      SCOPED_TRACE(k);
      Unread why = Unread::No;
      for (const Unreads& u : c.unread)
        if (k >= u.from && k <= u.to) why = u.why;
      EXPECT_EQ(b.unread, why);
      EXPECT_EQ(b.patterned, why == Unread::No);
      if (why == Unread::No) {
        EXPECT_EQ(b.pattern, k);
      }
      EXPECT_EQ(b.referencesLost, why == Unread::ReferencesLost);
    }
  }
}

// The account fed once, on the reading thread, from every buffer: one that came back
// with an error stays lost (and fails the run), and the references it took are not read.
// A reader given no room for the bytes reads nothing and says so, and still counts every
// buffer.
TEST_F(DecodedContent, TheReadingThreadFeedsEveryBufferOnce) {
  const auto units = Encoded(40);
  struct Case {
    const char* what;
    uint64_t room;
    uint64_t lost, unreadLost, notDecoded, read;
  };
  const Case cases[] = {
      // 15 errored: 16 skips its frame number, 16-20 follow it; 39 pictures, 34 read.
      {"room", ContentFollower::kMaxWaiting, 1, 5, 0, 34},
      {"no room", 0, 1, 0, 39, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PinAccount a("main", PinAccount::Kind::Pictures, 30, PinAccount::Source::Content);
    a.WritesFromKeyPicture();
    a.StampedBy(LiveVideoTimestampRules);
    a.Start(0);
    {
      ContentFollower follower(
          10, [&a](const BufferSeen& b) { a.Add(b); }, c.room);
      ASSERT_TRUE(follower.ok());
      for (int k = 1; k <= 40; k++) {
        BufferSeen b;
        b.ok = k != 15;
        if (b.ok) {
          b.bytes = b.written = units[k - 1].size();
          b.key = (k - 1) % 10 == 0;
          b.timed = true;
          b.duration = kPeriod;
          b.time = 1000000 + k * kPeriod;
        }
        follower.Take(b, b.ok ? units[k - 1].data() : nullptr);
      }
      follower.Finish();
      EXPECT_EQ(follower.taken(), 40u);
    }
    a.Stop(1000000 + 41 * kPeriod);
    EXPECT_EQ(a.lost(), c.lost);
    EXPECT_TRUE(a.Faulty());
    EXPECT_EQ(a.pictures(), 39u);
    EXPECT_EQ(a.unread(Unread::ReferencesLost), c.unreadLost);
    EXPECT_EQ(a.unread(Unread::NotDecoded), c.notDecoded);
    EXPECT_EQ(a.counts().patterned, c.read);
  }
}

// The slice-header reader on sequence parameter sets whose values lie outside their
// syntax elements' ranges (a damaged file's): their slices are not read, rather than read
// with a frame-number width the values wrapped to.
// Exp-Golomb codes, as bit strings.
std::string Ue(uint64_t v) {
  std::string bits;
  for (uint64_t x = v + 1; x; x >>= 1) bits.insert(bits.begin(), char('0' + (x & 1)));
  return std::string(bits.size() - 1, '0') + bits;
}
std::string Se(int64_t v) { return Ue(v > 0 ? 2 * (uint64_t)v - 1 : 2 * (uint64_t)-v); }

// A NAL unit of `header` with `bits` as its payload, stop bit and emulation prevention
// bytes added, after a start code.
std::vector<uint8_t> Nal(uint8_t header, std::string bits) {
  bits += '1';
  bits.append((8 - bits.size() % 8) % 8, '0');
  std::vector<uint8_t> unit{0, 0, 1, header};
  int zeros = 0;
  for (size_t i = 0; i < bits.size(); i += 8) {
    const uint8_t byte = (uint8_t)std::stoi(bits.substr(i, 8), nullptr, 2);
    if (zeros >= 2 && byte <= 3) unit.push_back(3), zeros = 0;
    unit.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return unit;
}

// A High profile sequence parameter set whose first scaling list holds `delta` (then the
// delta that ends the list), and whose frame numbers have log2MaxFrameNumMinus4 + 4 bits.
std::vector<uint8_t> Sps(int64_t delta, uint64_t log2MaxFrameNumMinus4) {
  const int64_t next = ((8 + delta) % 256 + 256) % 256;
  const int64_t end = next > 128 ? 256 - next : -next;
  std::string bits = "011001000000000000011110";   // profile 100, constraints, level
  bits += Ue(0) + Ue(1) + Ue(0) + Ue(0) + "0";     // id, 4:2:0, 8-bit samples
  bits += "11" + Se(delta) + Se(end) + "0000000";  // scaling lists: the first of eight
  bits += Ue(log2MaxFrameNumMinus4);
  return Nal(0x67, bits);
}

// An IDR picture's first slice, frame number 0.
std::vector<uint8_t> Idr() { return Nal(0x65, Ue(0) + Ue(7) + Ue(0) + std::string(16, '0')); }

TEST(ReferenceChain, ValuesOutsideTheirRangesLeaveTheSlicesUnread) {
  struct Case {
    const char* what;
    int64_t delta;
    uint64_t log2MaxFrameNumMinus4;
    bool parsed;
  };
  const Case cases[] = {
      {"in range", 5, 0, true},
      {"the widest frame numbers", -128, 12, true},
      {"frame numbers wider than 16 bits", 5, 13, false},
      {"a width that wraps to 2 bits when 4 is added", 5, 0xFFFFFFFEu, false},
      {"a scaling delta over 127", 128, 0, false},
      {"a scaling delta that overflows the sum", 0x7FFFFFFF, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> unit = Sps(c.delta, c.log2MaxFrameNumMinus4);
    const std::vector<uint8_t> idr = Idr();
    unit.insert(unit.end(), idr.begin(), idr.end());
    ReferenceChain chain;
    const ReferenceChain::Unit u = chain.Next(unit.data(), unit.size());
    EXPECT_EQ(u.parsed, c.parsed);
    EXPECT_EQ(u.key, c.parsed);
    EXPECT_FALSE(u.damaged);
  }
}

}  // namespace
