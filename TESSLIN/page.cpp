// The property page: status display, panel creation and the tab buttons, and the map
// through which the panels find the page's interface.
#include "TESSLIN/plugin.h"
#include "TESSLIN/resource.h"
#include "TESSLIN/status_block.h"
#include "TESSLIN/tesslin_config.h"

// ---- PagePropertyMap ---------------------------------------------------------------------------
// A small array kept sorted by window handle, on the process heap. Pages on several
// user-interface threads share it, so every access takes the lock.

namespace {

// An entry pairs a page window with the interface its panels use.
struct PagePropertyEntry {
  HWND page;
  ICustomProperty* property;
};

// The array, count and capacity are read and changed only under this lock.
SRWLOCK g_mapLock = SRWLOCK_INIT;
PagePropertyEntry* g_entries = nullptr;
UINT g_count = 0;
UINT g_capacity = 0;

// Index of the first entry not below `page`.
UINT LowerBound(HWND page) {
  // This is a binary search with handles compared as pointers, and callers hold the lock. For
  // example, with entries {A, C} and a key between them, it returns 1.
  UINT lo = 0, hi = g_count;
  while (lo < hi) {
    UINT mid = (lo + hi) / 2;
    if (g_entries[mid].page < page)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

}  // namespace

// If the page is already present, only its interface is replaced. Otherwise the entry is inserted
// at its sorted position, and the capacity starts at 8 and doubles when full.
void PagePropertyMapSet(HWND page, ICustomProperty* property) {
  AcquireSRWLockExclusive(&g_mapLock);
  UINT at = LowerBound(page);
  if (at < g_count && g_entries[at].page == page) {
    g_entries[at].property = property;
  } else {
    bool room = g_count < g_capacity;
    if (!room) {
      UINT capacity = g_capacity ? g_capacity * 2 : 8;
      SIZE_T bytes = sizeof(PagePropertyEntry) * capacity;
      void* grown =
          g_entries ? HeapReAlloc(GetProcessHeap(), 0, g_entries, bytes) : HeapAlloc(GetProcessHeap(), 0, bytes);
      if (grown) {
        g_entries = static_cast<PagePropertyEntry*>(grown);
        g_capacity = capacity;
        room = true;
      }
    }
    // Without memory the page has no entry, and its panels act on nothing.
    if (room) {
      // The tail is shifted up one slot so the array stays sorted by handle.
      for (UINT i = g_count; i > at; --i) g_entries[i] = g_entries[i - 1];
      g_entries[at] = PagePropertyEntry{page, property};
      ++g_count;
    }
  }
  ReleaseSRWLockExclusive(&g_mapLock);
}

// Unlike PagePropertyMapSet, this never inserts: a page that is not registered stays absent.
void PagePropertyMapUpdate(HWND page, ICustomProperty* property) {
  AcquireSRWLockExclusive(&g_mapLock);
  UINT at = LowerBound(page);
  if (at < g_count && g_entries[at].page == page) g_entries[at].property = property;
  ReleaseSRWLockExclusive(&g_mapLock);
}

// The tail shifts down over the removed entry, and the capacity is kept.
void PagePropertyMapRemove(HWND page) {
  AcquireSRWLockExclusive(&g_mapLock);
  UINT at = LowerBound(page);
  if (at < g_count && g_entries[at].page == page) {
    for (UINT i = at + 1; i < g_count; ++i) g_entries[i - 1] = g_entries[i];
    --g_count;
  }
  ReleaseSRWLockExclusive(&g_mapLock);
}

// This frees the array and resets the map; a later PagePropertyMapSet starts again from 8 entries.
void PagePropertyMapDestroy() {
  AcquireSRWLockExclusive(&g_mapLock);
  HeapFree(GetProcessHeap(), 0, g_entries);
  g_entries = nullptr;
  g_count = g_capacity = 0;
  ReleaseSRWLockExclusive(&g_mapLock);
}

// A panel's parent is its page, so the parent handle is the key. A null parent or an unregistered
// page gives null.
ICustomProperty* LookupPageProperty(HWND panel) {
  HWND page = GetParent(panel);
  ICustomProperty* property = nullptr;
  AcquireSRWLockExclusive(&g_mapLock);
  UINT at = LowerBound(page);
  if (page && at < g_count && g_entries[at].page == page) property = g_entries[at].property;
  ReleaseSRWLockExclusive(&g_mapLock);
  return property;
}

// ---- Helpers of the page and the panels -----------------------------------------------------------

ULONG ReadProperty(ICustomProperty* property, ULONG id) {
  ULONG value = 0;
  // The result of GetSetProperty is not checked; the value starts at 0, so a failed read returns
  // 0.
  property->GetSetProperty(id, &value, FALSE);
  return value;
}

void WriteProperty(ICustomProperty* property, ULONG id, ULONG value) { property->GetSetProperty(id, &value, TRUE); }

void SetItemNumber(HWND dialog, int id, const char* format, ULONG value) {
  char text[32];
  // The text is cut to 31 characters, which is more than the ten digits a ULONG needs in decimal
  // or as %08X.
  StringCchPrintfA(text, sizeof text, format, value);
  SetDlgItemTextA(dialog, id, text);
}

namespace {

// Returns the digit's value, or -1, which ends the scan in FitsWord.
int DigitValue(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether the number StrToIntExA reads at the start of `text` with `flags` lies within
// -2147483648 to 4294967295. Leading zeros do not count against it.
bool FitsWord(const char* text, DWORD flags) {
  // This skips spaces and tabs, takes one sign, and takes a 0x prefix only when hex is allowed.
  // The scan stops at the first non-digit and fails as soon as the magnitude passes the limit. For
  // example, 4294967296 fails on its last digit, and -2147483649 passes 0x80000000.
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  bool hex = (flags & STIF_SUPPORT_HEX) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
  if (hex) p += 2;
  const ULONGLONG limit = negative ? 0x80000000ull : 0xFFFFFFFFull;
  ULONGLONG value = 0;
  for (int d; (d = DigitValue(*p, hex)) >= 0; ++p) {
    value = value * (hex ? 16 : 10) + static_cast<ULONGLONG>(d);
    if (value > limit) return false;
  }
  return true;
}

}  // namespace

ULONG ReadEditNumber(HWND dialog, int id, EditRadix radix) {
  // A hexadecimal edit is read behind a "0x" of the panel's own, so the user types digits
  // alone; the 15 characters read are the user's either way.
  char text[18] = {};
  DWORD flags = STIF_DEFAULT;
  char* typed = text;
  if (radix == kEditHex) {
    text[0] = '0';
    text[1] = 'x';
    typed = text + 2;
    flags = STIF_SUPPORT_HEX;
  }
  // At most 15 characters plus a terminator go into the 16 bytes after the prefix, which fits the
  // 18-byte buffer in both radixes.
  GetDlgItemTextA(dialog, id, typed, 16);
  int value = 0;
  // StrToIntExA converts only into an int, so FitsWord rejects numbers whose low 32 bits alone
  // would come back. For example, FFFFFFFF typed in a hex edit passes and returns 0xFFFFFFFF.
  if (!StrToIntExA(text, flags, &value) || !FitsWord(text, flags)) return 0;
  return static_cast<ULONG>(value);
}

// ---- The page ------------------------------------------------------------------------------------------

namespace {

// The tab buttons are listed in panel order, so kTabs[i] pairs with PanelSlot(i).
constexpr int kTabs[4] = {IDC_TAB_DEVICE, IDC_TAB_RECEIVER, IDC_TAB_DRIVER, IDC_TAB_ENCODER};

}  // namespace

// *result is written only when the allocation gives null.
CUnknown* CCustomPropertyPage::CreateInstance(LPUNKNOWN outer, HRESULT* result) {
  auto* page = new CCustomPropertyPage(outer);
  if (!page) *result = E_OUTOFMEMORY;
  return page;
}

CCustomPropertyPage::CCustomPropertyPage(LPUNKNOWN outer) : CBasePropertyPage(nullptr, outer, IDD_PAGE, IDS_TITLE) {}

// The reference that QueryInterface added is kept, and any earlier interface is released. If the
// page window exists, its map entry is pointed at the new interface.
HRESULT CCustomPropertyPage::OnConnect(IUnknown* object) {
  ICustomProperty* property = nullptr;
  HRESULT hr = object->QueryInterface(IID_ICustomProperty, reinterpret_cast<void**>(&property));
  if (FAILED(hr)) return hr;
  // A second connection without a disconnection in between would otherwise keep the
  // first filter's proxy (and its handle) alive.
  if (m_pCustomProperty) m_pCustomProperty->Release();
  m_pCustomProperty = property;
  if (m_hwnd) PagePropertyMapUpdate(m_hwnd, m_pCustomProperty);
  return S_OK;
}

// Clearing the map entry makes every panel procedure return FALSE until the page connects again.
HRESULT CCustomPropertyPage::OnDisconnect() {
  if (m_pCustomProperty) {
    m_pCustomProperty->Release();
    m_pCustomProperty = nullptr;
    if (m_hwnd) PagePropertyMapUpdate(m_hwnd, nullptr);
  }
  return S_OK;
}

HRESULT CCustomPropertyPage::OnActivate() {
  // Panels are created by a timer 100 ms later, and status refreshes every second. Both timer
  // handlers act only while an interface is connected.
  SetTimer(m_hwnd, TIMER_CREATE_PANELS, 100, nullptr);
  SetTimer(m_hwnd, TIMER_STATUS, 1000, nullptr);
  return S_OK;
}

HRESULT CCustomPropertyPage::OnDeactivate() {
  KillTimer(m_hwnd, TIMER_CREATE_PANELS);
  KillTimer(m_hwnd, TIMER_STATUS);
  return S_OK;
}

HRESULT CCustomPropertyPage::OnApplyChanges() {
  // Panel creation that is still pending is cancelled, so the panels then appear only after the
  // page is activated again.
  KillTimer(m_hwnd, TIMER_CREATE_PANELS);
  return S_OK;
}

// Any index outside 0–2 returns the encoder panel's slot.
HWND* CCustomPropertyPage::PanelSlot(int index) {
  switch (index) {
    case 0:
      return &m_hwndDevicePanel;
    case 1:
      return &m_hwndReceiverPanel;
    case 2:
      return &m_hwndDriverPanel;
    default:
      return &m_hwndEncoderPanel;
  }
}

// Slots whose panel has not been created yet are skipped.
void CCustomPropertyPage::ShowPanel(int index) {
  for (int i = 0; i < 4; ++i) {
    HWND panel = *PanelSlot(i);
    if (panel) ShowWindow(panel, i == index ? SW_SHOWNORMAL : SW_HIDE);
  }
}

INT_PTR CCustomPropertyPage::OnReceiveMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG:
      // The page is registered before any panel exists, so LookupPageProperty already works during
      // each panel's WM_INITDIALOG.
      PagePropertyMapSet(hwnd, m_pCustomProperty);
      SendDlgItemMessageA(hwnd, IDC_TAB_DEVICE, BM_SETCHECK, BST_CHECKED, 0);
      SetFocus(hwnd);
      break;
    case WM_COMMAND:
      if (HIWORD(wParam) == BN_CLICKED) {
        for (int i = 0; i < 4; ++i)
          if (LOWORD(wParam) == kTabs[i]) {
            // This records the last tab clicked, which CreatePanels replays for the boards in
            // kRememberPanelBoards.
            m_nActivePanel = i;
            ShowPanel(i);
          }
      }
      break;
    case WM_TIMER:
      if (wParam == TIMER_CREATE_PANELS && m_pCustomProperty) {
        // Without an interface the timer keeps its period, so a page connected again
        // while it is active still gets its panels.
        KillTimer(hwnd, TIMER_CREATE_PANELS);
        CreatePanels();
      } else if (wParam == TIMER_STATUS && m_pCustomProperty) {
        RefreshStatus();
      }
      break;
    case WM_DESTROY:
      // Panels are destroyed before the map entry is removed, so their own WM_DESTROY handling
      // still finds the interface.
      for (int i = 0; i < 4; ++i) {
        HWND* slot = PanelSlot(i);
        if (*slot) DestroyWindow(*slot);
        *slot = nullptr;
      }
      PagePropertyMapRemove(hwnd);
      break;
  }
  // Every message is also passed to the base page.
  return CBasePropertyPage::OnReceiveMessage(hwnd, message, wParam, lParam);
}

void CCustomPropertyPage::CreatePanels() {
  ULONG identity = ReadProperty(m_pCustomProperty, CustomDeviceIdentityProperty);
  RECT client;
  GetClientRect(m_hwnd, &client);
  LPARAM self = reinterpret_cast<LPARAM>(this);
  m_hwndDevicePanel =
      CreateDialogParamA(g_hInst, MAKEINTRESOURCEA(IDD_DEVICE_PANEL), m_hwnd, DevicePropertyDlgProc, self);
  m_hwndReceiverPanel =
      CreateDialogParamA(g_hInst, MAKEINTRESOURCEA(IDD_RECEIVER_PANEL), m_hwnd, ReceiverPropertyDlgProc, self);
  m_hwndDriverPanel =
      CreateDialogParamA(g_hInst, MAKEINTRESOURCEA(IDD_DRIVER_PANEL), m_hwnd, DriverPropertyDlgProc, self);
  m_hwndEncoderPanel =
      CreateDialogParamA(g_hInst, MAKEINTRESOURCEA(IDD_ENCODER_PANEL), m_hwnd, EncoderPropertyDlgProc, self);

  RECT tab{};
  GetWindowRect(GetDlgItem(m_hwnd, IDC_TAB_ENCODER), &tab);
  POINT corner{tab.left, tab.bottom};
  ScreenToClient(m_hwnd, &corner);
  int width = client.right - client.left;
  // Each panel sits 5 pixels below the bottom of the encoder tab. It takes the full client width
  // and the client height less 230.
  int height = client.bottom - client.top - 230;
  for (int i = 0; i < 4; ++i)
    if (HWND panel = *PanelSlot(i)) MoveWindow(panel, 3, corner.y + 5, width, height, TRUE);

  ShowPanel(0);
  // The device panel is the one shown, so its tab is the one pressed, whatever was
  // clicked before the panels existed.
  CheckRadioButton(m_hwnd, IDC_TAB_DEVICE, IDC_TAB_ENCODER, IDC_TAB_DEVICE);

  ULONG family = identity & kBoardFamilyMask;
  // Boards whose family is one of the two in kNoEncoderFamilies get no encoder tab.
  if (family == kNoEncoderFamilies[0] || family == kNoEncoderFamilies[1])
    ShowWindow(GetDlgItem(m_hwnd, IDC_TAB_ENCODER), SW_HIDE);

  // For these exact identities, the first three tabs are shown. If the last tab clicked was not
  // the encoder, a click on it is sent, which runs the WM_COMMAND path and selects that panel over
  // the device panel.
  for (ULONG board : kRememberPanelBoards) {
    if (identity != board) continue;
    for (int i = 0; i < 3; ++i) ShowWindow(GetDlgItem(m_hwnd, kTabs[i]), SW_SHOW);
    if (m_nActivePanel >= 0 && m_nActivePanel <= 2) SendDlgItemMessageA(m_hwnd, kTabs[m_nActivePanel], BM_CLICK, 0, 0);
    break;
  }
}

void CCustomPropertyPage::RefreshStatus() {
  ULONG v[16];
  // The 16 status words are read in kStatusWordIds order, and FormatStatusBlock turns them into
  // one line per status control.
  for (int i = 0; i < 16; ++i) v[i] = ReadProperty(m_pCustomProperty, kStatusWordIds[i]);
  const StatusWords words = StatusWordsFrom(v);
  char lines[kStatusLines][kStatusLineSize];
  FormatStatusBlock(words, lines);
  SetDlgItemTextA(m_hwnd, IDC_STREAM_INFO, lines[kStatusStreamInfo]);
  SetDlgItemTextA(m_hwnd, IDC_CARD_INFO, lines[kStatusCardInfo]);
  SetDlgItemTextA(m_hwnd, IDC_SIGNAL_COLORIMETRY, lines[kStatusColorimetry]);
  SetDlgItemTextA(m_hwnd, IDC_SIGNAL_COLORRANGE, lines[kStatusColorRange]);
  SetDlgItemTextA(m_hwnd, IDC_SIGNAL_DEBUG, lines[kStatusDebug]);
  SetDlgItemTextA(m_hwnd, IDC_SIGNAL_STATUS, lines[kStatusSignal]);
  // For kFirmwareBoard, each refresh enables the five audio radios and shows both mirror boxes,
  // overriding what the device panel's setup hid or disabled.
  if (words.identity == kFirmwareBoard && m_hwndDevicePanel) {
    for (int id = 36001; id <= 36005; ++id) EnableWindow(GetDlgItem(m_hwndDevicePanel, id), TRUE);
    ShowWindow(GetDlgItem(m_hwndDevicePanel, 35005), SW_SHOW);
    ShowWindow(GetDlgItem(m_hwndDevicePanel, 35006), SW_SHOW);
  }
  SetDlgItemTextA(m_hwnd, IDC_DRIVER_VERSION, lines[kStatusDriverVersion]);
}
