// DbgPrint's formatting (Windows sizes and conversions) and the byte-exact log.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/kernel/kernel.h"
#include "platform/kernel/machine.h"
#include "tests/support/kernel_fixture.h"

namespace pk = platform::kernel;

namespace {

using DebugLogTest = vorlix_test::KernelTest;

// Clears the log first so the returned text holds only what this one print call wrote; otherwise
// each case would also see every earlier case's output.
std::string Printed(void (*print)()) {
  pk::ClearDebugLog();
  print();
  return pk::DebugLogText();
}

// Each case's capture-free lambda converts to a plain function pointer for Printed. In the short
// case, 70000 as %hd keeps 16 bits (70000 − 65536 = 4464) and 300 as %hhu keeps 8 bits (300 − 256
// = 44).
TEST_F(DebugLogTest, FormatsAsTheWindowsKernelDoes) {
  struct Case {
    const char* name;
    void (*print)();
    const char* expected;
  } cases[] = {
      {"separator bytes stay raw", [] { DbgPrint("GV7601_SDI_MODE_DETECT( %d \xA1\xD1 %d )\n", 1, 2); },
       "GV7601_SDI_MODE_DETECT( 1 \xA1\xD1 2 )\n"},
      {"%ld is 32-bit", [] { DbgPrint("%ld %lx %lu", (LONG)-5, (ULONG)0xFFFFFFFF, (ULONG)7); }, "-5 ffffffff 7"},
      {"64-bit prefixes",
       [] { DbgPrint("%I64d %I64X %lld %llx", (LONGLONG)-1, (ULONGLONG)0x1234567890ULL, (LONGLONG)1LL << 40, 255ULL); },
       "-1 1234567890 1099511627776 ff"},
      {"pointer-sized prefix and %p", [] { DbgPrint("%Iu %p", (SIZE_T)123, (void*)0xABCDEF); }, "123 0000000000ABCDEF"},
      {"width, zero padding, upper-case hex", [] { DbgPrint("%04X (%d -> %d)", 0x1F, 3, 12); }, "001F (3 -> 12)"},
      {"%08X of a handle-sized value", [] { DbgPrint("%08X.%08X", 0x1u, 0x80000004u); }, "00000001.80000004"},
      {"UTF-16 strings",
       [] { DbgPrint("ZwOpenSection( \"%ws\", %S, %wc%C )", u"DRAV.VCAM", u"x", (int)u'A', (int)u'B'); },
       "ZwOpenSection( \"DRAV.VCAM\", x, AB )"},
      {"counted strings",
       [] {
         UNICODE_STRING u;
         RtlInitUnicodeString(&u, u"Counted");
         // Length counts bytes, so 6 bytes of UTF-16 are three characters and %wZ prints "Cou"
         // although the buffer holds more.
         u.Length = 6;  // not terminated at its length
         ANSI_STRING a;
         RtlInitAnsiString(&a, "ansi");
         DbgPrint("[%wZ] [%Z]", &u, &a);
       },
       "[Cou] [ansi]"},
      {"null strings", [] { DbgPrint("%s %ws", (const char*)nullptr, (const char16_t*)nullptr); }, "(null) (null)"},
      {"short and char sizes", [] { DbgPrint("%hd %hhu %c", 70000, 300, 'z'); }, "4464 44 z"},
      {"left alignment and precision", [] { DbgPrint("[%-5s][%.2s][%5d]", "ab", "xyz", 42); }, "[ab   ][xy][   42]"},
      {"percent", [] { DbgPrint("100%%"); }, "100%"},
  };
  // The case name is streamed only when a comparison fails.
  for (const Case& c : cases) EXPECT_EQ(Printed(c.print), c.expected) << c.name;
}

TEST_F(DebugLogTest, LinesSplitAtNewlinesAndPartialLinesJoin) {
  DbgPrint("KORVENT - DriverEntry() 1.1.0.167.0 (2016.08.15) (X64)\n");
  // This unterminated text and the next call's " tail\n" must join into a single logged line,
  // while the final print without a newline still counts as a third line.
  DbgPrint("%04X (%d -> %d)", 0x10, 1, 2);
  DbgPrint(" tail\n");
  DbgPrint("last without newline");
  auto lines = pk::DebugLogLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "KORVENT - DriverEntry() 1.1.0.167.0 (2016.08.15) (X64)");
  EXPECT_EQ(lines[1], "0010 (1 -> 2) tail");
  EXPECT_EQ(lines[2], "last without newline");
}

