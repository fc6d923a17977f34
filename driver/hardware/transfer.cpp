// The encoder's data path: the status handler that takes preview and stream responses and
// starts their board-to-host transfers, the frame-done callback that copies each chunk
// into the queued buffers (de-tiling preview pictures) and completes them, and the 1 ms
// continuation timer of the timer mode.
#include "driver/hardware/transfer.h"

#include "driver/core/device.h"
#include "driver/core/whole_word.h"
#include "driver/hardware/board_state.h"
#include "driver/hardware/detile.h"
#include "driver/hardware/mailbox.h"
#include "driver/hardware/registers.h"
#include "driver/streaming/pin_context.h"

namespace {

// Chunk sizes in words: packets go in 32 KB pieces, preview pictures in whole macroblocks
// (85 of 96 words).
constexpr ULONG kChunkPacket = 8192;
constexpr ULONG kChunkPicture = 8160;
// The fixed H.264 limit of the customer switch.
[[maybe_unused]] constexpr ULONG kCompanyLimitWords = 0x20000;
constexpr ULONG kCompanyLimitBytes = 0x80000;
constexpr ULONG kResponseBusyReads = 1000;
constexpr ULONG kNoSignalLength = 0xFFFFFFFFu;

void Write(CDevice* d, ULONG offset, ULONG value) { VORLIX_WriteRegister(d, offset / 4, value, 4); }
ULONG Read(CDevice* d, ULONG offset) { return VORLIX_ReadRegister(d, offset / 4, 4); }
void WriteFlushed(CDevice* d, ULONG offset, ULONG value) {
  Write(d, offset, value);
  Read(d, offset);
}

ULONG Ceil16(ULONG v) { return (v + 15) & ~15u; }

bool IsTick(ULONG status, ULONG value) {
  return (status == TICK_VIDEO && value == TICK_VIDEO) || (status == TICK_AUDIO && value == TICK_AUDIO);
}

bool TransferInProgress(const BoardState* s) { return s->nRemainingWords != 0 && s->nCurrentChunkWords != 0; }

bool ImmediateMode(const CDevice* d) { return d->m_nDriverTechnology.Load() == 0; }

void ArmContinueTimer(CDevice* d) {
  LARGE_INTEGER due;
  due.QuadPart = -10000;  // 1 ms, relative
  KeSetTimer(&d->m_ContinueTimer, due, &d->m_ContinueDpc);
}

void SendPendingAck(CDevice* d) {
  VENDOR_COMMAND ack = d->m_pBoardState->PendingAck;  // the send writes the checksum into its record
  VORLIX_SendVendorCommand(d, &ack);
}

void ProgramChunk(CDevice* d) {
  if (ImmediateMode(d)) {
    WriteFlushed(d, REG_UDMA_LENGTH, d->m_pBoardState->nCurrentChunkWords);
    Write(d, REG_UDMA_CONTROL, 0x80000001u);
  } else {
    ArmContinueTimer(d);
  }
}

void Acknowledge(CDevice* d) {
  if (ImmediateMode(d))
    SendPendingAck(d);
  else
    ArmContinueTimer(d);  // no chunk left: the timer sends the acknowledgement
}

// Retires the chunk that arrived and programs the next; TRUE when the transfer is over.
bool ContinueAfterChunk(CDevice* d) {
  BoardState* s = d->m_pBoardState;
  s->nRemainingWords -= s->nCurrentChunkWords;
  s->nCurrentChunkWords = 0;
  if (s->nRemainingWords >= s->nChunkWords) {
    s->nCurrentChunkWords = s->nChunkWords;
  } else if (s->nRemainingWords > 0) {
    s->nCurrentChunkWords = s->nRemainingWords;
  } else {
    return true;
  }
  ProgramChunk(d);
  return false;
}

void ReleaseCommandSemaphore(CDevice* d) { KeReleaseSemaphore(&d->m_CommandSemaphore, 0, 1, FALSE); }

// Takes a response (the line's bit 16): configure-done wakes the command waiter, a preview
// or stream response starts its transfer.
void TakeResponse(CDevice* d, ULONG type) {
  BoardState* s = d->m_pBoardState;
  Write(d, REG_RESP_ACK, 0);
  ULONG word = Read(d, REG_RESP_WORD);
  ULONG length;
  if (type == RESP_CONFIGURE_DONE) {
    ReleaseCommandSemaphore(d);
    return;
  } else if (type == RESP_STREAM_READY) {
    word = Read(d, REG_RESP_WORD);
    s->PendingAck =
        VENDOR_COMMAND{VENDOR_CMD_STREAM_DONE, word, Read(d, REG_RESP_LENGTH), Read(d, REG_RESP_TAG), 0, 0, 0, 0, 0};
    length = s->PendingAck.Arg2;
    s->nChunkWords = kChunkPacket;
  } else if (type == RESP_PREVIEW_READY) {
    word = Read(d, REG_RESP_WORD);
    s->PendingAck = VENDOR_COMMAND{VENDOR_CMD_PREVIEW_DONE, 0, 0, 0, 0, 0, 0, 0, 0};
    length = Ceil16(s->nPreviewWidth) * Ceil16(s->nPreviewHeight) * 3 / 8;
    s->nPreviewParity = 1 - ((word >> 3) & 1);
    s->nChunkWords = kChunkPicture;
  } else {
    return;
  }
  for (ULONG i = 0; i < kResponseBusyReads; ++i)
    if (!(Read(d, REG_MBOX_STATUS) & 0x10000)) break;
  bool audio = type == RESP_STREAM_READY && (word & 0x80000000u);
  Write(d, REG_UDMA_BOARD_OFFSET, audio ? 0 : 0x1000);
  Write(d, REG_UDMA_SOURCE, (word >> 16) & 0xFF);
  Write(d, REG_UDMA_BURST, 0x80);
  s->nTotalWords = s->nRemainingWords = length;
  s->nCurrentChunkWords = length < s->nChunkWords ? length : s->nChunkWords;
  if (length == 0) {
    DbgPrint("[%02d] [ZERO.PACKET.ERROR]\n", d->m_nDeviceInstanceNumber);
    s->nRemainingWords = s->nCurrentChunkWords = 0;
    SendPendingAck(d);
    return;
  }
  ProgramChunk(d);
}

// ---- The frame-done callback's rows ------------------------------------------------------

// Bytes the row's queued buffer holds; 0 when the row has no entry.
ULONG Capacity(struct _KSPIN* pin, struct _KSSTREAM_POINTER* clone, PUCHAR data, ULONG fallback) {
  if (!pin || !data) return 0;
  if (clone && clone->StreamHeader) return clone->StreamHeader->FrameExtent;
  return fallback;
}

// A row's pin context, and its video tail only when it is a video pin's: the H.264 rows
// also serve the encoder pin, whose context has no picture counter or frame limit.
PinContext* PinOf(struct _KSPIN* pin) { return pin ? static_cast<PinContext*>(pin->Context) : nullptr; }
VideoPinContext* VideoPin(struct _KSPIN* pin) { return AsVideoPin(PinOf(pin)); }

// The next picture or packet number of a row's pin; 0 for a kind that counts none. The
// counters are counted whole: the pin's dropped-frames request reads them meanwhile.
ULONGLONG NextPictureNumber(PinContext* pin) {
  if (VideoPinContext* v = AsVideoPin(pin)) return v->nPictureNumber.Add();
  if (AudioPinContext* a = AsAudioPin(pin)) return a->nPacketNumber.Add();
  return 0;
}

// The words of the current packet that an H.264 or audio row's entry has seen in order
// from the packet's first chunk, plus 1; 0 when the entry joined the packet after its
// first chunk (it was queued, or came back, while the packet was on its way). Such an
// entry takes nothing of the packet and waits for the next one, so no buffer is completed
// claiming bytes it was never given.
ULONG& PacketSeen(PinContext* pin) { return pin->aTransferState[1]; }
// The caller clears the word of every row's pin at a packet's first chunk.
bool ContinuesPacket(PinContext* pin, ULONG o) {
  if (o == 0) PacketSeen(pin) = 1;
  return PacketSeen(pin) == o + 1;
}

struct Rows {
  struct _KSPIN** pins;
  struct _KSSTREAM_POINTER** clones;
  PUCHAR* data;
  ULONG* lengths;
  ULONGLONG* values;
  UCHAR* done;
  UCHAR* flags;

