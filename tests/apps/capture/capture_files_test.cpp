// The job's output file: what it counts is what the file holds, on a disk that fills as
// well as on one with room.
#include "apps/capture/capture_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/apps/capture/file_size_limit.h"

namespace {

namespace fs = std::filesystem;
using vorlix::capture::OutputFile;
using vorlix::capture::testing::FileSizeLimit;

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(seed + i * 7);
  return v;
}

std::vector<uint8_t> Contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class OutputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vorlix_output_file_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// With room: every write is counted and in the file, a header written again in place
// keeps the file's length, and a rewrite past what the file holds is refused.
TEST_F(OutputFileTest, WithRoomHoldsWhatItCounts) {
  OutputFile file;
  ASSERT_TRUE(file.Open(dir_ / "a.bin"));
  const std::vector<uint8_t> head = Bytes(44, 1), body = Bytes(1000, 2), again = Bytes(44, 3);
  EXPECT_TRUE(file.Write(head.data(), head.size()));
  EXPECT_TRUE(file.Write(body.data(), body.size()));
  EXPECT_TRUE(file.Rewrite(0, again.data(), again.size()));
  EXPECT_FALSE(file.Rewrite(1001, again.data(), again.size()));
  EXPECT_EQ(file.bytes(), 1044u);
  EXPECT_TRUE(file.Close());
  EXPECT_FALSE(file.failed());
  std::vector<uint8_t> expected = again;
  expected.insert(expected.end(), body.begin(), body.end());
  EXPECT_EQ(Contents(dir_ / "a.bin"), expected);
}

// A disk with no room, and a file system that fills in the middle of a write: the file
// ends with the last write that went in whole, nothing after it is written, the count is
// what the file holds, and the failure says why and what the file holds.
TEST_F(OutputFileTest, AFullDiskEndsTheFileAtItsLastWholeWrite) {
  struct Case {
    const char* what;
    bool deviceFull;  // written to /dev/full: no write goes in
    rlim_t limit;     // else the most any file may hold
    uint64_t holds;
    const char* failure;
  } cases[] = {
      {"no room at all", true, 0, 0, "No space left on device; it holds 0 bytes (1800 more were not written)"},
      {"fills within the second write", false, 1000, 600,
       "File too large; it holds 600 bytes (1200 more were not written)"},
      {"fills at the end of the first", false, 600, 600,
       "File too large; it holds 600 bytes (1200 more were not written)"},
  };
  const std::vector<uint8_t> first = Bytes(600, 4), second = Bytes(600, 5), third = Bytes(600, 6);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = dir_ / "b.bin";
    fs::remove(path);
    if (c.deviceFull) fs::create_symlink("/dev/full", path);
    OutputFile file;
    bool written[3] = {};
    {
      std::optional<FileSizeLimit> limit;
      if (!c.deviceFull) limit.emplace(c.limit);
      ASSERT_TRUE(file.Open(path));
      written[0] = file.Write(first.data(), first.size());
      written[1] = file.Write(second.data(), second.size());
      written[2] = file.Write(third.data(), third.size());
    }
    EXPECT_EQ(written[0], !c.deviceFull);
    EXPECT_FALSE(written[1]);
    EXPECT_FALSE(written[2]);
    EXPECT_EQ(file.bytes(), c.holds);
    EXPECT_TRUE(file.failed());
    EXPECT_FALSE(file.Close());
    EXPECT_EQ(file.Failure(), c.failure);
    if (!c.deviceFull) {
      EXPECT_EQ(Contents(path), first);
    }
  }
}

// A file that cannot be made says why.
TEST_F(OutputFileTest, AFileThatCannotBeMadeSaysWhy) {
  OutputFile file;
  EXPECT_FALSE(file.Open(dir_ / "no such folder" / "c.bin"));
  EXPECT_TRUE(file.failed());
  EXPECT_EQ(file.Failure(), "No such file or directory");
  const uint8_t byte = 1;
  EXPECT_FALSE(file.Write(&byte, 1));
  EXPECT_FALSE(file.Close());
}

}  // namespace
