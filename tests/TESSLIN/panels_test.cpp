// The four panels driven as a person would: what each shows from the driver's values and
// exactly which requests each action sends.
#include "tests/TESSLIN/plugin_fixture.h"

namespace tesslin_test {
namespace {

// Fixture holding one filter and one frame for tests that need a single page; tests that loop over
// cases build their own Filter and PropertyFrame instead.
class PanelTest : public PluginTest {
 protected:
  // Opens the page on `filter` and returns the panel, its requests so far forgotten.
  HWND Open(WORD panel, int tab = 0) {
    OpenPageOn(filter);
    HWND h = Panel(panel);
    if (tab) {
      EXPECT_TRUE(win32::Click(frame.page(), tab));
    }
    filter.driver.ClearLog();
    return h;
  }
  // Opens on the fixture's own frame; OpenPage runs the 100 ms creation tick, so the panels exist
  // afterwards.
  void OpenPageOn(Filter& f) { OpenPage(frame, f); }
  // TakeLog returns the requests and empties the log, so consecutive Log() calls each see only
  // what happened in between.
  Requests Log() { return filter.driver.TakeLog(); }

  // Declared before frame, so the frame is destroyed first and the page closes while its filter
  // still exists.
  Filter filter;
  com::PropertyFrame frame;
};

// ---- Device panel ------------------------------------------------------------------------------

TEST_F(PanelTest, DevicePanelReadsItsTenValuesThenTheAudioInputAgain) {
  // Passing false and then calling RunFor(100) lets the test clear the log just before creation,
  // so the log starts with the creation reads.
  OpenPage(frame, filter, false);
  filter.driver.ClearLog();
  win32::RunFor(100);
  Requests log = filter.driver.TakeLog();
  // Identity, then the device panel's reads (the others follow).
  Requests device(log.begin(), log.begin() + 12);
  EXPECT_EQ(device, (Requests{Get(0), Get(201), Get(255), Get(9), Get(276), Get(232), Get(244), Get(245), Get(275),
                              Get(251), Get(234), Get(255)}));
}

struct DeviceInit {
  // These four values are stored as properties 201, 232, 9 and 255, in that order.
  ULONG video, autoScan, mask, audio;
  int videoRadio;       // 0: none
  bool audio1, audio2;  // enabled
  bool mixersVisible;
  int audioRadio;  // 0: none
};

// In these cases the pressed video radio is 33001 + video for 0 to 6, 33008 whenever autoScan is
// 1, and none for 7. The pressed audio radio is 36001 + audio for 0 to 4, and none for 5. Only
// mask 0x1F shows the radios 36003 to 36005.
TEST_F(PanelTest, DevicePanelShowsInputsAndAudioAvailability) {
  const DeviceInit cases[] = {
      {3, 1, 0x03, 0, 33008, false, false, false, 36001},  // auto selection wins; 3 still blocks audio
      {7, 0, 0x03, 1, 0, true, true, false, 36002},
      {5, 0, 0x1F, 4, 33006, true, true, true, 36005},
      {0, 0, 0x1E, 0, 33001, false, true, false, 36001},
      {0, 0, 0x03, 2, 33001, true, true, false, 36003},
      {2, 0, 0x03, 5, 33003, false, false, false, 0},
      {6, 0, 0x00, 0, 33007, false, false, false, 36001},
      // Composite and S-video carry no embedded or line-in sound either; SDI and DVI-D do.
      {5, 0, 0x03, 1, 33006, false, false, false, 36002},
      {6, 0, 0x03, 1, 33007, false, false, false, 36002},
      {4, 0, 0x03, 0, 33005, true, true, false, 36001},
      {1, 0, 0x02, 0, 33002, false, true, false, 36001},
  };
  for (const DeviceInit& c : cases) {
    SCOPED_TRACE(::testing::Message() << "video " << c.video << " auto " << c.autoScan << " mask " << c.mask);
    Filter f;
    // A fresh filter per case, so no earlier case's values remain.
    f.driver.Values({{201, c.video}, {232, c.autoScan}, {9, c.mask}, {255, c.audio}});
    com::PropertyFrame fr;
    OpenPage(fr, f);
    HWND d = Panel(19003);
    // Every video radio is display-only: pressed from the driver's value but never enabled.
    for (int id = 33001; id <= 33008; ++id) {
      EXPECT_EQ(Checked(d, id), id == c.videoRadio) << id;
      EXPECT_FALSE(Enabled(d, id)) << id;
    }
    EXPECT_EQ(Enabled(d, 36001), c.audio1);
    EXPECT_EQ(Enabled(d, 36002), c.audio2);
    for (int id = 36003; id <= 36005; ++id) EXPECT_EQ(Visible(d, id), c.mixersVisible) << id;
    for (int id = 36001; id <= 36005; ++id) EXPECT_EQ(Checked(d, id), id == c.audioRadio) << id;
    // 31050 to 31058 are shown, disabled and unchecked in every case.
    for (int id = 31050; id <= 31058; ++id) {
      EXPECT_TRUE(Visible(d, id));
      EXPECT_FALSE(Enabled(d, id));
      EXPECT_FALSE(Checked(d, id));
    }
    // 33020 is visible but disabled in every case; whether it is ticked comes from property 234
    // (see the next test).
    EXPECT_TRUE(Visible(d, 33020));
    EXPECT_FALSE(Enabled(d, 33020));
    fr.Close();
  }
}

TEST_F(PanelTest, DevicePanelTicksItsBoxesFromTheDriversValues) {
  struct Case {
    ULONG vertical, horizontal, sog, source;
  } const cases[] = {{1, 0, 0, 1}, {0, 7, 0, 0}, {0, 0, 1, 2}, {0, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.vertical << c.horizontal << c.sog << c.source);
    Filter f;
    f.driver.Values({{244, c.vertical}, {245, c.horizontal}, {234, c.sog}, {276, c.source}});
    com::PropertyFrame fr;
    OpenPage(fr, f);
    HWND d = Panel(19003);
    // 244, 245 and 234 tick their boxes on any nonzero value; 276 ticks 33023 only when it is
    // exactly 1, so 2 leaves it clear.
    EXPECT_EQ(Checked(d, 35005), c.vertical != 0);
    EXPECT_EQ(Checked(d, 35006), c.horizontal != 0);
    EXPECT_EQ(Checked(d, 33020), c.sog != 0);
    EXPECT_EQ(Checked(d, 33023), c.source == 1);
    fr.Close();
  }
}

TEST_F(PanelTest, TrackbarsTakeTheirStepsRangesAndPositions) {
  // 204 carries the high bit as a flag beside 300; the receiver's gain trackbar must show 300
  // without it.
  filter.driver.Values({{251, 77}, {204, 0x80000000u | 300}, {219, 20}});
  HWND d = Open(19003);
  // The receiver panel is hidden behind the device tab but already created, so its trackbars are
  // set up too.
  HWND r = Panel(19008);
  struct Bar {
    HWND dialog;
    int id, line, page, max, pos;
  } const bars[] = {{d, 19118, 4, 4, 255, 77}, {r, 34001, 8, 8, 511, 300}, {r, 34004, 4, 4, 63, 20}};
  // Every range starts at 0: the device volume runs to 255 in steps of 4, receiver gain to 511 in
  // steps of 8, and phase to 63 in steps of 4.
  for (const Bar& b : bars) {
    HWND t = GetDlgItem(b.dialog, b.id);
    EXPECT_EQ(SendMessageA(t, TBM_GETLINESIZE, 0, 0), b.line) << b.id;
    EXPECT_EQ(SendMessageA(t, TBM_GETPAGESIZE, 0, 0), b.page) << b.id;
    EXPECT_EQ(SendMessageA(t, TBM_GETRANGEMIN, 0, 0), 0) << b.id;
    EXPECT_EQ(SendMessageA(t, TBM_GETRANGEMAX, 0, 0), b.max) << b.id;
    EXPECT_EQ(win32::TrackbarPos(t), b.pos) << b.id;
  }
  EXPECT_EQ(Text(d, 19121), "77");
  // Automatic gain: the box ticked, the level shown without the flag and not to be moved.
  EXPECT_TRUE(Checked(r, 34000));
  EXPECT_EQ(Text(r, 34002), "300");
  EXPECT_FALSE(Enabled(r, 34001));
  EXPECT_FALSE(Enabled(r, 34002));
  EXPECT_FALSE(Checked(r, 34003));
  // The phase text is padded to three characters: 20 appears as " 20".
  EXPECT_EQ(Text(r, 34005), " 20");
  // With no high bit on 219, box 34003 is clear and phase's trackbar and text stay enabled.
  EXPECT_TRUE(Enabled(r, 34004));
  EXPECT_TRUE(Enabled(r, 34005));
  // The arrow keys move the volume's thumb one line without a request.
  ASSERT_TRUE(win32::TrackKey(d, 19118, win32::Key::Right));
  EXPECT_EQ(win32::TrackbarPos(GetDlgItem(d, 19118)), 81);
  EXPECT_TRUE(Log().empty());
}

TEST_F(PanelTest, DevicePanelClicksSendOneSetEach) {
  // Mask 0x1F makes all five audio inputs clickable.
  filter.driver.Values({{9, 0x1F}, {275, 0}});
  HWND d = Open(19003);
  struct Click {
    int id;
    Requests sent;
  } const clicks[] = {
      {31066, {Set(275, 1)}}, {31067, {Set(275, 2)}}, {31067, {Set(275, 2)}}, {31065, {Set(275, 0)}},
      {35005, {Set(244, 1)}}, {35005, {Set(244, 0)}}, {35006, {Set(245, 1)}}, {33023, {Set(276, 1)}},
      {33023, {Set(276, 0)}}, {36003, {Set(255, 2)}}, {36005, {Set(255, 4)}}, {36001, {Set(255, 0)}},
  };
  // Every click sends exactly one Set, even a repeat of the same choice (31067 twice). The boxes
  // toggle: 35005 sends 1 then 0, and 33023 does the same on 276. Audio radio 36001 + n sends 255
  // = n, so 36005 gives 4.
  for (const Click& c : clicks) {
    ASSERT_TRUE(win32::Click(d, c.id)) << c.id;
    EXPECT_EQ(Log(), c.sent) << c.id;
  }
  // After the last click, the radio group shows the input chosen last.
  EXPECT_TRUE(Checked(d, 36001));
  EXPECT_FALSE(Checked(d, 36005));
  // Display-only controls take no clicks.
  for (int id : {33001, 33008, 33020, 31050, 31055}) EXPECT_FALSE(win32::Click(d, id)) << id;
  EXPECT_TRUE(Log().empty());
}

// Each step reads the driver's 251 first and starts from that value, not from the thumb. PageUp
// subtracts 4 down to a floor of 0 (2 gives 0). PageDown adds 4 up to a ceiling of 255 (251 and
// 253 give 255). A value above the range stays above it on PageUp (300 gives 296). Left, Down,
// Home and End send nothing and leave the text alone.
TEST_F(PanelTest, VolumeStepsStartFromTheDriversValue) {
  struct Step {
    ULONG start;
    win32::Key key;
    Requests sent;
    const char* shown;
  } const steps[] = {
      {2, win32::Key::PageUp, {Get(251), Set(251, 0)}, "0"},
      {250, win32::Key::PageDown, {Get(251), Set(251, 254)}, "254"},
      {251, win32::Key::PageDown, {Get(251), Set(251, 255)}, "255"},
      {253, win32::Key::PageDown, {Get(251), Set(251, 255)}, "255"},
      {300, win32::Key::PageDown, {Get(251), Set(251, 255)}, "255"},
      {300, win32::Key::PageUp, {Get(251), Set(251, 296)}, "296"},
      {4, win32::Key::PageUp, {Get(251), Set(251, 0)}, "0"},
      {100, win32::Key::PageUp, {Get(251), Set(251, 96)}, "96"},
      {100, win32::Key::PageDown, {Get(251), Set(251, 104)}, "104"},
      {100, win32::Key::Left, {}, "100"},
      {100, win32::Key::Down, {}, "100"},
      {100, win32::Key::Home, {}, "100"},
      {100, win32::Key::End, {}, "100"},
  };
  // A fresh filter and frame per step, so each starts from its own stored value.
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << s.start << " key " << static_cast<int>(s.key));
    Filter f;
    f.driver.Store(251, s.start);
    com::PropertyFrame fr;
    OpenPage(fr, f);
    HWND d = Panel(19003);
    f.driver.ClearLog();
    ASSERT_TRUE(win32::TrackKey(d, 19118, s.key));
    EXPECT_EQ(f.driver.TakeLog(), s.sent);
    EXPECT_EQ(Text(d, 19121), s.shown);
    fr.Close();
  }
}

