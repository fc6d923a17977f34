// The encoder board's second half: the command mailbox and the encoder's firmware
// processor behind it, the host-to-board DMA that brings the firmware image in, the SDI
// receiver's four-wire register port on bank B, and the signal source that feeds the
// receiver.
//
// The core lives inside EncoderBoard and runs under the board's lock: register handlers
// change state and post events (responses, transfer-done interrupts) to the board's
// thread; nothing here blocks or calls back into the driver.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/board/h264_model.h"
#include "platform/board/test_pattern.h"

#include "platform/kernel/ntdef.h"

namespace platform::board {

class EncoderBoard;

// ---- Firmware image ----------------------------------------------------------------------
// The encoder's image format: a magic word, the payload length N, N payload words and a
// check word that makes the sum of all N + 3 words 0 (mod 2^32). Words after the check
// word are ignored (the download pads its last chunk to an even length).
constexpr ULONG kFirmwareMagic = 0x46584C56;  // "VLXF" read little-endian
std::vector<ULONG> MakeFirmwareImage(const std::vector<ULONG>& payload);
// The image as the download's text file holds it: eight lowercase hex digits and CR LF
// per word.
std::string FirmwareHexText(const std::vector<ULONG>& words);
// A small valid image with a recognisable payload of `payloadWords` words.
std::vector<ULONG> SampleFirmwareImage(size_t payloadWords = 300);
// True when `words` starts with a complete image of this format.
bool FirmwareImageValid(const std::vector<ULONG>& words);

// ---- Signal source -------------------------------------------------------------------------
// What the SDI input carries. Rates are what the receiver reports: the field rate for
// the 540-line formats.
enum class InputFormat {
  kNone,
  k480i,     // 720 x 480 at 30 (code 0x16)
  k576i,     // 720 x 576 at 25 (code 0x18)
  k480iAlt,  // code 0x1E, register 33 = 525
  k576iAlt,  // code 0x1E, register 33 = 625
  k720p60,
  k720p50,
  k720p30,
  k720p25,
  k720p24,
  k1080i60,  // 1920 x 540 at 60
  k1080i50,
  k1080i48,
  k1080p30,
  k1080p25,
  k1080p24,
  k1080p60,  // code 0x2B with register 31 = 1920
  k1080p50,  // code 0x2D with register 31 = 1920
};

// The receiver registers a format shows (fill values of the unused bits are ours).
struct ReceiverFormatRegisters {
  USHORT reg6;   // mode code in bits 8-13
  USHORT reg31;  // line value
  USHORT reg33;  // 576 / 480 discrimination for code 0x1E
  USHORT reg34;  // bit 13 = fractional
};
ReceiverFormatRegisters RegistersFor(InputFormat format, bool fractional);

// ---- What the firmware was told ------------------------------------------------------------
struct MailboxRecord {
  ULONG words[9];  // Command, Arg1..Arg7, Checksum
  ULONG command() const { return words[0]; }
  ULONG arg(int i) const { return words[i]; }
};

// The board's sources of pictures and sound, numbered as its per-source counts are: the
// preview, the two H.264 streams and the sound.
enum BoardSource : size_t { kPreviewSource, kMainSource, kSubSource, kAudioSource, kBoardSources };
// The H.264 streams, main and sub, numbered as their settings and counts are; the stream
// of an H.264 source.
inline constexpr size_t kBoardStreams = 2;
constexpr size_t StreamOf(BoardSource source) { return (size_t)source - kMainSource; }

struct EncoderStreamState {
  // From CONFIG_STREAM (the first of the stream's two selectors).
  ULONG width = 0, height = 0, frameRate = 0, gop = 0, quantiser = 0, mode = 0, progressive = 0;
  ULONG bitRateKbits = 0;  // Arg5 (bit rate >> 10)
  ULONGLONG keepMask = 0;  // from FRAME_RATE (or CONFIG_STREAM Arg6:Arg7)
  bool started = false;
};

struct EncoderState {
  bool imageValid = false;  // the downloaded words form an image of ours
  bool started = false;     // the processor runs the image (boot handshake answered)
  bool booted = false;      // VENDOR_CMD_BOOT received by a started processor
  // CONFIG_INPUT flags.
  ULONG inputArg2 = 0, inputArg3 = 0;
  ULONG boardArg3 = 0;                 // CONFIG_BOARD
  std::vector<ULONG> configSelectors;  // in order of arrival
  bool configEnded = false;
  // Preview.
  bool previewOn = false, previewStarted = false;
  ULONG previewWidth = 0, previewHeight = 0, previewRate = 0;
  ULONGLONG previewMask = 0;
  EncoderStreamState stream[kBoardStreams];
  // OSD.
  std::array<std::string, 3> osdText;
  std::array<ULONG, 3> osdTextArg1{};
  ULONG osdTimeArg1 = 0;
  ULONG osdTimeCommands = 0;
  ULONG audioInputCommands = 0;
  ULONG audioInput = 0;  // bank B bit 7 when the last AUDIO_INPUT arrived
  // The data path: what the producers made and what became of it.
  ULONG previewPictures = 0;  // announced
  ULONG streamPackets[kBoardStreams] = {};
  ULONG audioPackets = 0;
  ULONG droppedResponses = 0;  // their source's room was full
  // Of those, per source: pictures and packets the board let go, the oldest first,
  // because the host had not taken them.
  ULONG dropped[kBoardSources] = {};
  // Frames of the signal and sound packets that went by unmade because the board's own
  // thread came to them later than it holds pictures and packets (a busy host).
  ULONG missedFrames = 0, missedAudioPackets = 0;
  // Of those, the ones whose time came before each count mark (SetCountMarks).
  static constexpr size_t kCountMarks = 2;
  ULONG missedFramesBefore[kCountMarks] = {}, missedAudioPacketsBefore[kCountMarks] = {};
  ULONG doneCommands = 0;  // preview and stream acknowledgements accepted
  ULONG chunks = 0;        // board-to-host chunks moved
  ULONG frameNumber = 0;   // the next test-pattern frame
  // What the board made of a source: preview pictures announced, access units, sound packets.
  ULONG Made(BoardSource source) const {
    return source == kPreviewSource ? previewPictures
           : source == kAudioSource ? audioPackets
                                    : streamPackets[StreamOf(source)];
  }
};

// A response as the mailbox announces it; preview and stream responses carry the words
// the board-to-host DMA moves.
struct Response {
  ULONG type = 0, word = 0, length = 0, tag = 0;
  std::shared_ptr<const std::vector<ULONG>> payload;
};

// The signal's frame geometry and rate.
struct SignalTiming {
  ULONG width = 0, height = 0, frameRate = 0;
};
SignalTiming TimingOf(InputFormat format);

// ---- The core ---------------------------------------------------------------------------------
class EncoderCore {
 public:
  explicit EncoderCore(EncoderBoard& board);

