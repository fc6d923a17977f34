// The device panel: video input and sync on green (shown), audio input, scaling, mirror,
// video source and volume (changed), and the register-debug group behind Ctrl+D.
#include "TESSLIN/plugin.h"

namespace {

// The trackbar and the number beside it that show the volume. OnInitDialog gives the trackbar a
// range of 0–255 with line and page steps of 4.
constexpr int kVolumeTrackbar = 19118;
constexpr int kVolumeText = 19121;
// These are the controls that hot key id 1 (Ctrl+D) shows. Edits 40001–40005 are limited to eight
// characters. Buttons 40006–40009 read and write the driver through those edits.
constexpr int kDebugControls[10] = {40000, 40003, 40001, 40004, 40002, 40005, 40008, 40006, 40009, 40007};

// A mask of exactly 0x1F shows and enables all five audio radios, 36001–36005. Any other mask
// hides 36003–36005 and enables 36001 and 36002 by bits 0 and 1, but only when the video input is
// not 2, 3, 5 or 6. For example, mask 0x03 with input 1 enables both radios, and the same mask
// with input 3 enables neither.
void ApplyAudioAvailability(HWND hwnd, ULONG videoInput, ULONG mask) {
  if (mask == 0x1F) {
    for (int id = 36001; id <= 36005; ++id) {
      ShowWindow(GetDlgItem(hwnd, id), SW_SHOW);
      EnableWindow(GetDlgItem(hwnd, id), TRUE);
    }
    return;
  }
  for (int id = 36003; id <= 36005; ++id) ShowWindow(GetDlgItem(hwnd, id), SW_HIDE);
  bool analogue = videoInput == 2 || videoInput == 3 || videoInput == 5 || videoInput == 6;
  EnableWindow(GetDlgItem(hwnd, 36001), !analogue && (mask & 1));
  EnableWindow(GetDlgItem(hwnd, 36002), !analogue && (mask & 2));
}

// Input k checks radio 36001 + k, so 0 checks 36001 and 4 checks 36005. A value above 4 leaves the
// group as it is.
void SelectAudioInput(HWND hwnd, ULONG k) {
  if (k <= 4) CheckRadioButton(hwnd, 36001, 36005, 36001 + static_cast<int>(k));
}

// The edit holds hex digits only. Text that does not convert, or a number no 32-bit word holds,
// reads as 0.
ULONG ReadHexEdit(HWND hwnd, int id) { return ReadEditNumber(hwnd, id, kEditHex); }

// The value is written as eight zero-padded upper-case hex digits, which is exactly the edits'
// eight-character limit.
void WriteHexEdit(HWND hwnd, int id, ULONG value) { SetItemNumber(hwnd, id, "%08X", value); }

// Every setting is read before any control is touched. A failed read gives 0, so that setting
// shows its first choice.
void OnInitDialog(HWND hwnd, ICustomProperty* p) {
  ULONG videoInput = ReadProperty(p, AnalogCrossbarVideoInputProperty);
  ReadProperty(p, AnalogCrossbarAudioInputProperty);
  ULONG mask = ReadProperty(p, CustomDeviceAudioInputConfigProperty);
  ULONG source = ReadProperty(p, CustomCompanyQuorinProperty);
  ULONG autoScan = ReadProperty(p, AnalogCrossbarVideoInputAutoScanProperty);
  ULONG vertical = ReadProperty(p, CustomAnalogVideoVerticalMirrorProperty);
  ULONG horizontal = ReadProperty(p, CustomAnalogVideoHorizontalMirrorProperty);
  ULONG scale = ReadProperty(p, CustomAnalogVideoScaleTypeProperty);
  ULONG volume = ReadProperty(p, CustomAnalogAudioVolumeProperty);
  ULONG sog = ReadProperty(p, CustomAnalogVideoSogProperty);

  // With auto-scan on, the last radio 33008 is checked whatever the input. Otherwise inputs 0–6
  // map to 33001–33007, and a larger value checks nothing.
  if (autoScan)
    CheckRadioButton(hwnd, 33001, 33008, 33008);
  else if (videoInput <= 6)
    CheckRadioButton(hwnd, 33001, 33008, 33001 + static_cast<int>(videoInput));
  // Scale values 0–2 map to radios 31065–31067. OnCommand uses the same offset to write the scale
  // back.
  if (scale <= 2) CheckRadioButton(hwnd, 31065, 31067, 31065 + static_cast<int>(scale));
  if (source == 1) CheckDlgButton(hwnd, 33023, BST_CHECKED);

  // A page click in OnVolume steps the driver's value by the same 4 that is set here as the page
  // size.
  SetItemNumber(hwnd, kVolumeText, "%d", volume);
  SendDlgItemMessageA(hwnd, kVolumeTrackbar, TBM_SETLINESIZE, 0, 4);
  SendDlgItemMessageA(hwnd, kVolumeTrackbar, TBM_SETPAGESIZE, 0, 4);
  SendDlgItemMessageA(hwnd, kVolumeTrackbar, TBM_SETRANGE, TRUE, MAKELONG(0, 255));
  SendDlgItemMessageA(hwnd, kVolumeTrackbar, TBM_SETPOS, TRUE, static_cast<LPARAM>(volume));

  if (vertical) CheckDlgButton(hwnd, 35005, BST_CHECKED);
  if (horizontal) CheckDlgButton(hwnd, 35006, BST_CHECKED);
  if (sog) CheckDlgButton(hwnd, 33020, BST_CHECKED);

  ShowWindow(GetDlgItem(hwnd, 36000), SW_SHOW);
  for (int id = 36001; id <= 36005; ++id) ShowWindow(GetDlgItem(hwnd, id), SW_SHOW);
  // Controls 31050–31058 are shown but disabled, and nothing in this panel enables them.
  for (int id = 31050; id <= 31058; ++id) {
    ShowWindow(GetDlgItem(hwnd, id), SW_SHOW);
    EnableWindow(GetDlgItem(hwnd, id), FALSE);
  }
  ShowWindow(GetDlgItem(hwnd, 33020), SW_SHOW);

  // This runs after all five radios were shown, so a mask other than 0x1F hides 36003–36005 again.
  // The selection then comes from a second read of the audio input.
  ApplyAudioAvailability(hwnd, videoInput, mask);
  SelectAudioInput(hwnd, ReadProperty(p, AnalogCrossbarAudioInputProperty));

  // The video input radios and sync on green are only displayed here, because OnCommand has no
  // case for them.
  for (int id = 33001; id <= 33008; ++id) EnableWindow(GetDlgItem(hwnd, id), FALSE);
  EnableWindow(GetDlgItem(hwnd, 33020), FALSE);
  for (int id = 40001; id <= 40005; ++id) SendDlgItemMessageA(hwnd, id, EM_LIMITTEXT, 8, 0);

  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
  UINT modifiers = MOD_CONTROL;
  // MOD_NOREPEAT is requested only when GetVersionExA succeeds and reports a major version above
  // 6. Without it, a held key repeats WM_HOTKEY, which only shows the same controls again.
  if (GetVersionExA(&version) && version.dwMajorVersion > 6) modifiers |= MOD_NOREPEAT;
  // This registers hot key id 1 as Ctrl plus virtual key 0x44, the D key. DevicePropertyDlgProc
  // matches on that id.
  RegisterHotKey(hwnd, 1, modifiers, 0x44);
  SetFocus(hwnd);
}

void OnCommand(HWND hwnd, ICustomProperty* p, int id) {
  // The lambda turns a check box's state into the 0 or 1 written to the driver.
  auto ticked = [&](int box) { return IsDlgButtonChecked(hwnd, box) == BST_CHECKED ? 1u : 0u; };
  switch (id) {
    case 31065:
    case 31066:
    case 31067:
      WriteProperty(p, CustomAnalogVideoScaleTypeProperty, static_cast<ULONG>(id - 31065));
      break;
    case 35005:
      WriteProperty(p, CustomAnalogVideoVerticalMirrorProperty, ticked(35005));
      break;
    case 35006:
      WriteProperty(p, CustomAnalogVideoHorizontalMirrorProperty, ticked(35006));
      break;
    case 33023:
      WriteProperty(p, CustomCompanyQuorinProperty, ticked(33023));
      break;
    case 36001:
    case 36002:
    case 36003:
    case 36004:
    case 36005: {
      // k runs from 0 to 4, the same numbering SelectAudioInput uses, so the checked radio matches
      // what was written.
      ULONG k = static_cast<ULONG>(id - 36001);
      WriteProperty(p, AnalogCrossbarAudioInputProperty, k);
      SelectAudioInput(hwnd, k);
      break;
    }
    // This reads a serial register. It sends the device from 40003 and the address from 40004,
    // then reads the access property into 40005. All three edits are rewritten in eight-digit
    // form, so text that read as 0 shows 00000000.
    case 40006: {
      ULONG a = ReadHexEdit(hwnd, 40003), s = ReadHexEdit(hwnd, 40004);
      WriteProperty(p, CustomDebugSerialDeviceProperty, a);
      WriteProperty(p, CustomDebugSerialAddressProperty, s);
      ULONG r = ReadProperty(p, CustomDebugSerialAccessProperty);
      WriteHexEdit(hwnd, 40003, a);
      WriteHexEdit(hwnd, 40004, s);
      WriteHexEdit(hwnd, 40005, r);
      break;
    }
    // This writes a serial register. The value in 40005 is sent both as the value property and as
    // the access property.
    case 40007: {
      ULONG a = ReadHexEdit(hwnd, 40003), s = ReadHexEdit(hwnd, 40004), v = ReadHexEdit(hwnd, 40005);
      WriteProperty(p, CustomDebugSerialDeviceProperty, a);
      WriteProperty(p, CustomDebugSerialAddressProperty, s);
      WriteProperty(p, CustomDebugSerialValueProperty, v);
      WriteProperty(p, CustomDebugSerialAccessProperty, v);
      WriteHexEdit(hwnd, 40003, a);
      WriteHexEdit(hwnd, 40004, s);
      WriteHexEdit(hwnd, 40005, v);
      break;
    }
    // This reads a register: the address comes from 40001 and the access property's result goes
    // into 40002.
    case 40008: {
      ULONG a = ReadHexEdit(hwnd, 40001);
      WriteProperty(p, CustomDebugRegisterAddressProperty, a);
      ULONG r = ReadProperty(p, CustomDebugRegisterAccessProperty);
      WriteHexEdit(hwnd, 40001, a);
      WriteHexEdit(hwnd, 40002, r);
      break;
    }
    // This writes a register: the value from 40002 is sent as both the value property and the
    // access property.
    case 40009: {
      ULONG a = ReadHexEdit(hwnd, 40001), v = ReadHexEdit(hwnd, 40002);
      WriteProperty(p, CustomDebugRegisterAddressProperty, a);
      WriteProperty(p, CustomDebugRegisterValueProperty, v);
      WriteProperty(p, CustomDebugRegisterAccessProperty, v);
      WriteHexEdit(hwnd, 40001, a);
      WriteHexEdit(hwnd, 40002, v);
      break;
    }
  }
}

// The driver's word is read only for page steps. For example, 253 paged down gives the cap of 255,
// and 2 paged up gives 0. Notifications that change nothing return before any write.
void OnVolume(HWND hwnd, ICustomProperty* p, WPARAM wParam) {
  ULONG v;
  if (!TrackbarValue(
          wParam, 4, 255, [p] { return ReadProperty(p, CustomAnalogAudioVolumeProperty); }, &v))
    return;
  SetItemNumber(hwnd, kVolumeText, "%d", v);
  WriteProperty(p, CustomAnalogAudioVolumeProperty, v);
}

}  // namespace

// Every message needs the page's interface. Until the page registers one, or after it disconnects,
// the procedure returns FALSE and does nothing itself.
INT_PTR CALLBACK DevicePropertyDlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  ICustomProperty* p = LookupPageProperty(hwnd);
  if (!p) return FALSE;
  switch (message) {
    case WM_INITDIALOG:
      OnInitDialog(hwnd, p);
      return TRUE;
    case WM_COMMAND:
      // Only button clicks reach OnCommand, so edit text is read when its button is pressed, not
      // as it changes.
      if (HIWORD(wParam) == BN_CLICKED) OnCommand(hwnd, p, LOWORD(wParam));
      return TRUE;
    case WM_HSCROLL:
      // Only the volume trackbar is handled; other horizontal scroll messages are ignored.
      if (reinterpret_cast<HWND>(lParam) == GetDlgItem(hwnd, kVolumeTrackbar)) OnVolume(hwnd, p, wParam);
      return TRUE;
    case WM_HOTKEY:
      if (wParam == 1)
        for (int id : kDebugControls) ShowWindow(GetDlgItem(hwnd, id), SW_SHOW);
      return FALSE;
    case WM_TIMER:
    case WM_DESTROY:
      return TRUE;
  }
  return FALSE;
}
