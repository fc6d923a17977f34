/*
 * These are capture output helpers for a kernel-streaming filter and for the files a capture
 * produces. PinRanges reads a pin's data ranges, and VideoFormatFor and AudioFormatFor walk those
 * of pin 0 to get a concrete format through the client's intersection call. OutputFile writes
 * through POSIX calls, counting the bytes that went in and keeping the first error. It expects
 * Open, then Write and Rewrite calls, then Close, and Failure turns its state into text.
 * WaveHeader builds a 44-byte WAV header, and WriteYv12Png saves one YV12 frame as a PNG through
 * cairo.
 */
#include "apps/capture/capture_files.h"

#include <cairo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "imaging/img.h"

namespace vorlix::capture {

namespace ks = platform::ks;
namespace fs = std::filesystem;

namespace {

// Stores the low bytes of x least significant first: PutLe(v, 4, 0x12345678, 2) writes 78 56 into
// v[4] and v[5]. The caller keeps at + bytes within v.
void PutLe(std::vector<uint8_t>& v, size_t at, uint32_t x, int bytes) {
  for (int i = 0; i < bytes; i++) v[at + i] = (uint8_t)(x >> (8 * i));
}

}  // namespace

// This is a two-call query: the first call, with no buffer, only learns the size, and the second
// fills the buffer. Each range is copied out whole so callers can edit their copy. On failure or a
// malformed entry, it returns what was read so far, possibly nothing.
std::vector<std::vector<uint8_t>> PinRanges(ks::KsClient& client, HANDLE filter, ULONG pinId) {
  ULONG pin[2] = {pinId, 0};
  ULONG needed = 0;
  client.Property({filter}, KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, KSPROPERTY_TYPE_GET, pin, sizeof(pin), nullptr,
                  0, &needed);
  std::vector<std::vector<uint8_t>> ranges;
  if (needed < sizeof(KSMULTIPLE_ITEM)) return ranges;
  std::vector<uint8_t> list(needed);
  ULONG returned = 0;
  if (!NT_SUCCESS(client.Property({filter}, KSPROPSETID_Pin, KSPROPERTY_PIN_DATARANGES, KSPROPERTY_TYPE_GET, pin,
                                  sizeof(pin), list.data(), (ULONG)list.size(), &returned)))
    return ranges;
  KSMULTIPLE_ITEM head;
  std::memcpy(&head, list.data(), sizeof(head));
  size_t at = sizeof(KSMULTIPLE_ITEM);
  // The walk is bounded by the smallest of three sizes: the bytes returned, the size the header
  // claims and the buffer's length.
  const size_t end = std::min<size_t>(returned, std::min<size_t>(head.Size, list.size()));
  for (ULONG i = 0; i < head.Count && at + sizeof(KSDATARANGE) <= end; i++) {
    KSDATARANGE range;
    std::memcpy(&range, list.data() + at, sizeof(range));
    // A FormatSize below a KSDATARANGE would not move at forward, and a size of zero would never
    // end the loop. A size running past end would reach outside the list. Either one stops the
    // walk.
    if (range.FormatSize < sizeof(KSDATARANGE) || at + range.FormatSize > end) break;
    ranges.emplace_back(list.data() + at, list.data() + at + range.FormatSize);
    // Entries start on 8-byte boundaries: a FormatSize of 88 advances 88, and one of 90 advances
    // 96.
    at += (range.FormatSize + 7) & ~size_t(7);
  }
  return ranges;
}

// Takes the first video range on pin 0 whose bitmap header matches compression, width and height
// exactly and which the driver intersects into *format. Height is compared with its sign, so a
// range declaring -480 does not match an h of 480.
bool VideoFormatFor(ks::KsClient& client, HANDLE filter, ULONG compression, long w, long h,
                    std::vector<uint8_t>* format) {
  for (std::vector<uint8_t>& range : PinRanges(client, filter, 0)) {
    if (range.size() < sizeof(KS_DATARANGE_VIDEO)) continue;
    KS_DATARANGE_VIDEO video;
    std::memcpy(&video, range.data(), sizeof(video));
    const KS_BITMAPINFOHEADER& b = video.VideoInfoHeader.bmiHeader;
    if (b.biCompression != compression || b.biWidth != w || b.biHeight != h) continue;
    if (video.VideoInfoHeader.AvgTimePerFrame == 0) {
      // AvgTimePerFrame is in 100-ns units, so 333333 asks for about 30 frames a second. The value
      // is written back into the range bytes because the intersection reads those bytes, not the
      // local struct.
      video.VideoInfoHeader.AvgTimePerFrame = 333333;
      std::memcpy(range.data(), &video, sizeof(video));
    }
    if (NT_SUCCESS(client.Intersect(filter, 0, {reinterpret_cast<const KSDATARANGE*>(range.data())}, format)))
      return true;
  }
  return false;
}

// A range passes only if it spans 48000 Hz and 16 bits. The intersected wave format is then
// checked to be 16-bit PCM at 48000 Hz, since the range test alone does not fix the values chosen.
// On false, *format and *wave may hold the last rejected attempt.
bool AudioFormatFor(ks::KsClient& client, HANDLE filter, std::vector<uint8_t>* format, WAVEFORMATEX* wave) {
  for (std::vector<uint8_t>& range : PinRanges(client, filter, 0)) {
    if (range.size() < sizeof(KSDATARANGE_AUDIO)) continue;
    KSDATARANGE_AUDIO audio;
    std::memcpy(&audio, range.data(), sizeof(audio));
    if (audio.MinimumSampleFrequency > 48000 || audio.MaximumSampleFrequency < 48000 ||
        audio.MinimumBitsPerSample > 16 || audio.MaximumBitsPerSample < 16)
      continue;
    if (!NT_SUCCESS(client.Intersect(filter, 0, {reinterpret_cast<const KSDATARANGE*>(range.data())}, format)) ||
        format->size() < sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX))
      continue;
    std::memcpy(wave, format->data() + sizeof(KSDATAFORMAT), sizeof(*wave));
    if (wave->wFormatTag == WAVE_FORMAT_PCM && wave->wBitsPerSample == 16 && wave->nSamplesPerSec == 48000) return true;
  }
  return false;
}

