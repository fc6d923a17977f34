// The headless window manager: what the plug-in relies on of controls, dialogs, timers,
// hot keys and the string helpers, and that a person cannot act on what is hidden or
// disabled.
#include <gtest/gtest.h>

#include "platform/kernel/machine.h"
#include "platform/win32/win32_host.h"

namespace {

namespace win32 = platform::win32;

// A dialog of our own, with the message log of its procedure.
std::vector<std::string> g_messages;
// Logs each message it cares about as one text entry: WM_COMMAND as control id then notification
// code, WM_HSCROLL as code then position, WM_TIMER and WM_HOTKEY as their id, WM_INITDIALOG as its
// lParam. Tests compare g_messages to exact sequences, so logging another message kind changes
// every expected list.
INT_PTR CALLBACK LoggingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_COMMAND)
    g_messages.push_back("command " + std::to_string(LOWORD(wParam)) + " " + std::to_string(HIWORD(wParam)));
  else if (message == WM_TIMER)
    g_messages.push_back("timer " + std::to_string(wParam));
  else if (message == WM_HSCROLL)
    g_messages.push_back("scroll " + std::to_string(LOWORD(wParam)) + " " + std::to_string(HIWORD(wParam)));
  else if (message == WM_INITDIALOG)
    g_messages.push_back("init " + std::to_string(lParam));
  else if (message == WM_DESTROY)
    g_messages.push_back("destroy");
  else if (message == WM_HOTKEY)
    g_messages.push_back("hotkey " + std::to_string(wParam));
  // Every message, logged or not, is reported as handled.
  return TRUE;
}

// Ten controls, ids 10 to 19, placed in dialog units. WS_GROUP on 10 and 12 makes {10, 11} one
// radio group and {12} another. 14 is disabled, and 15 lacks WS_VISIBLE, so it is hidden.
const DLGITEMTEMPLATE_DATA kItems[] = {
    {WC_BUTTONA, "A", 10, BS_AUTORADIOBUTTON | WS_GROUP | WS_VISIBLE, 4, 4, 40, 10},
    {WC_BUTTONA, "B", 11, BS_AUTORADIOBUTTON | WS_VISIBLE, 4, 16, 40, 10},
    {WC_BUTTONA, "C", 12, BS_AUTORADIOBUTTON | WS_GROUP | WS_VISIBLE, 4, 28, 40, 10},
    {WC_BUTTONA, "Box", 13, BS_AUTOCHECKBOX | WS_VISIBLE, 50, 4, 40, 10},
    {WC_BUTTONA, "Off", 14, BS_AUTOCHECKBOX | WS_VISIBLE | WS_DISABLED, 50, 16, 40, 10},
    {WC_BUTTONA, "Hidden", 15, BS_PUSHBUTTON, 50, 28, 40, 10},
    {WC_EDITA, "", 16, ES_NUMBER | WS_VISIBLE | WS_TABSTOP, 4, 40, 40, 12},
    {WC_EDITA, "", 17, ES_UPPERCASE | WS_VISIBLE, 50, 40, 40, 12},
    {TRACKBAR_CLASSA, "", 18, TBS_HORZ | WS_VISIBLE, 4, 56, 100, 10},
    {WC_COMBOBOXA, "", 19, CBS_DROPDOWN | WS_VISIBLE, 4, 70, 60, 30},
};
// Dialog id 7 (the one MAKEINTRESOURCEA(7) asks for), 120 by 100 dialog units, child style so it
// sits inside the frame; the trailing 10 is the number of entries in kItems and must match it.
const DLGTEMPLATE_DATA kDialog[] = {{7, DS_CONTROL | WS_CHILD | WS_VISIBLE, 120, 100, "Consolas", 10, kItems, 10}};
// String 1 is five characters long, which is what LoadStringW returns for it below.
const STRINGTABLE_ENTRY kStrings[] = {{1, u"Title"}};
const MODULE_RESOURCES kResources = {kDialog, 1, kStrings, 1, nullptr, nullptr};
// This handle only keys the resources registered in SetUp; CreateDialogParamA and LoadStringW find
// kResources through it.
HINSTANCE const kModule = reinterpret_cast<HINSTANCE>(0x5000);

