// An H.264 pin's file read back by what it carries: every picture's test-pattern counter
// from the decoded file, the references a lost access unit takes with it until the next
// IDR picture (whose pictures are damaged, their counters not read), and the account fed
// again with it: the pictures aged by their stamps against their counters, and the access
// units written after a loss as the file shows them.
#include "apps/capture/decoded_content.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/board/h264_model.h"
#include "platform/board/test_pattern.h"

namespace {

namespace fs = std::filesystem;
using vorlix::capture::AccountByDecodedContent;
using vorlix::capture::BufferSeen;
using vorlix::capture::DecodedUnits;
using vorlix::capture::PinAccount;

constexpr int64_t kPeriod = 333333;

// Pictures 1..n of the test pattern at 320 x 192 as the board's engine encodes them
// (GOP 10), one access unit each.
std::vector<std::vector<uint8_t>> Encoded(uint32_t n) {
  platform::board::H264Model model;
  platform::board::H264Settings s;
  s.width = 320;
  s.height = 192;
  s.gop = 10;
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

// The account fed again with the decoded counters: pictures stamped 0.25 s after their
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
    std::vector<BufferSeen> seen;
    for (int k : c.delivered) {
      BufferSeen b;
      b.bytes = units[k - 1].size();
      b.written = k >= c.firstWritten ? b.bytes : 0;
      b.key = (k - 1) % 10 == 0;
      b.timed = b.clocked = true;
      b.duration = kPeriod;
      b.time = 1000000 + k * kPeriod + (c.staleAt && k >= c.staleAt ? 2500000 : 0);
      b.collected = b.clock = b.time + 20000;
      seen.push_back(b);
      a.Add(b);
    }
    a.Stop(1000000 + 41 * kPeriod);
    ASSERT_TRUE(AccountByDecodedContent(&a, seen, file_));
    EXPECT_TRUE(a.patternRead());
    EXPECT_FALSE(a.Faulty());
    EXPECT_EQ(a.late(), c.late);
    EXPECT_EQ(a.writtenAfterLoss(), c.writtenAfterLoss);
    EXPECT_EQ(a.missingByPattern(), c.byCounter);
  }
}

}  // namespace