TEST_F(PanelTest, VolumeShowsTheDriversValueAndDragsSendEveryMove) {
  filter.driver.Store(251, 300);
  HWND d = Open(19003);
  EXPECT_EQ(Text(d, 19121), "300");
  // 300 shows as its own text while the thumb stops at the range's 255.
  EXPECT_EQ(win32::TrackbarPos(GetDlgItem(d, 19118)), 255);
  // Dragging through 10, 20 and 30 sends one Set per position plus one more with the final 30,
  // four in all; the text and the stored value follow the last.
  ASSERT_TRUE(win32::TrackDrag(d, 19118, {10, 20, 30}));
  EXPECT_EQ(Log(), (Requests{Set(251, 10), Set(251, 20), Set(251, 30), Set(251, 30)}));
  EXPECT_EQ(Text(d, 19121), "30");
  EXPECT_EQ(filter.driver.Stored(251), 30u);
}

TEST_F(PanelTest, CtrlDRevealsTheRegisterDebugGroup) {
  HWND d = Open(19003);
  // The ten controls of the register group, hidden until the hot key.
  const int debug[] = {40000, 40001, 40002, 40003, 40004, 40005, 40006, 40007, 40008, 40009};
  for (int id : debug) EXPECT_FALSE(Visible(d, id)) << id;
  // While the group is hidden, both the click and the typing fail.
  EXPECT_FALSE(win32::Click(d, 40006));
  EXPECT_FALSE(win32::Type(d, 40001, "1f"));
  // The device panel registers one hot key, on its own window.
  ASSERT_EQ(win32::HotKeys().size(), 1u);
  EXPECT_EQ(win32::HotKeys()[0].hwnd, d);
  // Only its own hot key reveals the group.
  SendMessageA(d, WM_HOTKEY, 2, MAKELPARAM(MOD_CONTROL, 'D'));
  for (int id : debug) EXPECT_FALSE(Visible(d, id)) << id;
  // Ctrl+D, pressed through the registered key, shows all ten controls; no request is sent for it.
  ASSERT_TRUE(win32::PressHotKey(MOD_CONTROL, 'D'));
  for (int id : debug) EXPECT_TRUE(Visible(d, id)) << id;
  // The register edit holds 8 characters, one 32-bit word in hex digits.
  EXPECT_EQ(win32::EditLimit(GetDlgItem(d, 40001)), 8);
  EXPECT_TRUE(Log().empty());

  // Each action types into edits by id, presses one button, then checks the requests and the
  // reformatted texts. Edits keep their text from earlier actions, so each row builds on the ones
  // before.
  struct Action {
    std::map<int, std::string> typed;
    int button;
    Requests sent;
    std::map<int, std::string> shown;
  } const actions[] = {
      {{{40001, "1f"}}, 40008, {Set(950, 31), Get(952)}, {{40001, "0000001F"}, {40002, "00000000"}}},
      {{{40001, "0x1F"}}, 40008, {Set(950, 0), Get(952)}, {{40001, "00000000"}}},
      {{{40001, ""}}, 40008, {Set(950, 0), Get(952)}, {{40001, "00000000"}}},
      {{{40001, "a0"}, {40002, "ffffffff"}},
       40009,
       {Set(950, 160), Set(951, 0xFFFFFFFF), Set(952, 0xFFFFFFFF)},
       {{40001, "000000A0"}, {40002, "FFFFFFFF"}}},
      {{{40003, "a0"}, {40004, "12"}},
       40006,
       {Set(953, 160), Set(954, 18), Get(956)},
       {{40003, "000000A0"}, {40004, "00000012"}, {40005, "00000000"}}},
      {{{40003, "a2"}, {40004, "10"}, {40005, "7"}},
       40007,
       {Set(953, 162), Set(954, 16), Set(955, 7), Set(956, 7)},
       {{40005, "00000007"}}},
  };
  // "1f" reads as hex 31, while "0x1F" and "" read as 0. 40008 sends Set(950), then reads 952 into
  // 40002. 40009 writes 950, 951, then 952 with 40002's word. 40006 writes 953 and 954, then reads
  // 956 into 40005. 40007 writes 953 to 955, then 956 with 40005's word. Texts come back as eight
  // upper-case hex digits: "a0" becomes "000000A0".
  for (const Action& a : actions) {
    SCOPED_TRACE(a.button);
    for (auto& [id, text] : a.typed) ASSERT_TRUE(win32::Type(d, id, text));
    ASSERT_TRUE(win32::Click(d, a.button));
    EXPECT_EQ(Log(), a.sent);
    for (auto& [id, text] : a.shown) EXPECT_EQ(Text(d, id), text) << id;
  }
}

