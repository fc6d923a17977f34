// The property page as a capture application shows it: activation, the panels created
// 100 ms later, the tab buttons, the status display once a second, and what remains after
// the page is closed.
#include "tests/TESSLIN/plugin_fixture.h"

#include "TESSLIN/tesslin_config.h"

namespace tesslin_test {
namespace {

// Dialog template ids of the four panels, kept in tab order: device, receiver, driver, encoder.
// kPanels[i] is the panel that kTabs[i] shows, and the tab loop in TabsShowExactlyOnePanel relies
// on that pairing.
constexpr WORD kPanels[4] = {19003, 19008, 19005, 19013};
// Tab button ids, matched to kPanels index for index. 19114, the device tab, is the one pressed at
// activation. 19130, the encoder tab, is the one some board families hide.
constexpr int kTabs[4] = {19114, 19119, 19123, 19130};

// Adds nothing to PluginTest; it only gives the page-level tests their own suite name.
class PageTest : public PluginTest {};

// The inner scope ends the Filter's life while the frame object lives on. The last two checks
// therefore see the state after both the page and the filter are gone.
TEST_F(PageTest, ActivationCreatesPanelsAfter100MsAndClosingLeavesNothing) {
  com::PropertyFrame frame;
  {
    Filter filter;
    // ASSERT, not EXPECT: every later check needs an open page, so a failed Open ends the test
    // here.
    ASSERT_EQ(frame.Open(filter.Proxy(), CLSID_CustomPropertyPage), S_OK);
    EXPECT_EQ(frame.title(), L"Custom Properties");
    // The expected size is given in dialog units, 382 x 349, and converted to pixels the same way
    // as the frame's size, so the check holds at any system font.
    EXPECT_EQ(frame.size().cx, win32::DluToPixelsX(382));
    EXPECT_EQ(frame.size().cy, win32::DluToPixelsY(349));
    HWND page = frame.page();
    ASSERT_NE(page, nullptr);
    // Right after Open no panel exists yet: creation waits for the first tick of the page's timer
    // 0.
    for (WORD id : kPanels) EXPECT_EQ(Panel(id), nullptr);
    auto timers = win32::Timers();
    // Exactly two timers exist after activation, in the order checked below: the page's id 0 at
    // 100 ms, which creates the panels, and id 1 at 1000 ms, which writes the status lines.
    ASSERT_EQ(timers.size(), 2u);
    EXPECT_EQ(timers[0].hwnd, page);
    EXPECT_EQ(timers[0].id, 0u);
    EXPECT_EQ(timers[0].period, 100u);
    EXPECT_EQ(timers[1].id, 1u);
    EXPECT_EQ(timers[1].period, 1000u);
    // The device tab is pressed and the page holds the focus even though no panel exists yet.
    EXPECT_TRUE(Checked(page, 19114));
    EXPECT_EQ(GetFocus(), page);

    // After 99 ms the panels are still missing, and one more ms creates them. This pins creation
    // to the 100 ms tick, neither earlier nor later.
    win32::RunFor(99);
    EXPECT_EQ(Panel(19003), nullptr);
    win32::RunFor(1);
    RECT client;
    GetClientRect(page, &client);
    RECT tab;
    // The encoder tab's bottom-left corner, converted from screen to page client coordinates, is
    // the reference under which every panel is placed.
    GetWindowRect(GetDlgItem(page, 19130), &tab);
    POINT corner{tab.left, tab.bottom};
    ScreenToClient(page, &corner);
    // Each panel is a child of the page, and only the device panel (i == 0) carries the visible
    // style. All four share one rectangle: x = 3, y = tab bottom + 5, as wide as the page's client
    // area and 230 pixels shorter than it (a 500-pixel client gives 270).
    for (int i = 0; i < 4; ++i) {
      HWND panel = Panel(kPanels[i]);
      ASSERT_NE(panel, nullptr) << kPanels[i];
      EXPECT_EQ(GetParent(panel), page);
      EXPECT_EQ(win32::OwnVisible(panel), i == 0) << kPanels[i];
      RECT r = win32::RectOf(panel);
      EXPECT_EQ(r.left, 3);
      EXPECT_EQ(r.top, corner.y + 5);
      EXPECT_EQ(r.right - r.left, client.right);
      EXPECT_EQ(r.bottom - r.top, client.bottom - 230);
    }
    // The tab bottom is in page coordinates although the frame sits away from the origin.
    EXPECT_EQ(corner.y, win32::DluToPixelsY(93 + 16));
    // Timer 0 is gone; the status timer and the receiver panel's timer run.
    auto after = win32::Timers();
    // The page's timer 0 was killed once it created the panels. The two timers left are the page's
    // id 1 and the receiver panel's own id 0, which is a separate timer because it belongs to
    // another window.
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].id, 1u);
    EXPECT_EQ(after[1].hwnd, Panel(19008));
    EXPECT_EQ(after[1].id, 0u);
    EXPECT_EQ(after[1].period, 1000u);

