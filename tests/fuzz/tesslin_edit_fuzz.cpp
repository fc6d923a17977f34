// The plug-in's edit fields on any text: the page is open on a filter whose stand-in driver
// logs every set request, each input puts text into the edits one button reads (as a paste
// would, the edit's limit applied, or as a program would, with no limit) and presses the
// button. Whatever the text, nothing is read or written past the panel's buffers, and every
// panel reads a number by one rule: the first 15 characters, decimal (blanks, a sign,
// digits) or hexadecimal digits, a negative number as its 32-bit pattern, text that is no
// number or a number no 32-bit word holds (above 4294967295, below -2147483648) as 0. What
// each button sends is that word, when the setting takes it, and nothing else.
//
// Input: byte 0 the action (mod the table's size); byte 1 bit 0 set: the text goes in as
// a program would put it (no limit); the rest is the text of each edit the action reads,
// separated by newlines (a NUL ends a text).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "TESSLIN/custom_property.h"
#include "platform/com/com_host.h"
#include "platform/kernel/machine.h"
#include "platform/kernel/registry_host.h"
#include "platform/win32/win32_host.h"

namespace win32 = platform::win32;
namespace com = platform::com;

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "edit fields: %s\n", what.c_str());
  std::abort();
}

// Answers every request of the custom set from its own store and logs the sets in order.
class Driver : public com::PropertyEndpoint {
 public:
  std::vector<GUID> PropertySets() override { return {KSPROPSETID_CustomDevice}; }
  NTSTATUS Property(const KSPROPERTY& p, void* data, ULONG length, ULONG* returned) override {
    if (!(p.Set == KSPROPSETID_CustomDevice)) return STATUS_NOT_FOUND;
    if (!data || length < 4) return STATUS_BUFFER_TOO_SMALL;
    ULONG v = 0;
    if (p.Flags == KSPROPERTY_TYPE_SET) {
      std::memcpy(&v, data, 4);
      values[p.Id] = v;
      sets.push_back({p.Id, v});
    } else {
      auto it = values.find(p.Id);
      v = it == values.end() ? 0 : it->second;
      std::memcpy(data, &v, 4);
    }
    *returned = 4;
    return STATUS_SUCCESS;
  }
  std::map<ULONG, ULONG> values;
  std::vector<std::pair<ULONG, ULONG>> sets;
};

typedef HRESULT (*EntryPoint)();

struct Page {
  HMODULE module = nullptr;
  Driver driver;
  IUnknown* proxy = nullptr;
  com::PropertyFrame frame;
  HWND device = nullptr, receiver = nullptr, encoder = nullptr;

  Page() {
    platform::kernel::ResetMachine();
    platform::kernel::RegistryReset();
    win32::ResetUser();
    com::ResetCom();
    module = LoadLibraryA(TESSLIN_MODULE_PATH);
    if (!module) Fail("the plug-in does not load");
    auto reg = reinterpret_cast<EntryPoint>(reinterpret_cast<void (*)()>(GetProcAddress(module, "DllRegisterServer")));
    if (!reg || reg() != S_OK) Fail("the plug-in does not register");
    com::InstallInterfaceHandler(KSPROPSETID_CustomDevice, CLSID_CustomPropertyInterfaceHandler);
    proxy = com::CreateFilterProxy(&driver, {});
    if (frame.Open(proxy, CLSID_CustomPropertyPage) != S_OK) Fail("the page does not open");
    win32::RunFor(100);
    device = win32::FindDialog(19003);
    receiver = win32::FindDialog(19008);
    encoder = win32::FindDialog(19013);
    if (!device || !receiver || !encoder) Fail("a panel is missing");
    // The register-debug group the device panel shows after Ctrl+D.
    if (!win32::PressHotKey(MOD_CONTROL, 'D')) Fail("no Ctrl+D");
  }
};

Page& P() {
  static Page* p = new Page;  // lives for the whole run
  return *p;
}

// The word a number edit's text reads as, by the rule, from the text the panel reads. Kept
// apart from the plug-in's conversion: digits are taken as a person reads them.
ULONG ReadDecimal(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) i++;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  const uint64_t limit = negative ? 0x80000000ull : 0xFFFFFFFFull;
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
    value = value * 10 + (uint64_t)(text[i] - '0');
    if (value > limit) return 0;
  }
  return negative ? (ULONG)(0u - (ULONG)value) : (ULONG)value;
}

ULONG ReadHex(const std::string& text) {
  uint64_t value = 0;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) break;
    value = value * 16 + (uint64_t)d;
    if (value > 0xFFFFFFFFull) return 0;
  }
  return (ULONG)value;
}

enum Panel { kDevice, kReceiver, kEncoder };
enum Kind { kRanged, kNonZero, kResolution, kHex };

struct Action {
  Panel panel;
  Kind kind;
  int button;
  std::vector<int> edits;
  std::vector<ULONG> ids;  // the setting each edit's value goes to (kResolution: one)
  ULONG min, max;          // kRanged
  size_t read;             // characters of an edit the panel reads
};