TEST_F(PanelTest, TheHotKeyAsksForNoRepeatOnNewerSystemsOnly) {
  for (DWORD major : {10u, 6u}) {
    // ResetUser drops the hot key the previous pass's panel held, so each pass registers afresh.
    win32::ResetUser();
    // The two passes run as Windows 10.0 and as 6.1, build 7601.
    win32::SetOsVersion(major, major == 6 ? 1 : 0, 7601);
    Filter f;
    com::PropertyFrame fr;
    OpenPage(fr, f);
    // The key recorded as registered is plain MOD_CONTROL either way. Only the requested modifiers
    // add MOD_NOREPEAT, and only when the major version is above 6.
    ASSERT_EQ(win32::HotKeys().size(), 1u);
    EXPECT_EQ(win32::HotKeys()[0].modifiers, static_cast<UINT>(MOD_CONTROL));
    EXPECT_EQ(win32::HotKeys()[0].requested,
              major > 6 ? static_cast<UINT>(MOD_CONTROL | MOD_NOREPEAT) : static_cast<UINT>(MOD_CONTROL));
    // 0x44 is the virtual-key code of 'D'.
    EXPECT_EQ(win32::HotKeys()[0].key, 0x44u);
    fr.Close();
  }
}

// ---- Driver panel ------------------------------------------------------------------------------

TEST_F(PanelTest, DriverPanelShowsOptionsAndSendsItsSwitches) {
  // 233 holds 1280 in its high half with a zero low half, yet its fields 37020 and 37021 show 0.
  // 242, with both halves set, fills 37023 and 37024 as 1920 and 1080. 238 = 5 ticks its box as
  // any nonzero value does, and 278 = 1 presses 19129.
  filter.driver.Values({{220, 1}, {209, 1}, {238, 5}, {233, 1280u << 16}, {242, (1920u << 16) | 1080}, {278, 1}});
  HWND d = Open(19005, 19123);
  EXPECT_TRUE(Checked(d, 1114));
  EXPECT_FALSE(Checked(d, 1113));
  EXPECT_TRUE(Checked(d, 35009));
  EXPECT_TRUE(Checked(d, 35011));
  EXPECT_TRUE(Checked(d, 1134));
  EXPECT_EQ(Text(d, 37020), "0");
  EXPECT_EQ(Text(d, 37021), "0");
  EXPECT_EQ(Text(d, 37023), "1920");
  EXPECT_EQ(Text(d, 37024), "1080");
  EXPECT_TRUE(Checked(d, 19129));
  EXPECT_FALSE(Checked(d, 19124));
  EXPECT_TRUE(Enabled(d, 1112));
  // These boxes and fields only display the driver's values; a click on any of them fails.
  for (int id : {1132, 1134, 35009, 35010, 35011, 35012, 35013, 37020, 37021, 37022, 37023, 37024, 37025})
    EXPECT_FALSE(win32::Click(d, id)) << id;

  struct Click {
    int id;
    Requests sent;
  } const clicks[] = {
      {1114, {Set(220, 0)}}, {1114, {Set(220, 1)}}, {1113, {Set(218, 1)}},  {1113, {Set(218, 0)}},
      {1112, {Set(215, 1)}}, {1112, {Set(215, 0)}}, {19124, {Set(278, 0)}}, {19129, {Set(278, 1)}},
  };
  // Each click sends one Set. 1114, 1113 and 1112 toggle their property (1114 starts ticked, so
  // its first click sends 0), and the two range radios send 0 and 1.
  for (const Click& c : clicks) {
    ASSERT_TRUE(win32::Click(d, c.id));
    EXPECT_EQ(Log(), c.sent) << c.id;
  }
}

TEST_F(PanelTest, DriverPanelTicksEachBoxFromItsOwnProperty) {
  const std::pair<ULONG, int> boxes[] = {{220, 1114},  {218, 1113},  {215, 1112},  {233, 1132},  {242, 1134},
                                         {209, 35009}, {214, 35010}, {238, 35011}, {272, 35012}, {273, 35013}};
  // One property is set to 1 per pass and all others are left unset. Only its own box is ticked,
  // so no box reads another box's property.
  for (auto [id, box] : boxes) {
    SCOPED_TRACE(id);
    Filter f;
    f.driver.Store(id, 1);
    com::PropertyFrame fr;
    OpenPage(fr, f);
    HWND d = Panel(19005);
    for (auto [other, otherBox] : boxes) EXPECT_EQ(Checked(d, otherBox), otherBox == box) << otherBox;
    fr.Close();
  }
}

TEST_F(PanelTest, DriverPanelRangeRadiosFollowTheDriver) {
  for (ULONG range : {0u, 1u, 5u}) {
    Filter f;
    f.driver.Store(278, range);
    com::PropertyFrame fr;
    OpenPage(fr, f);
    HWND d = Panel(19005);
    // 19129 is pressed for exactly 1, and 19124 for anything else, 0 and 5 alike.
    EXPECT_EQ(Checked(d, 19129), range == 1) << range;
    EXPECT_EQ(Checked(d, 19124), range != 1) << range;
    fr.Close();
  }
}

// ---- Encoder panel -----------------------------------------------------------------------------