  bool TakesPart(ULONG row) const { return pins[row] && pins[row]->Context && data[row]; }
  // Completes the row's entry with the pin's transfer flag.
  void Complete(ULONG row, ULONG length, ULONGLONG value, PinContext* pin) {
    lengths[row] = length;
    values[row] = value;
    flags[row] = pin->nTransferFlag;
    pin->nTransferFlag = 0;
    done[row] = 1;
  }
};

void CompleteTick(CDevice* d, Rows& r) {
  // The frame clocks set these flags from their own threads.
  Shared<ULONG>& ticks = d->m_nStreamRunState[3];
  if (ticks.FetchAnd(~1u, __ATOMIC_ACQ_REL) & 1) {
    for (ULONG row : {0u, 1u, 4u, 5u, 8u, 9u}) {
      if (!r.TakesPart(row)) continue;
      PinContext* pin = PinOf(r.pins[row]);
      if (row >= 4) PacketSeen(pin) = 0;
      r.Complete(row, kNoSignalLength, NextPictureNumber(pin), pin);
    }
  }
  if (ticks.FetchAnd(~2u, __ATOMIC_ACQ_REL) & 2) {
    for (ULONG row : {12u, 13u}) {
      if (!r.TakesPart(row)) continue;
      PinContext* pin = PinOf(r.pins[row]);
      PacketSeen(pin) = 0;
      r.Complete(row, kNoSignalLength, NextPictureNumber(pin), pin);
    }
  }
}

// The H.264 size limit of a row in bytes: the customer switch's fixed one or the pin's
// largest frame (a pin without one, the buffer), never more than the queued buffer holds.
ULONG StreamLimitBytes(CDevice* d, ULONG capacity, PinContext* pin) {
  const VideoPinContext* v = AsVideoPin(pin);
  ULONG limit = d->m_nCompanyVek.Load() >= 1 ? kCompanyLimitBytes : v ? v->nMaxFrameBytes : capacity;
  return capacity < limit ? capacity : limit;
}

ULONG MaxFrameBytes(PinContext* pin) {
  const VideoPinContext* v = AsVideoPin(pin);
  return v ? v->nMaxFrameBytes : 0;
}

void CopyChunk(CDevice* d, Rows& r, ULONG o, ULONG c) {
  BoardState* s = d->m_pBoardState;
  const PUCHAR source = static_cast<PUCHAR>(d->m_pDmaBuffer);
  const VENDOR_COMMAND& ack = s->PendingAck;
  if (ack.Command == VENDOR_CMD_PREVIEW_DONE) {
    const bool first = o == 0 && (s->bPreviewField != 1 || s->nPreviewParity == 1);
    const PreviewTiling tiling{s->nPreviewWidth, s->nPreviewHeight, s->bPreviewField, s->nPreviewParity};
    for (ULONG row : {0u, 1u}) {
      if (!r.TakesPart(row)) continue;
      VideoPinContext* pin = VideoPin(r.pins[row]);
      if (!pin) continue;
      ULONG w = pin->nTransferWidth, h = pin->nTransferHeight;
      ULONGLONG frameBytes = (ULONGLONG)w * h * 3 / 2;
      ULONG capacity = Capacity(r.pins[row], r.clones[row], r.data[row], pin->nMaxFrameBytes);
      if (first) pin->aTransferState[3] = 0;
      // A buffer too small for the picture takes nothing: the picture completes as lost.
      if (frameBytes > capacity) continue;
      pin->aTransferState[3] += c;
      DetileChunk(tiling, source, r.data[row], w, h, o, c);
    }
    return;
  }
  if (ack.Command != VENDOR_CMD_STREAM_DONE) return;
  const ULONGLONG end = ((ULONGLONG)o + c) * 4;
  if (ack.Arg1 & 0x80000000u) {
    for (ULONG row : {12u, 13u}) {
      PinContext* pin = PinOf(r.pins[row]);
      if (!pin) continue;
      if (o == 0) PacketSeen(pin) = 0;
      if (!r.TakesPart(row) || !ContinuesPacket(pin, o)) continue;
      PacketSeen(pin) = o + c + 1;
      // An audio packet larger than the buffer keeps what fits.
      ULONG capacity = Capacity(r.pins[row], r.clones[row], r.data[row], 0);
      if ((ULONGLONG)o * 4 >= capacity) continue;
      ULONG bytes = end <= capacity ? c * 4 : capacity - o * 4;
      RtlCopyMemory(r.data[row] + (size_t)o * 4, source, bytes);
    }
    return;
  }
  ULONG stream = (ack.Arg1 >> 8) & 0xFF;
  if (stream != 0 && stream != 2) return;
  for (ULONG row : {stream == 0 ? 4u : 8u, stream == 0 ? 5u : 9u}) {
    PinContext* pin = PinOf(r.pins[row]);
    if (!pin) continue;
    if (o == 0) PacketSeen(pin) = 0;
    if (!r.TakesPart(row) || !ContinuesPacket(pin, o)) continue;
    ULONG capacity = Capacity(r.pins[row], r.clones[row], r.data[row], MaxFrameBytes(pin));
    const ULONG limit = StreamLimitBytes(d, capacity, pin);
    PacketSeen(pin) = o + c + 1;
    // A packet over the limit is cut there: the chunk's part below the limit is kept, so
    // the buffer holds every byte its completion will claim.
    const ULONGLONG at = (ULONGLONG)o * 4;
    if (at < limit) {
      const ULONGLONG room = limit - at;
      RtlCopyMemory(r.data[row] + at, source, (size_t)(room < (ULONGLONG)c * 4 ? room : (ULONGLONG)c * 4));
    }
    if ((ULONGLONG)o + c > limit / 4)
      DbgPrint("MAX_BITSTREAM_SIZE OVERFLOW %02d, %02d", d->m_nDeviceInstanceNumber, o + c);
  }
}

void CompleteTransfer(CDevice* d, Rows& r) {
  BoardState* s = d->m_pBoardState;
  const VENDOR_COMMAND& ack = s->PendingAck;
  const ULONG total = s->nTotalWords;
  if (ack.Command == VENDOR_CMD_PREVIEW_DONE) {
    const bool field = s->bPreviewField == 1;
    if (!field || s->nPreviewParity == 0) {
      for (ULONG row : {0u, 1u}) {
        if (!r.TakesPart(row)) continue;
        VideoPinContext* pin = VideoPin(r.pins[row]);
        if (!pin) continue;
        ULONGLONG expected = field ? 2ull * total : total;
        if (pin->aTransferState[3] == expected) {
          r.Complete(row, total * 4, NextPictureNumber(pin), pin);
        } else {
          // Chunks were lost: an empty buffer with the flush flag.
          pin->aTransferState[3] = 0;
          r.lengths[row] = 0;
          r.values[row] = NextPictureNumber(pin);
          r.flags[row] = 1;
          pin->nTransferFlag = 0;
          r.done[row] = 1;
        }
      }
    }
  } else if (ack.Command == VENDOR_CMD_STREAM_DONE && (ack.Arg1 & 0x80000000u)) {
    // The audio frame clock takes this count from its own thread, and a stream's stop
    // clears it from the pin's.
    d->m_nStreamRunState[1].Add();
    for (ULONG row : {12u, 13u}) {
      PinContext* pin = PinOf(r.pins[row]);
      if (!pin) continue;
      const ULONG seen = PacketSeen(pin);
      PacketSeen(pin) = 0;
      // An entry that joined after the first chunk waits for the next packet.
      if (!r.TakesPart(row) || seen == 0) continue;
      ULONG capacity = Capacity(r.pins[row], r.clones[row], r.data[row], 0);
      ULONGLONG bytes = (ULONGLONG)(seen - 1) * 4;
      r.Complete(row, bytes <= capacity ? (ULONG)bytes : capacity, NextPictureNumber(pin), pin);
    }
  } else if (ack.Command == VENDOR_CMD_STREAM_DONE) {
    ULONG stream = (ack.Arg1 >> 8) & 0xFF;
    if (stream == 0 || stream == 2) {
      const bool main = stream == 0;
      for (ULONG row : {main ? 4u : 8u, main ? 5u : 9u}) {
        if (!r.pins[row] || !r.pins[row]->Context) continue;
        PinContext* pin = PinOf(r.pins[row]);
        if (r.data[row]) {
          const ULONG seen = PacketSeen(pin);
          PacketSeen(pin) = 0;
          if (seen == 0) continue;  // joined after the first chunk: waits for the next packet
          ULONG capacity = Capacity(r.pins[row], r.clones[row], r.data[row], MaxFrameBytes(pin));
          ULONG limit = StreamLimitBytes(d, capacity, pin);
          ULONGLONG whole = (ULONGLONG)total * 4;
          ULONG bytes = (ULONG)whole;
          if (whole > limit) {
            DbgPrint("MAX_BITSTREAM_SIZE OVERFLOW %02d, %02d [2]", d->m_nDeviceInstanceNumber, (ULONG)whole);
            bytes = limit;
          }
          // Chunks the path could not read (or a gap) end what the buffer holds.
          const ULONGLONG held = (ULONGLONG)(seen - 1) * 4;
          if (bytes > held) bytes = (ULONG)held;
          r.Complete(row, bytes, NextPictureNumber(pin), pin);
          // The frame type rides two bytes past the data, where the buffer still has room.
          ULONG type = (ack.Arg1 >> 4) & 0xF;
          if (type <= 2 && (ULONGLONG)bytes + 2 < capacity) r.data[row][bytes + 2] = (UCHAR)(type * 64);
        } else {
          PacketSeen(pin) = 0;
          ULONG gop = d->m_nAnalogVideoCompressionKeyframeRate[main ? 0 : 4].Load();
          if (gop == 0) gop = 1;
          if (gop > 255) gop = 255;
          VENDOR_COMMAND request = {VENDOR_CMD_GOP, gop | (main ? 0 : VENDOR_STREAM_SUB), 0, 0, 0, 0, 0, 0, 0};
          VORLIX_SendVendorCommand(d, &request);
          DbgPrint(main ? "[%02d] [CH%02d] [MAIN.H264] [NULL.STREAM.BUFFER]\n"
                        : "[%02d] [CH%02d] [SUB.H264] [NULL.STREAM.BUFFER]\n",
                   d->m_nDeviceInstanceNumber, 0);
        }
      }
    }
  }
  s->nRemainingWords = s->nCurrentChunkWords = 0;
  Acknowledge(d);
}

}  // namespace

