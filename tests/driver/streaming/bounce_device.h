// A device whose frame buffers hold random bytes, as the frame-building tests take their
// sources from, and the planar source read back as a packed picture.
#pragma once

#include <map>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "tests/driver/streaming/frame_finishing_fixture.h"

namespace bounce_test {

using namespace frame_finishing_test;

constexpr ULONG kBufferBytes = 4 * 1024 * 1024;

inline std::vector<UCHAR> Random(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<UCHAR> v(n);
  for (auto& b : v) b = (UCHAR)rng();
  return v;
}

// The random bytes of frame buffer `index`, made once per size: the sweeps make a device
// for every case, and making 24 MB of random bytes afresh each time was most of their run.
inline const std::vector<UCHAR>& RandomFrameBuffer(ULONG bytes, ULONG index) {
  static std::map<std::pair<ULONG, ULONG>, std::vector<UCHAR>> made;
  std::vector<UCHAR>& v = made[{bytes, index}];
  if (v.empty()) v = Random(bytes, 100 + index);
  return v;
}

// The memory of frame buffers a device is done with, for the next device to fill: the
// sweeps make a device for every case, and 24 MB of fresh memory a case (every page of it
// a fault, and the address sanitizer never hands a freed block straight back) was most of
// their run under the sanitizers.
class SpareFrameBuffers {
 public:
  static std::vector<UCHAR> Take() {
    std::lock_guard<std::mutex> hold(Lock());
    if (Kept().empty()) return {};
    std::vector<UCHAR> v = std::move(Kept().back());
    Kept().pop_back();
    return v;
  }
  static void Give(std::vector<UCHAR>&& v) {
    std::lock_guard<std::mutex> hold(Lock());
    Kept().push_back(std::move(v));
  }

 private:
  static std::mutex& Lock() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::vector<UCHAR>>& Kept() {
    static std::vector<std::vector<UCHAR>> kept;
    return kept;
  }
};

// A device with six frame buffers in group 0 (four bounce frames, two intermediates), each
// filled with random bytes.
struct BounceDevice : Device {
  std::vector<std::vector<UCHAR>> buffers;
  explicit BounceDevice(BoardKind kind = BOARD_KIND_ENCODER, ULONG bytes = kBufferBytes) {
    SetKind(kind);
    buffers.resize(6);
    for (ULONG i = 0; i < 6; i++) {
      const std::vector<UCHAR>& random = RandomFrameBuffer(bytes, i);
      buffers[i] = SpareFrameBuffers::Take();
      buffers[i].assign(random.begin(), random.end());
      (*this)->m_pFrameBuffer[0][i] = buffers[i].data();
    }
    (*this)->m_nFrameBufferGroupSize[0] = bytes;
  }
  BounceDevice(const BounceDevice&) = delete;
  BounceDevice& operator=(const BounceDevice&) = delete;
  ~BounceDevice() {
    for (std::vector<UCHAR>& b : buffers) SpareFrameBuffers::Give(std::move(b));
  }
  void Source(ULONG w, ULONG h, ULONG refresh = 60) {
    (*this)->m_SourceTiming.nWidth = w;
    (*this)->m_SourceTiming.nHeight = h;
    (*this)->m_SourceTiming.nRefresh = refresh;
  }
};

// The planar source, with its luma plane at the frame buffer's start and its interleaved
// chroma half the buffer on, as a packed picture.
inline std::vector<UCHAR> PlanarAsPacked(const BounceDevice& d, ULONG frame, ULONG w, ULONG h) {
  const UCHAR* a = d.buffers[frame].data();
  const UCHAR* b = a + d.buffers[frame].size() / 2;
  std::vector<UCHAR> packed(w * 2 * h);
  for (ULONG y = 0; y < h; y++)
    for (ULONG k = 0; k < w; k++) {
      packed[y * w * 2 + 2 * k] = a[y * w + k];
      packed[y * w * 2 + 2 * k + 1] = b[y * w + k];
    }
  return packed;
}

}  // namespace bounce_test