    // Closing must leave no window, timer, hot key or task-memory block behind; the hot key is the
    // one the device panel registers.
    frame.Close();
    EXPECT_TRUE(win32::LiveWindows().empty());
    EXPECT_TRUE(win32::Timers().empty());
    EXPECT_TRUE(win32::HotKeys().empty());
    EXPECT_EQ(com::TaskMemLiveBlocks(), 0);
    // S_FALSE here shows that the filter's proxy still holds the handler even with the page gone.
    EXPECT_EQ(CanUnloadNow(), S_FALSE) << "the handler lives in the filter's proxy";
    // The page asked nothing of its site: it is never dirty.
  }
  // Once the Filter has left scope, no filter handle remains open and the module may be unloaded.
  EXPECT_EQ(com::OpenFilterHandles(), 0u);
  EXPECT_EQ(CanUnloadNow(), S_OK);
}

TEST_F(PageTest, EveryStatusTickReadsTheSixteenPropertiesInOrder) {
  Filter filter;
  com::PropertyFrame frame;
  OpenPage(frame, filter);
  // OpenPage already lets the 100 ms creation tick pass (panels are looked up right after it
  // elsewhere). So 899 ms more bring the clock to 999 ms, and the next 1 ms lands on the first
  // status tick at 1000 ms.
  win32::RunFor(899);
  // ClearLog drops the creation reads, so the log holds only what the tick sends.
  filter.driver.ClearLog();
  win32::RunFor(1);
  // The tick reads sixteen properties, each once, in this fixed order. TakeLog also empties the
  // log, so the next expectation sees only later requests.
  EXPECT_EQ(filter.driver.TakeLog(),
            (Requests{Get(6), Get(2), Get(0), Get(210), Get(208), Get(274), Get(223), Get(230), Get(241), Get(253),
                      Get(370), Get(371), Get(351), Get(361), Get(430), Get(271)}));
  // Between 1000 ms and 1999 ms the page's next tick (at 2000 ms) is not reached. The receiver
  // panel's timer, armed at 100 ms with a 1000 ms period, fires once, at 1100 ms.
  win32::RunFor(999);
  // Only the receiver panel's own tick in between (it runs while hidden).
  EXPECT_EQ(filter.driver.TakeLog(), (Requests{Get(232), Get(201), Get(230), Get(231)}));
}

// One status scenario: values stored in the driver before the page opens, and the three signal
// lines the first status tick must write.
struct StatusCase {
  const char* name;
  std::map<ULONG, ULONG> values;
  const char* signal;
  const char* colorimetry;
  const char* range;
};

