// The format a test asks an audio capture pin for: its first data range as 48 kHz 16-bit
// mono PCM, the header followed by the wave format.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/streaming/audio_pin.h"

namespace vorlix_test {

inline std::vector<uint8_t> MonoPcmFormat(const KSDATARANGE& range) {
  std::vector<uint8_t> bytes(AUDIO_FORMAT_BYTES, 0);
  KSDATAFORMAT head;
  std::memcpy(&head, &range, sizeof(head));
  head.FormatSize = AUDIO_FORMAT_BYTES;
  std::memcpy(bytes.data(), &head, sizeof(head));
  WAVEFORMATEX wave{};
  wave.wFormatTag = WAVE_FORMAT_PCM;
  wave.nChannels = 1;
  wave.nSamplesPerSec = 48000;
  wave.wBitsPerSample = 16;
  wave.nBlockAlign = 2;
  wave.nAvgBytesPerSec = 96000;
  std::memcpy(bytes.data() + sizeof(KSDATAFORMAT), &wave, sizeof(wave));
  return bytes;
}

}  // namespace vorlix_test