TEST_F(PanelTest, EncoderSetButtonsSendOnlyValuesInRange) {
  // Opened on the encoder tab, so its controls can take typing and clicks.
  HWND e = Open(19013, 19130);
  struct Entry {
    int edit, button;
    const char* text;
    bool paste;
    Requests sent;
  } const entries[] = {
      {19058, 19133, "254", false, {Set(402, 254)}},
      {19058, 19133, "255", false, {}},
      {19060, 19135, "85", false, {Set(422, 85)}},
      {19060, 19135, "86", false, {}},
      {19067, 60157, "0", false, {}},
      {19067, 60157, "1", false, {Set(414, 1)}},
      {19067, 60157, "41", false, {Set(414, 41)}},
      {19067, 60157, "42", false, {}},
      {19083, 19139, "60000000", false, {}},  // VBR: the bitrate is not enabled...
  };
  // Each set button sends only values within its range: 19058 up to 254, 19060 up to 85, 19067
  // from 1 to 41. Outside the range the click is accepted but nothing is sent.
  for (const Entry& x : entries) {
    SCOPED_TRACE(::testing::Message() << x.edit << " " << x.text);
    // A failed Type means a disabled edit, and nothing can be sent from it.
    if (!win32::Type(e, x.edit, x.text)) {
      EXPECT_TRUE(x.sent.empty());
      continue;
    }
    ASSERT_TRUE(win32::Click(e, x.button));
    EXPECT_EQ(Log(), x.sent);
  }
  // CBR sends 407 = 1 and enables the bitrate edit for the rows that follow.
  ASSERT_TRUE(win32::Click(e, 19077));  // CBR
  EXPECT_EQ(Log(), (Requests{Set(407, 1)}));
  // In CBR, 19083 sends up to 60000000 and 19092 from 0 to 255. Pasted text skips the edit's digit
  // filter: "-1" reads as 0xFFFFFFFF and is refused, "12abc" reads as 12, and an empty edit sends
  // 0.
  const Entry more[] = {
      {19083, 19139, "60000000", false, {Set(403, 60000000)}},
      {19083, 19139, "60000001", false, {}},
      {19092, 19142, "255", false, {Set(405, 255)}},
      {19092, 19142, "256", false, {}},
      {19092, 19142, "-1", true, {}},
      {19092, 19142, "12abc", true, {Set(405, 12)}},
      {19092, 19142, "", false, {Set(405, 0)}},
  };
  for (const Entry& x : more) {
    SCOPED_TRACE(::testing::Message() << x.edit << " " << x.text);
    ASSERT_TRUE(x.paste ? win32::Paste(e, x.edit, x.text) : win32::Type(e, x.edit, x.text));
    ASSERT_TRUE(win32::Click(e, x.button));
    EXPECT_EQ(Log(), x.sent);
  }
  // No Log() call until the end, so the whole sequence is checked at once. ABR sends 407 = 2, and
  // 19086 and 19089 each refuse 60000001. VBR sends 407 = 0, and 19080 takes 10000 but refuses
  // 10001.
  ASSERT_TRUE(win32::Click(e, 19078));  // ABR
  ASSERT_TRUE(win32::Type(e, 19086, "60000001"));
  ASSERT_TRUE(win32::Click(e, 19140));
  ASSERT_TRUE(win32::Type(e, 19089, "60000001"));
  ASSERT_TRUE(win32::Click(e, 19141));
  ASSERT_TRUE(win32::Type(e, 19086, "8000000"));
  ASSERT_TRUE(win32::Click(e, 19140));
  ASSERT_TRUE(win32::Type(e, 19089, "60000000"));
  ASSERT_TRUE(win32::Click(e, 19141));
  ASSERT_TRUE(win32::Click(e, 19076));  // VBR
  ASSERT_TRUE(win32::Type(e, 19080, "10000"));
  ASSERT_TRUE(win32::Click(e, 19137));
  ASSERT_TRUE(win32::Type(e, 19080, "10001"));
  ASSERT_TRUE(win32::Click(e, 19137));
  EXPECT_EQ(Log(), (Requests{Set(407, 2), Set(409, 8000000), Set(410, 60000000), Set(407, 0), Set(404, 10000)}));
  // The fake driver keeps 403 with FakeCustomDriver::kFlag beside the 60000000 that the CBR row
  // set.
  EXPECT_EQ(filter.driver.Stored(403), 60000000u | FakeCustomDriver::kFlag);
}

TEST_F(PanelTest, EncoderResolutionIsSentReadBackOrRefusedWithABeep) {
  // 401 packs the width above bit 12 and the height in the low 12 bits, so the edits start at 1920
  // and 1080.
  filter.driver.Store(401, (1920u << 12) | 1080);
  HWND e = Open(19013, 19130);
  EXPECT_EQ(Text(e, 19052), "1920");
  EXPECT_EQ(Text(e, 19054), "1080");
  struct Case {
    const char* width;
    const char* height;
    Requests sent;
    const char* shownWidth;
    const char* shownHeight;  // a refused size beeps and leaves the typed text
  } const cases[] = {
      {"1280", "720", {Set(401, 1280 * 4096 + 720), Get(401)}, "1280", "720"},
      {"0", "720", {}, "0", "720"},
      {"1280", "", {}, "1280", ""},
      // A height past 12 bits carries into the width, and the read-back shows it.
      {"1920", "4100", {Set(401, 1920 * 4096 + 4100), Get(401)}, "1921", "4"},
      // A width past 12 bits leaves the width field 0: the read-back shows no size.
      {"4096", "1080", {Set(401, 4096 * 4096 + 1080), Get(401)}, "0", "0"},
      // Too large for 32 bits: refused, not wrapped round to 1 x 720 or 720 x 4095.
      {"4294967297", "720", {}, "4294967297", "720"},
      {"720", "4294971391", {}, "720", "4294971391"},
      {"4095", "4095", {Set(401, 4095 * 4096 + 4095), Get(401)}, "4095", "4095"},
  };
  // A sent size is written, then read back, and the edits show the read-back. 1920 x 4100 gives
  // 1920*4096 + 4100 = 1921*4096 + 4, shown as 1921 and 4. 4096 x 1080 gives 2^24 + 1080, whose
  // 12-bit width field is 0, so both edits show 0. Width 0, an empty height, 2^32 + 1 and 2^32 +
  // 4095 are refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height);
    // Beeps are cleared per case, so each check sees only that case's beeps.
    win32::ClearBeeps();
    ASSERT_TRUE(win32::Type(e, 19052, c.width));
    ASSERT_TRUE(win32::Type(e, 19054, c.height));
    ASSERT_TRUE(win32::Click(e, 19132));
    EXPECT_EQ(Log(), c.sent);
    std::vector<win32::BeepRecord> beeps;
    // A refused size beeps once with these arguments; a sent one is silent.
    if (c.sent.empty()) beeps.push_back({523, 100});
    EXPECT_EQ(win32::Beeps(), beeps);
    EXPECT_EQ(Text(e, 19052), c.shownWidth);
    EXPECT_EQ(Text(e, 19054), c.shownHeight);
  }
}

TEST_F(PanelTest, EncoderShowsAResolutionOrAspectOnlyWhenBothFieldsAreSet) {
  struct Case {
    ULONG resolution, aspect;
    const char *width, *height, *x, *y;
  } const cases[] = {
      {(1920u << 12) | 1080, (16u << 16) | 9, "1920", "1080", "16", "9"},
      {1920u << 12, 16u << 16, "0", "0", "0", "0"},
      {1080, 9, "0", "0", "0", "0"},
      {0xFFFFFF, (255u << 16) | 1, "4095", "4095", "255", "1"},
  };
  // Each pair of edits is filled only when both packed fields are nonzero: 1920 << 12 with height
  // 0 shows 0 and 0, and 1080 alone does too. 0xFFFFFF is the largest pair, 4095 x 4095. The
  // aspect packs x in the high 16 bits and y in the low 16.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.resolution << " " << c.aspect);
    Filter f;
    f.driver.Values({{401, c.resolution}, {413, c.aspect}});
    com::PropertyFrame fr;
    OpenPage(fr, f);
    HWND e = Panel(19013);
    EXPECT_EQ(Text(e, 19052), c.width);
    EXPECT_EQ(Text(e, 19054), c.height);
    EXPECT_EQ(Text(e, 19095), c.x);
    EXPECT_EQ(Text(e, 19055), c.y);
    fr.Close();
  }
}

