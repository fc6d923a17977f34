// The machine the virtual-camera fuzz targets push into: an encoder-kind board started
// with its virtual capture device on and its monitor stopped, and the virtual capture
// pins: the second video and audio capture filters (the board's virtual ones), a YV12
// video pin and a 48 kHz stereo 16-bit sound pin on them.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

#include "driver/core/board_kinds.h"
#include "driver/core/device.h"
#include "driver/core/driver_entry.h"
#include "driver/hardware/lifecycle.h"
#include "driver/streaming/audio_pin.h"
#include "platform/board/board.h"
#include "platform/kernel/machine.h"
#include "platform/kernel/registry_host.h"
#include "platform/ks/client.h"
#include "platform/ks/harness.h"
#include "platform/pci/host.h"

namespace fuzz {

// Resets the machine (its sections named under `sections` and the process id), plugs in
// the board and starts it. Returns what failed, or nullptr.
inline const char* StartVirtualCaptureBoard(const std::string& sections,
                                            std::unique_ptr<platform::board::GenericBoard>& board,
                                            platform::pci::Slot*& slot, platform::pci::ResourceList& resources,
                                            platform::ks::PnpHarness*& harness) {
  namespace pk = platform::kernel;
  namespace pci = platform::pci;
  const std::string ns = sections + std::to_string(::getpid()) + ".";
  ::setenv("VORLIX_SECTION_NAMESPACE", ns.c_str(), 1);
  pk::ResetMachine();
  pk::RegistryReset();
  pci::Reset();
  PCI_IDENTITY id{};
  BoardKindIdentity(BOARD_KIND_ENCODER, &id);
  board = std::make_unique<platform::board::GenericBoard>(platform::board::IdentityFrom(id), 0x10000, 0x400000);
  slot = pci::PlugIn(*board);
  resources = pci::TranslatedResources(*slot);
  harness = new platform::ks::PnpHarness(DriverEntry);
  size_t index = 0;
  if (harness->Load() != STATUS_SUCCESS || harness->AddDevice(pci::BusData, slot, &index) != STATUS_SUCCESS)
    return "the board is not added";
  const std::u16string key = pk::RegistryDriverKeyPath(harness->Device(index)->PhysicalDeviceObject->HostInstance);
  pk::RegistryCreateKey(key);
  pk::RegistrySetDword(key, u"CustomVirtualCaptureDeviceProperty", 1);
  if (harness->StartDevice(index, resources.get(), resources.get()) != STATUS_SUCCESS)
    return "the board does not start";
  VORLIX_StopMonitorThread(DeviceOf(harness->Device(index)));
  return nullptr;
}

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
