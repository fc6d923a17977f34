// The capture job's reading of an H.264 file it wrote, which may come back damaged: each
// access unit through the slice-header reader and the decoder, as the job reads the file.
// An input is a run of units, each after its length in two bytes (low byte first); the
// last one takes what is left.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "apps/capture/decoded_content.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vorlix::capture::PatternDecoder* const decoder = new vorlix::capture::PatternDecoder;
  vorlix::capture::ReferenceChain chain;
  while (size >= 2) {
    const size_t n = std::min<size_t>(data[0] | data[1] << 8, size - 2);
    data += 2;
    size -= 2;
    const vorlix::capture::ReferenceChain::Unit u = chain.Next(data, n);
    // A unit whose slice header was not read says nothing of its references, an IDR
    // picture follows no lost one, and a frame number skips less than the numbers' span.
    if (!u.parsed && (u.key || u.lostBefore || u.damaged)) __builtin_trap();
    if (u.key && (u.lostBefore || u.damaged)) __builtin_trap();
    if (u.lostBefore >= (1u << 16)) __builtin_trap();
    bool damaged = false;
    const int64_t counter = decoder->Read(data, n, &damaged);
    if (counter < -1 || (counter >= 0 && damaged)) __builtin_trap();
    data += n;
    size -= n;
  }
  return 0;
}
