// The main job's virtual camera: a producer in a user process of its own pushes a video
// file's pictures and sound, or the numbered test pattern and a tone, into the encoder
// board's virtual capture filters for the run's length, while a client captures them
// from the virtual pins as an application would.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "apps/capture/report.h"
#include "apps/vcam_producer/sources.h"
#include "platform/kernel/ntdef.h"

namespace vorlix::capture {

// The board's virtual capture device, switched on for its next start: the driver reads
// the switch as the device starts and makes the virtual filters then. The value goes
// again with this object (once the start has read it), so the registry the machine keeps
// does not carry it into runs without the virtual camera.
class VirtualDeviceSwitch {
 public:
  explicit VirtualDeviceSwitch(ULONG hostInstance);
  ~VirtualDeviceSwitch();
  VirtualDeviceSwitch(const VirtualDeviceSwitch&) = delete;
  VirtualDeviceSwitch& operator=(const VirtualDeviceSwitch&) = delete;

 private:
  std::u16string key_;
};

struct VirtualSettings {
  std::filesystem::path out;  // virtual.yuv, virtual.png, virtual.wav
  double seconds = 0;         // machine time the producer pushes
  std::string file;           // a video file FFmpeg decodes; empty: the numbered test pattern
  // The producer stopped for `stallFor` seconds of machine time from `stallAt` after its
  // first tick (tests: a host busy with another program).
  double stallAt = 0, stallFor = 0;
};

// With the board started with its virtual device: pushes a picture at every tick of the
// pin's clock for `seconds` or until the file ends (the file played on its own clock, its
// pictures shown again or dropped to the pin's rate, an interlaced one deinterlaced), and
// all the sound in whole buffers, and checks what the virtual pins deliver: every pushed
// frame back (the pattern's numbers one after another), no buffer lost, timestamps never
// going back, the sound whole; it tells the pictures' time against the sound's and the
// rate delivered against the pin's.
// The virtual pins' accounts go to `report` (virtualPins) and are rendered as the live
// pins' are.
void RunVirtualCamera(const VirtualSettings& settings, Summary& summary, RunReport& report);

// Whose the sound lost in holes in a virtual audio pin's timestamps is (sample frames).
struct HoleShares {
  uint64_t file = 0, host = 0;
};
// The holes as the pin's account places them (`first`: the time of the pin's first
// buffer, which carries the sound of the pin's first tick), against the stretches the
// file has no sound in, as the producer found them (its own gaps, and from its sound's end
// to its pictures', in the pin's time, in order) at `samplesPerSecond`: a hole is the
// file's as far as the stretches at or before it (within the most the driver holds a time
// off its clock), in whole buffers of `bufferSamples` as the account counts the holes, are
// not taken by the holes before it; the rest is the host's, the producer late with the
// sound. A stretch shows as a hole only once the sound read ahead of it has run out (the
// last part of a buffer of sound goes once the file has ended), never before it.
HoleShares ShareHoles(const std::vector<LossAt>& holes, int64_t first, const std::vector<vcam::FileGap>& gaps,
                      double samplesPerSecond, uint64_t bufferSamples);

// Opens `file` as the virtual run will and decodes its first picture: false with one line
// in *error ("FILE: why") when it cannot be read or has no picture to show.
bool ProbeVirtualFile(const std::string& file, std::string* error);

}  // namespace vorlix::capture