TEST_F(PanelTest, EncoderEditsTakeTheirTextLimits) {
  HWND e = Open(19013, 19130);
  const std::pair<int, int> limits[] = {
      {19058, 3}, {19060, 2}, {19067, 2},     {19070, 1},     {19080, 5},     {19083, 8},     {19086, 8},
      {19089, 8}, {19092, 3}, {19052, 30000}, {19054, 30000}, {19095, 30000}, {19055, 30000},
  };
  // The 30000 limits sit on the size and aspect edits; the others hold only as many characters as
  // their values need.
  for (auto [edit, limit] : limits) EXPECT_EQ(win32::EditLimit(GetDlgItem(e, edit)), limit) << edit;
  // Typing past the limit keeps only the first two characters: "855" becomes "85".
  ASSERT_TRUE(win32::Type(e, 19060, "855"));
  EXPECT_EQ(Text(e, 19060), "85");
  HWND r = Panel(19008);
  // The receiver's custom-width edit holds 4 characters.
  EXPECT_EQ(win32::EditLimit(GetDlgItem(r, 37008)), 4);
}

TEST_F(PanelTest, EncoderFailedReadsShowBaselineCavlcAndVbr) {
  // Reads of 412, 415 and 407 fail with STATUS_UNSUCCESSFUL, so the values stored on the next line
  // are never seen.
  for (ULONG id : {412u, 415u, 407u}) filter.driver.Fail(id, false, STATUS_UNSUCCESSFUL);
  filter.driver.Values({{412, 2}, {415, 2}, {407, 1}});
  HWND e = Open(19013, 19130);
  // On failed reads the panel falls back to 19064, 19073 and the VBR radio 19076. The quality
  // inputs are enabled; the bitrate and peak inputs are disabled.
  EXPECT_TRUE(Checked(e, 19064));
  EXPECT_TRUE(Checked(e, 19073));
  EXPECT_TRUE(Checked(e, 19076));
  EXPECT_FALSE(Checked(e, 19077));
  EXPECT_TRUE(Enabled(e, 19080));
  EXPECT_TRUE(Enabled(e, 19137));
  for (int id : {19083, 19139, 19086, 19140, 19089, 19141}) EXPECT_FALSE(Enabled(e, id)) << id;
}

// One rate mode: the value stored as 407, the radio it should press (0: none), and whether the
// quality, bitrate and peak inputs are enabled.
struct RateModeCase {
  ULONG mode;
  int radio;
  bool quality, bitrate, peak;
};

TEST_F(PanelTest, EncoderRateModeChoosesTheEnabledInputs) {
  const RateModeCase cases[] = {
      {0, 19076, true, false, false},
      {1, 19077, false, true, false},
      {2, 19078, false, true, true},
      {3, 0, true, true, true},  // left as the template has it
  };
  // Mode 0 is VBR with only quality, 1 is CBR with only bitrate, and 2 is ABR with bitrate and
  // peak; 3 presses no radio and enables all of them.
  for (const RateModeCase& c : cases) {
    SCOPED_TRACE(c.mode);
    Filter f;
    // 412 = 2 and 415 = 1 are stored so the profile checks at the end hold in every case.
    f.driver.Values({{407, c.mode}, {412, 2}, {415, 1}});
    com::PropertyFrame fr;
    OpenPage(fr, f);
    HWND e = Panel(19013);
    for (int id = 19076; id <= 19078; ++id) EXPECT_EQ(Checked(e, id), id == c.radio) << id;
    EXPECT_EQ(Enabled(e, 19080), c.quality);
    EXPECT_EQ(Enabled(e, 19137), c.quality);
    EXPECT_EQ(Enabled(e, 19083), c.bitrate);
    EXPECT_EQ(Enabled(e, 19139), c.bitrate);
    for (int id : {19086, 19140, 19089, 19141}) EXPECT_EQ(Enabled(e, id), c.peak) << id;
    EXPECT_FALSE(Checked(e, 19064));  // profile 2 presses no profile radio
    EXPECT_TRUE(Checked(e, 19073));
    fr.Close();
  }
}

TEST_F(PanelTest, EncoderHiddenAndDisabledControlsTakeNoInput) {
  HWND e = Open(19013, 19130);
  // These three are hidden, and a click on them fails.
  for (int id : {19063, 19065, 19074}) {
    EXPECT_FALSE(Visible(e, id)) << id;
    EXPECT_FALSE(win32::Click(e, id)) << id;
  }
  EXPECT_FALSE(win32::Type(e, 19070, "1"));
  EXPECT_FALSE(win32::Click(e, 19136));
  EXPECT_FALSE(win32::Type(e, 19095, "16"));
  EXPECT_FALSE(win32::Type(e, 19055, "9"));
  // Typing into or clicking these four fails because they are disabled.
  for (int id : {19070, 19136, 19095, 19055}) EXPECT_FALSE(Enabled(e, id)) << id;
  // A command from no control (id 0) is no set button.
  SendMessageA(e, WM_COMMAND, MAKEWPARAM(0, BN_CLICKED), 0);
  // Five clicks give four requests, two of them Set(406, 1); 19064 and 19073 send 412 = 1 and 415
  // = 1.
  ASSERT_TRUE(win32::Click(e, 19143));
  ASSERT_TRUE(win32::Click(e, 19144));
  ASSERT_TRUE(win32::Click(e, 19144));
  ASSERT_TRUE(win32::Click(e, 19064));
  ASSERT_TRUE(win32::Click(e, 19073));
  EXPECT_EQ(Log(), (Requests{Set(406, 1), Set(406, 1), Set(412, 1), Set(415, 1)}));
  EXPECT_EQ(filter.driver.Stored(406), 1u);
  // Typing keeps to the edit's limit and to digits.
  ASSERT_TRUE(win32::Type(e, 19058, "1x2345"));
  EXPECT_EQ(Text(e, 19058), "123");
}

// ---- Receiver panel ----------------------------------------------------------------------------

TEST_F(PanelTest, ReceiverPanelReadsOnCreationAndOnEveryTick) {
  OpenPage(frame, filter, false);
  filter.driver.ClearLog();
  win32::RunFor(100);
  Requests log = filter.driver.TakeLog();
  // Requests 12 to 23 follow the identity read and the device panel's 11 reads.
  Requests receiver(log.begin() + 12, log.begin() + 24);
  EXPECT_EQ(receiver, (Requests{Get(201), Get(232), Get(240), Get(248), Get(224), Get(225), Get(231), Get(204),
                                Get(219), Get(270), Get(277), Get(279)}));
  HWND r = Panel(19008);
  // The list holds exactly these two entries, in this order.
  EXPECT_EQ(win32::ComboItems(GetDlgItem(r, 1122)), (std::vector<std::string>{"STANDARD", "TALVEX QRDN"}));

  // Each row sets the input (201) and the signal (230), and lists the requests the receiver's tick
  // must send.
  struct Tick {
    ULONG input, signal;
    Requests sent;
  } const ticks[] = {
      {2, 1, {Get(232), Get(201), Get(230), Get(231), Get(221), Get(222)}},
      {3, 1, {Get(232), Get(201), Get(230), Get(231), Get(221), Get(222)}},
      {3, 0, {Get(232), Get(201), Get(230), Get(231)}},
      {0, 1, {Get(232), Get(201), Get(230), Get(231)}},
  };
  for (const Tick& t : ticks) {
    filter.driver.Values({{201, t.input}, {230, t.signal}});
    // With the panels created at 100 ms, the page ticks at 1000, 2000 ms and so on, and the
    // receiver at 1100, 2100 ms. 900 ms bring the page's tick, ClearLog drops it, and 100 ms more
    // bring the receiver's tick alone.
    win32::RunFor(900);  // the page's status tick comes first
    filter.driver.ClearLog();
    win32::RunFor(100);
    EXPECT_EQ(filter.driver.TakeLog(), t.sent) << t.input << " " << t.signal;
    // Input 2 or 3 with a signal adds reads of 221 and 222 and enables 1115. Input 3 without a
    // signal, or input 0 with one, reads only the four.
    EXPECT_EQ(Enabled(r, 1115), t.signal && (t.input == 2 || t.input == 3));
  }
  // Destroying the receiver panel stops its timer: the next 2100 ms bring page ticks only, and
  // none of those reads 232.
  DestroyWindow(r);
  filter.driver.ClearLog();
  win32::RunFor(100);
  win32::RunFor(2000);
  for (const std::string& req : filter.driver.Log()) EXPECT_NE(req, Get(232));
}

