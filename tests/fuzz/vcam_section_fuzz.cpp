// A virtual-camera producer on any bytes: the section's size, its header and payload, and
// the byte counts it claims at each push, against the encoder board's virtual video and
// audio pins with client buffers of odd sizes. Nothing may be read past the section or
// written past a buffer (each buffer has a guard area after its FrameExtent), every buffer
// comes back, and detach leaves no pool, view or locked page behind.
//
// Input: byte 0: bit 0 the medium (video, audio), bits 1-2 the number of pushes (1-4),
// bit 3 attach twice; bytes 1-3 the section size (little-endian, 16 bytes to 256 KB);
// bytes 4-9 three buffer sizes (16-bit, 1 to 65,535); bytes 10-25 four byte counts, one per
// push; the rest is the section, from its first byte (header included), repeated.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/core/board_kinds.h"
#include "driver/core/device.h"
#include "driver/core/driver_entry.h"
#include "driver/hardware/lifecycle.h"
#include "driver/streaming/audio_pin.h"
#include "driver/streaming/guids.h"
#include "driver/streaming/virtual_camera.h"
#include "platform/board/board.h"
#include "platform/kernel/machine.h"
#include "platform/kernel/registry_host.h"
#include "platform/ks/client.h"
#include "platform/ks/harness.h"
#include "platform/pci/host.h"
#include "virtual_pins.h"

namespace ks = platform::ks;
namespace pk = platform::kernel;
namespace pci = platform::pci;

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "vcam sections: %s\n", what);
  std::abort();
}

constexpr size_t kGuard = 32;
constexpr uint8_t kGuardByte = 0xEE;

struct Machine {
  std::unique_ptr<platform::board::GenericBoard> board;
  pci::Slot* slot = nullptr;
  pci::ResourceList resources;
  ks::PnpHarness* harness = nullptr;
  ks::KsClient client;
  HANDLE filters[2] = {};
  HANDLE pins[2] = {};
  PEPROCESS producer = nullptr;

  Machine() {
    if (const char* failed = fuzz::StartVirtualCaptureBoard("vorlix.vcamfuzz.", board, slot, resources, harness))
      Fail(failed);
    producer = pk::CreateUserProcess("producer");
    OpenVideo();
    OpenAudio();
    Check();
  }

  void OpenVideo() {
    if (const char* missing = fuzz::OpenVirtualVideoPin(client, &filters[0], &pins[0])) Fail(missing);
  }

  void OpenAudio() {
    if (const char* missing = fuzz::OpenVirtualAudioPin(client, &filters[1], &pins[1])) Fail(missing);
  }

  void Command(int medium, ULONG word) {
    pk::ScopedProcess in(producer);
    if (client.SetProperty({filters[medium]}, KSPROPSETID_CustomDevice, medium ? 602 : 601, &word, 4) != STATUS_SUCCESS)
      Fail("a command failed");
  }

  void Check() {
    for (const auto& f : pk::TakeVerifierFailures()) {
      std::fprintf(stderr, "%s\n", pk::FormatVerifierFailure(f).c_str());
      Fail("verifier");
    }
    pk::ClearDebugLog();
  }
};

Machine& M() {
  static Machine* m = new Machine;  // lives for the whole run, as the machine would
  return *m;
}

uint32_t Le(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHead = 26;
  if (size < kHead) return 0;
  Machine& m = M();
  const int medium = data[0] & 1;
  const int pushes = 1 + ((data[0] >> 1) & 3);
  const bool twice = (data[0] & 8) != 0;
  size_t sectionBytes = Le(data + 1, 3) % (256 * 1024);
  if (sectionBytes < 16) sectionBytes = 16;

  // The producer's section.
  // The video filter's channel index counts 4 more once its pin exists.
  WCHAR name[80];
  VcamSectionName(medium, medium == 0 ? 4 : 0, name, 80);
  std::string host;
  if (!pk::SectionHostName(std::u16string(name).substr(18), &host)) Fail("section name");
  int fd = ::shm_open(host.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
  if (fd < 0 || ::ftruncate(fd, (off_t)sectionBytes) != 0) Fail("cannot create the section");
  auto* section = static_cast<uint8_t*>(::mmap(nullptr, sectionBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ::close(fd);
  if (section == MAP_FAILED) Fail("cannot map the section");
  const uint8_t* content = data + kHead;
  const size_t contentBytes = size - kHead;
  for (size_t i = 0; i < sectionBytes; i++) section[i] = contentBytes ? content[i % contentBytes] : 0;

  const int64_t before = pk::PoolLiveBlocks();
  // Buffers of the input's sizes, each with a guard area.
  const HANDLE pin = m.pins[medium];
  if (m.client.SetState(pin, KSSTATE_RUN) != STATUS_SUCCESS) Fail("the pin does not run");
  std::vector<std::vector<uint8_t>> buffers;
  for (int i = 0; i < 3; i++) {
    ULONG extent = Le(data + 4 + 2 * i, 2);
    if (!extent) extent = 1;
    buffers.emplace_back(extent + kGuard, kGuardByte);
    if (m.client.Submit(pin, buffers.back().data(), extent, (uint64_t)i) != STATUS_SUCCESS) Fail("submit");
  }
  m.client.WaitProcessingIdle(pin);

  m.Command(medium, VCAM_COMMAND_ATTACH);
  if (twice) m.Command(medium, VCAM_COMMAND_ATTACH);
  for (int i = 0; i < pushes; i++) {
    if (sectionBytes >= 0x4C) std::memcpy(section + 0x48, data + 10 + 4 * i, 4);
    m.Command(medium, VCAM_COMMAND_PUSH);
  }
  m.Command(medium, VCAM_COMMAND_DETACH);
  if (pk::MappedViewCount() != 0 || pk::LockedMdlCount() != 0) Fail("detach left a view or locked pages");

  // Stopping gives back what the pushes did not complete; every buffer comes back once.
  if (m.client.SetState(pin, KSSTATE_STOP) != STATUS_SUCCESS) Fail("the pin does not stop");
  size_t back = 0;
  ks::CompletedFrame f;
  while (m.client.Collect(pin, &f, 0)) {
    back++;
    const auto* guard = static_cast<const uint8_t*>(f.Data) + f.FrameExtent;
    for (size_t i = 0; i < kGuard; i++)
      if (guard[i] != kGuardByte) Fail("written past a buffer");
    if (f.Status == STATUS_SUCCESS && f.Header.DataUsed > f.FrameExtent) Fail("more used than the buffer holds");
  }
  if (back != buffers.size()) Fail("a buffer was lost");
  if (pk::PoolLiveBlocks() != before) Fail("pool left allocated");
  ::munmap(section, sectionBytes);
  ::shm_unlink(host.c_str());
  m.Check();
  return 0;
}
