// What the main job's captures share: picking a pin's format the way an application
// does, and writing what the pins delivered (the WAV header, the picture for a person).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/ks/client.h"

namespace vorlix::capture {

constexpr ULONG FourCC(const char (&c)[5]) {
  return (ULONG)(UCHAR)c[0] | (ULONG)(UCHAR)c[1] << 8 | (ULONG)(UCHAR)c[2] << 16 | (ULONG)(UCHAR)c[3] << 24;
}

// The ranges of a pin factory, as KSPROPERTY_PIN_DATARANGES lists them.
std::vector<std::vector<uint8_t>> PinRanges(platform::ks::KsClient& client, HANDLE filter, ULONG pinId);

// Picks the range of pin factory 0 with this compression and size; the caller's copy
// asks for 30 frames a second where the range leaves the rate open.
bool VideoFormatFor(platform::ks::KsClient& client, HANDLE filter, ULONG compression, long w, long h,
                    std::vector<uint8_t>* format);

// The 16-bit 48 kHz PCM format of pin factory 0.
bool AudioFormatFor(platform::ks::KsClient& client, HANDLE filter, std::vector<uint8_t>* format, WAVEFORMATEX* wave);

// The 44-byte header of a PCM WAV file holding `dataBytes` of samples.
std::vector<uint8_t> WaveHeader(const WAVEFORMATEX& w, uint32_t dataBytes);

// A file the job writes what a pin delivered to, counting the bytes that reached it: each
// write goes straight to the file. The first write that does not go through whole (a full
// disk, a file too large for it) ends the file there: it is cut back to the end of the
// write before, so that it holds whole buffers only, later writes are refused, and the
// error is kept to be said once. The count is what the file holds, whatever was handed to
// it.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();
  // Creates the file (or empties it). False when it cannot be; Failure() says why.
  bool Open(const std::filesystem::path& path);
  // Appends `n` bytes; true when all of them reached the file.
  bool Write(const void* data, size_t n);
  // Writes `n` bytes again at `offset` within what the file holds (a header whose lengths
  // are known at the end); the file's length stays.
  bool Rewrite(uint64_t offset, const void* data, size_t n);
  // Closes the file; a close that fails, or a file that does not hold what was counted,
  // fails it too.
  bool Close();
  bool failed() const { return error_ != 0; }
  uint64_t bytes() const { return bytes_; }  // what reached the file
  const std::filesystem::path& path() const { return path_; }
  // Why the file failed, and what it holds once made: "No space left on device; it holds
  // 4096 bytes (40 more were not written)".
  std::string Failure() const;

 private:
  void Fail(int error);
  std::filesystem::path path_;
  int fd_ = -1;
  int error_ = 0;
  bool opened_ = false;
  uint64_t bytes_ = 0, refused_ = 0;
};

// A YV12 picture (planes Y, V, U) as a PNG: the image library converts it to BGRA, cairo
// writes the file. False when the picture is short or the file cannot be written.
bool WriteYv12Png(const std::vector<uint8_t>& yv12, long w, long h, const std::filesystem::path& file);

}  // namespace vorlix::capture