ULONG VORLIX_ProcessInterruptStatus(CDevice* Device, ULONG Status, ULONG Value) {
  BoardState* s = Device ? Device->m_pBoardState : nullptr;
  if (!s) return 1;
  if (IsTick(Status, Value)) return 1;
  // A status may carry several bits; each takes effect once, a bus error first (it ends
  // whatever transfer was running), then the response, the transfer-done, the second
  // transfer-done.
  if (Status & (INT_PCI_RESET_A | INT_PCI_RESET_B)) {
    DbgPrint("PCI RESET( %02X \xA1\xD1 status = 0x%08X )\n", Device->m_nDeviceInstance, Status);
    s->nTotalWords = s->nRemainingWords = s->nCurrentChunkWords = 0;
  }
  // During a firmware download a response is a leftover of the core before its reset:
  // taken, it would set up a transfer that swallows the next chunk's transfer-done.
  const bool download = s->bFirmwareDownload != 0;
  if ((Status & INT_MAILBOX_RESPONSE) && !download) TakeResponse(Device, Value);
  if (Status & INT_DMA_DONE) {
    if (!download && TransferInProgress(s)) {
      if (ContinueAfterChunk(Device)) Acknowledge(Device);
    } else {
      ReleaseCommandSemaphore(Device);  // a firmware chunk arrived
    }
  }
  if (Status & INT_DMA_DONE_ALT) ReleaseCommandSemaphore(Device);
  return 1;
}

