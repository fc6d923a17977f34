// Register windows: MmMapIoSpace and register access, which goes to the device that owns
// the address.
#include <sys/mman.h>

#include <algorithm>

#include "platform/pci/internal.h"

using namespace platform::pci;
using namespace platform::pci::detail;

// ---------------------------------------------------------------------------------------
// Windows interfaces: mapping.

PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes, MEMORY_CACHING_TYPE CacheType) {
  // The window is found under the bus lock, which is released before the mapping lock is taken, so
  // the two locks are never held together here; where both are held elsewhere, the mapping lock
  // comes first.
  State& s = S();
  uint64_t phys = (uint64_t)PhysicalAddress.QuadPart;
  Slot* owner = nullptr;
  unsigned window = 0;
  {
    std::lock_guard<std::mutex> l(s.mu);
    if (ShouldFail(Operation::kMapIoSpace)) return nullptr;
    // A zero-length request returns null without a fault being recorded. An injected failure,
    // checked just above, takes precedence over it.
    if (NumberOfBytes == 0) return nullptr;
    // The whole range must lie inside one placed window, and a base of 0 means the window was
    // never placed. For a window at 0x1000 of length 0x100, 0x10 bytes at 0x10F0 fit because
    // 0x1100 <= 0x1100, but 0x10 bytes at 0x10F8 do not. The scan runs on after a match, so the
    // last matching window wins.
    for (Slot* slot : s.slots)
      for (unsigned w = 0; w < Device::kMaxWindows; ++w) {
        uint64_t base = slot->windowBase(w);
        ULONG len = slot->device().WindowLength(w);
        if (base && phys >= base && phys + NumberOfBytes <= base + len) {
          owner = slot;
          window = w;
        }
      }
    if (!owner) {
      FaultLocked("MmMapIoSpace(0x%llx, %zu): no device window there", (unsigned long long)phys, (size_t)NumberOfBytes);
      return nullptr;
    }
  }
  // Address space only: touching it directly instead of through READ_REGISTER_* and
  // WRITE_REGISTER_* faults, as the device's reactions would otherwise be bypassed.
  size_t reserved = AlignUp(NumberOfBytes, kPage) + kPage;
  // The reservation is the length rounded up to whole pages plus one more page. An access that
  // runs past the mapped length therefore still lands inside a recorded mapping and is reported,
  // instead of being dereferenced. MAP_NORESERVE commits no memory behind it.
  void* va = mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (va == MAP_FAILED) return nullptr;
  std::unique_lock<std::shared_mutex> ml(s.mapMu);
  // The mapping records the start's offset into the window, so a register access at va+k reaches
  // window offset k plus that offset.
  s.mappings.push_back(Mapping{reinterpret_cast<uintptr_t>(va), NumberOfBytes, reserved, owner, window,
                               (ULONG)(phys - owner->windowBase(window))});
  return va;
}

VOID MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes) {
  State& s = S();
  // Exclusive, so no register access can be walking the list while an entry is erased.
  std::unique_lock<std::shared_mutex> ml(s.mapMu);
  auto it = std::find_if(s.mappings.begin(), s.mappings.end(),
                         [&](const Mapping& m) { return m.va == reinterpret_cast<uintptr_t>(BaseAddress); });
  if (it == s.mappings.end()) {
    std::lock_guard<std::mutex> l(s.mu);
    FaultLocked("MmUnmapIoSpace(%p): not a mapping", BaseAddress);
    return;
  }
  // A length mismatch is reported, but the mapping is still released. The release uses the
  // reserved size recorded at map time, not the caller's size.
  if (it->length != NumberOfBytes) {
    std::lock_guard<std::mutex> l(s.mu);
    FaultLocked("MmUnmapIoSpace(%p, %zu): mapped with %zu bytes", BaseAddress, (size_t)NumberOfBytes, it->length);
  }
  munmap(BaseAddress, it->reserved);
  s.mappings.erase(it);
}

// ---------------------------------------------------------------------------------------
// Register access.

namespace {

// Returns true when the address is in a register mapping (and then handled it).
template <typename T>
bool RegisterAccess(volatile T* reg, bool write, ULONG* value) {
  State& s = S();
  auto p = reinterpret_cast<uintptr_t>(reg);
  // Shared, so register accesses run side by side but never while a mapping is added or removed.
  std::shared_lock<std::shared_mutex> ml(s.mapMu);
  for (const Mapping& m : s.mappings) {
    if (p < m.va || p >= m.va + m.reserved) continue;
    // With 6 mapped bytes, a ULONG at va+4 ends at va+8, past va+6, so it is faulted rather than
    // sent to the device.
    if (p + sizeof(T) > m.va + m.length) {
      std::lock_guard<std::mutex> l(s.mu);
      FaultLocked("%s of %zu bytes at offset 0x%llx of window %u, past the %zu mapped bytes", write ? "write" : "read",
                  sizeof(T), (unsigned long long)(p - m.va + m.offset), m.window, m.length);
      if (!write) *value = 0xFFFFFFFFu;  // a read nobody answers
      return true;
    }
    // Window offset equals the distance from the mapping start plus the mapping's offset into the
    // window.
    ULONG offset = (ULONG)(p - m.va) + m.offset;
    Device& d = m.slot->device();
    if (write)
      d.WriteRegister(m.window, offset, *value, sizeof(T));
    else
      *value = d.ReadRegister(m.window, offset, sizeof(T));
    return true;
  }
  // The address is in no mapping, so the caller touches the memory directly.
  return false;
}

// The access is device work: an interrupt it raises is delivered once it has returned.
struct DeviceWork {
  // It brackets the whole access, so an interrupt raised by the device's register handler waits
  // until the access has finished.
  DeviceWork() { EnterDeviceWork(); }
  ~DeviceWork() { LeaveDeviceWork(); }
};

template <typename T>
T ReadReg(volatile T* reg) {
  // Declared before anything else, so it is left only after the access, or the direct fallback,
  // has completed.
  DeviceWork work;
  ULONG v = 0;
  if (RegisterAccess(reg, false, &v)) return (T)v;
  return *reg;
}

template <typename T>
void WriteReg(volatile T* reg, T value) {
  DeviceWork work;
  // The value is widened to ULONG for the device interface, and the true width travels as
  // sizeof(T).
  ULONG v = value;
  if (RegisterAccess(reg, true, &v)) return;
  *reg = value;
}

}  // namespace

// Each width-specific entry point funnels into the same templated path, with the width taken from
// the pointer type.
UCHAR READ_REGISTER_UCHAR(volatile UCHAR* Register) { return ReadReg(Register); }
USHORT READ_REGISTER_USHORT(volatile USHORT* Register) { return ReadReg(Register); }
ULONG READ_REGISTER_ULONG(volatile ULONG* Register) { return ReadReg(Register); }
VOID WRITE_REGISTER_UCHAR(volatile UCHAR* Register, UCHAR Value) { WriteReg(Register, Value); }
VOID WRITE_REGISTER_USHORT(volatile USHORT* Register, USHORT Value) { WriteReg(Register, Value); }
VOID WRITE_REGISTER_ULONG(volatile ULONG* Register, ULONG Value) { WriteReg(Register, Value); }
