/*
 * Runs the client side of a graph's pins. Each buffer is submitted with its index as tag and the
 * graph's one completion event. Drain collects returned buffers, hands them to the callback and
 * resubmits them while running. At stop, the pins are drained until nothing is out or half a
 * second has passed, and whatever is still missing goes to each pin's account. The submitted and
 * returned counts per pin are what Outstanding and that last step rely on.
 */
#include "apps/capture/client_pins.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "platform/kernel/machine.h"

namespace vorlix::capture {

namespace pk = platform::kernel;
namespace ks = platform::ks;

void PassMachineTime(double seconds) {
  if (seconds <= 0) return;
  if (pk::JumpingTestClock()) {
    // Machine time: the clock moves on once every machine thread waits.
    LARGE_INTEGER delay;
    // A negative interval is relative, in 100 ns units: 0.5 s gives -5,000,000.
    delay.QuadPart = -(LONGLONG)std::llround(seconds * 1e7);
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
}

BufferSeen SeenBuffer(const ks::CompletedFrame& f, const ks::ReferenceClock& clock, unsigned blockAlign) {
  BufferSeen b;
  b.ok = NT_SUCCESS(f.Status);
  // Both readings are taken before the status check, so a failed buffer still records when it was
  // collected.
  b.collected = pk::InterruptTimeNow();
  b.clocked = true;
  b.clock = clock.Time();
  if (!b.ok) return b;
  const KSSTREAM_HEADER& h = f.Header;
  // A header claiming more than the buffer holds is capped: 9000 used in an 8192-byte frame gives
  // 8192.
  b.bytes = std::min(h.DataUsed, f.FrameExtent);
  // With blockAlign 4, 3840 bytes give 960 sample frames.
  if (blockAlign) b.samples = b.bytes / blockAlign;
  // The picture number is read only for pictures whose header is large enough to carry the frame
  // info after it.
  if (!blockAlign && h.Size >= sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO)) {
    b.numbered = true;
    b.picture = f.FrameInfo.PictureNumber;
  }
  if (h.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_TIMEVALID) {
    b.timed = true;
    b.time = h.PresentationTime.Time;
    b.duration = h.Duration;
  }
  return b;
}

bool FlushedByStop(const ks::CompletedFrame& f, bool running) {
  return !running && (f.Status == STATUS_CANCELLED || (NT_SUCCESS(f.Status) && f.Header.DataUsed == 0));
}

void ClientPin::MakeBuffers(size_t count, size_t bytes) {
  buffers.clear();
  buffers.reserve(count);
  for (size_t i = 0; i < count; i++) buffers.emplace_back(bytes);
}

ClientPins::ClientPins(ks::KsClient& client, Completed completed) : client_(client), completed_(std::move(completed)) {
  KeInitializeEvent(&completion_, SynchronizationEvent, FALSE);
}

NTSTATUS ClientPins::Submit(ClientPin& pin, size_t index) {
  ClientBuffer& b = pin.buffers[index];
  // The index is the tag Drain uses to queue this buffer again; only a successful submit counts
  // toward Outstanding.
  NTSTATUS status = client_.Submit(pin.handle, b.data(), (ULONG)b.size(), index, &completion_);
  if (NT_SUCCESS(status)) pin.submitted++;
  return status;
}

NTSTATUS ClientPins::QueueAll() {
  NTSTATUS status = STATUS_SUCCESS;
  for (ClientPin* pin : pins_)
    for (size_t i = 0; i < pin->buffers.size() && NT_SUCCESS(status); i++) status = Submit(*pin, i);
  return status;
}

void ClientPins::Drain(bool running) {
  for (ClientPin* pin : pins_) {
    ks::CompletedFrame f;
    while (client_.Collect(pin->handle, &f, 0)) {
      pin->returned++;
      completed_(*pin, f);
      // A tag outside the pin's buffers is collected but never queued again.
      if (running && f.Tag < pin->buffers.size()) Submit(*pin, (size_t)f.Tag);
    }
  }
}

bool ClientPins::WaitForCompletion(double seconds) {
  LARGE_INTEGER timeout;
  // Negative seconds clamp to a zero wait; a timeout returns false.
  timeout.QuadPart = -std::max<LONGLONG>(0, (LONGLONG)std::llround(seconds * 1e7));
  return KeWaitForSingleObject(&completion_, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
}

uint64_t ClientPins::Outstanding() const {
  uint64_t n = 0;
  for (const ClientPin* pin : pins_) n += pin->submitted - pin->returned;
  return n;
}

NTSTATUS ClientPins::StopAll() {
  NTSTATUS stop = STATUS_SUCCESS;
  for (ClientPin* pin : pins_) {
    NTSTATUS s = client_.SetState(pin->handle, KSSTATE_STOP);
    // Every pin is stopped, but only the first failure is kept.
    if (NT_SUCCESS(stop)) stop = s;
  }
  // What is still out comes back as the driver lets it go, for up to half a second.
  const LONGLONG until = pk::InterruptTimeNow() + 5000000;
  for (;;) {
    Drain(false);
    const LONGLONG now = pk::InterruptTimeNow();
    if (!Outstanding() || now >= until) break;
    WaitForCompletion((double)(until - now) / 1e7);
  }
  // Whatever is still out after the deadline is charged as never returned.
  for (ClientPin* pin : pins_) pin->account.NotReturned(pin->submitted - pin->returned);
  return stop;
}

}  // namespace vorlix::capture