VOID VORLIX_DeliverBitstream(struct _KSPIN** pins, struct _KSSTREAM_POINTER** clones, PVOID reserved3, PVOID reserved4,
                             PUCHAR* data, ULONG* lengths, ULONGLONG* values, UCHAR* done, UCHAR* flags,
                             CDevice* device, ULONG status, ULONG value) {
  BoardState* s = device ? device->m_pBoardState : nullptr;
  if (!s) return;
  Rows r{pins, clones, data, lengths, values, done, flags};
  if (IsTick(status, value)) {
    CompleteTick(device, r);
    return;
  }
  if (!(status & INT_DMA_DONE)) return;
  if (s->bFirmwareDownload || !TransferInProgress(s)) {
    ReleaseCommandSemaphore(device);  // a firmware chunk arrived
    return;
  }
  // A chunk longer than the DMA buffer (a length the board made up) is not read.
  if ((ULONGLONG)s->nCurrentChunkWords * 4 <= device->m_nDmaBufferSize && device->m_pDmaBuffer)
    CopyChunk(device, r, s->nTotalWords - s->nRemainingWords, s->nCurrentChunkWords);
  if (!ContinueAfterChunk(device)) return;
  CompleteTransfer(device, r);
}

VOID VORLIX_OnTransferTimer(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2) {
  CDevice* d = static_cast<CDevice*>(Context);
  BoardState* s = d ? d->m_pBoardState : nullptr;
  if (!s) return;
  if (s->nRemainingWords == 0 && s->nCurrentChunkWords == 0) {
    SendPendingAck(d);
    return;
  }
  for (int i = 0; i < 16; ++i) WriteFlushed(d, REG_UDMA_HOST_ADDRESS, d->m_liDmaBufferPhysical.LowPart);
  for (int i = 0; i < 16; ++i) WriteFlushed(d, REG_UDMA_LENGTH, s->nCurrentChunkWords);
  Write(d, REG_UDMA_CONTROL, 0x80000001u);
  Read(d, REG_UDMA_LENGTH);
}