// Property 210 packs the width in its high 16 bits and the height in its low 16, as the zero width
// and zero height cases show. Height 540 with 223 = 1 is shown as 1080I. A zero width, height or
// rate, or a missing 230, gives NO SIGNAL and UNKNOWN colour lines, even where 370 and 371 are
// set.
TEST_F(PageTest, StatusLinesFromTheDriversValues) {
  const StatusCase cases[] = {
      {"interlaced fractional",
       {{210, (1920u << 16) | 540},
        {208, 60},
        {223, 1},
        {230, 1},
        {241, 1},
        {274, 30},
        {253, 48000},
        {370, 2},
        {371, 1}},
       "SIGNAL STATUS        : 1920 X 1080I @ 59.94FPS (29.97FPS), 2CH X 16BITS @ 48000HZ",
       "SIGNAL COLORIMETRY   : BT709",
       "SIGNAL COLORRANGE    : LIMITED ( 16 ~ 235 )"},
      {"progressive",
       {{210, (1280u << 16) | 720}, {208, 50}, {230, 1}, {274, 50}, {253, 44100}, {370, 1}, {371, 2}},
       "SIGNAL STATUS        : 1280 X 720P @ 50.00FPS (50.00FPS), 2CH X 16BITS @ 44100HZ",
       "SIGNAL COLORIMETRY   : BT601",
       "SIGNAL COLORRANGE    : FULL ( 0 ~ 255 )"},
      {"fractional flag other than 1",
       {{210, (1920u << 16) | 1080}, {208, 60}, {230, 1}, {241, 2}, {274, 60}, {253, 48000}},
       "SIGNAL STATUS        : 1920 X 1080P @ 60.00FPS (60.00FPS), 2CH X 16BITS @ 48000HZ",
       "SIGNAL COLORIMETRY   : UNKNOWN",
       "SIGNAL COLORRANGE    : UNKNOWN"},
      {"zero width",
       {{210, 1080}, {208, 60}, {230, 1}, {370, 3}, {371, 7}},
       "SIGNAL STATUS        : NO SIGNAL",
       "SIGNAL COLORIMETRY   : UNKNOWN",
       "SIGNAL COLORRANGE    : UNKNOWN"},
      {"zero height",
       {{210, 1920u << 16}, {208, 60}, {230, 1}},
       "SIGNAL STATUS        : NO SIGNAL",
       "SIGNAL COLORIMETRY   : UNKNOWN",
       "SIGNAL COLORRANGE    : UNKNOWN"},
      {"zero rate",
       {{210, (1920u << 16) | 1080}, {230, 1}},
       "SIGNAL STATUS        : NO SIGNAL",
       "SIGNAL COLORIMETRY   : UNKNOWN",
       "SIGNAL COLORRANGE    : UNKNOWN"},
      {"no signal status",
       {{210, (1920u << 16) | 1080}, {208, 60}},
       "SIGNAL STATUS        : NO SIGNAL",
       "SIGNAL COLORIMETRY   : UNKNOWN",
       "SIGNAL COLORRANGE    : UNKNOWN"},
  };
  // Each case builds its own filter and frame, so values stored for one case never reach the next.
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    Filter filter;
    // The case's own values go in first; the Values call after them sets the ids every case shares
    // for the card, stream and debug lines.
    for (auto& [id, v] : c.values) filter.driver.Store(id, v);
    filter.driver.Values({{0, 0x12345678}, {2, 3}, {351, 17}, {361, 4}, {430, 99}, {271, 0xBEEF}});
    com::PropertyFrame frame;
    OpenPage(frame, filter);
    // With OpenPage's 100 ms already passed, 900 ms more reach the first status tick at 1000 ms,
    // which writes every line checked below.
    win32::RunFor(900);
    HWND page = frame.page();
    EXPECT_EQ(Text(page, 19006), c.signal);
    EXPECT_EQ(Text(page, 19011), c.colorimetry);
    EXPECT_EQ(Text(page, 19014), c.range);
    // 351 = 17 and 430 = 99 appear as decimal digits, while the card's 0x12345678 and the debug
    // word 0xBEEF appear as hex; each is padded to eight places.
    EXPECT_EQ(Text(page, 19115), "STREAM INFO          : PV00000017, PA00000004, EV00000099");
    EXPECT_EQ(Text(page, 19111), "CARD INFO            : SN12345678, BN00000003");
    EXPECT_EQ(Text(page, 19117), "SIGNAL DEBUG INFO    : 0x0000BEEF");
    // The driver-version line has the same text in every case here; only the firmware board adds
    // to it (see the firmware test).
    EXPECT_EQ(Text(page, 19110), "DRIVER VERSION       : 1.1.0.167.0, 2016.08.10");
    // Closing here, before the loop's Filter is destroyed, keeps the page from outliving its
    // filter.
    frame.Close();
  }
}