// The receiver's controls are hidden, so its handlers are reached by messages as the
// controls would send them, not by a person.
class ReceiverTest : public PanelTest {
 protected:
  // Sends the BN_CLICKED a button would send, with the control's handle as lParam, so the panel
  // handles it even though the button is hidden.
  void Clicked(HWND r, int id) {
    SendMessageA(r, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(r, id)));
  }
  // Sends a trackbar's WM_HSCROLL, with the scroll code in the low word and the position in the
  // high word.
  void Scrolled(HWND r, int id, int code, int pos) {
    SendMessageA(r, WM_HSCROLL, MAKEWPARAM(code, pos), reinterpret_cast<LPARAM>(GetDlgItem(r, id)));
  }
  // The receiver panel of a page opened on a filter holding `values`, its requests so far
  // forgotten (the panel's first tick is still 900 ms away).
  HWND OpenOn(Filter& f, com::PropertyFrame& fr, std::initializer_list<std::pair<const ULONG, ULONG>> values) {
    // The values are stored before the page opens, so the panel's creation reads them.
    f.driver.Values(values);
    OpenPage(fr, f);
    f.driver.ClearLog();
    return Panel(19008);
  }
};

TEST_F(ReceiverTest, ColourRangeButtonsPackTheModeIntoTheInputsField) {
  struct Case {
    ULONG input, autoScan, word;
    int button;
    ULONG sent;  // 0xFFFFFFFF: nothing sent
  } const cases[] = {
      {0, 0, 0x12345, 38001, 0x12000},    {0, 0, 0x12000, 38002, 0x12101},    {1, 0, 0x12345, 38003, 0x12022},
      {1, 0, 0x00FFF, 38001, 0x00000},    {2, 0, 0x12345, 38001, 0x10345},    {2, 0, 0x10345, 38003, 0x12345},
      {3, 0, 0x12345, 38003, 0x22345},    {3, 0, 0xF2345, 38002, 0x12345},    {4, 0, 0x12345, 38003, 0xFFFFFFFF},
      {7, 0, 0x12345, 38001, 0xFFFFFFFF}, {0, 1, 0x12345, 38003, 0xFFFFFFFF},
  };
  HWND r = Open(19008, 19119);
  // Every click reads 201, 232 and 231. For inputs 0 to 3 without auto selection, it rewrites only
  // that input's field of 231 with 0, 1 or 2 for 38001 to 38003 and keeps the other bits. Inputs 0
  // and 1 share the low 12 bits, set to 0x000, 0x101 or 0x022; input 2 takes bits 12 to 15 and
  // input 3 bits 16 to 19. Input 4, input 7 or autoScan 1 send no Set.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "input " << c.input << " auto " << c.autoScan << " button " << c.button);
    // The same panel is reused; only the driver's words change between cases.
    filter.driver.Values({{201, c.input}, {232, c.autoScan}, {231, c.word}});
    Clicked(r, c.button);
    Requests sent{Get(201), Get(232), Get(231)};
    if (c.sent != 0xFFFFFFFF) sent.push_back(Set(231, c.sent));
    EXPECT_EQ(Log(), sent);
  }
}

TEST_F(ReceiverTest, EveryTickSelectsTheColourRangeOfTheCurrentInput) {
  struct Case {
    ULONG autoScan, input, word;
    int selected;  // 0: none
  } const cases[] = {
      {0, 3, 0x20000, 38003}, {0, 3, 0x10000, 38002}, {0, 3, 0x02022, 38001}, {0, 3, 0x30000, 0},
      {0, 2, 0x02000, 38003}, {0, 2, 0x20001, 38001}, {0, 0, 0x00022, 38003}, {0, 1, 0x00101, 38002},
      {0, 5, 0x22222, 38001}, {1, 3, 0x20000, 0},
  };
  HWND r = Open(19008, 19119);
  // Each tick reads the current input's field. For input 3, bits 16 to 19 give 2, 1, 0 as 38003,
  // 38002, 38001, and 3 as none; input 2 uses bits 12 to 15. For inputs 0 and 1, 0x022 gives 38003
  // and 0x101 gives 38002. Input 5 selects 38001. Auto selection presses none of the three and
  // disables all of them.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "auto " << c.autoScan << " input " << c.input << " word " << c.word);
    filter.driver.Values({{232, c.autoScan}, {201, c.input}, {231, c.word}});
    // All three are pre-checked, so a tick that fails to clear the unselected ones is caught.
    for (int id = 38001; id <= 38003; ++id) CheckDlgButton(r, id, BST_CHECKED);
    // 1000 ms span one receiver tick wherever the clock stands.
    win32::RunFor(1000);
    for (int id = 38001; id <= 38003; ++id) {
      EXPECT_EQ(Checked(r, id), id == c.selected) << id;
      EXPECT_EQ(Enabled(r, id), !c.autoScan) << id;
    }
  }
}

