// The main job's capture: channel 0 of the encoder board, run as an application runs it
// through Kernel Streaming: a YV12 preview pin, the H.264 main and sub stream pins and
// the audio pin, each on the graph's reference clock; what they deliver is written to
// files and summed up.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "apps/capture/report.h"
#include "platform/ks/client.h"

namespace vorlix::capture {

struct CaptureSettings {
  std::filesystem::path out;  // preview.yuv, preview.png, main.h264, sub.h264, audio.wav, frames.csv
  double seconds = 0;         // machine time the pins run
  bool noSignal = false;      // the input is unplugged: the driver's own pictures and silence
  // The board's own counts as they stand (read at RUN and at STOP); none when empty.
  std::function<BoardCounts()> boardCounts;
  // The client collects nothing from `pauseAt` seconds after RUN for `pauseFor` seconds.
  double pauseAt = 0, pauseFor = 0;
};

// The sizes the pins ask for: the 1080-line input at full size for the main stream, at
// half for the sub stream and at a quarter for the preview, the sizes the board makes
// from it without cropping.
inline constexpr long kPreviewWidth = 480, kPreviewHeight = 270;
inline constexpr long kMainWidth = 1920, kMainHeight = 1080;
inline constexpr long kSubWidth = 960, kSubHeight = 540;

// Opens channel 0's video and audio capture filters, creates and runs the four pins for
// `seconds`, then stops every pin and closes the filters (their close saves the
// settings). Every stage and its result go to `summary`, each pin's account to `report`
// (its progress counts while the pins run); a loss inside the system (see RenderAccounts)
// or a file that cannot be written fails the run.
void CaptureChannel0(const CaptureSettings& settings, Summary& summary, RunReport& report);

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

// A pin the client streams from, as an application runs one: its buffers, queued again as
// they come back while the pins run, how many are out, its account and its file.
struct ClientPin {
  HANDLE handle = nullptr;
  std::vector<std::vector<uint8_t>> buffers;
  uint64_t submitted = 0, returned = 0;
  PinAccount account;
  std::ofstream file;
};

// The pins of one graph, from the queueing of their buffers to their stop: every completed
// buffer is handed to `completed`.
class ClientPins {
 public:
  using Completed = std::function<void(ClientPin&, const platform::ks::CompletedFrame&)>;
  ClientPins(platform::ks::KsClient& client, Completed completed) : client_(client), completed_(std::move(completed)) {}
  void Add(ClientPin* pin) { pins_.push_back(pin); }
  // Queues every buffer of every pin; the first failure stops it.
  NTSTATUS QueueAll();
  // Collects every buffer that came back, and queues it again while `running`.
  void Drain(bool running);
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
};

// Lets `seconds` of machine time pass: on the jumping test clock a machine delay (the
// clock moves once every machine thread waits), on the real clock a sleep.
void PassMachineTime(double seconds);

}  // namespace vorlix::capture