TEST_F(PageTest, ADriverThatAnswersNothingShowsZerosAndNoSignal) {
  Filter filter;
  filter.driver.Values({{210, (1920u << 16) | 1080}, {208, 60}, {230, 1}, {351, 5}});
  // Unplugged after the values are stored: the driver answers no read, so the lines show zeros and
  // NO SIGNAL instead of the stored 1920 x 1080 at 60 and the stream value 5.
  filter.driver.Unplug();
  com::PropertyFrame frame;
  OpenPage(frame, filter);
  win32::RunFor(900);
  HWND page = frame.page();
  EXPECT_EQ(Text(page, 19006), "SIGNAL STATUS        : NO SIGNAL");
  EXPECT_EQ(Text(page, 19115), "STREAM INFO          : PV00000000, PA00000000, EV00000000");
  EXPECT_EQ(Text(page, 19011), "SIGNAL COLORIMETRY   : UNKNOWN");
  EXPECT_EQ(Text(page, 19111), "CARD INFO            : SN00000000, BN00000000");
}

TEST_F(PageTest, TheFirmwareBoardShowsItsFirmwareAndOffersEveryAudioInput) {
  Filter filter;
  filter.driver.Values({{0, kFirmwareBoard}, {6, 0x01020304}, {9, 0x03}});
  com::PropertyFrame frame;
  OpenPage(frame, filter);
  HWND device = Panel(19003);
  ASSERT_NE(device, nullptr);
  // Before the first status tick the input at 36003 is hidden.
  EXPECT_FALSE(Visible(device, 36003));
  win32::RunFor(900);
  EXPECT_EQ(Text(frame.page(), 19110), "DRIVER VERSION       : 1.1.0.167.0, FIRMWARE : 1.2.3.4, 2016.08.10");
  // After the tick, all five inputs from 36001 to 36005 are enabled.
  for (int id = 36001; id <= 36005; ++id) EXPECT_TRUE(Enabled(device, id)) << id;
  // Enabled but still hidden: the tick enables the inputs and shows only the mirror boxes.
  EXPECT_FALSE(Visible(device, 36003));
  EXPECT_TRUE(Visible(device, 35005));
}

TEST_F(PageTest, TabsShowExactlyOnePanelAndDoNothingBeforeThePanelsExist) {
  Filter filter;
  com::PropertyFrame frame;
  // false: the page opens without letting the 100 ms creation tick pass, so no panel exists yet.
  OpenPage(frame, filter, false);
  HWND page = frame.page();
  // The driver tab takes the click before creation, but nothing is created and the choice is not
  // remembered. After creation, the device panel and its tab are the ones shown and pressed.
  ASSERT_TRUE(win32::Click(page, 19123));
  EXPECT_EQ(Panel(19005), nullptr);
  win32::RunFor(100);
  // The device panel is shown, and its tab is the one pressed.
  EXPECT_TRUE(IsWindowVisible(Panel(19003)));
  EXPECT_TRUE(Checked(page, 19114));
  EXPECT_FALSE(Checked(page, 19123));
  // For each tab in turn, exactly the matching panel is visible and exactly that tab button is
  // pressed; the page unchecks the other three.
  for (int t = 0; t < 4; ++t) {
    ASSERT_TRUE(win32::Click(page, kTabs[t]));
    for (int p = 0; p < 4; ++p) EXPECT_EQ(IsWindowVisible(Panel(kPanels[p])), p == t) << t << " " << p;
    for (int b = 0; b < 4; ++b) EXPECT_EQ(Checked(page, kTabs[b]), b == t);
  }
  // The receiver panel is blank: every control hidden.
  ASSERT_TRUE(win32::Click(page, 19119));
  // Each of the receiver's children is checked one by one, and each stays hidden even while its
  // panel is the one shown.
  for (HWND c : win32::Children(Panel(19008))) EXPECT_FALSE(IsWindowVisible(c)) << GetDlgCtrlID(c);
}

