// The process side of the user-mode layer: last error, modules loaded from shared
// libraries, the process heap, the slim lock, the version, Beep, debug output, string
// helpers and the registry under HKEY_CLASSES_ROOT (kept in the machine's registry).
#include <dlfcn.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/kernel/registry_host.h"
#include "platform/win32/internal.h"

namespace platform::win32 {
// Defined with the window manager and called first by ResetUser.
void ResetUserWindows();
}

namespace {

// Each thread keeps its own last error, so one thread's failure never shows through another's
// GetLastError.
thread_local DWORD t_lastError = 0;

// A record for one loaded library. loads counts LoadLibraryA calls not yet matched by FreeLibrary.
struct Module {
  std::string path;
  void* handle = nullptr;
  int loads = 0;
};

// Process-wide state. lock guards modules, beeps, debugOutput and the registry fault settings,
// while the heap counters are atomics updated without it.
struct Process {
  std::mutex lock;
  std::map<HMODULE, Module> modules;
  // Module handles are made-up numbers starting here and stepping by 0x10000, and a handle is
  // never reused.
  uintptr_t nextModule = 0x7f0000;
  std::vector<platform::win32::BeepRecord> beeps;
  std::string debugOutput;
  DWORD major = 10, minor = 0, build = 19045;
  std::atomic<int64_t> heapLive{0};
  // Absolute heap call number that is made to fail. 0 disables the failure.
  std::atomic<uint64_t> heapFailAt{0};
  std::atomic<uint64_t> heapCalls{0};
  std::string failPrefix;
  LSTATUS failError = ERROR_SUCCESS;
};
// Built on first use, so any function may reach it without setup.
Process& P() {
  static Process p;
  return p;
}

typedef BOOL (*DllMainProc)(HINSTANCE, DWORD, LPVOID);

}  // namespace

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

// ---- Modules ----------------------------------------------------------------------------------

HMODULE LoadLibraryA(LPCSTR path) {
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Paths are compared exactly. A path already loaded gains a load and returns its existing
  // handle, with no dlopen and no second DllMain.
  HMODULE found = nullptr;
  {
    std::lock_guard<std::mutex> g(P().lock);
    for (auto& [h, m] : P().modules)
      if (m.path == path) {
        ++m.loads;
        found = h;
      }
  }
  if (found) return found;
  // RTLD_NOW resolves every symbol now, so a missing one fails here rather than at first call.
  // RTLD_LOCAL keeps the library's symbols out of the global namespace.
  void* dl = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!dl) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  HMODULE h;
  {
    std::lock_guard<std::mutex> g(P().lock);
    // The handle is recorded before DllMain runs, so DllMain receives it and can already look
    // itself up through these functions.
    h = reinterpret_cast<HMODULE>(P().nextModule);
    P().nextModule += 0x10000;
    P().modules[h] = Module{path, dl, 1};
  }
  if (auto entry = reinterpret_cast<DllMainProc>(dlsym(dl, "DllMain"))) {
    // A FALSE from attach is followed by a detach call, and the record and the library are
    // dropped. The caller sees ERROR_GEN_FAILURE.
    if (!entry(h, DLL_PROCESS_ATTACH, nullptr)) {
      entry(h, DLL_PROCESS_DETACH, nullptr);
      std::lock_guard<std::mutex> g(P().lock);
      P().modules.erase(h);
      dlclose(dl);
      SetLastError(ERROR_GEN_FAILURE);
      return nullptr;
    }
  }
  return h;
}

