// The pictures an H.264 pin wrote, read back by what they carry: each written access unit
// is decoded by FFmpeg's libraries (in a thread of the normal class while the run goes,
// content_follower.h) and a picture proven whole gives the test pattern's counter, the
// picture's source time, as the preview's raw pictures give it during the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "apps/capture/pin_account.h"

namespace vorlix::capture {

// Decodes access units one after another (an elementary stream without B pictures: every
// access unit gives its picture at once).
class PatternDecoder {
 public:
  PatternDecoder();
  ~PatternDecoder();
  PatternDecoder(const PatternDecoder&) = delete;
  PatternDecoder& operator=(const PatternDecoder&) = delete;
  bool ok() const;
  // The counter of the access unit's picture; -1 when the decoder made no whole picture of
  // it (its references lost, the unit damaged) or the picture has no counter to read.
  // `damaged`, when given, is set when the decoder marked the picture damaged or made none.
  int64_t Read(const uint8_t* unit, size_t size, bool* damaged = nullptr);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Where an access unit stands in its stream's references, from its slice headers: an IDR
// picture, or a picture whose frame number skips past the one its references end at (the
// reference pictures between never reached the file: `lostBefore` of them).
class ReferenceChain {
 public:
  struct Unit {
    bool parsed = false;  // a slice header was read
    bool key = false;     // an IDR picture
    uint64_t lostBefore = 0;
    // Decoded from lost references: after a skip, until the next IDR picture.
    bool damaged = false;
  };
  Unit Next(const uint8_t* unit, size_t size);

 private:
  int log2MaxFrameNum_ = 0;  // from the sequence parameter set; 0 before one
  bool separateColourPlanes_ = false;
  bool started_ = false, damaged_ = false;
  uint32_t expected_ = 0;  // the frame number the next reference picture has
};

// One written access unit read back: its picture's counter (-1 without a whole one: the
// decoder could not make it whole, or it follows lost references until the next IDR, and
// its picture may show anything) and where it stands in the references.
struct DecodedUnit {
  int64_t counter = -1;
  ReferenceChain::Unit chain;
};

// The access units of `file`, `sizes` bytes long each, in order, read back; empty when
// the file cannot be read or is not that long.
std::vector<DecodedUnit> DecodedUnits(const std::filesystem::path& file, const std::vector<uint64_t>& sizes);

// An H.264 pin's buffers read as they come, in the pin's order, each handed on to `out`
// (the pin's account) once whether its picture is whole is known, with what was read of it
// joined in: its counter only where the picture is proven whole. A picture is whole when
// its group of pictures (an IDR picture and the units after it, `gop` of them in all as
// the encoder makes them) reached the file whole: its frame numbers run on without a
// skip, the decoder marks none of them damaged, and its next IDR picture comes at its
// place. A group whose next IDR picture comes early or not at all lost units at one of the
// holes in its timestamps (or errored buffers): its pictures from the last hole on follow
// lost references, those from the first to the last cannot be proven whole (without a
// hole, none after its IDR can). The last group, not closed by an IDR
// picture, is whole up to its first hole; what follows cannot be proven whole. Only the
// current group is held: a buffer is handed on at most one group after it came.
class ContentReader {
 public:
  using Out = std::function<void(const BufferSeen&)>;
  // `gop`: the units from one IDR picture to the next as the encoder makes them; 0 when
  // unknown (a group is then closed by its next IDR picture alone, and never proven by
  // its length).
  ContentReader(uint32_t gop, Out out);
  bool ok() const { return decoder_.ok(); }
  // One buffer; `unit` holds its `b.written` bytes, or is null when they were let go
  // unread (the picture, and those after it until the next IDR, are then not decoded).
  void Take(BufferSeen b, const uint8_t* unit);
  // Hands on what is held: the run is over.
  void Finish();
  // Buffers held, waiting for their group to be decided.
  size_t held() const { return group_.size(); }

  static constexpr uint32_t kLongestGroup = 255;  // the longest GOP the driver sets

 private:
  struct Held {
    BufferSeen b;
    bool key = false;      // an IDR picture
    bool lost = false;     // after a frame-number skip, until the next IDR picture
    bool damaged = false;  // the decoder's mark, here or on a reference before it
  };
  // How a held group ends: its next IDR picture at its place (every unit reached the
  // file), early or never (units went: from the first hole on), or not known (the run
  // ended, or the group's length is unknown: whole up to its first hole).
  enum class Group { Whole, Short, Open };
  void Decide(Group group);
  void HandOn(BufferSeen& b);

  PatternDecoder decoder_;
  ReferenceChain chain_;
  uint32_t gop_;
  Out out_;
  std::vector<Held> group_;
  bool inGroup_ = false;       // the held group starts at an IDR picture in the file
  uint32_t units_ = 0;         // the written units of the group, its IDR picture counted
  size_t cut_ = SIZE_MAX;      // the first held buffer after a hole in the timestamps or an error
  size_t lastCut_ = SIZE_MAX;  // and the last
  bool damaged_ = false;       // the decoder marked a picture of the group damaged
  bool notDecoded_ = false;    // bytes let go: nothing is decoded until the next IDR picture
  bool timed_ = false;
  int64_t lastTime_ = 0, lastDuration_ = 0;
};

}  // namespace vorlix::capture