TEST_F(PageTest, ActivatingAgainCreatesNewPanelsThatStillReachTheDriver) {
  Filter filter;
  com::PropertyFrame frame;
  OpenPage(frame, filter);
  HWND firstPage = frame.page();
  HWND firstDevice = Panel(19003);
  // Reactivating destroys the first page and its panels. The timer count stays at 2 because the
  // old page's timers go with it and the new page arms its own pair.
  ASSERT_EQ(frame.Reactivate(), S_OK);
  EXPECT_FALSE(IsWindow(firstPage));
  EXPECT_FALSE(IsWindow(firstDevice));
  EXPECT_EQ(win32::Timers().size(), 2u);
  win32::RunFor(100);
  HWND device = Panel(19003);
  ASSERT_NE(device, nullptr);
  EXPECT_NE(device, firstDevice);
  // No second device panel exists, so the old one is really gone and not merely hidden.
  EXPECT_EQ(Panel(19003, 1), nullptr);
  filter.driver.ClearLog();
  // The new panel is wired to the same filter: one click sends one Set.
  ASSERT_TRUE(win32::Click(device, 31066));
  EXPECT_EQ(filter.driver.TakeLog(), (Requests{Set(275, 1)}));
}

TEST_F(PageTest, BoardFamiliesWithoutEncoderHideItsTab) {
  // The expected visibility is computed below by the same masked comparison. The first identity's
  // extra bits therefore matter only if they fall inside kBoardFamilyMask, and the third identity
  // belongs to neither listed family.
  for (ULONG identity : {kNoEncoderFamilies[0] | 0xF00F, kNoEncoderFamilies[1], 0x11112222u}) {
    Filter filter;
    filter.driver.Store(0, identity);
    com::PropertyFrame frame;
    OpenPage(frame, filter);
    bool hidden = (identity & kBoardFamilyMask) == kNoEncoderFamilies[0] ||
                  (identity & kBoardFamilyMask) == kNoEncoderFamilies[1];
    // Printed in hex on failure, so the identity reads as written above.
    EXPECT_EQ(Visible(frame.page(), 19130), !hidden) << std::hex << identity;
    // Closed, so each identity starts with no other page open.
    frame.Close();
  }
}

TEST_F(PageTest, SomeBoardsReturnToThePanelChosenLast) {
  Filter filter;
  filter.driver.Store(0, kRememberPanelBoards[2]);
  com::PropertyFrame frame;
  OpenPage(frame, filter);
  // The driver tab is chosen and the page reactivated. For this board, the new page starts on the
  // driver panel with its tab pressed.
  ASSERT_TRUE(win32::Click(frame.page(), 19123));
  ASSERT_EQ(frame.Reactivate(), S_OK);
  win32::RunFor(100);
  EXPECT_TRUE(IsWindowVisible(Panel(19005)));
  EXPECT_FALSE(IsWindowVisible(Panel(19003)));
  EXPECT_TRUE(Checked(frame.page(), 19123));

  // Elsewhere the page starts on the device panel again.
  Filter other;
  com::PropertyFrame second;
  OpenPage(second, other);
  ASSERT_TRUE(win32::Click(second.page(), 19123));
  ASSERT_EQ(second.Reactivate(), S_OK);
  win32::RunFor(100);
  HWND device = nullptr;
  // The first frame's panels still exist, so Panel(19003) could return the first page's device
  // panel. Searching the second page's children by template finds its own.
  for (HWND h : win32::Children(second.page()))
    if (win32::DialogTemplateOf(h) == 19003) device = h;
  // The same clicks on a board outside kRememberPanelBoards lead back to the device panel.
  EXPECT_TRUE(IsWindowVisible(device));
}