  // Register behaviour (window 0, aligned offsets): OnRead returns the value the read
  // answers with (`stored` for registers without behaviour).
  ULONG OnRead(ULONG offset, ULONG stored);
  void OnWrite(ULONG offset, ULONG value, ULONG previous);

  // Bank B lines as the host drives them (bit 3 data out, 4 clock, 5 select); the
  // receiver's data-in line (bit 2) as it drives it.
  void DriveReceiverPort(ULONG bankBLevels);
  bool ReceiverDataIn() const { return !receiverPresent_ || din_; }

  // ---- test controls and records (each takes the board's lock) ----
  void SetSignal(InputFormat format, bool fractional = false);
  // The input changes to `format` in the middle of the next read of receiver register
  // `address`: after `bitsPresented` bits of the old value are on the data line, before
  // the next one, so that read takes its high bits from the old value and the rest from
  // the new. Once; again only after another call.
  void SetSignalDuringRead(ULONG address, int bitsPresented, InputFormat format, bool fractional = false);
  InputFormat signal() const;
  // An absent receiver never drives its data line: every read gives 0xFFFF.
  void SetReceiverPresent(bool present);
  USHORT ReceiverRegister(ULONG address) const;
  void SetReceiverRegister(ULONG address, USHORT value);
  // Receiver transactions as decoded from the wire: "R 006 = 2B00", "W 039 = 00F1"; the
  // newest kReceiverTransactionsKept of them (the monitor reads the receiver all the time).
  static constexpr size_t kReceiverTransactionsKept = 4096;
  std::vector<std::string> ReceiverTransactions() const;

  // The mailbox reads busy for the next `reads` status reads.
  void SetBusyReads(ULONG reads);
  // After each command the mailbox stays busy for this many status reads (default 1).
  void SetCommandBusyWindow(ULONG reads);
  void SetStuckBusy(bool stuck);
  // The next `count` configure-done responses are lost (kAll: every one).
  static constexpr ULONG kAll = 0xFFFFFFFFu;
  void DropResponses(ULONG count);
  // Responses and transfer-done interrupts come this long after their cause (100 ns).
  void SetResponseDelay(LONGLONG delay);
  void SetChunkDelay(LONGLONG delay);
  // Transfer-done of firmware chunks is lost from chunk `first` (0-based) on.
  void DropChunkDoneFrom(ULONG first);
  // The processor runs whatever image it was given.
  void SetAcceptAnyImage(bool any);
  // One word of the image is damaged on its way in.
  void CorruptImageWord(size_t index);
  // The processor runs and has booted without a download (for tests of the mailbox alone).
  void SetRunning();