// The RIFF size counts everything after its own 8 bytes: one second of 48000 Hz 16-bit stereo
// gives 192000 data bytes and a RIFF size of 192036. The header is 44 bytes for any length, so one
// written early can be replaced in place by Rewrite at offset 0.
std::vector<uint8_t> WaveHeader(const WAVEFORMATEX& w, uint32_t dataBytes) {
  std::vector<uint8_t> h(44);
  std::memcpy(&h[0], "RIFF", 4);
  PutLe(h, 4, 36 + dataBytes, 4);
  std::memcpy(&h[8], "WAVEfmt ", 8);
  PutLe(h, 16, 16, 4);
  PutLe(h, 20, w.wFormatTag, 2);
  PutLe(h, 22, w.nChannels, 2);
  PutLe(h, 24, w.nSamplesPerSec, 4);
  PutLe(h, 28, w.nAvgBytesPerSec, 4);
  PutLe(h, 32, w.nBlockAlign, 2);
  PutLe(h, 34, w.wBitsPerSample, 2);
  std::memcpy(&h[36], "data", 4);
  PutLe(h, 40, dataBytes, 4);
  return h;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool OutputFile::Open(const fs::path& path) {
  // Reopening closes the previous file first; its outcome is dropped, because the counters and the
  // error are reset next.
  if (fd_ >= 0) Close();
  path_ = path;
  error_ = 0;
  bytes_ = refused_ = 0;
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  opened_ = fd_ >= 0;
  if (!opened_) error_ = errno ? errno : EIO;
  return opened_;
}

void OutputFile::Fail(int error) {
  // Only the first error is kept. A 0 becomes EIO, so error_ alone tells whether anything failed.
  if (!error_) error_ = error ? error : EIO;
}

bool OutputFile::Write(const void* data, size_t n) {
  // After any failure, or with no open file, data is refused and counted rather than written, so
  // the file keeps ending at its last whole write.
  if (fd_ < 0 || error_) {
    Fail(EBADF);
    refused_ += n;
    return false;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd_, p + done, n - done);
    if (w > 0) {
      done += (size_t)w;
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    // Nothing more goes in (a write of none is a full file too): what went in of this
    // write is taken back, so that the file ends with the last whole one.
    Fail(w < 0 ? errno : ENOSPC);
    // For example, with bytes_ at 1000 and 300 bytes of a 500-byte write in before ENOSPC, the
    // file is cut back to 1000 and all 500 bytes count as refused.
    if (done && ::ftruncate(fd_, (off_t)bytes_) == 0) done = 0;
    if (done) {
      // It could not be cut back: what went in stays, and is counted.
      bytes_ += done;
      refused_ += n - done;
      return false;
    }
    ::lseek(fd_, (off_t)bytes_, SEEK_SET);
    refused_ += n;
    return false;
  }
  bytes_ += n;
  return true;
}

bool OutputFile::Rewrite(uint64_t offset, const void* data, size_t n) {
  // Only bytes already counted can be replaced, so the file never grows here, and pwrite leaves
  // Write's offset untouched. error_ is not checked, so a header can still be patched after a
  // Write has failed.
  if (fd_ < 0 || offset + n > bytes_) return false;
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t done = 0; done < n;) {
    const ssize_t w = ::pwrite(fd_, p + done, n - done, (off_t)(offset + done));
    if (w > 0) {
      done += (size_t)w;
    } else if (!(w < 0 && errno == EINTR)) {
      Fail(w < 0 ? errno : EIO);
      return false;
    }
  }
  return true;
}