TEST_F(PageTest, TwoPagesOnTwoFiltersKeepTheirValuesAndRequestsApart) {
  Filter a, b;
  a.driver.Values({{275, 1}, {251, 10}});
  b.driver.Values({{275, 2}, {251, 200}});
  com::PropertyFrame fa, fb;
  OpenPage(fa, a);
  OpenPage(fb, b);
  // Panel's second argument picks among panels of one template; the GetParent check pins index 0
  // to the page opened first.
  HWND da = Panel(19003, 0), db = Panel(19003, 1);
  ASSERT_EQ(GetParent(da), fa.page());
  // Each device panel shows its own filter's values: 275 = 1 or 2 presses 31066 or 31067, and 251
  // shows as 10 or 200.
  EXPECT_TRUE(Checked(da, 31066));
  EXPECT_TRUE(Checked(db, 31067));
  EXPECT_EQ(Text(da, 19121), "10");
  EXPECT_EQ(Text(db, 19121), "200");
  a.driver.ClearLog();
  b.driver.ClearLog();
  // A click on the second page's panel reaches only filter b.
  ASSERT_TRUE(win32::Click(db, 35005));
  EXPECT_TRUE(a.driver.Log().empty());
  EXPECT_EQ(b.driver.TakeLog(), (Requests{Set(244, 1)}));
  // Ctrl+D belongs to the device panel that registered it first.
  ASSERT_TRUE(win32::PressHotKey(MOD_CONTROL, 'D'));
  EXPECT_TRUE(Visible(da, 40000));
  EXPECT_FALSE(Visible(db, 40000));
  // Once the first page is closed, a page opened anew can take it.
  fa.Close();
  com::PropertyFrame fc;
  OpenPage(fc, a);
  HWND dc = nullptr;
  // Found by template among fc's children, because Panel(19003) could also match db.
  for (HWND h : win32::Children(fc.page()))
    if (win32::DialogTemplateOf(h) == 19003) dc = h;
  ASSERT_TRUE(win32::PressHotKey(MOD_CONTROL, 'D'));
  EXPECT_TRUE(Visible(dc, 40000));
  EXPECT_FALSE(Visible(db, 40000));
}

TEST_F(PageTest, AnObjectWithoutTheInterfaceLeavesThePageSilent) {
  // With the handler removed, the filter's proxy has no interface for the page to find.
  com::RemoveInterfaceHandler(KSPROPSETID_CustomDevice);
  Filter bare;  // no handler aggregated into its proxy
  com::PropertyFrame frame;
  // Open fails with E_NOINTERFACE; the page leaves no window behind and sends the driver nothing.
  EXPECT_EQ(frame.Open(bare.Proxy(), CLSID_CustomPropertyPage), E_NOINTERFACE);
  EXPECT_TRUE(win32::LiveWindows().empty());
  EXPECT_TRUE(bare.driver.Log().empty());
}

TEST_F(PageTest, ConnectingTwiceKeepsNoReferenceToTheFirstFilter) {
  // Heap-allocated so it can be destroyed mid-test while the frame still lives.
  auto* a = new Filter;
  Filter b;
  com::PropertyFrame frame;
  OpenPage(frame, *a);
  IUnknown* bp = b.Proxy();
  // SetObjects on the live page switches it to the second filter without reactivating it.
  ASSERT_EQ(frame.pageObject()->SetObjects(1, &bp), S_OK);
  // The page now talks to the second filter...
  b.driver.ClearLog();
  // 1000 ms span at least one status tick, so b's log fills.
  win32::RunFor(1000);
  EXPECT_FALSE(b.driver.Log().empty());
  // ...and the first filter's proxy goes away when its application lets it go.
  delete a;
  EXPECT_EQ(com::OpenFilterHandles(), 1u);
}

