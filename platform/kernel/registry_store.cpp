// The machine's registry store: its keys by folded name, the one store the machine has,
// fault plans for the system's calls and the access log, and the host's controls on them.

#include <algorithm>

#include "platform/kernel/registry_store.h"

namespace platform::kernel::registry {

// Upper-cases only ASCII letters, so "\registry\Machine" and "\REGISTRY\MACHINE" fold to the same
// map key, while every other character stays as it is.
std::u16string Fold(std::u16string_view s) {
  std::u16string out(s);
  for (char16_t& c : out) c = FoldChar(c);
  return out;
}

// Compares each pair of characters after folding them, without building folded copies; a prefix
// longer than s never matches.
bool StartsWithFolded(std::u16string_view s, std::u16string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (FoldChar(s[i]) != FoldChar(prefix[i])) return false;
  return true;
}

bool ValidKeyName(std::u16string_view name) {
  if (name.size() > kMaxKeyNameChars || !StartsWithFolded(name, u"\\REGISTRY\\")) return false;
  // Starts after the leading backslash, and each pass takes the component up to the next backslash
  // or the end: "\REGISTRY\MACHINE" yields REGISTRY and then MACHINE.
  size_t start = 1;
  // A name ending in a backslash leaves start equal to the size, so the last pass sees an empty
  // component and the name is refused.
  while (start <= name.size()) {
    size_t end = name.find(u'\\', start);
    if (end == std::u16string_view::npos) end = name.size();
    if (end == start || end - start > 255) return false;  // empty or over-long component
    start = end + 1;
  }
  return true;
}

Key* Store::Find(std::u16string_view name) {
  // Keys are held under their folded name, so any case of the name finds the key.
  auto it = keys.find(Fold(name));
  return it == keys.end() ? nullptr : &it->second;
}

Key& Store::Create(std::u16string_view name) {
  // try_emplace leaves an existing key and its values untouched; only a new key gets its spelling
  // set below.
  auto [it, inserted] = keys.try_emplace(Fold(name));
  if (inserted) {
    std::u16string& stored = it->second.name;
    stored = std::u16string(name);
    // A root matches only as a whole component: "\REGISTRY\MACHINEX" is under \REGISTRY but not
    // under \REGISTRY\MACHINE.
    auto under = [name](std::u16string_view root) {
      return StartsWithFolded(name, root) && (name.size() == root.size() || name[root.size()] == u'\\');
    };
    std::u16string_view root = u"\\REGISTRY";
    // The two roots in kRoots do not nest, so at most one matches; with none, the prefix falls
    // back to \REGISTRY. For example, "\registry\machine\Soft" is stored as
    // "\REGISTRY\MACHINE\Soft".
    for (const RootName& r : kRoots)
      if (under(r.kernel)) root = r.kernel;
    // A name outside \REGISTRY is stored as given.
    if (under(root)) stored.replace(0, root.size(), root);
  }
  return it->second;
}

bool Store::DeleteTree(std::u16string_view name) {
  std::u16string folded = Fold(name);
  bool any = keys.erase(folded) != 0;
  // The keys below sort together: every folded name that starts with "<name>\".
  folded.push_back(u'\\');
  // lower_bound lands on the first descendant in the sorted map, and the loop stops at the first
  // name without the prefix.
  auto it = keys.lower_bound(folded);
  while (it != keys.end() && it->first.compare(0, folded.size(), folded) == 0) {
    it = keys.erase(it);
    any = true;
  }
  return any;
}

Store FreshStore() {
  Store s;
  Key& k = s.Create(kRegistryVersionKey);
  std::u16string v(kRegistryDefaultVersion);
  // The size counts two bytes for each UTF-16 unit, plus the terminating null.
  k.Set(kRegistryVersionValue, REG_SZ, reinterpret_cast<const uint8_t*>(v.c_str()), (v.size() + 1) * 2);
  return s;
}

State& S() {
  static State* s = new State;  // never destroyed: handles may be closed during exit
  return *s;
}

void Log(RegistryOperation op, std::u16string_view key, std::u16string_view value, NTSTATUS status) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.logLock);
  s.log.push_back(RegistryAccess{op, std::u16string(key), std::u16string(value), status});
  // Only the log is trimmed; the counts keep growing until the log is cleared.
  if (s.log.size() > kRegistryAccessesKept) s.log.pop_front();
  ++s.counts[static_cast<int>(op)];
}

// Decides, under the store lock, whether this call of `op` fails.
bool InjectedFailure(RegistryOperation op, NTSTATUS* status) {
  FaultState& f = S().faults[static_cast<int>(op)];
  if (!f.active) return false;
  // calls counts every call made while the plan is active, failing calls included.
  uint64_t n = ++f.calls;
  if (n <= f.plan.skip) return false;
  // A period of 0 acts as 1, and a count of 0 sets no limit. With skip 2, period 3 and count 2,
  // calls 1 and 2 pass, calls 3 and 6 fail, and call 9 passes because two calls have already
  // failed.
  uint64_t period = f.plan.period ? f.plan.period : 1;
  if ((n - f.plan.skip - 1) % period != 0) return false;
  if (f.plan.count && f.failed >= f.plan.count) return false;
  ++f.failed;
  *status = f.plan.status;
  return true;
}

}  // namespace platform::kernel::registry