TEST_F(DebugLogTest, ConcurrentPrintsKeepWholeCalls) {
  auto work = [](char c) {
    for (int i = 0; i < 500; ++i) DbgPrint("%c%c%c%c\n", c, c, c, c);
  };
  // Two threads print 500 four-letter lines each; 1000 lines that are each all one letter show
  // that no call's output was split by the other thread.
  std::thread a(work, 'a'), b(work, 'b');
  a.join();
  b.join();
  auto lines = pk::DebugLogLines();
  ASSERT_EQ(lines.size(), 1000u);
  for (auto& l : lines) EXPECT_TRUE(l == "aaaa" || l == "bbbb") << l;
}

TEST_F(DebugLogTest, SavesTheBytesUnchanged) {
  DbgPrint("one \xA1\xD1 two\n");
  // The process id in the name keeps test processes running at once from sharing a file.
  auto path = std::filesystem::temp_directory_path() / ("vorlix-log-" + std::to_string(::getpid()) + ".log");
  ASSERT_TRUE(pk::SaveDebugLog(path));
  std::ifstream f(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, "one \xA1\xD1 two\n");
  std::filesystem::remove(path);
}

// A driver that prints on every frame for hours: the log keeps its newest lines within its
// bound, from a whole line on, while a file it is echoed to gets every one. The machine's
// reset empties it.
TEST_F(DebugLogTest, KeepsItsNewestLinesWithinItsBoundAndEchoesEveryOne) {
  auto path = std::filesystem::temp_directory_path() / ("vorlix-echo-" + std::to_string(::getpid()) + ".log");
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  pk::EchoDebugLog(file);
  // 100-byte lines: two and a half bounds' worth.
  const size_t lines = pk::kDebugLogKept / 100 * 5 / 2;
  for (size_t i = 0; i < lines; i++) DbgPrint("line %08Iu %85s\n", i, "");
  pk::EchoDebugLog(nullptr);
  std::fclose(file);

  const std::string text = pk::DebugLogText();
  EXPECT_LE(text.size(), pk::kDebugLogKept);
  // Accepts any size from half the bound less one line up to the bound.
  EXPECT_GE(text.size(), pk::kDebugLogKept / 2 - 100);
  auto kept = pk::DebugLogLines();
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(
      kept.back().substr(0, 13), "line " + [&] {
        char n[16];
        std::snprintf(n, sizeof n, "%08zu", lines - 1);
        return std::string(n);
      }());
  // Whole lines, one after another up to the last one printed.
  const size_t first = std::stoul(kept.front().substr(5, 8));
  EXPECT_EQ(first + kept.size(), lines);
  // A line cut where old text was dropped would be shorter than 99 characters.
  for (const std::string& l : kept) ASSERT_EQ(l.size(), 99u) << l;

  std::ifstream f(path, std::ios::binary);
  size_t echoed = 0;
  std::string first_line;
  for (std::string l; std::getline(f, l); echoed++)
    if (echoed == 0) first_line = l;
  EXPECT_EQ(echoed, lines);
  EXPECT_EQ(first_line.substr(0, 13), "line 00000000");
  std::filesystem::remove(path);

  pk::ResetMachine();
  EXPECT_TRUE(pk::DebugLogText().empty());
}

TEST_F(DebugLogTest, BoundedPrintfTruncatesAndTerminates) {
  char buf[8];
  // "NameA" needs 6 of the 8 bytes, terminator included.
  EXPECT_EQ(RtlStringCbPrintfA(buf, sizeof buf, "%s%c", "Name", 'A'), STATUS_SUCCESS);
  EXPECT_STREQ(buf, "NameA");
  // On overflow the buffer still gets 7 characters and a terminator.
  EXPECT_EQ(RtlStringCbPrintfA(buf, sizeof buf, "%s", "longer than eight"), STATUS_BUFFER_OVERFLOW);
  EXPECT_STREQ(buf, "longer ");
  EXPECT_EQ(RtlStringCbPrintfA(buf, 0, "x"), STATUS_INVALID_PARAMETER);
  WCHAR path[16];
  // path holds 16 WCHARs, 32 bytes; here %s takes a UTF-16 string and %S a narrow one.
  EXPECT_EQ(RtlStringCbPrintfW(path, sizeof path, u"%s%s%S%c", u"C:\\FW\\", u"\u2299", "ab", (int)u'!'),
            STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(path), u"C:\\FW\\\u2299ab!") << "UTF-16 arguments pass through unchanged";
  // Cch counts characters: 4 WCHARs hold "123" and the terminator.
  EXPECT_EQ(RtlStringCchPrintfW(path, 4, u"%d-%ls", 12345, u"x"), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(std::u16string(path), u"123");
  WCHAR w[6];
  EXPECT_EQ(RtlStringCbCopyW(w, sizeof w, u"abc"), STATUS_SUCCESS);
  // Six WCHARs fit "abc", then "de" and the terminator.
  EXPECT_EQ(RtlStringCbCatW(w, sizeof w, u"def"), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(std::u16string(w), u"abcde");
}

}  // namespace