class UserTest : public ::testing::Test {
 protected:
  // The clock and window manager are reset first, so each test starts at time zero with no
  // windows, timers or hot keys. The log is cleared before the dialog is made, so "init 42" is
  // always its first entry.
  void SetUp() override {
    platform::kernel::ResetMachine();
    win32::ResetUser();
    RegisterModuleResources(kModule, &kResources);
    g_messages.clear();
    frame = win32::CreateFrameWindow("frame", 200, 100, 400, 300);
    // 42 reaches WM_INITDIALOG as lParam and is logged as "init 42".
    dlg = CreateDialogParamA(kModule, MAKEINTRESOURCEA(7), frame, LoggingProc, 42);
    ASSERT_NE(dlg, nullptr);
  }
  void TearDown() override {
    win32::ResetUser();
    UnregisterModuleResources(kModule);
  }
  HWND frame = nullptr, dlg = nullptr;
};

// For this font one horizontal dialog unit is 7/4 pixel and one vertical unit 15/8. The edit at
// (4, 40) lands at 4 x 7 / 4 = 7 and 40 x 15 / 8 = 75, offset by the frame's origin (200, 100).
TEST_F(UserTest, DialogsAreLaidOutInPixelsFromDialogUnits) {
  EXPECT_EQ(g_messages, (std::vector<std::string>{"init 42"}));
  RECT r;
  GetClientRect(dlg, &r);
  EXPECT_EQ(r.right, 210);   // 120 x 7 / 4
  EXPECT_EQ(r.bottom, 188);  // 100 x 15 / 8 = 187.5, rounded
  HWND edit = GetDlgItem(dlg, 16);
  RECT w;
  GetWindowRect(edit, &w);
  EXPECT_EQ(w.left, 200 + 7);
  EXPECT_EQ(w.top, 100 + 75);
  POINT p{w.left, w.bottom};
  ScreenToClient(dlg, &p);
  EXPECT_EQ(p.x, 7);
  EXPECT_EQ(p.y, 98);  // (40 + 12) x 15 / 8 = 97.5
  RECT m{4, 8, 8, 16};
  ASSERT_TRUE(MapDialogRect(dlg, &m));
  EXPECT_EQ(m.left, 7);
  // 16 x 15 / 8 = 30.
  EXPECT_EQ(m.bottom, 30);
  wchar_t unused;
  (void)unused;
  WCHAR title[16];
  // Five is the length of "Title" without its terminator.
  EXPECT_EQ(LoadStringW(kModule, 1, title, 16), 5);
}

TEST_F(UserTest, APersonActsOnlyOnVisibleEnabledControls) {
  EXPECT_FALSE(win32::Click(dlg, 14));  // disabled
  EXPECT_FALSE(win32::Click(dlg, 15));  // hidden
  ShowWindow(dlg, SW_HIDE);
  EXPECT_FALSE(win32::Click(dlg, 13));  // inside a hidden dialog
  ShowWindow(dlg, SW_SHOW);
  EnableWindow(dlg, FALSE);
  EXPECT_FALSE(win32::Type(dlg, 16, "1"));
  EnableWindow(dlg, TRUE);
  // Only "init 42" is logged, so none of the refused actions sent a WM_COMMAND.
  EXPECT_TRUE(g_messages.size() == 1);
  // A program may still click what a person cannot see.
  SendDlgItemMessageA(dlg, 15, BM_CLICK, 0, 0);
  // The last entry is still the hidden button's, so a program click on the disabled button
  // notifies nothing.
  SendDlgItemMessageA(dlg, 14, BM_CLICK, 0, 0);
  EXPECT_EQ(g_messages.back(), "command 15 0");
}