TEST_F(ReceiverTest, GainAndPhaseStepFromTheDriversWholeWord) {
  struct Case {
    int trackbar;
    ULONG word;
    int code, pos;
    Requests sent;
    const char* shown;  // null: unchanged
  } const cases[] = {
      {34001, 100, TB_PAGEUP, 0, {Get(204), Set(204, 92)}, " 92"},
      {34001, 100, TB_PAGEDOWN, 0, {Get(204), Set(204, 108)}, "108"},
      {34001, 7, TB_PAGEUP, 0, {Get(204), Set(204, 0)}, "  0"},
      {34001, 503, TB_PAGEDOWN, 0, {Get(204), Set(204, 511)}, "511"},
      {34001, 504, TB_PAGEDOWN, 0, {Get(204), Set(204, 511)}, "511"},
      {34001, 600, TB_PAGEUP, 0, {Get(204), Set(204, 592)}, "592"},
      // The automatic bit stays on a step down and is lost on a step up.
      {34001, 0x80000064, TB_PAGEUP, 0, {Get(204), Set(204, 0x8000005C)}, "-2147483556"},
      {34001, 0x80000064, TB_PAGEDOWN, 0, {Get(204), Set(204, 511)}, "511"},
      {34001, 100, TB_THUMBTRACK, 300, {Set(204, 300)}, "300"},
      {34001, 100, TB_THUMBPOSITION, 301, {Set(204, 301)}, "301"},
      {34004, 40, TB_PAGEUP, 0, {Get(219), Set(219, 36)}, " 36"},
      {34004, 40, TB_PAGEDOWN, 0, {Get(219), Set(219, 44)}, " 44"},
      {34004, 3, TB_PAGEUP, 0, {Get(219), Set(219, 0)}, "  0"},
      {34004, 59, TB_PAGEDOWN, 0, {Get(219), Set(219, 63)}, " 63"},
      {34004, 60, TB_PAGEDOWN, 0, {Get(219), Set(219, 63)}, " 63"},
      {34004, 0x80000020, TB_PAGEUP, 0, {Get(219), Set(219, 0x8000001C)}, "-2147483620"},
      {34004, 0x80000020, TB_PAGEDOWN, 0, {Get(219), Set(219, 63)}, " 63"},
      {34004, 40, TB_THUMBTRACK, 40, {Set(219, 40)}, " 40"},
  };
  HWND r = Open(19008, 19119);
  // PageUp subtracts a line of 8 (34001) or 4 (34004) down to a floor of 0; PageDown adds it up to
  // a ceiling of 511 or 63. Both start from the driver's whole word: 0x80000064 - 8 = 0x8000005C
  // is sent and shown as the signed -2147483556, while PageDown from a flagged word is capped to
  // 511. Thumb codes send their position without reading. 600 PageUp gives 592.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.trackbar << " word " << c.word << " code " << c.code);
    int text = c.trackbar == 34001 ? 34002 : 34005;
    filter.driver.Values({{204, c.word}, {219, c.word}});
    // "?" goes in first, so the check shows the handler wrote the text itself.
    SetDlgItemTextA(r, text, "?");
    Scrolled(r, c.trackbar, c.code, c.pos);
    EXPECT_EQ(Log(), c.sent);
    EXPECT_EQ(Text(r, text), c.shown);
  }
  // The other codes read, send and show nothing.
  for (int trackbar : {34001, 34004})
    for (int code : {TB_LINEUP, TB_LINEDOWN, TB_TOP, TB_BOTTOM, TB_ENDTRACK}) {
      // Here the "?" must remain as it was placed.
      SetDlgItemTextA(r, trackbar == 34001 ? 34002 : 34005, "?");
      Scrolled(r, trackbar, code, 9);
      EXPECT_TRUE(Log().empty()) << trackbar << " " << code;
      EXPECT_EQ(Text(r, trackbar == 34001 ? 34002 : 34005), "?");
    }
}

TEST_F(ReceiverTest, RadioGroupsShowAndSendTheirPositions) {
  struct Init {
    ULONG eq, bandwidth, aspect;
    int eqRadio, bandwidthRadio, aspectRadio;  // 0: none
  } const inits[] = {
      {0, 0, 0, 41001, 41005, 37001},
      {2, 5, 6, 41003, 41010, 37007},
      {1, 3, 4, 41002, 41008, 37005},
      {3, 6, 7, 0, 0, 0},
  };
  // In each group the pressed radio is the first id + value, within range; the values just past
  // the range (eq 3, bandwidth 6, aspect 7) press nothing.
  for (const Init& c : inits) {
    SCOPED_TRACE(::testing::Message() << c.eq << " " << c.bandwidth << " " << c.aspect);
    Filter f;
    com::PropertyFrame fr;
    HWND r = OpenOn(f, fr, {{240, c.eq}, {248, c.bandwidth}, {224, c.aspect}});
    for (int id = 41001; id <= 41003; ++id) EXPECT_EQ(Checked(r, id), id == c.eqRadio) << id;
    for (int id = 41005; id <= 41010; ++id) EXPECT_EQ(Checked(r, id), id == c.bandwidthRadio) << id;
    for (int id = 37001; id <= 37007; ++id) EXPECT_EQ(Checked(r, id), id == c.aspectRadio) << id;
    fr.Close();
  }

  HWND r = Open(19008, 19119);
  // Each radio, clicked by message, sends its index in its group.
  for (int i = 0; i < 6; ++i) {
    Clicked(r, 41005 + i);
    EXPECT_EQ(Log(), (Requests{Set(248, static_cast<ULONG>(i))})) << 41005 + i;
  }
  for (int i = 0; i < 7; ++i) {
    Clicked(r, 37001 + i);
    EXPECT_EQ(Log(), (Requests{Set(224, static_cast<ULONG>(i))})) << 37001 + i;
  }
  // The cable buttons select the one clicked and clear the other two themselves.
  for (int i : {2, 0, 1}) {
    // All three are pre-checked, so the click must clear the other two.
    for (int id = 41001; id <= 41003; ++id) CheckDlgButton(r, id, BST_CHECKED);
    Clicked(r, 41001 + i);
    EXPECT_EQ(Log(), (Requests{Set(240, static_cast<ULONG>(i))})) << 41001 + i;
    for (int id = 41001; id <= 41003; ++id) EXPECT_EQ(Checked(r, id), id == 41001 + i) << id;
  }
}

TEST_F(ReceiverTest, OffsetAndAspectControlsFollowTheInputFromInitOn) {
  const int controls[] = {1120,  1121,  1115,  1116,  1117,  1118,  1119,  37001,
                          37002, 37003, 37004, 37005, 37006, 37007, 37008, 37009};
  for (ULONG input : {0u, 1u, 2u, 3u, 4u, 6u}) {
    SCOPED_TRACE(input);
    Filter f;
    com::PropertyFrame fr;
    // No signal: the first tick will disable everything, so only the creation decides.
    HWND r = OpenOn(f, fr, {{201, input}, {230, 0}});
    // Only inputs 2 and 3 enable the sixteen controls at creation; inputs 0, 1, 4 and 6 leave them
    // disabled.
    bool offered = input == 2 || input == 3;
    for (int id : controls) EXPECT_EQ(Enabled(r, id), offered) << id;
    // The offset text starts at "(0, 0)" whatever the input.
    EXPECT_EQ(Text(r, 1121), "(0, 0)");
    // The receiver was created at 100 ms, so 1000 ms more reach its first tick at 1100 ms. With no
    // signal, that tick disables all sixteen controls.
    win32::RunFor(1000);
    for (int id : controls) EXPECT_FALSE(Enabled(r, id)) << id;
    fr.Close();
  }
}

