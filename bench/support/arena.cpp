/*
 * Builds one anonymous mapping filled with pseudo-random bytes the first time it is used, then
 * carves it into slots of per-call buffers. MakeSlots packs as many whole slots as fit for a cold
 * run, or one for a hot run.
 */
#include "bench/support/arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>

#include "imaging/core/cpu.h"

namespace vorlix_bench {
namespace {

struct Arena {
  uint8_t* base;
  size_t size;
  Arena() {
    int32_t llc = 0;
    if (CpuGetMaxCacheSize(&llc) != IMG_OK || llc <= 0) llc = 64 << 20;
    // With a 32 MB cache this gives max(192 MB, 768 MB) = 768 MB.
    size = std::max<size_t>(2 * size_t(llc) + (128u << 20), 768u << 20);
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    base = static_cast<uint8_t*>(p);
    // The routines' speed does not depend on the values, but every page is touched.
    uint32_t x = 0x12345678u;
    for (size_t i = 0; i < size; ++i) {
      x = x * 1664525u + 1013904223u;
      base[i] = uint8_t(x >> 24);
    }
  }
};

const Arena& TheArena() {
  // Built on the first call and shared by every caller afterwards.
  static Arena arena;
  return arena;
}

// Rounds up to a multiple of 4096: 5000 becomes 8192, and 4096 stays.
size_t Round4k(size_t n) { return (n + 4095) & ~size_t(4095); }

}  // namespace

uint8_t* ArenaBase() { return TheArena().base; }
size_t ArenaSize() { return TheArena().size; }

std::vector<Slot> MakeSlots(const std::vector<size_t>& sizes, bool cold) {
  size_t slotBytes = 0;
  // Buffer k's 320*(k+1)-byte offset is counted in its own rounded space.
  for (size_t k = 0; k < sizes.size(); ++k) slotBytes += Round4k(sizes[k] + 320 * (k + 1));
  const size_t count = cold ? std::max<size_t>(ArenaSize() / slotBytes, 1) : 1;
  std::vector<Slot> slots(count);
  for (size_t s = 0; s < count; ++s) {
    uint8_t* p = ArenaBase() + s * slotBytes;
    for (size_t k = 0; k < sizes.size(); ++k) {
      slots[s].push_back(p + 320 * (k + 1));
      p += Round4k(sizes[k] + 320 * (k + 1));
    }
  }
  return slots;
}

std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i += 4) {
    const uint32_t r = rng();
    // When n is not a multiple of 4, the last word is cut to the bytes left.
    std::memcpy(&v[i], &r, n - i < 4 ? n - i : 4);
  }
  return v;
}

}  // namespace vorlix_bench
