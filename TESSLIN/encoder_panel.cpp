// The encoder panel: the H.264 settings of the filter's channel, each sent by its own
// button when the typed value lies in the setting's range.
#include "TESSLIN/plugin.h"

namespace {

// The values match both the driver's bit-rate mode word (0–2) and the order of the radios
// 19076–19078.
enum RateMode { kVbr, kCbr, kAbr };

// Radio pressed and which inputs take values in each rate mode.
void ApplyRateMode(HWND hwnd, RateMode mode) {
  // VBR enables only the quality edit and its button. CBR enables only the bitrate pair. ABR
  // enables the bitrate pair plus the peak and trough pairs.
  CheckRadioButton(hwnd, 19076, 19078, 19076 + mode);
  BOOL quality = mode == kVbr, bitrate = mode != kVbr, peak = mode == kAbr;
  EnableWindow(GetDlgItem(hwnd, 19080), quality);
  EnableWindow(GetDlgItem(hwnd, 19137), quality);
  EnableWindow(GetDlgItem(hwnd, 19083), bitrate);
  EnableWindow(GetDlgItem(hwnd, 19139), bitrate);
  for (int id : {19086, 19140, 19089, 19141}) EnableWindow(GetDlgItem(hwnd, id), peak);
}

// Width is packed into bits 12–23 and height into bits 0–11. For example, 0x780438 shows 1920 by
// 1080. If either field is zero, both show 0.
void ShowResolution(HWND hwnd, ULONG word) {
  ULONG width = 0, height = 0;
  if ((word & 0xFFF000) && (word & 0xFFF)) {
    width = (word >> 12) & 0xFFF;
    height = word & 0xFFF;
  }
  SetItemNumber(hwnd, 19052, "%d", width);
  SetItemNumber(hwnd, 19054, "%d", height);
}

// This describes one editable number: the button that sends it, its edit, the property it writes,
// the inclusive range a value must fall within to be written, and the edit's character limit.
struct NumberSetting {
  int button;
  int edit;
  ULONG id;
  ULONG min;
  ULONG max;
  int limit;  // characters; 0 for none
};
// Rows follow the order of the shown array in OnInitDialog. A typed value outside min–max is
// dropped without feedback; for example, a level of 0 or 42 is never sent.
const NumberSetting kSettings[] = {
    {19133, 19058, CustomEncoderVideoSkipFrameRateProperty, 0, 254, 3},
    {19135, 19060, CustomEncoderVideoAvgFrameRateProperty, 0, 85, 2},
    {60157, 19067, CustomEncoderVideoLevelProperty, 1, 41, 2},
    {0, 19070, CustomEncoderVideoBFramesProperty, 0, 0, 1},  // shown only: its button sends nothing
    {19137, 19080, CustomEncoderVideoQualityProperty, 0, 10000, 5},
    {19139, 19083, CustomEncoderVideoBitRateProperty, 0, 60000000, 8},
    {19140, 19086, CustomEncoderVideoPeakBitRateProperty, 0, 60000000, 8},
    {19141, 19089, CustomEncoderVideoTroughQualityProperty, 0, 60000000, 8},
    {19142, 19092, CustomEncoderVideoGopProperty, 0, 255, 3},
};

void OnInitDialog(HWND hwnd, ICustomProperty* p) {
  ULONG resolution = ReadProperty(p, CustomEncoderVideoResolutionProperty);
  ULONG skip = ReadProperty(p, CustomEncoderVideoSkipFrameRateProperty);
  ULONG average = ReadProperty(p, CustomEncoderVideoAvgFrameRateProperty);
  ULONG profile = ReadProperty(p, CustomEncoderVideoProfileProperty);
  ULONG level = ReadProperty(p, CustomEncoderVideoLevelProperty);
  ULONG entropy = ReadProperty(p, CustomEncoderVideoEntropyProperty);
  ULONG bframes = ReadProperty(p, CustomEncoderVideoBFramesProperty);
  ULONG mode = ReadProperty(p, CustomEncoderVideoBitRateModeProperty);
  ULONG quality = ReadProperty(p, CustomEncoderVideoQualityProperty);
  ULONG bitrate = ReadProperty(p, CustomEncoderVideoBitRateProperty);
  ULONG peak = ReadProperty(p, CustomEncoderVideoPeakBitRateProperty);
  ULONG trough = ReadProperty(p, CustomEncoderVideoTroughQualityProperty);
  ULONG gop = ReadProperty(p, CustomEncoderVideoGopProperty);
  ULONG aspect = ReadProperty(p, CustomEncoderVideoAspectRatioProperty);

  ShowResolution(hwnd, resolution);
  // This array must list its values in kSettings order, because index i pairs each value with row
  // i.
  const ULONG shown[9] = {skip, average, level, bframes, quality, bitrate, peak, trough, gop};
  for (int i = 0; i < 9; ++i) {
    SendDlgItemMessageA(hwnd, kSettings[i].edit, EM_LIMITTEXT, static_cast<WPARAM>(kSettings[i].limit), 0);
    SetItemNumber(hwnd, kSettings[i].edit, "%d", shown[i]);
  }
  // The aspect word holds x in its high 16 bits and y in its low 16. If either is zero, both show
  // 0.
  ULONG x = aspect >> 16, y = aspect & 0xFFFF;
  if (!x || !y) x = y = 0;
  SetItemNumber(hwnd, 19095, "%d", x);
  SetItemNumber(hwnd, 19055, "%d", y);

  // Profile and entropy offer one visible choice each. That choice is checked only when the stored
  // value is 0 or 1.
  for (int id : {19063, 19065, 19074}) ShowWindow(GetDlgItem(hwnd, id), SW_HIDE);
  if (profile <= 1) CheckDlgButton(hwnd, 19064, BST_CHECKED);
  if (entropy <= 1) CheckDlgButton(hwnd, 19073, BST_CHECKED);
  // A mode above 2 leaves every rate input in its template state.
  if (mode <= 2) ApplyRateMode(hwnd, static_cast<RateMode>(mode));
  // B-frames, control 19136 and both aspect edits are display-only.
  for (int id : {19070, 19136, 19095, 19055}) EnableWindow(GetDlgItem(hwnd, id), FALSE);
}

void OnCommand(HWND hwnd, ICustomProperty* p, int id) {
  switch (id) {
    // The visible profile and entropy buttons always write 1.
    case 19064:
      CheckRadioButton(hwnd, 19063, 19065, 19064);
      WriteProperty(p, CustomEncoderVideoProfileProperty, 1);
      return;
    case 19073:
      CheckRadioButton(hwnd, 19073, 19074, 19073);
      WriteProperty(p, CustomEncoderVideoEntropyProperty, 1);
      return;
    case 19076:
    case 19077:
    case 19078:
      ApplyRateMode(hwnd, static_cast<RateMode>(id - 19076));
      WriteProperty(p, CustomEncoderVideoBitRateModeProperty, static_cast<ULONG>(id - 19076));
      return;
    case 19132: {
      // Only an empty size is refused: a height past 12 bits carries into the width, and
      // the value read back shows what the driver now holds.
      ULONG width = ReadEditNumber(hwnd, 19052, kEditDecimal), height = ReadEditNumber(hwnd, 19054, kEditDecimal);
      // A zero comes from an empty field, text that does not convert, or a typed 0. For example,
      // 1920 by 1080 would be written as 1920*4096+1080 = 0x780438.
      if (width == 0 || height == 0) {
        Beep(523, 100);
        return;
      }
      WriteProperty(p, CustomEncoderVideoResolutionProperty, width * 4096 + height);
      ShowResolution(hwnd, ReadProperty(p, CustomEncoderVideoResolutionProperty));
      return;
    }
    case 19144:
      // A key frame request is a one-shot write of 1.
      WriteProperty(p, CustomEncoderVideoKeyFrameRequestProperty, 1);
      return;
  }
  // Any other id is looked up in kSettings. Rows with button 0 never match, so the B-frames value
  // is never sent, and an unknown id has no effect.
  for (const NumberSetting& s : kSettings) {
    if (s.button == 0 || s.button != id) continue;
    ULONG value = ReadEditNumber(hwnd, s.edit, kEditDecimal);
    if (value >= s.min && value <= s.max) WriteProperty(p, s.id, value);
    return;
  }
}

}  // namespace

INT_PTR CALLBACK EncoderPropertyDlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  ICustomProperty* p = LookupPageProperty(hwnd);
  if (!p) return FALSE;
  switch (message) {
    case WM_INITDIALOG:
      OnInitDialog(hwnd, p);
      return TRUE;
    case WM_COMMAND:
      if (HIWORD(wParam) == BN_CLICKED) OnCommand(hwnd, p, LOWORD(wParam));
      return TRUE;
    case WM_DESTROY:
    case WM_TIMER:
      return TRUE;
  }
  return FALSE;
}