TEST_F(ReceiverTest, HandlersSendTheirValues) {
  // 219 carries the high bit; 270 = 1 selects the second combo entry.
  filter.driver.Values({{201, 2}, {204, 100}, {219, 0x80000000u | 9}, {225, 1440}, {270, 1}});
  HWND r = Open(19008, 19119);
  EXPECT_EQ(Text(r, 37008), "1440");
  EXPECT_EQ(win32::ComboSelection(GetDlgItem(r, 1122)), 1);
  // The phase text shows 9 with the flag stripped.
  EXPECT_EQ(Text(r, 34005), "  9");

  // Unchecked, then clicked: the panel reads 219 and writes it back without the flag, which
  // enables phase's trackbar and text.
  CheckDlgButton(r, 34003, BST_UNCHECKED);
  Clicked(r, 34003);
  EXPECT_EQ(Log(), (Requests{Get(219), Set(219, 9)}));
  EXPECT_TRUE(Enabled(r, 34004));
  EXPECT_TRUE(Enabled(r, 34005));

  // Ticking 34000 reads 204 and writes it with the high bit added, and clearing the box removes
  // that bit; trackbar 34001 is enabled only while the box is clear.
  CheckDlgButton(r, 34000, BST_CHECKED);
  Clicked(r, 34000);
  EXPECT_EQ(Log(), (Requests{Get(204), Set(204, 0x80000000u | 100)}));
  EXPECT_FALSE(Enabled(r, 34001));
  CheckDlgButton(r, 34000, BST_UNCHECKED);
  Clicked(r, 34000);
  EXPECT_EQ(Log(), (Requests{Get(204), Set(204, 100)}));
  EXPECT_TRUE(Enabled(r, 34001));

  // The custom width: any number but 0 is sent; 0 (or no number) sounds the panel's beep.
  struct Width {
    const char* text;
    Requests sent;
  } const widths[] = {
      {"1440", {Set(225, 1440)}}, {"0", {}}, {"", {}}, {"x", {}}, {"-5", {Set(225, 0xFFFFFFFB)}}, {"9", {Set(225, 9)}},
  };
  // "-5" is sent as its 32-bit pattern 0xFFFFFFFB; each refused text beeps once.
  for (const Width& w : widths) {
    SCOPED_TRACE(w.text);
    win32::ClearBeeps();
    SetDlgItemTextA(r, 37008, w.text);
    Clicked(r, 37009);
    EXPECT_EQ(Log(), w.sent);
    std::vector<win32::BeepRecord> beeps;
    if (w.sent.empty()) beeps.push_back({523, 100});
    EXPECT_EQ(win32::Beeps(), beeps);
  }

  struct Offset {
    int button;
    Requests sent;
    const char* shown;
  } const offsets[] = {
      {1115, {Get(221), Get(222), Set(222, 1)}, "(0, 1)"},
      {1116, {Get(221), Get(222), Set(222, 0xFFFFFFFF)}, "(0, -1)"},
      {1117, {Get(221), Get(222), Set(221, 1)}, "(1, 0)"},
      {1118, {Get(221), Get(222), Set(221, 0xFFFFFFFF)}, "(-1, 0)"},
      {1119, {Set(221, 0), Set(222, 0)}, "(0, 0)"},
  };
  // 1115 to 1118 read both offsets and step one of them by one: 222 up and down, then 221 up and
  // down. 1119 writes both as 0 without reading. The text shows (221, 222) as signed numbers, so
  // 0xFFFFFFFF appears as -1.
  for (const Offset& o : offsets) {
    SetDlgItemTextA(r, 1121, "?");
    // Focus is cleared first, so the check below proves the click puts it back on the panel.
    SetFocus(nullptr);
    Clicked(r, o.button);
    EXPECT_EQ(Log(), o.sent) << o.button;
    EXPECT_EQ(Text(r, 1121), o.shown) << o.button;
    EXPECT_EQ(GetFocus(), r) << o.button;
  }

  // CB_SETCURSEL sends no notification of its own, so the CBN_SELCHANGE is sent by hand.
  SendDlgItemMessageA(r, 1122, CB_SETCURSEL, 1, 0);
  SendMessageA(r, WM_COMMAND, MAKEWPARAM(1122, CBN_SELCHANGE), reinterpret_cast<LPARAM>(GetDlgItem(r, 1122)));
  EXPECT_EQ(Log(), (Requests{Set(270, 1)}));
  // 38007, ticked, sends 277 = 1; 38010, ticked, sends 279 = 0.
  CheckDlgButton(r, 38007, BST_CHECKED);
  Clicked(r, 38007);
  CheckDlgButton(r, 38010, BST_CHECKED);
  Clicked(r, 38010);
  EXPECT_EQ(Log(), (Requests{Set(277, 1), Set(279, 0)}));
}

// ---- Every numeric edit ---------------------------------------------------------------------------

// One rule reads every number typed into an edit, in every panel: at most 15 characters,
// decimal or hexadecimal digits, a negative number as its 32-bit pattern, and text that is
// no number or a number no 32-bit word holds as 0. The texts go in as a program puts them
// (no limit) and the buttons are pressed by message, the receiver's controls being hidden.
TEST_F(PanelTest, EveryNumericEditReadsItsTextByOneRule) {
  OpenPageOn(filter);
  HWND device = Panel(19003), receiver = Panel(19008), encoder = Panel(19013);
  // All three panels are needed, and a missing one ends the test.
  ASSERT_TRUE(device && receiver && encoder);
  // Does what ReceiverTest::Clicked does, for any panel.
  auto press = [](HWND panel, int id) {
    SendMessageA(panel, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(panel, id)));
  };
  struct Case {
    const char* text;
    ULONG decimal, hex;  // the word each radix reads
  } const cases[] = {
      {"41", 41, 0x41},
      {"12a", 12, 0x12A},
      {" 12", 12, 0},  // the hexadecimal digits follow the panel's own prefix at once
      {"0x1F", 0, 0},
      {"", 0, 0},
      {"-1", 0xFFFFFFFF, 0},
      {"4294967295", 0xFFFFFFFF, 0},
      {"4294967296", 0, 0},
      {"4294967297", 0, 0},
      {"-2147483648", 0x80000000, 0},
      {"-2147483649", 0, 0},
      {"-4294967295", 0, 0},  // not 1
      // Blanks and a sign ahead of the digits are read past by both the conversion and the
      // range test: a number too large stays refused, not wrapped round to 1.
      {" 4294967297", 0, 0},
      {"\t4294967297", 0, 0},
      {"+4294967297", 0, 0},
      {" +4294967297", 0, 0},
      {" -2147483649", 0, 0},
      {"+4294967295", 0xFFFFFFFF, 0},
      {" +41", 41, 0},
      {"FFFFFFFF", 0, 0xFFFFFFFF},
      {"1FFFFFFFF", 1, 0},
      {"000000000000012", 12, 0x12},            // leading zeros count for nothing
      {"0000000000000123", 12, 0x12},           // the 16th character is not read
      {"000000000004294967297", 4294, 0x4294},  // nor are the digits past 15
      {"000004294967295", 0xFFFFFFFF, 0},
      {"000004294967296", 0, 0},
  };
  // Traced: "1FFFFFFFF" reads as decimal 1, stopping at the F, and as hex 0, since it is past 32
  // bits. "000000000004294967297" keeps its first 15 characters, 000000000004294, which give 4294
  // and 0x4294.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "\"" << c.text << "\"");
    // d is the decimal reading; every row but the register edit's uses it.
    const ULONG d = c.decimal;
    struct Edit {
      HWND panel;
      int edit, button;
      Requests sent;
      bool beepsWhenNothingIsSent;
    } const edits[] = {
        {encoder, 19067, 60157, d >= 1 && d <= 41 ? Requests{Set(414, d)} : Requests{}, false},
        {encoder, 19092, 19142, d <= 255 ? Requests{Set(405, d)} : Requests{}, false},
        {encoder, 19052, 19132, d ? Requests{Set(401, d * 4096u + 720u), Get(401)} : Requests{}, true},
        {receiver, 37008, 37009, d ? Requests{Set(225, d)} : Requests{}, true},
        {device, 40001, 40008, {Set(950, c.hex), Get(952)}, false},
    };
    // 19067 sends 1 to 41, and 19092 up to 255. 19052 and 37008 send any nonzero value and beep
    // otherwise. 40001 always sends its hex word. For 19052, d * 4096u + 720u wraps in 32-bit
    // ULONG arithmetic: for d = 0xFFFFFFFF the expected word is 0xFFFFF2D0.
    for (const Edit& e : edits) {
      SCOPED_TRACE(e.edit);
      // The resolution button reads the height too; resetting it to 720 on every pass fixes the
      // low 12 bits the expected Set carries.
      SetDlgItemTextA(encoder, 19054, "720");
      // SetDlgItemTextA bypasses the edit's limit and digit filter, so the whole text reaches the
      // panel's reading.
      SetDlgItemTextA(e.panel, e.edit, c.text);
      // The log and beeps are cleared per edit, so each row sees only its own press.
      filter.driver.ClearLog();
      win32::ClearBeeps();
      press(e.panel, e.button);
      EXPECT_EQ(Log(), e.sent);
      std::vector<win32::BeepRecord> beeps;
      if (e.sent.empty() && e.beepsWhenNothingIsSent) beeps.push_back({523, 100});
      EXPECT_EQ(win32::Beeps(), beeps);
    }
  }
}

}  // namespace
}  // namespace tesslin_test