TEST_F(PageTest, DisconnectingClearsThePagesMapEntryAndConnectingFillsItAgain) {
  Filter filter;
  com::PropertyFrame frame;
  OpenPage(frame, filter);
  HWND device = Panel(19003);
  // SetObjects(0, nullptr) disconnects the page.
  ASSERT_EQ(frame.pageObject()->SetObjects(0, nullptr), S_OK);
  filter.driver.ClearLog();
  // Neither the page's status tick nor the receiver panel's own tick, found through the
  // map, reaches the driver; nor does a click on a panel.
  win32::RunFor(2000);
  EXPECT_TRUE(win32::Click(device, 31066));
  EXPECT_TRUE(filter.driver.Log().empty());

  // Reconnecting brings back both clicks and ticks without reactivating the page.
  IUnknown* proxy = filter.Proxy();
  ASSERT_EQ(frame.pageObject()->SetObjects(1, &proxy), S_OK);
  EXPECT_TRUE(win32::Click(device, 31067));
  EXPECT_EQ(filter.driver.TakeLog(), (Requests{Set(275, 2)}));
  win32::RunFor(1000);
  EXPECT_FALSE(filter.driver.Log().empty());
}

TEST_F(PageTest, PanelCreationWaitsWhileThePageHasNoInterface) {
  Filter filter;
  com::PropertyFrame frame;
  // The panels are not yet created, and the page is disconnected before the 100 ms tick.
  OpenPage(frame, filter, false);
  HWND page = frame.page();
  ASSERT_EQ(frame.pageObject()->SetObjects(0, nullptr), S_OK);
  filter.driver.ClearLog();
  // The creation timer keeps ticking without acting: no panel, no request, still armed.
  win32::RunFor(350);
  for (WORD id : kPanels) EXPECT_EQ(Panel(id), nullptr) << id;
  EXPECT_TRUE(filter.driver.Log().empty());
  auto timers = win32::Timers();
  ASSERT_EQ(timers.size(), 2u);
  EXPECT_EQ(timers[0].hwnd, page);
  EXPECT_EQ(timers[0].id, 0u);
  EXPECT_EQ(timers[0].period, 100u);

  // Connected again, its next tick (on its 100 ms period) creates the panels and stops it.
  IUnknown* proxy = filter.Proxy();
  // Reconnected at 350 ms. 49 ms more reach 399 ms with no panels, and the tick at 400 ms creates
  // all four.
  ASSERT_EQ(frame.pageObject()->SetObjects(1, &proxy), S_OK);
  win32::RunFor(49);
  EXPECT_EQ(Panel(19003), nullptr);
  win32::RunFor(1);
  for (WORD id : kPanels) EXPECT_NE(Panel(id), nullptr) << id;
  // The device panel is shown, as at a normal activation.
  EXPECT_TRUE(win32::OwnVisible(Panel(19003)));
  ASSERT_FALSE(filter.driver.Log().empty());
  // The first request after creation is Get(0), the identity read, ahead of the panels' own reads.
  EXPECT_EQ(filter.driver.Log().front(), Get(0));
  // The page's timer 0 is gone once it has acted.
  for (const auto& t : win32::Timers()) EXPECT_FALSE(t.hwnd == page && t.id == 0u);
}

TEST_F(PageTest, TheStatusTimerStopsWithThePage) {
  Filter filter;
  com::PropertyFrame frame;
  OpenPage(frame, filter);
  // Closed right after opening. Then 5000 ms, five status periods, pass with no request: the
  // page's timer died with it, and no panel's tick reaches the driver either.
  frame.Close();
  filter.driver.ClearLog();
  win32::RunFor(5000);
  EXPECT_TRUE(filter.driver.Log().empty());
}

}  // namespace
}  // namespace tesslin_test