bool OutputFile::Close() {
  if (fd_ < 0) return !error_;
  // A regular file holds what was counted; a device (a pipe, /dev/null) has no length.
  struct stat st {};
  // For example, 1044 bytes counted but 1000 on disk records EIO.
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && (uint64_t)st.st_size != bytes_) Fail(EIO);
  if (::close(fd_) != 0) Fail(errno);
  fd_ = -1;
  return !error_;
}

// Returns an empty string when there is no error and the bare errno text when Open failed.
// Otherwise it gives, for example, "No space left on device; it holds 1000 bytes (500 more were
// not written)".
std::string OutputFile::Failure() const {
  if (!error_) return "";
  std::string text = std::strerror(error_);
  if (!opened_) return text;
  text += "; it holds " + std::to_string(bytes_) + " bytes";
  if (refused_) text += " (" + std::to_string(refused_) + " more were not written)";
  return text;
}

bool WriteYv12Png(const std::vector<uint8_t>& yv12, long w, long h, const fs::path& file) {
  // YV12 needs w*h luma bytes plus two quarter-size chroma planes: 640 x 480 needs 460800 bytes.
  if (w <= 0 || h <= 0 || yv12.size() < (size_t)w * h * 3 / 2) return false;
  // YV12 stores V before U, while the converter takes planes in Y, U, V order: for 640 x 480, U is
  // read from byte 384000 and V from byte 307200.
  const u8* planes[3] = {yv12.data(), yv12.data() + w * h + (w / 2) * (h / 2), yv12.data() + w * h};
  const int steps[3] = {(int)w, (int)w / 2, (int)w / 2};
  // The converter writes rows at cairo's own RGB24 stride, so cairo can wrap the buffer without a
  // copy.
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, (int)w);
  std::vector<uint8_t> bgra((size_t)stride * h);
  if (ImgI420ToBgraBt601(planes, steps, bgra.data(), stride, ImgSize{(int32_t)w, (int32_t)h}, 255) != IMG_OK)
    return false;
  // The surface borrows bgra and is destroyed before the vector goes away. A failed creation still
  // returns a surface, whose status is checked below and which is destroyed all the same.
  cairo_surface_t* surface =
      cairo_image_surface_create_for_data(bgra.data(), CAIRO_FORMAT_RGB24, (int)w, (int)h, stride);
  const bool ok = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS &&
                  cairo_surface_write_to_png(surface, file.string().c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

}  // namespace vorlix::capture
