// The page's status block: the sixteen words it reads of the custom property set at each
// refresh, and the seven lines it shows them as. Whoever reads the block through the set
// (the page, and the main job that prints it) formats it here.
#pragma once

#include <cstdio>

#include "TESSLIN/custom_property.h"
#include "TESSLIN/tesslin_config.h"

struct StatusWords {
  ULONG firmware = 0, index = 0, identity = 0, resolution = 0, rate = 0, effective = 0, interlaced = 0, status = 0,
        fractional = 0, sampleRate = 0, colorimetry = 0, colorRange = 0, videoFrames = 0, audioFrames = 0,
        encodedFrames = 0, debug = 0;
};

// The words in the order the page reads them, each a word preset to 0.
inline constexpr ULONG kStatusWordIds[16] = {
    CustomSiliconTunerTypeProperty,
    CustomDeviceIndexProperty,
    CustomDeviceIdentityProperty,
    CustomAnalogVideoResolutionProperty,
    CustomAnalogVideoFrameRateProperty,
    CustomAnalogVideoEffectiveFrameRateProperty,
    CustomAnalogVideoInterleavedProperty,
    AnalogVideoDecoderStatusProperty,
    CustomAnalogVideoFractionalFrameRateProperty,
    CustomAnalogAudioSampleFrequencyProperty,
    CustomAnalogVideoColorimetryProperty,
    CustomAnalogVideoSignalColorRangeProperty,
    CustomPreviewVideoFrameCountsProperty,
    CustomPreviewAudioFrameCountsProperty,
    CustomEncoderVideoFrameCountsProperty,
    CustomAnalogVideoSdiSingalStatusProperty,
};

inline StatusWords StatusWordsFrom(const ULONG v[16]) {
  return StatusWords{v[0], v[1], v[2],  v[3],  v[4],  v[5],  v[6],  v[7],
                     v[8], v[9], v[10], v[11], v[12], v[13], v[14], v[15]};
}

// The block's lines, top to bottom as the page shows them.
enum StatusLine {
  kStatusDriverVersion,
  kStatusCardInfo,
  kStatusStreamInfo,
  kStatusSignal,
  kStatusColorimetry,
  kStatusColorRange,
  kStatusDebug,
  kStatusLines
};
inline constexpr size_t kStatusLineSize = 260;

// A signal is shown when a size, a rate and the decoder's lock all read.
inline bool StatusHasSignal(const StatusWords& w) {
  const ULONG width = w.resolution >> 16, height = (w.resolution & 0xFFFF) * (w.interlaced ? 2 : 1);
  return width && height && w.rate && w.status;
}

inline void FormatStatusBlock(const StatusWords& w, char lines[kStatusLines][kStatusLineSize]) {
  if (w.identity == kFirmwareBoard)
    std::snprintf(lines[kStatusDriverVersion], kStatusLineSize,
                  "DRIVER VERSION       : 1.1.0.167.0, FIRMWARE : %d.%d.%d.%d, 2016.08.10",
                  static_cast<int>(w.firmware >> 24), static_cast<int>((w.firmware >> 16) & 0xFF),
                  static_cast<int>((w.firmware >> 8) & 0xFF), static_cast<int>(w.firmware & 0xFF));
  else
    std::snprintf(lines[kStatusDriverVersion], kStatusLineSize, "DRIVER VERSION       : 1.1.0.167.0, 2016.08.10");
  std::snprintf(lines[kStatusCardInfo], kStatusLineSize, "CARD INFO            : SN%08X, BN%08X", w.identity,
                w.index);
  std::snprintf(lines[kStatusStreamInfo], kStatusLineSize, "STREAM INFO          : PV%08d, PA%08d, EV%08d",
                static_cast<int>(w.videoFrames), static_cast<int>(w.audioFrames), static_cast<int>(w.encodedFrames));
  if (StatusHasSignal(w)) {
    double first = w.rate, second = w.effective;
    if (w.fractional == 1) {
      first = first * 1000.0 / 1001.0;
      second = second * 1000.0 / 1001.0;
    }
    std::snprintf(lines[kStatusSignal], kStatusLineSize,
                  "SIGNAL STATUS        : %d X %d%c @ %2.2fFPS (%2.2fFPS), 2CH X 16BITS @ %dHZ",
                  static_cast<int>(w.resolution >> 16),
                  static_cast<int>((w.resolution & 0xFFFF) * (w.interlaced ? 2 : 1)), w.interlaced ? 'I' : 'P', first,
                  second, static_cast<int>(w.sampleRate));
  } else {
    std::snprintf(lines[kStatusSignal], kStatusLineSize, "SIGNAL STATUS        : NO SIGNAL");
  }
  std::snprintf(lines[kStatusColorimetry], kStatusLineSize, "SIGNAL COLORIMETRY   : %s",
                w.colorimetry == 1   ? "BT601"
                : w.colorimetry == 2 ? "BT709"
                                     : "UNKNOWN");
  std::snprintf(lines[kStatusColorRange], kStatusLineSize, "SIGNAL COLORRANGE    : %s",
                w.colorRange == 1   ? "LIMITED ( 16 ~ 235 )"
                : w.colorRange == 2 ? "FULL ( 0 ~ 255 )"
                                    : "UNKNOWN");
  std::snprintf(lines[kStatusDebug], kStatusLineSize, "SIGNAL DEBUG INFO    : 0x%08X", w.debug);
}