  // ---- data path controls ----
  // Announces a response with its payload as the producers do (type 1 stream, 2 preview).
  void QueueTransfer(ULONG type, ULONG word, std::vector<ULONG> payload);
  // A bus error (status bits 20 / 21): the transfer in progress is abandoned; after the
  // host's recovery the next response follows.
  void InjectBusError(ULONG bits);
  // The next `count` board-to-host chunks raise these status bits along with their
  // transfer-done.
  void CombineWithChunkDone(ULONG bits, ULONG count = 1);
  // The board keeps a small fixed number of each source's pictures and packets that the
  // host has not taken (preview, main and sub kHeldPictures, audio kHeldPackets; the one
  // announced but not yet taken counts among them): a newer one lets the oldest go, so a
  // host that comes back late gets the newest, never pictures from seconds ago. A
  // command's answer is never dropped. SetResponseQueueLimit puts one number in place of
  // those for every source (a test's control).
  static constexpr size_t kHeldPictures = 4;  // four frame periods of a stream
  static constexpr size_t kHeldPackets = 16;  // 108 ms of sound
  void SetResponseQueueLimit(size_t limit);
  // Frames and sound packets the board's thread came to too late are counted when it comes
  // to them, well after their time; those whose time came before each of these machine
  // times are counted apart as well, so that a host can tell what went by before moments
  // of its own (its run's start, the end of what the start may lack) from what went by
  // after them, whenever the board counted them.
  void SetCountMarks(const LONGLONG (&machineTimes)[EncoderState::kCountMarks]);
  // The producers follow the encoder's start and stop commands (default on).
  void SetProducersEnabled(bool on);
  // Replay: the producers draw and encode one GOP (the preview one cycle of as many
  // pictures) and then send the same pictures and access units round again, so that the
  // board's own work stops counting when the host's path is measured. The streams stay
  // valid H.264 (each round starts at an IDR); the pictures' numbers repeat. A stream
  // keeps the rounds of its last few settings (up to a bound in bytes): settings it had
  // before are sent from their round again, from its IDR, without the engine.
  void SetReplay(bool on);
  // Access units the H.264 engine made, per stream (kept when recording is on).
  void SetRecordAccessUnits(bool on);
  std::vector<std::vector<uint8_t>> AccessUnits(int stream) const;

  // The commands the mailbox latched, in order (also those the firmware ignored): the
  // newest kCommandsKept of them.
  static constexpr size_t kCommandsKept = 4096;
  std::vector<MailboxRecord> Commands() const;
  void ClearCommands();
  std::vector<ULONG> DownloadedWords() const;
  // Lengths (words) of the firmware chunks in order.
  std::vector<ULONG> ChunkLengths() const;
  EncoderState state() const;
  // Time the board-to-host DMA's copies took so far (ns). They run on the thread that
  // starts a chunk (the driver's), so a measurement of the driver's share takes them off
  // that thread's time. Read on the monotonic clock, which costs no system call: the
  // thread's own processor-time clock would add two per chunk to the very time measured,
  // and a copy of a few microseconds is seldom preempted.
  uint64_t DmaCopyNanoseconds() const { return dmaCopyNs_.load(std::memory_order_relaxed); }

 private:
  void ResetModel();
  void Command(const MailboxRecord& r);
  void Configure(const MailboxRecord& r);
  void QueueResponse(ULONG type, ULONG word);
  void Enqueue(Response r);
  void DeliverResponse();
  void ReleaseResponse();
  void TakeResponse();
  void Done(const MailboxRecord& r);
  void StartTransferChunk();
  void UpdateProducers();
  void ScheduleFrame(ULONG epoch);
  LONGLONG FrameDue(ULONGLONG tick) const;
  bool FrameTooLate(LONGLONG due, LONGLONG now) const;
  static bool AudioTooLate(LONGLONG due, LONGLONG now);
  void ScheduleAudio(ULONG epoch);
  void FrameTick(ULONG epoch);
  void AudioTick(ULONG epoch);
  void ProduceStream(int s, ULONG frame, ULONG sourceRate);
  void StartChunk();
  void Boot();
  ULONG& Reg(ULONG offset);