BOOL FreeLibrary(HMODULE module) {
  void* dl = nullptr;
  {
    std::lock_guard<std::mutex> g(P().lock);
    auto it = P().modules.find(module);
    if (it == P().modules.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // Only the call that brings the count to zero detaches and closes the library. Earlier calls
    // just return TRUE.
    if (--it->second.loads > 0) return TRUE;
    dl = it->second.handle;
  }
  // DllMain runs with the lock released, since it may call back into these functions and the mutex
  // is not recursive.
  if (auto entry = reinterpret_cast<DllMainProc>(dlsym(dl, "DllMain"))) entry(module, DLL_PROCESS_DETACH, nullptr);
  {
    std::lock_guard<std::mutex> g(P().lock);
    // The record outlives the detach call, so the handle still resolves while DllMain handles
    // DLL_PROCESS_DETACH.
    P().modules.erase(module);
  }
  dlclose(dl);
  return TRUE;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  void* dl = nullptr;
  {
    std::lock_guard<std::mutex> g(P().lock);
    auto it = P().modules.find(module);
    if (it != P().modules.end()) dl = it->second.handle;
  }
  // An unknown handle or a null name reports ERROR_PROC_NOT_FOUND, just as an absent symbol does.
  void* f = dl && name ? dlsym(dl, name) : nullptr;
  if (!f) SetLastError(ERROR_PROC_NOT_FOUND);
  return reinterpret_cast<FARPROC>(f);
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) {
  std::string path;
  {
    std::lock_guard<std::mutex> g(P().lock);
    auto it = P().modules.find(module);
    if (it == P().modules.end()) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    path = it->second.path;
  }
  if (!buffer || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // On truncation, size-1 characters and a NUL are written and size is returned. With size 5 and
  // path "abcdefg", the buffer gets "abcd" and the result is 5.
  if (path.size() >= size) {
    std::memcpy(buffer, path.data(), size - 1);
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  SetLastError(ERROR_SUCCESS);
  // Success returns the length without the NUL.
  return static_cast<DWORD>(path.size());
}

// ---- Heap --------------------------------------------------------------------------------------

namespace {
// Each block carries its size in front so HeapReAlloc can keep the contents.
constexpr size_t kHeader = 16;
// Only the address matters: it is the single heap handle these functions accept.
int g_heapTag;
}  // namespace

HANDLE GetProcessHeap() { return &g_heapTag; }

LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
  // Every call is counted, including those with a wrong handle, so FailNthHeapAllocation counts
  // all calls made after it.
  uint64_t call = ++P().heapCalls;
  // Only the call whose number equals heapFailAt fails. Later calls pass the number and succeed
  // again.
  if (heap != &g_heapTag || (P().heapFailAt && call == P().heapFailAt)) return nullptr;
  auto* p = static_cast<unsigned char*>((flags & HEAP_ZERO_MEMORY) ? std::calloc(1, bytes + kHeader)
                                                                   : std::malloc(bytes + kHeader));
  if (!p) return nullptr;
  // The requested size sits in the first bytes of the 16-byte header. The caller gets the bytes
  // after it, which keep the underlying block's 16-byte alignment.
  std::memcpy(p, &bytes, sizeof bytes);
  ++P().heapLive;
  return p + kHeader;
}

// The block always moves: a fresh block is allocated, min(old, new) bytes are copied and the old
// block is freed. A null block returns null, and if the allocation fails the old block is left as
// it was.
LPVOID HeapReAlloc(HANDLE heap, DWORD flags, LPVOID block, SIZE_T bytes) {
  if (!block) return nullptr;
  LPVOID fresh = HeapAlloc(heap, flags, bytes);
  if (!fresh) return nullptr;
  SIZE_T old;
  std::memcpy(&old, static_cast<unsigned char*>(block) - kHeader, sizeof old);
  std::memcpy(fresh, block, std::min(old, bytes));
  HeapFree(heap, 0, block);
  return fresh;
}

// Freeing null succeeds. heapLive counts blocks, not bytes, so it returns to its earlier value
// only after every block is freed.
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID block) {
  if (!block) return TRUE;
  if (heap != &g_heapTag) return FALSE;
  std::free(static_cast<unsigned char*>(block) - kHeader);
  --P().heapLive;
  return TRUE;
}

// ---- Slim lock -----------------------------------------------------------------------------------

// The lock word's low half is a priority-inheriting futex: 0 when free, else the holder's
// host thread id (with the kernel's mark for sleepers). A waiter sleeps in the host kernel,
// and while it does the holder runs at the waiter's priority if that is higher: a machine
// thread in the fixed-priority class that waits for a normal thread holding the lock on
// its processor does not keep the holder off that processor, as a waiter that yields
// would (a yield hands the processor only to threads of the yielder's priority).
namespace {
// The futex operates on these 32 bits of the pointer-sized word.
uint32_t* LockWord(PSRWLOCK lock) { return reinterpret_cast<uint32_t*>(&lock->Ptr); }
// gettid is cached per thread, since the priority-inheriting futex needs the owner's host thread
// id in the word.
uint32_t HostThreadId() {
  thread_local const uint32_t id = (uint32_t)syscall(SYS_gettid);
  return id;
}
}  // namespace

void AcquireSRWLockExclusive(PSRWLOCK lock) {
  uint32_t expected = 0;
  // Fast path: an uncontended lock turns 0 into this thread's id with no system call.
  if (__atomic_compare_exchange_n(LockWord(lock), &expected, HostThreadId(), false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
    return;
  // The kernel takes the lock for this thread, or puts it to sleep until it can.
  while (syscall(SYS_futex, LockWord(lock), FUTEX_LOCK_PI_PRIVATE, 0, nullptr, nullptr, 0) != 0) {
    // Interrupted or retried waits loop. Any other error aborts, because returning would let the
    // caller run without the lock.
    if (errno == EINTR || errno == EAGAIN) continue;
    // EDEADLK: this thread holds it already, which would wait forever.
    std::fprintf(stderr, "AcquireSRWLockExclusive(%p): %s\n", (void*)lock, std::strerror(errno));
    std::abort();
  }
}

void ReleaseSRWLockExclusive(PSRWLOCK lock) {
  uint32_t expected = HostThreadId();
  // Fast path: this succeeds only when the word is exactly this thread's id, meaning no sleeper
  // has marked it.
  if (__atomic_compare_exchange_n(LockWord(lock), &expected, 0u, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) return;
  // Sleepers are marked: the kernel hands the lock to the first.
  syscall(SYS_futex, LockWord(lock), FUTEX_UNLOCK_PI_PRIVATE, 0, nullptr, nullptr, 0);
}

// ---- Miscellany ------------------------------------------------------------------------------------

void OutputDebugStringA(LPCSTR text) {
  if (!text) return;
  // Text accumulates unchanged, with no newline added, until the host clears it.
  std::lock_guard<std::mutex> g(P().lock);
  P().debugOutput += text;
}

BOOL Beep(DWORD frequency, DWORD duration) {
  std::lock_guard<std::mutex> g(P().lock);
  P().beeps.push_back({frequency, duration});
  return TRUE;
}

BOOL GetVersionExA(LPOSVERSIONINFOA info) {
  // The size field must equal sizeof(OSVERSIONINFOA) exactly. Larger, extended structures are
  // refused too.
  if (!info || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  info->dwMajorVersion = P().major;
  info->dwMinorVersion = P().minor;
  info->dwBuildNumber = P().build;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  info->szCSDVersion[0] = 0;
  return TRUE;
}

BOOL StrToIntExA(LPCSTR text, DWORD flags, int* result) {
  if (!text || !result) return FALSE;
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  // One sign is allowed, and it is read before any hex prefix, so "-0x10" gives -16 when hex is
  // enabled.
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  uint32_t value = 0;
  bool digits = false;
  // The hex form needs the STIF_SUPPORT_HEX flag and a 0x or 0X prefix. A bare "0x" with no hex
  // digits after it fails.
  if ((flags & STIF_SUPPORT_HEX) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    p += 2;
    for (;; ++p) {
      int d;
      if (*p >= '0' && *p <= '9')
        d = *p - '0';
      else if (*p >= 'a' && *p <= 'f')
        d = *p - 'a' + 10;
      else if (*p >= 'A' && *p <= 'F')
        d = *p - 'A' + 10;
      else
        break;
      value = value * 16 + static_cast<uint32_t>(d);
      digits = true;
    }
  } else {
    // Parsing stops at the first non-digit and the rest is ignored, so "12ab" gives 12.
    for (; *p >= '0' && *p <= '9'; ++p) {
      value = value * 10 + static_cast<uint32_t>(*p - '0');
      digits = true;
    }
  }
  // Without a single digit the result is set to 0 and FALSE is returned. An empty string and a
  // lone "-" both end here.
  if (!digits) {
    *result = 0;
    return FALSE;
  }
  // The arithmetic is unsigned 32-bit, so it wraps. "-5" becomes 0xFFFFFFFB, which casts to -5,
  // and "4294967297" gives 1.
  if (negative) value = 0u - value;
  *result = static_cast<int>(value);
  return TRUE;
}

HRESULT StringCchPrintfA(LPSTR buffer, size_t count, LPCSTR format, ...) {
  if (!buffer || count == 0) return E_INVALIDARG;
  va_list ap;
  va_start(ap, format);
  // vsnprintf always terminates within count and returns the untruncated length. With count 4 and
  // "hello", the buffer holds "hel", n is 5, and the buffer-too-small code is returned.
  int n = std::vsnprintf(buffer, count, format, ap);
  va_end(ap);
  if (n < 0) {
    buffer[0] = 0;
    return E_INVALIDARG;
  }
  return static_cast<size_t>(n) >= count ? STRSAFE_E_INSUFFICIENT_BUFFER : S_OK;
}

// ---- Registry under HKEY_CLASSES_ROOT -----------------------------------------------------------------

namespace {

// Each char becomes one UTF-16 code unit as it stands, with no multibyte decoding.
std::u16string Wide(std::string_view s) { return std::u16string(s.begin(), s.end()); }

struct KeyRecord {
  std::string path;  // relative to HKEY_CLASSES_ROOT, '\'-separated, no leading separator
};

// Open keys are records; HKEY_CLASSES_ROOT itself is the empty path.
bool PathOf(HKEY key, std::string* path) {
  // Any other non-null key is taken to be a KeyRecord made by NewKey.
  if (key == HKEY_CLASSES_ROOT) {
    path->clear();
    return true;
  }
  if (!key) return false;
  *path = reinterpret_cast<KeyRecord*>(key)->path;
  return true;
}

// Leading backslashes of the subkey are dropped, and a null or empty subkey yields the base
// itself. Base "a" with "\\b" gives "a\\b".
std::string Join(const std::string& base, LPCSTR sub) {
  std::string s = sub ? sub : "";
  while (!s.empty() && s.front() == '\\') s.erase(0, 1);
  if (base.empty()) return s;
  return s.empty() ? base : base + "\\" + s;
}

std::u16string FullName(const std::string& path) {
  // The empty path names the Classes key itself, and any other path is appended after one
  // backslash.
  std::u16string k = platform::win32::kClassesRootKey;
  if (!path.empty()) k += u"\\" + Wide(path);
  return k;
}

bool StartsWithNoCase(const std::string& s, const std::string& prefix) {
  if (prefix.size() > s.size()) return false;
  // An empty prefix matches every path.
  return strncasecmp(s.c_str(), prefix.c_str(), prefix.size()) == 0;
}

// Once an error is set, every path under the prefix, compared without case, fails with it. Only
// create, set-value and delete-tree consult this, so opens and queries still succeed.
LSTATUS InjectedFailure(const std::string& path) {
  std::lock_guard<std::mutex> g(P().lock);
  if (P().failError != ERROR_SUCCESS && StartsWithNoCase(path, P().failPrefix)) return P().failError;
  return ERROR_SUCCESS;
}

// Each successful open or create yields a fresh record that RegCloseKey deletes, so opening one
// key twice gives two distinct handles.
HKEY NewKey(const std::string& path) { return reinterpret_cast<HKEY>(new KeyRecord{path}); }

}  // namespace

LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD, LPSTR, DWORD, REGSAM, void*, PHKEY result,
                        LPDWORD disposition) {
  std::string base;
  if (!result || !PathOf(key, &base)) return ERROR_INVALID_HANDLE;
  std::string path = Join(base, subKey);
  if (LSTATUS e = InjectedFailure(path)) return e;
  std::u16string full = FullName(path);
  // The disposition reflects whether the key existed before this call.
  bool existed = platform::kernel::RegistryKeyExists(full);
  if (!existed) platform::kernel::RegistryCreateKey(full);
  if (disposition) *disposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
  *result = NewKey(path);
  return ERROR_SUCCESS;
}

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM, PHKEY result) {
  std::string base;
  if (!result || !PathOf(key, &base)) return ERROR_INVALID_HANDLE;
  std::string path = Join(base, subKey);
  // Open never creates, and a missing key returns ERROR_FILE_NOT_FOUND without allocating a
  // handle.
  if (!platform::kernel::RegistryKeyExists(FullName(path))) return ERROR_FILE_NOT_FOUND;
  *result = NewKey(path);
  return ERROR_SUCCESS;
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD size) {
  std::string path;
  if (!PathOf(key, &path)) return ERROR_INVALID_HANDLE;
  if (LSTATUS e = InjectedFailure(path)) return e;
  std::u16string name = Wide(valueName ? valueName : "");
  if (type == REG_SZ) {
    // REG_SZ data is stored as a string after one trailing NUL is dropped, so "ab\0" with size 3
    // is stored as "ab".
    std::string text(reinterpret_cast<const char*>(data), size);
    if (!text.empty() && text.back() == 0) text.pop_back();
    platform::kernel::RegistrySetString(FullName(path), name, Wide(text));
  } else {
    platform::kernel::RegistrySetValue(FullName(path), name, type, data, size);
  }
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD, LPDWORD type, BYTE* data, LPDWORD size) {
  std::string path;
  if (!PathOf(key, &path)) return ERROR_INVALID_HANDLE;
  auto v = platform::kernel::RegistryGetValue(FullName(path), Wide(valueName ? valueName : ""));
  if (!v) return ERROR_FILE_NOT_FOUND;
  std::vector<uint8_t> bytes = v->data;
  if (v->type == REG_SZ) {
    std::string narrow;
    // A stored string is read back as little-endian UTF-16 units, each narrowed to one char,
    // stopping at the first NUL. A NUL is then appended, so "ab" reports 3 bytes.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
      char16_t c = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
      if (!c) break;
      narrow.push_back(static_cast<char>(c));
    }
    bytes.assign(narrow.begin(), narrow.end());
    bytes.push_back(0);
  }
  if (type) *type = v->type;
  // Without a size pointer, the call succeeds only when no data buffer was given either.
  if (!size) return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  DWORD need = static_cast<DWORD>(bytes.size());
  // A null data pointer is a size query and succeeds with the size filled in. A buffer that is too
  // small gets only the needed size and ERROR_MORE_DATA, and nothing is copied.
  if (data && *size < need) {
    *size = need;
    return ERROR_MORE_DATA;
  }
  if (data) std::memcpy(data, bytes.data(), need);
  *size = need;
  return ERROR_SUCCESS;
}

LSTATUS RegDeleteTreeA(HKEY key, LPCSTR subKey) {
  std::string base;
  if (!PathOf(key, &base)) return ERROR_INVALID_HANDLE;
  std::string path = Join(base, subKey);
  if (LSTATUS e = InjectedFailure(path)) return e;
  // A key that was absent reports ERROR_FILE_NOT_FOUND.
  return platform::kernel::RegistryDeleteKey(FullName(path)) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

LSTATUS RegCloseKey(HKEY key) {
  // The root is a constant handle, so closing it frees nothing.
  if (key == HKEY_CLASSES_ROOT) return ERROR_SUCCESS;
  if (!key) return ERROR_INVALID_HANDLE;
  delete reinterpret_cast<KeyRecord*>(key);
  return ERROR_SUCCESS;
}

// ---- Host side --------------------------------------------------------------------------------------

namespace platform::win32 {

// Keys created through the HKEY_CLASSES_ROOT functions live under this machine key.
const char16_t kClassesRootKey[] = u"\\REGISTRY\\MACHINE\\SOFTWARE\\Classes";

// Windows are reset first, outside the process lock. Loaded modules, heapCalls and heapLive are
// left untouched.
void ResetUser() {
  ResetUserWindows();
  std::lock_guard<std::mutex> g(P().lock);
  P().beeps.clear();
  P().debugOutput.clear();
  P().major = 10;
  P().minor = 0;
  P().build = 19045;
  P().heapFailAt = 0;
  P().failPrefix.clear();
  P().failError = ERROR_SUCCESS;
}

std::vector<BeepRecord> Beeps() {
  std::lock_guard<std::mutex> g(P().lock);
  return P().beeps;
}
void ClearBeeps() {
  std::lock_guard<std::mutex> g(P().lock);
  P().beeps.clear();
}
std::string DebugOutput() {
  std::lock_guard<std::mutex> g(P().lock);
  return P().debugOutput;
}
void ClearDebugOutput() {
  std::lock_guard<std::mutex> g(P().lock);
  P().debugOutput.clear();
}
void SetOsVersion(DWORD major, DWORD minor, DWORD build) {
  P().major = major;
  P().minor = minor;
  P().build = build;
}
int64_t HeapLiveBlocks() { return P().heapLive.load(); }
// n is relative to the calls made so far: with 40 calls counted, n = 1 makes call 41 fail. 0 turns
// the failure off.
void FailNthHeapAllocation(uint64_t n) { P().heapFailAt = n ? P().heapCalls.load() + n : 0; }

void FailRegistryWritesUnder(const std::string& prefix, LSTATUS error) {
  std::lock_guard<std::mutex> g(P().lock);
  P().failPrefix = prefix;
  P().failError = error;
}
void ClearRegistryFaults() {
  std::lock_guard<std::mutex> g(P().lock);
  P().failPrefix.clear();
  P().failError = ERROR_SUCCESS;
}

// Lists every key under the Classes key by its relative path. A key with no values appears alone,
// and each value appears as "path | name = data", with "@" for the default value and "(type N)"
// for non-string data. The list is sorted, so it does not depend on the registry's own order.
std::vector<std::string> ClassesRootDump() {
  using namespace platform::kernel;
  std::u16string root = kClassesRootKey;
  std::vector<std::string> out;
  for (const std::u16string& key : RegistryKeys()) {
    // A case-insensitive prefix match must be followed by a backslash, so a sibling whose name
    // merely starts the same is skipped. The root itself is skipped because its length is not
    // greater than the root's.
    if (key.size() <= root.size() ||
        strncasecmp(RegistryNarrow(key).c_str(), RegistryNarrow(root).c_str(), root.size()) != 0 ||
        key[root.size()] != u'\\')
      continue;
    std::string rel = RegistryNarrow(key.substr(root.size() + 1));
    auto values = RegistryValues(key);
    if (values.empty()) out.push_back(rel);
    for (const auto& v : values) {
      std::string data;
      if (v.type == REG_SZ) {
        for (size_t i = 0; i + 1 < v.data.size(); i += 2) {
          char16_t c = static_cast<char16_t>(v.data[i] | (v.data[i + 1] << 8));
          if (!c) break;
          data.push_back(static_cast<char>(c));
        }
      } else {
        data = "(type " + std::to_string(v.type) + ")";
      }
      out.push_back(rel + " | " + (v.name.empty() ? "@" : RegistryNarrow(v.name)) + " = " + data);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace platform::win32
