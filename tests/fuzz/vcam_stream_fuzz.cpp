// A virtual-camera producer pushing for the whole run against the encoder board's virtual
// video and audio pins while they run: each input is a run of steps (pushes of any byte
// count, with buffers queued or not, client buffers of any size submitted, pins paused or
// stopped and run again, the producer detaching and attaching again) on the attachment
// and pins that stay from one input to the next, as they do for a producer feeding a
// running graph; each input starts with the pins stopped and run again and the producer
// attached, so that a failure comes back from its input alone.
//
// What comes back is checked against what was pushed: nothing written past a buffer (each
// has a guard area), DataUsed within the buffer; every video frame is one push, in push
// order, its bytes the pushed ones. Sound is checked exactly against a model of the
// carry: every audio buffer completes on the push that fills it, in the order queued,
// used to its extent and holding the producer's sound in the order pushed, and none
// completes before that. Sound is lost only where the driver declares it drops it: what
// no queued buffer takes waits in the driver up to one section's payload, and the newest
// bytes beyond that are dropped (the log says how many); leaving run, a detach and an
// attach over an attachment drop what no completed buffer holds. A buffer completes within
// the push that fills it and is collected after each step, so at such a step everything
// delivered is already seen and the next sound delivered must be the next pushed after it.
//
// Input: steps of three bytes {step, a, b}; step mod 8: 0 video push of (a:b) x 16 bytes,
// 1 audio push of (a:b) bytes, 2 a video buffer of (a:b) + 1 bytes, 3 an audio buffer of
// (a:b) + 1 bytes, 4 pin a&1 paused (b even) or stopped (b odd) and run again, 5 both pins
// left to take their buffers in, 6 the producer of medium a&1 detaches (b odd: and
// attaches again), 7 the producer of medium a&1 attaches (over its attachment, if any).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <utility>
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

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "vcam stream: %s\n", what.c_str());
  std::abort();
}

constexpr size_t kGuard = 32;
constexpr uint8_t kGuardByte = 0xEE;
constexpr size_t kMaxExtent = 65536;
constexpr size_t kSlots[2] = {8, 16};                                // client buffers per pin
constexpr size_t kSectionBytes[2] = {128 * 1024 + 4096, 64 * 1024};  // whole sections

// The producer's sound: a byte stream without zeros (silence is told apart) and without
// repeats over any stretch of a few bytes, so a piece can be found in it.
uint8_t SoundByte(uint64_t at) {
  uint64_t z = at + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return (uint8_t)(1 + z % 255);
}

uint8_t PictureByte(uint64_t push, size_t at) { return (uint8_t)(push * 31 + at * 7 + (at >> 8)); }

struct Slot {
  std::vector<uint8_t> bytes;
  ULONG extent = 0;
  bool busy = false;
};

struct PushedFrame {
  uint64_t number;
  size_t bytes;  // what the driver may copy of it (byte count and section room)
};

struct Machine {
  std::unique_ptr<platform::board::GenericBoard> board;
  pci::Slot* slot = nullptr;
  pci::ResourceList resources;
  ks::PnpHarness* harness = nullptr;
  ks::KsClient client;
  HANDLE filters[2] = {};
  HANDLE pins[2] = {};
  PEPROCESS producer = nullptr;
  uint8_t* sections[2] = {};
  std::string hostNames[2];
  std::vector<Slot> slots[2];

  bool attached[2] = {};

  // Video: the pushes not yet seen come back, and the last frame number delivered.
  std::deque<PushedFrame> frames;
  uint64_t pushes = 0, lastFrame = 0;
  // Sound: the producer's stream so far, the stretches of it the driver holds for buffers
  // still to fill (oldest first), the audio buffers queued on the pin in the order
  // submitted, and the buffers the last push must have completed.
  uint64_t soundPushed = 0;
  std::deque<std::pair<uint64_t, uint64_t>> held;  // [from, to) of the stream
  uint64_t heldBytes = 0;
  bool heldWaits = false;  // what is held found no buffer at its push and waits in the driver
  std::deque<size_t> audioQueue;
  size_t audioDue = 0;