  EncoderBoard& board_;
  EncoderState state_;
  ULONG generation_ = 0;  // counts system resets
  // Mailbox.
  ULONG busyReads_ = 0;
  ULONG busyWindow_ = 1;
  bool stuckBusy_ = false;
  ULONG dropResponses_ = 0;
  LONGLONG responseDelay_ = 0;
  std::deque<MailboxRecord> commands_;
  std::deque<Response> responseQueue_;
  std::optional<Response> current_;      // announced, not yet released
  bool transferTaken_ = false;           // current_ was taken: its words move, its DONE is due
  ULONG transferWords_ = 0;              // words of current_ moved so far
  bool transferChecked_ = false;         // its DMA set-up was checked
  std::optional<size_t> responseLimit_;  // none: the board's own numbers
  ULONG lastSource_ = 0;                 // the source announced last (the turns)
  bool DropOldestOf(ULONG source);
  void CountDropped(ULONG source);
  ULONG nextTag_ = 0;
  bool busErrorRecovery_ = false;
  ULONG transferEpoch_ = 0;  // a bus error cancels the chunks on their way
  ULONG combineBits_ = 0, combineCount_ = 0;
  std::atomic<uint64_t> dmaCopyNs_{0};
  // Replay: what the first round made, by position in the round.
  bool replay_ = false;
  struct ReplayPacket {
    std::shared_ptr<const std::vector<ULONG>> payload;
    int type = 0;
  };
  std::vector<ReplayPacket> replayStream_[2];
  H264Settings replaySettings_[2];  // of the round kept
  // Whole rounds of earlier settings, the most recent first: at most kKeptRounds of
  // them and kKeptBytes of packets a stream (a round at an absurd bit rate is not kept).
  struct KeptRound {
    H264Settings settings;
    std::vector<ReplayPacket> packets;
    size_t bytes = 0;
  };
  static constexpr size_t kKeptRounds = 8;
  static constexpr size_t kKeptBytes = 32u << 20;
  std::deque<KeptRound> keptRounds_[2];
  bool replayLive_[2] = {};  // the stream sends the kept round (since its last reset)
  size_t replayNext_[2] = {};
  std::vector<std::shared_ptr<const std::vector<ULONG>>> replayPreview_;
  std::vector<std::shared_ptr<const std::vector<ULONG>>> replayFields_;  // two a position
  // Producers.
  bool producersEnabled_ = true;
  bool producing_ = false;
  ULONG producerEpoch_ = 0;
  ULONGLONG audioSamples_ = 0;
  LONGLONG countMarks_[EncoderState::kCountMarks] = {};  // SetCountMarks
  void MissFrame(LONGLONG due);
  void MissAudioPacket(LONGLONG due);
  LONGLONG producerStart_ = 0;              // machine time the producers started
  LONGLONG frameStart_ = 0;                 // ... or the signal last changed (the frame clock)
  ULONGLONG framesDue_ = 0, audioDue_ = 0;  // ticks scheduled since then
  H264Model h264_[2];
  // The signal's pictures, made a frame at a time for the preview and for each stream.
  PatternPictures previewPictures_, streamPictures_[2];
  // The memory of preview pictures every holder has let go (the transfer done, no round
  // keeping them), for the pictures after them.
  struct SparePreviews;
  std::shared_ptr<SparePreviews> sparePreviews_;
  bool recordAccessUnits_ = false;
  std::vector<std::vector<uint8_t>> accessUnits_[2];
  // Firmware.
  std::vector<ULONG> image_;
  std::vector<ULONG> chunkLengths_;
  LONGLONG chunkDelay_ = 0;
  bool chunkFault_ = false;  // a chunk of this download broke the loader's rule
  ULONG dropChunkFrom_ = 0xFFFFFFFFu;
  bool acceptAny_ = false;
  size_t corruptWord_ = SIZE_MAX;
  void ApplySignal(InputFormat format, bool fractional);  // under the board's lock
  // Receiver.
  InputFormat format_ = InputFormat::kNone;
  struct PendingChange {
    bool armed = false;
    ULONG address = 0;
    int bitsPresented = 0;
    InputFormat format = InputFormat::kNone;
    bool fractional = false;
  } pendingChange_;
  bool receiverPresent_ = true;
  std::vector<USHORT> receiverRegs_ = std::vector<USHORT>(4096, 0);
  std::deque<std::string> receiverLog_;
  bool cs_ = true, clk_ = false, din_ = true;
  bool inTransfer_ = false;
  int bit_ = 0;
  ULONG commandWord_ = 0, dataWord_ = 0;
};

}  // namespace platform::board
