#include "apps/capture/decoded_content.h"

#include <cstdint>
#include <fstream>
#include <utility>

#include "platform/board/test_pattern.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

namespace vorlix::capture {

struct PatternDecoder::State {
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  ~State() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
  }
};

PatternDecoder::PatternDecoder() : s_(std::make_unique<State>()) {
  // The decoder's complaints about a damaged picture are counted here, not printed.
  av_log_set_level(AV_LOG_QUIET);
  const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!h264) return;
  s_->codec = avcodec_alloc_context3(h264);
  if (!s_->codec) return;
  // One picture out for each unit in: no reordering, no threads holding pictures back.
  s_->codec->thread_count = 1;
  s_->codec->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (avcodec_open2(s_->codec, h264, nullptr) < 0) avcodec_free_context(&s_->codec);
  s_->packet = av_packet_alloc();
  s_->frame = av_frame_alloc();
}

PatternDecoder::~PatternDecoder() = default;

bool PatternDecoder::ok() const { return s_->codec && s_->packet && s_->frame; }

int64_t PatternDecoder::Read(const uint8_t* unit, size_t size, bool* damaged) {
  if (damaged) *damaged = true;
  if (!ok() || !size) return -1;
  if (av_new_packet(s_->packet, (int)size) < 0) return -1;
  std::copy(unit, unit + size, s_->packet->data);
  const int sent = avcodec_send_packet(s_->codec, s_->packet);
  av_packet_unref(s_->packet);
  if (sent < 0) return -1;
  int64_t counter = -1;
  while (avcodec_receive_frame(s_->codec, s_->frame) == 0) {
    const AVFrame* f = s_->frame;
    const bool whole = !f->decode_error_flags && !(f->flags & AV_FRAME_FLAG_CORRUPT);
    if (damaged) *damaged = !whole;
    if (whole && f->format == AV_PIX_FMT_YUV420P && f->width > 0 && f->height > 0)
      counter = platform::board::ReadPatternNumber(f->data[0], (uint32_t)f->linesize[0], (uint32_t)f->width,
                                                   (uint32_t)f->height);
    av_frame_unref(s_->frame);
  }
  return counter;
}

namespace {

// The bits of one NAL unit's payload, emulation prevention bytes taken out.
class Bits {
 public:
  Bits(const uint8_t* p, size_t n) {
    int zeros = 0;
    for (size_t i = 0; i < n; i++) {
      if (zeros >= 2 && p[i] == 3) {
        zeros = 0;
        continue;
      }
      zeros = p[i] == 0 ? zeros + 1 : 0;
      rbsp_.push_back(p[i]);
    }
  }
  bool ok() const { return !over_; }
  // A value out of its syntax element's range: what follows cannot be read.
  void Refuse() { over_ = true; }
  uint32_t Bit() {
    if (at_ >= rbsp_.size() * 8) {
      over_ = true;
      return 0;
    }
    const uint32_t b = (rbsp_[at_ / 8] >> (7 - at_ % 8)) & 1;
    at_++;
    return b;
  }
  uint32_t Read(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) v = (v << 1) | Bit();
    return v;
  }
  uint32_t Ue() {
    int zeros = 0;
    while (!Bit() && ok() && zeros < 32) zeros++;
    if (zeros >= 32) {
      over_ = true;
      return 0;
    }
    return (uint32_t)((1ull << zeros) - 1 + Read(zeros));
  }
  int32_t Se() {
    const uint32_t k = Ue();
    return k & 1 ? (int32_t)((k + 1) / 2) : -(int32_t)(k / 2);
  }

 private:
  std::vector<uint8_t> rbsp_;
  size_t at_ = 0;
  bool over_ = false;
};

void SkipScalingList(Bits& b, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size && b.ok(); j++) {
    if (next != 0) {
      const int32_t delta = b.Se();
      if (delta < -128 || delta > 127) return b.Refuse();
      next = (last + delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
}

}  // namespace

ReferenceChain::Unit ReferenceChain::Next(const uint8_t* p, size_t n) {
  Unit u;
  bool sliceSeen = false;
  for (size_t i = 0; i + 3 < n;) {
    // A start code, then the NAL unit up to the next one.
    if (!(p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1)) {
      i++;
      continue;
    }
    const size_t from = i + 3;
    size_t to = from;
    while (to + 2 < n && !(p[to] == 0 && p[to + 1] == 0 && p[to + 2] == 1)) to++;
    if (to + 2 >= n) to = n;
    i = to;
    if (from >= to) continue;
    const uint8_t header = p[from];
    const int type = header & 0x1F, refIdc = (header >> 5) & 3;
    Bits b(p + from + 1, to - from - 1);
    if (type == 7) {
      const uint32_t profile = b.Read(8);
      b.Read(16);  // constraint flags, level
      b.Ue();      // sequence parameter set id
      separateColourPlanes_ = false;
      if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
          profile == 86 || profile == 118 || profile == 128 || profile == 138 || profile == 139 || profile == 134 ||
          profile == 135) {
        const uint32_t chroma = b.Ue();
        if (chroma == 3) separateColourPlanes_ = b.Bit();
        b.Ue();
        b.Ue();
        b.Bit();
        if (b.Bit())
          for (int k = 0; k < (chroma == 3 ? 12 : 8); k++)
            if (b.Bit()) SkipScalingList(b, k < 6 ? 16 : 64);
      }
      const uint32_t log2Minus4 = b.Ue();
      log2MaxFrameNum_ = b.ok() && log2Minus4 <= 12 ? (int)log2Minus4 + 4 : 0;
    } else if ((type == 1 || type == 5) && !sliceSeen && log2MaxFrameNum_) {
      sliceSeen = true;
      b.Ue();  // first macroblock
      b.Ue();  // slice type
      b.Ue();  // picture parameter set id
      if (separateColourPlanes_) b.Read(2);
      const uint32_t frameNum = b.Read(log2MaxFrameNum_);
      if (!b.ok()) continue;
      u.parsed = true;
      u.key = type == 5;
      const uint32_t max = 1u << log2MaxFrameNum_;
      if (u.key) {
        damaged_ = false;
      } else if (started_ && frameNum != expected_) {
        u.lostBefore = (frameNum + max - expected_) % max;
        damaged_ = true;
      }
      if (u.key || started_) {
        started_ = true;
        expected_ = refIdc ? (frameNum + 1) % max : frameNum;
      }
      u.damaged = damaged_;
    }
  }
  return u;
}

