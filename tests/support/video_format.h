// The format a test asks a video pin for: one of the pin's data ranges at a frame duration.
#pragma once

#include <cstring>
#include <optional>

#include "platform/ks/ks.h"

namespace vorlix_test {

inline KS_DATAFORMAT_VIDEOINFOHEADER VideoFormatFromRange(const KS_DATARANGE_VIDEO& range,
                                                          REFERENCE_TIME avgTimePerFrame) {
  KS_DATAFORMAT_VIDEOINFOHEADER format{};
  std::memcpy(&format.DataFormat, &range.DataRange, sizeof(KSDATAFORMAT));
  format.DataFormat.FormatSize = sizeof(format);
  format.VideoInfoHeader = range.VideoInfoHeader;
  format.VideoInfoHeader.AvgTimePerFrame = avgTimePerFrame;
  return format;
}

// The pin's data range of that compression and size, at a frame duration; none where the
// pin has no such range.
inline std::optional<KS_DATAFORMAT_VIDEOINFOHEADER> VideoFormatOfPin(const KSPIN_DESCRIPTOR& pin, ULONG fourcc,
                                                                     LONG width, LONG height,
                                                                     REFERENCE_TIME avgTimePerFrame) {
  for (ULONG i = 0; i < pin.DataRangesCount; i++) {
    const auto* range = reinterpret_cast<const KS_DATARANGE_VIDEO*>(pin.DataRanges[i]);
    const KS_BITMAPINFOHEADER& b = range->VideoInfoHeader.bmiHeader;
    if (b.biCompression == fourcc && b.biWidth == width && b.biHeight == height)
      return VideoFormatFromRange(*range, avgTimePerFrame);
  }
  return std::nullopt;
}

}  // namespace vorlix_test