namespace platform::kernel {

using namespace registry;

void RegistryReset() {
  State& s = S();
  {
    std::lock_guard<std::mutex> g(s.lock);
    // Replaces the whole store with one that holds only the version key.
    s.store = FreshStore();
    s.attached.clear();
    for (FaultState& f : s.faults) f = FaultState{};
  }
  // Runs after the store lock is released; clearing the log takes only the log's own lock.
  RegistryClearAccessLog();
}

void RegistryCreateKey(std::u16string_view key) {
  std::lock_guard<std::mutex> g(S().lock);
  S().store.Create(key);
}

bool RegistryKeyExists(std::u16string_view key) {
  std::lock_guard<std::mutex> g(S().lock);
  return S().store.Find(key) != nullptr;
}

bool RegistryDeleteKey(std::u16string_view key) {
  std::lock_guard<std::mutex> g(S().lock);
  return S().store.DeleteTree(key);
}

void RegistrySetValue(std::u16string_view key, std::u16string_view name, ULONG type, const void* data, size_t size) {
  std::lock_guard<std::mutex> g(S().lock);
  // Creates the key when it is missing, so setting a value never fails for lack of a key.
  S().store.Create(key).Set(name, type, static_cast<const uint8_t*>(data), size);
}

void RegistrySetDword(std::u16string_view key, std::u16string_view name, ULONG value) {
  // Passes the value's four bytes in host byte order.
  RegistrySetValue(key, name, REG_DWORD, &value, 4);
}

void RegistrySetString(std::u16string_view key, std::u16string_view name, std::u16string_view text) {
  std::u16string s(text);
  // Stores the text with its terminating null, as FreshStore does.
  RegistrySetValue(key, name, REG_SZ, s.c_str(), (s.size() + 1) * 2);
}

std::optional<RegistryValue> RegistryGetValue(std::u16string_view key, std::u16string_view name) {
  std::lock_guard<std::mutex> g(S().lock);
  Key* k = S().store.Find(key);
  if (!k) return std::nullopt;
  RegistryValue* v = k->Find(name);
  if (!v) return std::nullopt;
  return *v;
}

bool RegistryDeleteValue(std::u16string_view key, std::u16string_view name) {
  std::lock_guard<std::mutex> g(S().lock);
  Key* k = S().store.Find(key);
  return k && k->Delete(name);
}

std::vector<RegistryValue> RegistryValues(std::u16string_view key) {
  std::lock_guard<std::mutex> g(S().lock);
  Key* k = S().store.Find(key);
  // Copies the values in the order they were created.
  return k ? std::vector<RegistryValue>(k->values.begin(), k->values.end()) : std::vector<RegistryValue>{};
}

std::vector<std::u16string> RegistryKeys() {
  std::lock_guard<std::mutex> g(S().lock);
  std::vector<std::u16string> out;
  // Listed in folded-name order, each with its stored spelling.
  for (const auto& [folded, key] : S().store.keys) out.push_back(key.name);
  return out;
}

void RegistryInjectFault(RegistryOperation op, const RegistryFault& fault) {
  // Close has no fault plan, so a plan for it is ignored.
  if (op == RegistryOperation::Close) return;
  std::lock_guard<std::mutex> g(S().lock);
  FaultState& f = S().faults[static_cast<int>(op)];
  // Resetting the counters makes skip and period count from the next call.
  f = FaultState{};
  f.active = true;
  f.plan = fault;
}

void RegistryClearFaults() {
  std::lock_guard<std::mutex> g(S().lock);
  for (FaultState& f : S().faults) f = FaultState{};
}

std::vector<RegistryAccess> RegistryAccessLog() {
  std::lock_guard<std::mutex> g(S().logLock);
  return std::vector<RegistryAccess>(S().log.begin(), S().log.end());
}

void RegistryClearAccessLog() {
  std::lock_guard<std::mutex> g(S().logLock);
  S().log.clear();
  for (size_t& n : S().counts) n = 0;
}

size_t RegistryAccessCount(RegistryOperation op) {
  std::lock_guard<std::mutex> g(S().logLock);
  return S().counts[static_cast<int>(op)];
}

// The count is atomic and is read without either lock.
size_t RegistryOpenKeyCount() { return S().openKeys.load(); }

std::string RegistryNarrow(std::u16string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    // A high surrogate followed by a low one becomes one code point, written as four UTF-8 bytes;
    // any surrogate left unpaired becomes U+FFFD.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    // The number of UTF-8 bytes follows from the code point's range: U+00E9 becomes C3 A9.
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace platform::kernel
