// The client side both of the job's runs share, the live capture and the virtual camera:
// pins an application streams from (their buffers queued, collected and queued again,
// stopped), what a completed buffer tells its account, and the machine's time passing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "apps/capture/capture_files.h"
#include "apps/capture/pin_account.h"
#include "platform/kernel/kernel.h"
#include "platform/ks/client.h"

namespace vorlix::capture {

// One place where a pin's completed buffer becomes what its account takes: its status, the
// bytes it holds (no more than its extent), the sample frames among them (sound:
// `blockAlign` bytes each; pictures: 0), the driver's picture number, its presentation time
// and duration, and the machine's and the graph clock's readings as it is collected. The
// pin's own checks (the pattern's counter, the IDR, what it wrote) are added by the pin.
BufferSeen SeenBuffer(const platform::ks::CompletedFrame& frame, const platform::ks::ReferenceClock& clock,
                      unsigned blockAlign);
// A buffer the stop flushed back: cancelled, or completed with nothing in it once the
// pins no longer run.
bool FlushedByStop(const platform::ks::CompletedFrame& frame, bool running);

// A buffer the client queues: its bytes are left as the allocator gives them, as an
// application's are. The driver writes what it delivers and the client reads no further;
// a stream pin's buffer is sized for a raw picture while its access units fill a small
// part, so zeroing every buffer would write tens of megabytes a run nothing reads.
class ClientBuffer {
 public:
  explicit ClientBuffer(size_t bytes) : bytes_(std::make_unique_for_overwrite<uint8_t[]>(bytes)), size_(bytes) {}
  uint8_t* data() { return bytes_.get(); }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t size_;
};

// A pin the client streams from, as an application runs one: its buffers, queued again as
// they come back while the pins run, how many are out, its account, and its file with
// what reached it.
struct ClientPin {
  HANDLE handle = nullptr;
  std::vector<ClientBuffer> buffers;
  uint64_t submitted = 0, returned = 0;
  PinAccount account;
  OutputFile output;
  // `count` buffers of `bytes` each.
  void MakeBuffers(size_t count, size_t bytes);
};

// The pins of one graph, from the queueing of their buffers to their stop: every completed
// buffer is handed to `completed`. Every buffer is queued with the one completion event of
// the graph, as an application queues its reads with an overlapped event: the client
// sleeps on it between its collections rather than looking at every pin on a timer.
// The pins must be closed before this object goes (the event is the pins' to set).
class ClientPins {
 public:
  using Completed = std::function<void(ClientPin&, const platform::ks::CompletedFrame&)>;
  ClientPins(platform::ks::KsClient& client, Completed completed);
  ClientPins(const ClientPins&) = delete;
  ClientPins& operator=(const ClientPins&) = delete;
  void Add(ClientPin* pin) { pins_.push_back(pin); }
  // Queues every buffer of every pin; the first failure stops it.
  NTSTATUS QueueAll();
  // Collects every buffer that came back, and queues it again while `running`.
  void Drain(bool running);
  // Sleeps until a buffer of any pin has come back since the last wait, or `seconds` of
  // machine time have passed; true on a buffer.
  bool WaitForCompletion(double seconds);
  uint64_t Outstanding() const;
  // Sets every pin to STOP (the first failure is returned): what was still queued comes
  // back cancelled and is collected, for up to half a second of machine time; each
  // account is told what never came back.
  NTSTATUS StopAll();

 private:
  NTSTATUS Submit(ClientPin& pin, size_t index);
  platform::ks::KsClient& client_;
  Completed completed_;
  std::vector<ClientPin*> pins_;
  // A synchronisation event: one wait takes one setting, however many buffers came back
  // meanwhile; the collection after it takes them all.
  KEVENT completion_;
};

// Lets `seconds` of machine time pass: on the jumping test clock a machine delay (the
// clock moves once every machine thread waits), on the real clock a sleep.
void PassMachineTime(double seconds);

}  // namespace vorlix::capture
