// What a producer pushes: a numbered test pattern (no file needed), a tone, or the
// pictures and sound of any video file FFmpeg's libraries decode, converted to the
// virtual pin's format.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "apps/vcam_producer/producer.h"

namespace vorlix::vcam {

// Frame `number` of the test pattern: colour bars that move one step per frame, the
// number drawn large in the middle, and the number as 32 black-or-white blocks across the
// top 8 rows (most significant bit first), which DecodePatternNumber reads back. Formats:
// YV12, NV12, YUY2, and BGR/BGRA (fourCC 0, bottom-up rows).
void DrawPattern(const VideoFormat& format, uint32_t number, uint8_t* frame);
// The number of a pattern frame, or -1 when the top rows carry none.
int64_t DecodePatternNumber(const VideoFormat& format, const uint8_t* frame);

// `bytes` of 16-bit PCM of a 1 kHz tone, continuing from sample `*position` (advanced).
void DrawTone(const AudioFormat& format, uint64_t* position, uint8_t* pcm, size_t bytes);

// A stretch of a file's own time its pictures or its sound do not cover: where it starts
// (100 ns units from the file's first picture, which the pin's first tick shows) and how
// long it lasts.
struct FileGap {
  int64_t at = 0;
  int64_t length = 0;
  bool operator==(const FileGap&) const = default;
};

// A video file decoded frame by frame and its first audio stream resampled, both in the
// formats asked for.
class FileSource {
 public:
  FileSource();
  ~FileSource();
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  bool Open(const std::string& path, const VideoFormat& video, const AudioFormat& audio, std::string* error);
  bool HasAudio() const;
  // The next picture, converted and scaled to the video format with its shape kept
  // (black bars where the shapes differ), and its time in 100 ns units from the file's
  // first picture; false at the end. An interlaced file's fields come as pictures of
  // their own, deinterlaced. What `frame` held before is taken back to make later
  // pictures in.
  bool NextFrame(std::vector<uint8_t>* frame, int64_t* time = nullptr);
  // How long a picture lasts: the step between the last two pictures, or before the
  // second the stream's own rate.
  int64_t PictureInterval() const;
  bool Deinterlacing() const;
  // Pictures read so far that the decoder could not make whole (a damaged file): each
  // shown as it decoded them, or not at all where nothing came of it. The libraries
  // themselves say nothing about them.
  uint64_t DamagedPictures() const;
  // No picture is left.
  bool Ended() const;
  // The file's own gaps among what was read so far: a picture more than half an interval
  // later than the one before it lasts, and sound whose next part begins more than half
  // of that part's length after the part before it ends (a damaged file's sound, whose
  // decoder could make nothing of some of it).
  const std::vector<FileGap>& PictureGaps() const;
  std::vector<FileGap> SoundGaps() const;
  // Where the file's sound read so far ends, from its first picture (100 ns); -1 without
  // sound. Once the file has ended, where its sound ends.
  int64_t SoundEnd() const;
  // Takes the audio decoded so far (as 16-bit PCM in the audio format); once the file has
  // ended, all of what is left.
  void TakeAudio(std::vector<uint8_t>* pcm);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace vorlix::vcam
