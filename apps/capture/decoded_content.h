// The pictures an H.264 pin wrote, read back by what they carry: the written file is
// decoded by FFmpeg's libraries after the run (so the decoding takes nothing from the run
// it measures) and each access unit's picture gives the test pattern's counter, the
// picture's source time, as the preview's raw pictures give it during the run.
#pragma once

#include <cstdint>
#include <filesystem>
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
  int64_t Read(const uint8_t* unit, size_t size);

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

// An H.264 pin's account fed again with its buffers, each written one carrying its
// picture's counter as decoded from `file`: its pictures aged by what they carry, and
// missing ones counted where they went. False (the account left as it was) when the file
// cannot be decoded.
bool AccountByDecodedContent(PinAccount* account, std::vector<BufferSeen> seen, const std::filesystem::path& file);

}  // namespace vorlix::capture
