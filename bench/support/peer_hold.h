// Holding the peer libraries to the instruction sets of the image library's selected
// level (SSE4.1 and below), so that a summary can show each peer held beside its
// unrestricted figure. Each peer has its own switch:
// - libyuv: its processor flags, masked in-process for as long as a hold lives;
// - swscale: its forced processor flags, set before a scaler is made (the scaler picks
//   its routines when it is made) and kept for as long as a hold lives;
// - OpenCV: its list of disabled processor features, which it reads once when it is
//   loaded; the held figures come from a second run of the benchmark program with that
//   list in its environment (see HeldRun in summary.h).
#pragma once

#include <cstring>

#if VORLIX_HAVE_LIBYUV
#include <libyuv.h>
#endif
#if VORLIX_HAVE_SWSCALE
extern "C" {
#include <libavutil/cpu.h>
}
#endif
#if VORLIX_HAVE_OPENCV
#include <opencv2/core.hpp>
#endif

namespace vorlix_bench {

// The suffix of a held peer's name ("libyuv-sse41", "opencv-sse41").
constexpr const char* kHeldSuffix = "-sse41";

// The variable and value that hold OpenCV to SSE4.1 and below: every feature above it.
constexpr const char* kOpenCvHoldVariable = "OPENCV_CPU_DISABLE";
constexpr const char* kOpenCvHoldFeatures =
    "SSE4.2,POPCNT,FP16,AVX,AVX2,FMA3,AVX512F,AVX512BW,AVX512CD,AVX512DQ,AVX512ER,AVX512IFMA,AVX512PF,AVX512VBMI,"
    "AVX512VBMI2,AVX512VL,AVX512VNNI,AVX512BITALG,AVX512VPOPCNTDQ,AVX5124FMAPS,AVX5124VNNIW,AVX512-COMMON,"
    "AVX512-SKX,AVX512-KNL,AVX512-KNM,AVX512-CNL,AVX512-CLX,AVX512-ICL";

#if VORLIX_HAVE_OPENCV
// True when the loaded OpenCV reports none of the features above SSE4.1: the hold took.
inline bool OpenCvHeld() {
  for (int f : {CV_CPU_SSE4_2, CV_CPU_POPCNT, CV_CPU_FP16, CV_CPU_AVX, CV_CPU_AVX2, CV_CPU_FMA3, CV_CPU_AVX_512F,
                CV_CPU_AVX_512BW, CV_CPU_AVX_512VL})
    if (cv::checkHardwareSupport(f)) return false;
  return true;
}
#endif

#if VORLIX_HAVE_LIBYUV
// libyuv held to SSE4.1 and below while it lives (when `on`).
struct HoldLibyuv {
  bool on;
  explicit HoldLibyuv(bool hold) : on(hold) {
    if (on)
      libyuv::MaskCpuFlags(libyuv::kCpuHasX86 | libyuv::kCpuHasSSE2 | libyuv::kCpuHasSSSE3 | libyuv::kCpuHasSSE41);
  }
  ~HoldLibyuv() {
    if (on) libyuv::MaskCpuFlags(-1);
  }
  HoldLibyuv(const HoldLibyuv&) = delete;
  HoldLibyuv& operator=(const HoldLibyuv&) = delete;
};
#endif

#if VORLIX_HAVE_SWSCALE
// swscale (and the rest of its family) held to SSE4.1 and below while it lives (when
// `on`): the processor's own flags less everything above SSE4.1.
struct HoldSwscale {
  bool on;
  explicit HoldSwscale(bool hold) : on(hold) {
    if (!on) return;
    av_force_cpu_flags(-1);
    const int keep = AV_CPU_FLAG_MMX | AV_CPU_FLAG_MMXEXT | AV_CPU_FLAG_SSE | AV_CPU_FLAG_SSE2 | AV_CPU_FLAG_SSE3 |
                     AV_CPU_FLAG_SSSE3 | AV_CPU_FLAG_SSE4 | AV_CPU_FLAG_CMOV | AV_CPU_FLAG_SSE2SLOW |
                     AV_CPU_FLAG_SSE3SLOW | AV_CPU_FLAG_SSSE3SLOW | AV_CPU_FLAG_ATOM;
    av_force_cpu_flags(av_get_cpu_flags() & keep);
  }
  ~HoldSwscale() {
    if (on) av_force_cpu_flags(-1);
  }
  HoldSwscale(const HoldSwscale&) = delete;
  HoldSwscale& operator=(const HoldSwscale&) = delete;
};
#endif

}  // namespace vorlix_bench