std::vector<DecodedUnit> DecodedUnits(const std::filesystem::path& file, const std::vector<uint64_t>& sizes) {
  std::ifstream in(file, std::ios::binary);
  PatternDecoder decoder;
  if (!in || !decoder.ok()) return {};
  ReferenceChain chain;
  std::vector<DecodedUnit> units;
  std::vector<uint8_t> unit;
  for (uint64_t size : sizes) {
    unit.resize(size);
    if (!in.read(reinterpret_cast<char*>(unit.data()), (std::streamsize)size)) return {};
    DecodedUnit d;
    d.chain = chain.Next(unit.data(), unit.size());
    d.counter = decoder.Read(unit.data(), unit.size());
    // What follows lost references is decoded from the wrong pictures: its counter too.
    if (d.chain.damaged) d.counter = -1;
    units.push_back(d);
  }
  return units;
}

ContentReader::ContentReader(uint32_t gop, Out out) : gop_(gop), out_(std::move(out)) {}

void ContentReader::Take(BufferSeen b, const uint8_t* unit) {
  // Content may have gone before this buffer: it came back with an error, or its time
  // stands more than half a duration past the end of the one before.
  bool gap = !b.ok;
  if (b.ok && b.timed) {
    if (timed_ && b.time - lastTime_ > lastDuration_ + lastDuration_ / 2) gap = true;
    timed_ = true;
    lastTime_ = b.time;
    lastDuration_ = b.duration;
  }
  Held h{b};
  if (b.ok && b.written) {
    ReferenceChain::Unit c;
    bool damaged = true;
    int64_t counter = -1;
    const bool decodable = unit && decoder_.ok();
    if (decodable) {
      c = chain_.Next(unit, b.written);
      counter = decoder_.Read(unit, b.written, &damaged);
    }
    const bool key = decodable ? c.key : b.key;
    if (key) {
      // The group before is closed: whole when its IDR picture came at its place.
      Decide(gop_ && units_ == gop_ ? Group::Whole : gop_ ? Group::Short : Group::Open);
      inGroup_ = true;
      units_ = 0;
      damaged_ = false;
      if (decodable) notDecoded_ = false;
    } else if (inGroup_ && units_ >= (gop_ ? gop_ : kLongestGroup)) {
      // The IDR picture due here never came: it went with the units before it.
      Decide(Group::Short);
    }
    if (!decodable) notDecoded_ = true;
    units_++;
    h.key = key;
    h.b.referencesRead = c.parsed;
    if (notDecoded_) {
      h.b.unread = Unread::NotDecoded;
    } else {
      // A picture the decoder marks damaged is a reference of those after it.
      damaged_ = damaged_ || damaged;
      h.lost = c.damaged;
      h.damaged = damaged_;
      h.b.patterned = counter >= 0;
      h.b.pattern = counter;
    }
  }
  if (!inGroup_) {
    // Before the file's first IDR picture nothing is written; after an IDR picture that
    // never came, what is written follows lost references.
    if (h.b.ok && h.b.written && h.b.unread == Unread::No) h.b.unread = Unread::ReferencesLost;
    HandOn(h.b);
    return;
  }
  // (A hole before the group's IDR picture is none of its own.)
  if (gap && !group_.empty()) {
    if (cut_ == SIZE_MAX) cut_ = group_.size();
    lastCut_ = group_.size();
  }
  group_.push_back(h);
}

void ContentReader::Finish() {
  Decide(Group::Open);
  inGroup_ = false;
}

void ContentReader::Decide(Group group) {
  // A group short of units lost them at one of its holes: what follows the last one
  // follows the loss, what lies between its first and its last may or may not (without a
  // hole, nothing after its IDR picture can be proven whole, nor placed after the loss).
  // The last group is whole up to its first hole.
  const size_t from = cut_ == SIZE_MAX ? (group == Group::Short ? 0 : SIZE_MAX) : cut_;
  const size_t lostFrom = group == Group::Short ? lastCut_ : SIZE_MAX;
  for (size_t i = 0; i < group_.size(); i++) {
    Held& h = group_[i];
    BufferSeen& b = h.b;
    if (b.ok && b.written && b.unread == Unread::No) {
      if (h.lost || (!h.key && i >= lostFrom))
        b.unread = Unread::ReferencesLost;
      else if (h.damaged)
        b.unread = Unread::Damaged;
      else if (group != Group::Whole && !h.key && i >= from)
        b.unread = Unread::NotProven;
    }
    HandOn(b);
  }
  group_.clear();
  cut_ = lastCut_ = SIZE_MAX;
  inGroup_ = false;
}

void ContentReader::HandOn(BufferSeen& b) {
  if (b.unread != Unread::No) {
    // Not proven whole: its picture may show anything, its counter is not read.
    b.patterned = false;
    b.pattern = 0;
  }
  b.referencesLost = b.unread == Unread::ReferencesLost;
  out_(b);
}

}  // namespace vorlix::capture