const Action kActions[] = {
    {kEncoder, kRanged, 19133, {19058}, {CustomEncoderVideoSkipFrameRateProperty}, 0, 254, 15},
    {kEncoder, kRanged, 19135, {19060}, {CustomEncoderVideoAvgFrameRateProperty}, 0, 85, 15},
    {kEncoder, kRanged, 60157, {19067}, {CustomEncoderVideoLevelProperty}, 1, 41, 15},
    {kEncoder, kRanged, 19137, {19080}, {CustomEncoderVideoQualityProperty}, 0, 10000, 15},
    {kEncoder, kRanged, 19139, {19083}, {CustomEncoderVideoBitRateProperty}, 0, 60000000, 15},
    {kEncoder, kRanged, 19140, {19086}, {CustomEncoderVideoPeakBitRateProperty}, 0, 60000000, 15},
    {kEncoder, kRanged, 19141, {19089}, {CustomEncoderVideoTroughQualityProperty}, 0, 60000000, 15},
    {kEncoder, kRanged, 19142, {19092}, {CustomEncoderVideoGopProperty}, 0, 255, 15},
    {kEncoder, kResolution, 19132, {19052, 19054}, {CustomEncoderVideoResolutionProperty}, 0, 0, 15},
    {kReceiver, kNonZero, 37009, {37008}, {CustomAnalogVideoVgaHActiveProperty}, 0, 0, 15},
    {kDevice, kHex, 40008, {40001}, {CustomDebugRegisterAddressProperty}, 0, 0, 15},
    {kDevice,
     kHex,
     40009,
     {40001, 40002},
     {CustomDebugRegisterAddressProperty, CustomDebugRegisterValueProperty},
     0,
     0,
     15},
    {kDevice,
     kHex,
     40006,
     {40003, 40004},
     {CustomDebugSerialDeviceProperty, CustomDebugSerialAddressProperty},
     0,
     0,
     15},
    {kDevice,
     kHex,
     40007,
     {40003, 40004, 40005},
     {CustomDebugSerialDeviceProperty, CustomDebugSerialAddressProperty, CustomDebugSerialValueProperty},
     0,
     0,
     15},
};

// Whether the setting takes the word its edit reads.
bool Takes(const Action& a, ULONG v) {
  if (a.kind == kNonZero) return v != 0;
  return v >= a.min && v <= a.max;
}

std::string Describe(const std::vector<std::string>& texts) {
  std::string s;
  for (const std::string& t : texts) s += "[" + t + "]";
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Page& page = P();
  const Action& a = kActions[data[0] % (sizeof kActions / sizeof kActions[0])];
  const bool program = data[1] & 1;
  const HWND panel = a.panel == kDevice ? page.device : a.panel == kReceiver ? page.receiver : page.encoder;

  // The texts, one per edit.
  std::vector<std::string> typed(a.edits.size());
  size_t at = 2;
  for (size_t e = 0; e < a.edits.size(); e++) {
    while (at < size && data[at] != '\n') {
      if (data[at] == 0) {
        while (at < size && data[at] != '\n') at++;
        break;
      }
      typed[e] += (char)data[at++];
    }
    at++;
  }
  std::vector<std::string> shown(a.edits.size());
  for (size_t e = 0; e < a.edits.size(); e++) {
    const HWND edit = GetDlgItem(panel, a.edits[e]);
    std::string text = typed[e];
    const int limit = win32::EditLimit(edit);
    if (!program && limit > 0 && text.size() > (size_t)limit) text.resize((size_t)limit);
    SetDlgItemTextA(panel, a.edits[e], text.c_str());
    shown[e] = win32::TextOf(edit);
  }
  page.driver.sets.clear();
  win32::ClearBeeps();
  SendMessageA(panel, WM_COMMAND, MAKEWPARAM(a.button, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(panel, a.button)));
  const auto sets = page.driver.sets;

  // What the panel reads of each edit: its read buffer's worth.
  std::vector<ULONG> read(a.edits.size());
  for (size_t e = 0; e < a.edits.size(); e++) {
    const std::string part = shown[e].substr(0, a.read);
    read[e] = a.kind == kHex ? ReadHex(part) : ReadDecimal(part);
  }
  auto fail = [&](const char* what) {
    Fail(std::string(what) + " at button " + std::to_string(a.button) + " with " + Describe(shown));
  };

  if (a.kind == kRanged || a.kind == kNonZero) {
    const bool due = Takes(a, read[0]);
    size_t count = 0;
    for (auto& [sid, v] : sets) {
      if (sid != a.ids[0]) continue;
      count++;
      if (!due || v != read[0]) fail("a value other than the one shown was sent");
    }
    if (count > 1) fail("the value was sent twice");
    if (due && count == 0) fail("a value the setting takes was not sent");
    if (a.kind == kNonZero && count == 0 && win32::Beeps().empty()) fail("a refused width did not beep");
  } else if (a.kind == kResolution) {
    // Any two non-zero fields are sent as width x 4096 + height (32-bit); a field of 0
    // beeps and sends nothing.
    const ULONG w = read[0], h = read[1];
    const bool due = w != 0 && h != 0;
    size_t count = 0;
    for (auto& [sid, v] : sets) {
      if (sid != a.ids[0]) continue;
      count++;
      if (!due || v != w * 4096u + h) fail("a resolution other than the one shown was sent");
    }
    if (count > 1) fail("the resolution was sent twice");
    if (due && count == 0) fail("a resolution shown was not sent");
    if (count == 0 && win32::Beeps().empty()) fail("a refused resolution did not beep");
  } else {
    // The register-debug group sends every field it reads.
    for (size_t e = 0; e < a.ids.size(); e++) {
      bool seen = false;
      for (auto& [sid, v] : sets)
        if (sid == a.ids[e]) {
          seen = true;
          if (v != read[e]) fail("a register field other than the one shown was sent");
        }
      if (!seen) fail("a register field was not sent");
    }
  }
  return 0;
}