// Clicking an already checked radio button (10 twice) still notifies each time with code 0.
// Checking 12 leaves 10 checked because the WS_GROUP on 12 ends the first group.
TEST_F(UserTest, ButtonsToggleSelectAndNotify) {
  ASSERT_TRUE(win32::Click(dlg, 11));
  ASSERT_TRUE(win32::Click(dlg, 10));
  ASSERT_TRUE(win32::Click(dlg, 10));
  ASSERT_TRUE(win32::Click(dlg, 12));
  ASSERT_TRUE(win32::Click(dlg, 13));
  EXPECT_TRUE(IsDlgButtonChecked(dlg, 10));  // 12 starts its own group
  EXPECT_FALSE(IsDlgButtonChecked(dlg, 11));
  EXPECT_TRUE(IsDlgButtonChecked(dlg, 12));
  EXPECT_TRUE(IsDlgButtonChecked(dlg, 13));
  EXPECT_EQ(g_messages, (std::vector<std::string>{"init 42", "command 11 0", "command 10 0", "command 10 0",
                                                  "command 12 0", "command 13 0"}));
  // Setting a check from the program notifies no one.
  CheckRadioButton(dlg, 10, 12, 11);
  EXPECT_FALSE(IsDlgButtonChecked(dlg, 10));
  EXPECT_TRUE(IsDlgButtonChecked(dlg, 11));
  EXPECT_EQ(g_messages.size(), 6u);
}

TEST_F(UserTest, EditsFilterTypingAndKeepTheirLimit) {
  // With a limit of 3, the number-only edit keeps "1", "2" and "3" from "1a2-345": letters and the
  // minus sign are dropped, and "4" and "5" fall beyond the limit.
  SendDlgItemMessageA(dlg, 16, EM_LIMITTEXT, 3, 0);
  ASSERT_TRUE(win32::Type(dlg, 16, "1a2-345"));
  EXPECT_EQ(win32::TextOf(GetDlgItem(dlg, 16)), "123");
  ASSERT_TRUE(win32::Paste(dlg, 16, "-99x"));
  // Unlike the typed minus sign, the pasted one is kept; the text ends three characters long.
  EXPECT_EQ(win32::TextOf(GetDlgItem(dlg, 16)), "-99");
  ASSERT_TRUE(win32::Type(dlg, 17, "ab1"));
  EXPECT_EQ(win32::TextOf(GetDlgItem(dlg, 17)), "AB1");
  char buf[3];
  // A buffer of 3 holds two characters and the terminator, and the return value counts only the
  // two.
  EXPECT_EQ(GetDlgItemTextA(dlg, 17, buf, 3), 2u);
  EXPECT_STREQ(buf, "AB");
  // The limit binds the user, not the program.
  SetDlgItemTextA(dlg, 16, "123456");
  EXPECT_EQ(win32::TextOf(GetDlgItem(dlg, 16)), "123456");
}

// Range 0..255, so position 300 is clamped to 255. In the log, 0 is TB_LINEUP, 2 TB_PAGEUP, 4
// TB_THUMBPOSITION, 5 TB_THUMBTRACK and 8 TB_ENDTRACK. Each key sends its code and then an
// end-track. The drag reports 10, then 500 clamped to 255, then the final position and an
// end-track.
TEST_F(UserTest, TrackbarKeysAndDragsScrollTheParent) {
  SendDlgItemMessageA(dlg, 18, TBM_SETRANGE, TRUE, MAKELONG(0, 255));
  SendDlgItemMessageA(dlg, 18, TBM_SETLINESIZE, 0, 4);
  SendDlgItemMessageA(dlg, 18, TBM_SETPAGESIZE, 0, 16);
  SendDlgItemMessageA(dlg, 18, TBM_SETPOS, TRUE, 300);
  EXPECT_EQ(SendDlgItemMessageA(dlg, 18, TBM_GETPOS, 0, 0), 255);
  g_messages.clear();
  ASSERT_TRUE(win32::TrackKey(dlg, 18, win32::Key::PageUp));
  ASSERT_TRUE(win32::TrackKey(dlg, 18, win32::Key::Left));
  ASSERT_TRUE(win32::TrackDrag(dlg, 18, {10, 500}));
  EXPECT_EQ(g_messages, (std::vector<std::string>{"scroll 2 0", "scroll 8 0", "scroll 0 0", "scroll 8 0", "scroll 5 10",
                                                  "scroll 5 255", "scroll 4 255", "scroll 8 0"}));
}