  Machine() {
    if (const char* failed = fuzz::StartVirtualCaptureBoard("vorlix.vcamstream.", board, slot, resources, harness))
      Fail(failed);
    producer = pk::CreateUserProcess("producer");
    OpenVideo();
    OpenAudio();
    for (int m = 0; m < 2; m++) {
      slots[m].resize(kSlots[m]);
      for (Slot& s : slots[m]) s.bytes.assign(kMaxExtent + kGuard, kGuardByte);
      CreateSection(m);
      Attach(m);
      if (client.SetState(pins[m], KSSTATE_RUN) != STATUS_SUCCESS) Fail("the pin does not run");
    }
    Check();
  }

  void OpenVideo() {
    if (const char* missing = fuzz::OpenVirtualVideoPin(client, &filters[0], &pins[0])) Fail(missing);
  }

  void OpenAudio() {
    if (const char* missing = fuzz::OpenVirtualAudioPin(client, &filters[1], &pins[1])) Fail(missing);
  }

  void CreateSection(int medium) {
    // The video filter's channel index counts 4 more once its pin exists.
    WCHAR name[80];
    VcamSectionName(medium, medium == 0 ? 4 : 0, name, 80);
    if (!pk::SectionHostName(std::u16string(name).substr(18), &hostNames[medium])) Fail("section name");
    int fd = ::shm_open(hostNames[medium].c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, (off_t)kSectionBytes[medium]) != 0) Fail("cannot create the section");
    void* p = ::mmap(nullptr, kSectionBytes[medium], PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) Fail("cannot map the section");
    sections[medium] = static_cast<uint8_t*>(p);
    std::memset(sections[medium], 0, VCAM_PAYLOAD_OFFSET);
  }

  size_t Room(int medium) const { return kSectionBytes[medium] - VCAM_PAYLOAD_OFFSET; }

  void Command(int medium, ULONG word) {
    pk::ScopedProcess in(producer);
    if (client.SetProperty({filters[medium]}, KSPROPSETID_CustomDevice, medium ? 602 : 601, &word, 4) != STATUS_SUCCESS)
      Fail("a command failed");
  }

  void SetCount(int medium, uint32_t count) { std::memcpy(sections[medium] + 0x48, &count, 4); }

  // The sound the driver holds is dropped: the stream it belonged to ended.
  void DropHeld() {
    held.clear();
    heldBytes = 0;
    heldWaits = false;
  }
  // The producer's attachment ends: sound waiting in the driver goes with it, sound
  // already in a queued buffer stays.
  void EndAttachment(int medium) {
    if (medium == 1 && attached[1] && heldWaits) DropHeld();
  }

  // Attach and detach: an attach over an attachment gives the first one back.
  void Attach(int medium) {
    EndAttachment(medium);
    Command(medium, VCAM_COMMAND_ATTACH);
    attached[medium] = true;
  }
  void Detach(int medium) {
    EndAttachment(medium);
    Command(medium, VCAM_COMMAND_DETACH);
    attached[medium] = false;
  }

  void PushVideo(uint32_t count) {
    uint8_t* payload = sections[0] + VCAM_PAYLOAD_OFFSET;
    const uint64_t number = ++pushes;
    const size_t bytes = std::min<size_t>(std::min<size_t>(count, Room(0)), kMaxExtent);
    for (size_t i = 0; i < bytes; i++) payload[i] = PictureByte(number, i);
    if (bytes >= 8) std::memcpy(payload, &number, 8);
    SetCount(0, count);
    if (attached[0]) frames.push_back({number, bytes});  // detached, a push delivers nothing
    if (frames.size() > 4096) frames.pop_front();
    Command(0, VCAM_COMMAND_PUSH);
  }

  // The model of the carry: the pushed bytes join what the driver holds; the queued
  // buffers, oldest first, complete while what is held fills them; with none left what
  // remains waits, up to one section's payload, and the newest bytes beyond are dropped.
  void PushAudio(uint32_t count) {
    uint8_t* payload = sections[1] + VCAM_PAYLOAD_OFFSET;
    const size_t bytes = std::min<size_t>(count, Room(1));
    for (size_t i = 0; i < bytes; i++) payload[i] = SoundByte(soundPushed + i);
    SetCount(1, count);
    uint64_t dropped = 0;
    if (attached[1] && bytes) {
      held.push_back({soundPushed, soundPushed + bytes});
      heldBytes += bytes;
      soundPushed += bytes;
      uint64_t left = heldBytes;
      size_t due = 0;
      while (due < audioQueue.size() && slots[1][audioQueue[due]].extent <= left)
        left -= slots[1][audioQueue[due++]].extent;
      audioDue = due;
      heldWaits = due == audioQueue.size() && left;
      if (due == audioQueue.size() && left > Room(1)) {
        dropped = left - Room(1);
        for (uint64_t cut = dropped; cut;) {
          auto& last = held.back();
          const uint64_t n = std::min<uint64_t>(cut, last.second - last.first);
          last.second -= n;
          heldBytes -= n;
          cut -= n;
          if (last.first == last.second) held.pop_back();
        }
      }
    }
    pk::ClearDebugLog();
    Command(1, VCAM_COMMAND_PUSH);
    const std::string log = pk::DebugLogText();
    const std::string said = "[VCAM.AUDIO] [" + std::to_string(dropped) + " BYTES DROPPED]";
    if (dropped ? log.find(said) == std::string::npos : log.find("BYTES DROPPED") != std::string::npos)
      Fail("the sound dropped is not what the log says: " + said + " expected, the log: " + log);
  }

  void Submit(int medium, size_t extent) {
    for (size_t i = 0; i < slots[medium].size(); i++) {
      Slot& s = slots[medium][i];
      if (s.busy) continue;
      s.extent = (ULONG)extent;
      if (medium == 1) audioQueue.push_back(i);
      std::memset(s.bytes.data(), 0x5A, extent);
      std::memset(s.bytes.data() + extent, kGuardByte, kGuard);
      if (client.Submit(pins[medium], s.bytes.data(), s.extent, i) != STATUS_SUCCESS) Fail("submit");
      s.busy = true;
      return;
    }
  }

  void Restate(int medium, bool stop) {
    Collect(medium);  // what completed before the change is checked against what was pushed before it
    if (client.SetState(pins[medium], stop ? KSSTATE_STOP : KSSTATE_PAUSE) != STATUS_SUCCESS)
      Fail("the pin does not leave run");
    if (stop) Collect(medium);  // stopping gives back every buffer
    if (client.SetState(pins[medium], KSSTATE_RUN) != STATUS_SUCCESS) Fail("the pin does not run again");
    if (medium == 1) DropHeld();  // leaving run drops what no buffer completed
    if (stop)
      for (const Slot& s : slots[medium])
        if (s.busy) Fail("a buffer was not given back at stop");
  }

  void Restart() {
    for (int medium = 0; medium < 2; medium++) {
      Restate(medium, true);
      if (!attached[medium]) Attach(medium);
    }
    frames.clear();
    if (!audioQueue.empty()) Fail("a buffer is queued after a stop");
  }

  void Collect(int medium) {
    ks::CompletedFrame f;
    while (client.Collect(pins[medium], &f, 0)) {
      if (f.Tag >= slots[medium].size() || !slots[medium][f.Tag].busy) Fail("a buffer came back that was not out");
      Slot& s = slots[medium][f.Tag];
      s.busy = false;
      for (size_t i = 0; i < kGuard; i++)
        if (s.bytes[s.extent + i] != kGuardByte) Fail("written past a buffer");
      if (f.FrameExtent != s.extent) Fail("the buffer's extent changed");
      if (f.Header.DataUsed > s.extent) Fail("more used than the buffer holds");
      const bool filled = f.Status == STATUS_SUCCESS && f.Header.DataUsed != 0;
      if (medium == 0) {
        if (filled) CheckFrame(s);
        continue;
      }
      // Audio: a buffer given back unfilled (a stop) leaves the queue wherever it is; a
      // filled one is the oldest queued.
      if (!filled) {
        for (auto it = audioQueue.begin(); it != audioQueue.end(); ++it)
          if (*it == f.Tag) {
            audioQueue.erase(it);
            break;
          }
        continue;
      }
      if (audioQueue.empty() || audioQueue.front() != f.Tag) Fail("an audio buffer completed out of queue order");
      audioQueue.pop_front();
      if (!audioDue) Fail("an audio buffer completed before the pushed sound filled it");
      audioDue--;
      CheckSound(s, f.Header.DataUsed);
    }
    if (medium == 1 && audioDue) Fail("an audio buffer the pushed sound filled did not complete");
  }

  void CheckFrame(const Slot& s) {
    // The push this frame came from, by the number at its start.
    if (s.extent < 8) return;
    uint64_t number;
    std::memcpy(&number, s.bytes.data(), 8);
    if (number == 0x5A5A5A5A5A5A5A5Aull) return;  // a push of no bytes: the buffer as submitted
    while (!frames.empty() && frames.front().number < number) frames.pop_front();
    if (frames.empty() || frames.front().number != number) Fail("a frame came back that was not pushed, or twice");
    if (number <= lastFrame) Fail("a frame came back out of order");
    lastFrame = number;
    const size_t bytes = std::min<size_t>(frames.front().bytes, s.extent);
    for (size_t i = 8; i < bytes; i++)
      if (s.bytes[i] != PictureByte(number, i)) Fail("a frame's bytes are not the pushed ones");
    frames.pop_front();
  }

  void CheckSound(const Slot& s, ULONG used) {
    // Used to its extent, every byte the next held one of the producer's stream.
    if (used != s.extent) Fail("an audio buffer completed not full");
    if (used > heldBytes) Fail("an audio buffer holds more sound than the driver was given");
    for (size_t i = 0; i < used; i++) {
      auto& next = held.front();
      if (s.bytes[i] != SoundByte(next.first)) Fail("sound was lost, repeated or reordered");
      if (++next.first == next.second) held.pop_front();
    }
    heldBytes -= used;
  }

  void Check() {
    for (const auto& f : pk::TakeVerifierFailures()) Fail("verifier: " + pk::FormatVerifierFailure(f));
    pk::ClearDebugLog();
  }
};

