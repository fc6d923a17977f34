// Region records, channel status, OSD text and pictures, the watchdog, GPIO lines, the
// EEPROM and the debug words.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/hardware/encoder.h"
#include "tests/driver/properties/custom_property_fixture.h"
#include "tests/support/shared_words.h"

namespace vorlix_test {
namespace {

// Id 890 takes a 16-byte record through the handle's filter channel, which is row 3. The set
// stores its first word with 0x80000000 added, in slot 1. On a get, the first word picks the slot:
// 1 returns the record without the flag, and 0 returns an empty slot as zeros, overwriting the
// caller's 9s.
TEST_F(CustomPropertyTest, ChannelRecordsAndStatusByFilterChannel) {
  Start();
  HANDLE sub = Open(3, 8);  // filter channel 3 (channel index 7)
  ULONG rec[4] = {5, 1, 2, 3};
  EXPECT_EQ(Set(sub, 890, rec, 16), STATUS_SUCCESS);
  EXPECT_EQ(test_support::LoadAll(Dev()->m_aChannelAuxRecord[3][1], 4), (std::vector<ULONG>{0x80000005u, 1, 2, 3}));
  ULONG q[4] = {1, 0, 0, 0};
  EXPECT_EQ(Get(sub, 890, q, 16), STATUS_SUCCESS);
  EXPECT_EQ(std::vector<ULONG>(q, q + 4), (std::vector<ULONG>{5, 1, 2, 3}));
  ULONG q0[4] = {0, 9, 9, 9};
  EXPECT_EQ(Get(sub, 890, q0, 16), STATUS_SUCCESS);
  EXPECT_EQ(std::vector<ULONG>(q0, q0 + 4), (std::vector<ULONG>{0, 0, 0, 0}));
  for (ULONG k = 0; k < 8; k++) Dev()->m_aChannelStatus[3][k].Store(100 + k);
  // Ids 900 to 907 read words 0 to 7 of the handle's status row.
  for (ULONG k = 0; k < 8; k++) EXPECT_EQ(Get(900 + k, sub), 100 + k);
  EXPECT_EQ(Get(907), 0u);  // channel 0's row
}

// Id 920 picks the text slot, and 0x13 gives slot 3. The 64-byte text arrives as four 16-byte
// pieces, ids 921 to 924. The slot is marked changed only by the fourth piece, even though the
// first 48 bytes are already in place before it.
TEST_F(CustomPropertyTest, OsdTextSlotsAndTheSettingsPass) {
  Start();
  CDevice* d = Dev();
  Set(920, 0x13);
  EXPECT_EQ(d->m_nOsdTextSlot[0].Load(), 3u);
  Set(920, 1);
  const char text[65] = "CAMERA 1 ON THE NORTH GATE, RECORDING SINCE MIDNIGHT -- ALL OK.";
  for (ULONG k = 0; k < 3; k++) EXPECT_EQ(Set(filter_, 921 + k, text + 16 * k, 16), STATUS_SUCCESS);
  EXPECT_EQ(d->m_bOsdTextChanged[0][1].Load(), 0u);
  EXPECT_EQ(std::memcmp(d->m_szOsdText[0][1], text, 48), 0);
  EXPECT_EQ(Set(filter_, 924, text + 48, 16), STATUS_SUCCESS);
  EXPECT_EQ(d->m_bOsdTextChanged[0][1].Load(), 1u);
  EXPECT_EQ(std::string(d->m_szOsdText[0][1]), text);
  // Parameters A, B, C, D of the selected slot mark it changed too.
  Set(920, 5);
  // Ids 929, 917, 915 and 916 write parameters 0 to 3 of the selected slot on channel 0. Each
  // write starts from a cleared mark, so each one proves it sets the mark itself.
  const std::pair<ULONG, ULONG> params[] = {{929, 0}, {917, 1}, {915, 2}, {916, 3}};
  for (auto [id, k] : params) {
    d->m_bOsdTextChanged[0][5].Store(0u);
    Set(id, 40 + k);
    EXPECT_EQ(d->m_nOsdTextParam[k][0][5].Load(), 40 + k);
    EXPECT_EQ(d->m_bOsdTextChanged[0][5].Load(), 1u);
  }
  // The next settings pass sends the marked slot 1 of channel 0 and clears its mark.
  State()->nSignalWidth.Store(1920u);
  State()->nSignalHeight.Store(1080u);
  State()->nSignalFrameRate.Store(30u);
  // With the text enable word on, exactly one OSD text command must go out, for slot 1.
  d->m_nOsdTextEnable.Store(1u);
  Encoder().ClearCommands();
  VORLIX_ApplySettings(d);  // as the monitor's pass runs it (the fixture holds the monitor)
  ULONG osd = 0;
  for (const auto& c : Encoder().Commands()) osd += c.command() == VENDOR_CMD_OSD_TEXT;
  EXPECT_EQ(osd, 1u);
  EXPECT_EQ(d->m_bOsdTextChanged[0][1].Load(), 0u);
  EXPECT_EQ(d->m_bOsdTextChanged[0][5].Load(), 1u);  // slots past 2 are never sent
}

// Id 970 takes a 16-byte picture record through the filter-channel-1 handle. A first word of 6
// selects slot 2, stores the whole record and marks the slot. The file name then arrives as four
// 16-byte pieces, ids 971 to 974, which mark the slot again. A get whose first word is 2 returns
// the record.
TEST_F(CustomPropertyTest, OsdPictureSlots) {
  Start();
  CDevice* d = Dev();
  HANDLE ch1 = Open(1, 8);
  ULONG rec[4] = {6, 10, 20, 30};
  EXPECT_EQ(Set(ch1, 970, rec, 16), STATUS_SUCCESS);
  EXPECT_EQ(d->m_nOsdPictureSlot[1].Load(), 2u);
  EXPECT_EQ(d->m_bOsdPictureChanged[1][2].Load(), 1u);
  EXPECT_EQ(test_support::LoadAll(d->m_aOsdPicture[1][2], 4), std::vector<ULONG>(rec, rec + 4));
  d->m_bOsdPictureChanged[1][2].Store(0u);
  const char name[65] = "LOGO.BMP";
  for (ULONG k = 0; k < 4; k++) EXPECT_EQ(Set(ch1, 971 + k, name + 16 * k, 16), STATUS_SUCCESS);
  EXPECT_EQ(std::string(d->m_szOsdPicture[1][2]), "LOGO.BMP");
  EXPECT_EQ(d->m_bOsdPictureChanged[1][2].Load(), 1u);
  ULONG q[4] = {2, 0, 0, 0};
  EXPECT_EQ(Get(ch1, 970, q, 16), STATUS_SUCCESS);
  EXPECT_EQ(std::vector<ULONG>(q, q + 4), std::vector<ULONG>(rec, rec + 4));
}

// Watchdog sets store the value with 0x80000000 added, except that 0 is stored as 0. The duration
// and kick writes reach the microcontroller only after the monitor is released and Pass(300) runs.
// After that, the duration word drops its mark and the control word reads 1.
TEST_F(CustomPropertyTest, WatchdogWordsReachTheMicrocontrollerLater) {
  Start();
  CDevice* d = Dev();
  Set(930, 0);
  EXPECT_EQ(d->m_nWatchdogControl.load(), 0u);
  Set(930, 5);
  EXPECT_EQ(d->m_nWatchdogControl.load(), 0x80000005u);
  Set(931, 7);
  EXPECT_EQ(d->m_nSoftwareWatchdogDuration.Load(), 0x80000007u);
  board_.microcontroller().writes.clear();
  ReleaseMonitor();
  Pass(300);
  HoldMonitor();
  auto writes = board_.microcontroller().writes;
  EXPECT_NE(std::find(writes.begin(), writes.end(), std::pair<UCHAR, UCHAR>{MCU_REG_WDT_DURATION, 7}), writes.end());
  EXPECT_NE(std::find(writes.begin(), writes.end(), std::pair<UCHAR, UCHAR>{MCU_REG_WDT_KICK, MCU_WDT_MAGIC}),
            writes.end());
  EXPECT_EQ(d->m_nSoftwareWatchdogDuration.Load(), 7u);
  EXPECT_EQ(d->m_nWatchdogControl.load(), 1u);
}

// With the monitor released, each request takes the bracket and gives it back, leaving the
// semaphore at 1 and the monitor thread in place. Direction 0x1F lands in bits 16 to 19 of the
// register: 0x00600000 | 0x000F0000 = 0x006F0000. Bit 4 is not written, while the stored word
// keeps 0x1F.
TEST_F(CustomPropertyTest, GpioLinesThroughTheMonitorBracket) {
  Start();
  ReleaseMonitor();  // the requests take the bracket themselves
  CDevice* d = Dev();
  State()->nGpioADirection = 0x00600000;  // the bus lines' shadow stays as it is
  Set(940, 0x1F);
  EXPECT_EQ(board_.WritesTo(REG_GPIO_A_DIRECTION), (std::vector<ULONG>{0x006F0000}));
  EXPECT_EQ(State()->nGpioADirection, 0x006F0000u);
  EXPECT_EQ(d->m_nGpioDirection.Load(), 0x1Fu);
  EXPECT_EQ(KeReadStateSemaphore(&d->m_ThreadControlSemaphore), 1);  // the bracket is open again
  EXPECT_NE(d->m_pMonitorThread, nullptr);
  EXPECT_EQ(Get(940), 0x1Fu);

  Set(940, 0x3);  // lines 0 and 1 out, 2 and 3 in
  board_.SetUserLineLevels(0x4);
  Set(941, 0x1F);
  EXPECT_EQ(board_.WritesTo(REG_GPIO_A_OUTPUT).back() & GPIO_A_USER, 0x000F0000u);
  EXPECT_EQ(d->m_nGpioData.Load(), 0x1Fu);
  EXPECT_EQ(Get(941), 0x7u);
  EXPECT_EQ(d->m_nGpioData.Load(), 0x7u);  // the read becomes the saved setting
  EXPECT_EQ(KeReadStateSemaphore(&d->m_ThreadControlSemaphore), 1);

  // The support word reads back only through the filter handle. The Open(0, 8) handle reads 0.
  d->m_nGpioSupport.Store(0xAu);
  EXPECT_EQ(Get(942), 0xAu);
  EXPECT_EQ(Get(942, Open(0, 8)), 0u);  // channel index 4
}

// Powered down, the bracket is the hardware stop's: a GPIO set only stores, the EEPROM is
// not ready, and nothing waits for good.
TEST_F(CustomPropertyTest, LowPowerNeverBlocksTheBracket) {
  // At D3, GPIO sets only update the stored words, and an EEPROM get fails not-ready and leaves
  // the buffer alone. No GPIO direction or bus B output write happens, even for Set(255, 1). Back
  // at D0, the next direction set writes the register again.
  Start();
  CDevice* d = Dev();
  ReleaseMonitor();  // leaving full power stops the monitor itself
  ASSERT_EQ(harness_->SetDevicePower(*index_, PowerDeviceD3), STATUS_SUCCESS);
  board_.ClearAccessLog();
  Set(940, 0x5);
  Set(941, 0x2);
  EXPECT_EQ(d->m_nGpioDirection.Load(), 5u);
  EXPECT_EQ(d->m_nGpioData.Load(), 2u);
  ULONG v = 0xABCD;
  EXPECT_EQ(Get(filter_, 957, &v, 4), STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(v, 0xABCDu);
  Set(255, 1);
  EXPECT_TRUE(board_.WritesTo(REG_GPIO_A_DIRECTION).empty());
  EXPECT_TRUE(board_.WritesTo(REG_GPIO_B_OUTPUT).empty());
  ASSERT_EQ(harness_->SetDevicePower(*index_, PowerDeviceD0), STATUS_SUCCESS);
  Set(940, 0x1);
  EXPECT_FALSE(board_.WritesTo(REG_GPIO_A_DIRECTION).empty());
}

// Id 957 reads the EEPROM's 32-bit word and writes it low byte first, so 0xAABBCCDD lands as DD CC
// BB AA. The set's log line names the device instance number. Every request leaves the bracket
// semaphore at 1, including the ones that fail.
TEST_F(CustomPropertyTest, EepromReadAndWriteOverBusA) {
  Start();
  ReleaseMonitor();  // the requests take the bracket themselves
  CDevice* d = Dev();
  EXPECT_EQ(Get(957), 0x56781234u);
  EXPECT_EQ(LogLines("CDevice::"), (std::vector<std::string>{"CDevice::OnGetCustomDebugEepromProperty( 56781234 )"}));
  machine::ClearDebugLog();
  Set(957, 0xAABBCCDD);
  EXPECT_EQ(LogLines("CDevice::"),
            (std::vector<std::string>{"CDevice::OnSetCustomDebugEepromProperty( " +
                                      std::to_string(d->m_nDeviceInstanceNumber) + ", AABBCCDD )"}));
  const UCHAR* bytes = board_.eeprom().bytes;
  EXPECT_EQ(std::vector<UCHAR>(bytes, bytes + 4), (std::vector<UCHAR>{0xDD, 0xCC, 0xBB, 0xAA}));
  EXPECT_EQ(Get(957), 0xAABBCCDDu);
  EXPECT_EQ(KeReadStateSemaphore(&d->m_ThreadControlSemaphore), 1);
  // An EEPROM that does not answer is an error, and the caller's buffer stays.
  board_.SetEepromPresent(false);
  ULONG v = 0x1111;
  EXPECT_EQ(Get(filter_, 957, &v, 4), STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(v, 0x1111u);
  EXPECT_EQ(Set(filter_, 957, &v, 4), STATUS_IO_DEVICE_ERROR);
  EXPECT_EQ(KeReadStateSemaphore(&d->m_ThreadControlSemaphore), 1);
}

// Debug options given all ones store as 0xFFF00CFF. Id 993 stores two 64-bit addresses in row 2.
// Ids 952, 956, 964 and 967 read 0 before any set. Block ids 958, 960 and 963 log 0, 1 and 4 on
// their gets, and id 965 logs its value as eight hex digits.
TEST_F(CustomPropertyTest, DebugWords) {
  Start();
  CDevice* d = Dev();
  Set(990, 0xFFFFFFFF);
  EXPECT_EQ(d->m_nDebugOptions.Load(), 0xFFF00CFFu);
  EXPECT_EQ(Get(990), 0xFFF00CFFu);
  ULONGLONG addr[2] = {0x1122334455667788ull, 0x99AABBCCDDEEFF00ull};
  EXPECT_EQ(Set(filter_, 993, addr, 16), STATUS_SUCCESS);
  EXPECT_EQ(d->m_aDebugAddress[2][0].Load(), addr[0]);
  EXPECT_EQ(d->m_aDebugAddress[2][1].Load(), addr[1]);
  for (ULONG id : {952u, 956u, 964u, 967u}) {
    EXPECT_EQ(Get(id), 0u);
    Set(id, 5);
  }
  // The settings' bytes before and after, as this thread alone sees them.
  std::vector<UCHAR> settings(sizeof(CDeviceSettings));
  // The snapshot is a plain byte copy taken on this thread. The sets of 0x12345678 that follow
  // must leave all sizeof(CDeviceSettings) bytes equal to it.
  std::memcpy(settings.data(), static_cast<void*>(static_cast<CDeviceSettings*>(d)), sizeof(CDeviceSettings));
  for (ULONG id : {950u, 951u, 953u, 954u, 955u, 959u, 966u}) Set(id, 0x12345678);
  EXPECT_EQ(std::memcmp(settings.data(), static_cast<void*>(static_cast<CDeviceSettings*>(d)), sizeof(CDeviceSettings)),
            0);
  machine::ClearDebugLog();
  UCHAR block[16] = {};
  for (ULONG id : {958u, 960u, 963u}) {
    EXPECT_EQ(Get(filter_, id, block, 16), STATUS_SUCCESS);
    EXPECT_EQ(Set(filter_, id, block, 16), STATUS_SUCCESS);
  }
  Set(965, 0xABCD);
  Get(980);
  Set(980, 1);
  EXPECT_EQ(LogLines("CDevice::"), (std::vector<std::string>{
                                       "CDevice::OnGetCustomDebugBoardMemroyProperty( 0 )",
                                       "CDevice::OnSetCustomDebugBoardMemroyProperty()",
                                       "CDevice::OnGetCustomDebugBoardMemroyProperty( 1 )",
                                       "CDevice::OnSetCustomDebugBoardMemroyProperty()",
                                       "CDevice::OnGetCustomDebugBoardMemroyProperty( 4 )",
                                       "CDevice::OnSetCustomDebugBoardMemroyProperty()",
                                       "CDevice::OnSetCustomDebugEdidAccessEnableProperty( 0000ABCD )",
                                       "CDevice::OnGetCustomDebugEepromPidVidProperty()",
                                       "CDevice::OnSetCustomDebugEepromPidVidProperty()",
                                   }));
}

}  // namespace
}  // namespace vorlix_test