TEST_F(UserTest, CombosSelectAndNotifyOnlyWhenAPersonChooses) {
  HWND combo = GetDlgItem(dlg, 19);
  EXPECT_EQ(SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("one")), 0);
  EXPECT_EQ(SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("two")), 1);
  // Index 5 is past both items: CB_ERR, and nothing is selected.
  EXPECT_EQ(SendMessageA(combo, CB_SETCURSEL, 5, 0), CB_ERR);
  EXPECT_EQ(SendMessageA(combo, CB_GETCURSEL, 0, 0), CB_ERR);
  EXPECT_EQ(SendMessageA(combo, CB_SETCURSEL, 1, 0), 1);
  // Selecting from the program sent nothing; only "init 42" is logged.
  EXPECT_EQ(g_messages.size(), 1u);
  ASSERT_TRUE(win32::ComboSelect(dlg, 19, 0));
  // Code 1 is CBN_SELCHANGE.
  EXPECT_EQ(g_messages.back(), "command 19 1");
  EXPECT_FALSE(win32::ComboSelect(dlg, 19, 2));
}

// Timers 0 and 2 both fall due at 100 ms and fire in the order they were set. The interrupt clock
// counts 100-ns units, so 100 ms is 1,000,000.
TEST_F(UserTest, TimersFireOnTheMachineClockInOrderAndStopWithTheirWindow) {
  g_messages.clear();
  SetTimer(dlg, 0, 100, nullptr);
  SetTimer(dlg, 1, 1000, nullptr);
  SetTimer(dlg, 2, 100, nullptr);
  win32::RunFor(99);
  EXPECT_TRUE(g_messages.empty());
  win32::RunFor(1);
  EXPECT_EQ(g_messages, (std::vector<std::string>{"timer 0", "timer 2"}));
  EXPECT_EQ(platform::kernel::InterruptTimeNow(), 100 * 10000);
  KillTimer(dlg, 2);
  EXPECT_FALSE(KillTimer(dlg, 2));
  g_messages.clear();
  win32::RunFor(900);
  // From 100 to 1000 ms timer 0 fires at 200, 300 ... 1000 (nine times), and timer 1 fires once at
  // 1000, after timer 0's tick there.
  EXPECT_EQ(g_messages.size(), 10u);
  EXPECT_EQ(g_messages.back(), "timer 1");
  // Setting a timer again restarts it.
  SetTimer(dlg, 0, 500, nullptr);
  g_messages.clear();
  win32::RunFor(499);
  // The restarted timer is next due at 1000 + 500 = 1500, so 499 ms later nothing has fired.
  EXPECT_TRUE(g_messages.empty());
  // Destroying the frame destroys the dialog inside it too, which logs "destroy" and removes its
  // timers.
  DestroyWindow(frame);
  EXPECT_EQ(g_messages, (std::vector<std::string>{"destroy"}));
  EXPECT_TRUE(win32::Timers().empty());
  EXPECT_FALSE(IsWindow(dlg));
  EXPECT_TRUE(win32::LiveWindows().empty());
}

