// The virtual camera producer's video file: the input is the file, opened, read to its end
// (or a bound on its pictures) and its sound taken, as the producer plays it out.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "apps/vcam_producer/sources.h"

namespace vc = vorlix::vcam;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/vorlix_file_source_fuzz." + std::to_string(::getpid());
  // The source reads the file as it goes: it is removed once the input is done with.
  struct Removed {
    ~Removed() { std::remove(path.c_str()); }
  } removed;
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    const bool written = std::fwrite(data, 1, size, f) == size;
    std::fclose(f);
    if (!written) return 0;
  } else {
    return 0;
  }
  const vc::VideoFormat video{vc::FourCC("YV12"), 64, 48, 12, 333667};
  vc::FileSource source;
  std::string error;
  if (!source.Open(path, video, vc::AudioFormat{}, &error)) {
    if (error.empty()) __builtin_trap();
    return 0;
  }
  std::vector<uint8_t> frame, pcm;
  int64_t time = 0, last = -1;
  for (int pictures = 0; pictures < 64 && source.NextFrame(&frame, &time); pictures++) {
    // Every picture in the asked format, and its times never back nor twice at one.
    if (frame.size() != video.FrameBytes() || time <= last || time < 0) __builtin_trap();
    last = time;
    source.TakeAudio(&pcm);
    if (pcm.size() % 4) __builtin_trap();
    (void)source.PictureInterval();
  }
  for (const vc::FileGap& gap : source.PictureGaps())
    if (gap.length <= 0) __builtin_trap();
  for (const vc::FileGap& gap : source.SoundGaps())
    if (gap.length <= 0) __builtin_trap();
  (void)source.SoundEnd();
  return 0;
}