Machine& M() {
  static Machine* m = new Machine;  // lives for the whole run, as the machine would
  return *m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Machine& m = M();
  // The attachment and the pins stay; each input starts from stopped pins with no buffer
  // out, nothing carried and the producer attached, so that what it finds comes back from
  // it alone.
  m.Restart();
  for (size_t at = 0; at + 3 <= size; at += 3) {
    const uint32_t value = (uint32_t)data[at + 1] << 8 | data[at + 2];
    switch (data[at] % 8) {
      case 0:
        m.PushVideo(value * 16);
        break;
      case 1:
        m.PushAudio(value);
        break;
      case 2:
        m.Submit(0, value + 1);
        m.client.WaitProcessingIdle(m.pins[0]);
        break;
      case 3:
        m.Submit(1, value + 1);
        m.client.WaitProcessingIdle(m.pins[1]);
        break;
      case 4:
        m.Restate(data[at + 1] & 1, data[at + 2] & 1);
        break;
      case 5:
        for (HANDLE pin : m.pins) m.client.WaitProcessingIdle(pin);
        break;
      case 6:
        m.Detach(data[at + 1] & 1);
        if (data[at + 2] & 1) m.Attach(data[at + 1] & 1);
        break;
      case 7:
        m.Attach(data[at + 1] & 1);
        break;
    }
    m.Collect(0);
    m.Collect(1);
  }
  m.Check();
  return 0;
}