// RunUntil stops at the timer message after which its condition holds, the clock at
// that timer's time; a condition that never holds takes it to its bound.
TEST_F(UserTest, RunUntilStopsAtTheTickItWaitsForOrAtItsBound) {
  g_messages.clear();
  SetTimer(dlg, 0, 100, nullptr);
  SetTimer(dlg, 1, 1000, nullptr);
  // Timer 1 fires at 1000 ms after timer 0's tenth tick, so the condition first holds there:
  // eleven entries, clock at 1000 ms.
  auto ticked = [] { return !g_messages.empty() && g_messages.back() == "timer 1"; };
  EXPECT_TRUE(win32::RunUntil(ticked, 10000));
  EXPECT_EQ(platform::kernel::InterruptTimeNow(), 1000 * 10000);
  EXPECT_EQ(g_messages.size(), 11u);
  g_messages.clear();
  // Over 1000..1250 ms only timer 0 falls due, at 1100 and 1200. The clock then stops at the
  // bound.
  EXPECT_FALSE(win32::RunUntil([] { return false; }, 250));
  EXPECT_EQ(platform::kernel::InterruptTimeNow(), 1250 * 10000);
  EXPECT_EQ(g_messages, (std::vector<std::string>{"timer 0", "timer 0"}));
}

TEST_F(UserTest, HotKeysAreSystemWideAndLeaveWithTheirWindow) {
  HWND other = CreateDialogParamA(kModule, MAKEINTRESOURCEA(7), frame, LoggingProc, 1);
  // A hot key is taken by its modifiers and key, so the second registration fails even without
  // MOD_NOREPEAT.
  ASSERT_TRUE(RegisterHotKey(dlg, 1, MOD_CONTROL | MOD_NOREPEAT, 'D'));
  EXPECT_FALSE(RegisterHotKey(other, 1, MOD_CONTROL, 'D'));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HOTKEY_ALREADY_REGISTERED));
  g_messages.clear();
  ASSERT_TRUE(win32::PressHotKey(MOD_CONTROL, 'D'));
  EXPECT_EQ(g_messages, (std::vector<std::string>{"hotkey 1"}));
  EXPECT_FALSE(win32::PressHotKey(MOD_CONTROL, 'E'));
  DestroyWindow(dlg);
  // Destroying the window freed its hot key, so the other dialog can now register it.
  EXPECT_TRUE(RegisterHotKey(other, 1, MOD_CONTROL, 'D'));
}

// v starts at 99 so every case shows what is written: failures write 0. "0x0x1F" stops after
// "0x0". "0xFFFFFFFF" and "4294967297" (2^32 + 1) wrap modulo 2^32 to -1 and 1. Without
// STIF_SUPPORT_HEX, parsing stops at "x" or "f".
TEST(StrToIntExA, ConvertsAsTheShellDoes) {
  struct Case {
    const char* text;
    DWORD flags;
    BOOL ok;
    int value;
  } const cases[] = {
      {"12abc", STIF_DEFAULT, TRUE, 12},    {"  -7", STIF_DEFAULT, TRUE, -7},
      {"+5", STIF_DEFAULT, TRUE, 5},        {"1f", STIF_DEFAULT, TRUE, 1},
      {"0x1f", STIF_SUPPORT_HEX, TRUE, 31}, {"0x0x1F", STIF_SUPPORT_HEX, TRUE, 0},
      {"0x", STIF_SUPPORT_HEX, FALSE, 0},   {"0xFFFFFFFF", STIF_SUPPORT_HEX, TRUE, -1},
      {"", STIF_DEFAULT, FALSE, 0},         {"abc", STIF_DEFAULT, FALSE, 0},
      {"0x10", STIF_DEFAULT, TRUE, 0},      {"4294967297", STIF_DEFAULT, TRUE, 1},
  };
  for (const Case& c : cases) {
    int v = 99;
    EXPECT_EQ(StrToIntExA(c.text, c.flags, &v), c.ok) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
}

TEST(StringCchPrintfA, CutsWhatDoesNotFit) {
  char buf[8];
  EXPECT_EQ(StringCchPrintfA(buf, sizeof buf, "%d", 1234), S_OK);
  EXPECT_STREQ(buf, "1234");
  // Eight characters hold seven and the terminator, so the ten-digit string is cut to "0123456"
  // and the error is returned.
  EXPECT_EQ(StringCchPrintfA(buf, sizeof buf, "%s", "0123456789"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_STREQ(buf, "0123456");
}

}  // namespace
