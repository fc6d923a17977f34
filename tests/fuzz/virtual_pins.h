// The virtual capture pins the virtual-camera fuzz targets push into: the second video
// and audio capture filters (the board's virtual ones), a YV12 video pin and a 48 kHz
// stereo 16-bit sound pin on them.
#pragma once

#include <cstdint>
#include <cstring>

#include "driver/streaming/audio_pin.h"
#include "platform/ks/client.h"

namespace fuzz {

// Each returns what could not be opened, or nullptr once the filter and its pin are open.
inline const char* OpenVirtualVideoPin(platform::ks::KsClient& client, HANDLE* filter, HANDLE* pin) {
  auto list = client.ListFilters(KSCATEGORY_VIDEO);
  if (list.size() < 2 || client.OpenFilter(list[1], filter) != STATUS_SUCCESS) return "no virtual video filter";
  const KSPIN_DESCRIPTOR& pd = list[1].Descriptor->PinDescriptors[0].PinDescriptor;
  for (ULONG i = 0; i < pd.DataRangesCount; i++) {
    auto* r = reinterpret_cast<const KS_DATARANGE_VIDEO*>(pd.DataRanges[i]);
    if (r->VideoInfoHeader.bmiHeader.biCompression != MakeFourCC("YV12")) continue;
    KS_DATAFORMAT_VIDEOINFOHEADER f{};
    std::memcpy(&f.DataFormat, &r->DataRange, sizeof(KSDATAFORMAT));
    f.DataFormat.FormatSize = sizeof(f);
    f.VideoInfoHeader = r->VideoInfoHeader;
    if (client.CreatePin(*filter, 0, &f.DataFormat, pin) == STATUS_SUCCESS) return nullptr;
  }
  return "no virtual video pin";
}

inline const char* OpenVirtualAudioPin(platform::ks::KsClient& client, HANDLE* filter, HANDLE* pin) {
  auto list = client.ListFilters(KSCATEGORY_AUDIO);
  if (list.size() < 2 || client.OpenFilter(list[1], filter) != STATUS_SUCCESS) return "no virtual audio filter";
  const KSDATARANGE* range = list[1].Descriptor->PinDescriptors[0].PinDescriptor.DataRanges[0];
  uint8_t bytes[AUDIO_FORMAT_BYTES] = {};
  KSDATAFORMAT head;
  std::memcpy(&head, range, sizeof(head));
  head.FormatSize = AUDIO_FORMAT_BYTES;
  std::memcpy(bytes, &head, sizeof(head));
  WAVEFORMATEX wave{};
  wave.wFormatTag = WAVE_FORMAT_PCM;
  wave.nChannels = 2;
  wave.nSamplesPerSec = 48000;
  wave.wBitsPerSample = 16;
  wave.nBlockAlign = 4;
  wave.nAvgBytesPerSec = 192000;
  std::memcpy(bytes + sizeof(KSDATAFORMAT), &wave, sizeof(wave));
  if (client.CreatePin(*filter, 0, reinterpret_cast<const KSDATAFORMAT*>(bytes), pin) != STATUS_SUCCESS)
    return "no virtual audio pin";
  return nullptr;
}

}  // namespace fuzz
