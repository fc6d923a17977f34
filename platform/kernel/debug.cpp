// DbgPrint and the debugger log, and the Windows-style formatter behind it.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

#include "platform/kernel/internal.h"

namespace platform::kernel::detail {

// Code units up to 0xFF keep their value as a single byte, and any larger unit becomes '?', so
// UTF-16 text going into byte output loses everything outside that range.
char NarrowUnit(char16_t unit) { return unit <= 0xFF ? (char)(unsigned char)unit : '?'; }

namespace {

// Output of the formatter: bytes (DbgPrint, the A routines) or UTF-16 units (the W
// routines). Bytes widen one to one; units narrow through NarrowUnit.
void Put(std::string& out, char c) { out += c; }
// The cast through unsigned char keeps bytes 0x80 to 0xFF as units 0x80 to 0xFF, rather than
// letting a signed char carry them to the top of the char16_t range.
void Put(std::u16string& out, char c) { out += (char16_t)(unsigned char)c; }
void PutUnit(std::string& out, char16_t u) { out += NarrowUnit(u); }
void PutUnit(std::u16string& out, char16_t u) { out += u; }

template <class Out>
void PutText(Out& out, const char* s) {
  while (*s) Put(out, *s++);
}

// A null pointer prints "(null)". A negative precision means no limit; otherwise at most
// `precision` bytes are copied, and copying stops early at the terminator.
template <class Out>
void AppendNarrow(Out& out, const char* s, int precision) {
  if (!s) s = "(null)";
  for (int i = 0; s[i] && (precision < 0 || i < precision); ++i) Put(out, s[i]);
}

template <class Out>
void AppendWide(Out& out, const char16_t* s, int precision) {
  if (!s) {
    PutText(out, "(null)");
    return;
  }
  for (int i = 0; s[i] && (precision < 0 || i < precision); ++i) PutUnit(out, s[i]);
}

// Pads the field appended since `start` to `width` with spaces: after it when left-justified,
// otherwise before it. For example, start 5, "ab" appended and width 5 insert three spaces at
// offset 5.
template <class Out>
void Pad(Out& out, size_t start, int width, bool left) {
  size_t len = out.size() - start;
  if (width <= 0 || len >= (size_t)width) return;
  Out pad((size_t)width - len, ' ');
  if (left)
    out += pad;
  else
    out.insert(start, pad);
}

template <class Ch>
size_t Length(const Ch* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// The kernel's printf: sizes follow the LLP64 model (l = 32 bits), with the Microsoft
// prefixes I, I32 and I64, and the counted-string conversions Z and wZ. In the wide
// routines %s and %c take UTF-16 and %S and %C 8-bit text; in the others the reverse.
template <class Ch, class Out>
void Format(Out& out, const Ch* f, va_list args) {
  constexpr bool kWideFormat = sizeof(Ch) == 2;
  // The formatter walks its own copy, so the va_list the caller passed in is left where it was.
  va_list ap;
  va_copy(ap, args);
  while (*f) {
    if (*f != '%') {
      if constexpr (kWideFormat)
        PutUnit(out, *f);
      else
        Put(out, *f);
      ++f;
      continue;
    }
    // Where the spec began, so that an unknown or unfinished spec can be copied to the output
    // exactly as written.
    const Ch* specStart = f++;
    if (*f == '%') {
      Put(out, '%');
      ++f;
      continue;
    }
    std::string flags;
    while (*f == '-' || *f == '+' || *f == ' ' || *f == '#' || *f == '0') flags += (char)*f++;
    int width = -1;
    // A '*' width comes from the arguments. A negative value turns into left justification with
    // its absolute width, as in C printf.
    if (*f == '*') {
      width = va_arg(ap, int);
      if (width < 0) {
        flags += '-';
        width = -width;
      }
      ++f;
    } else if (*f >= '0' && *f <= '9') {
      width = 0;
      while (*f >= '0' && *f <= '9') width = width * 10 + (int)(*f++ - '0');
    }
    int precision = -1;
    if (*f == '.') {
      ++f;
      precision = 0;
      // A negative precision read through '*' stays negative, and the code below then treats it as
      // no precision at all.
      if (*f == '*') {
        precision = va_arg(ap, int);
        ++f;
      } else {
        while (*f >= '0' && *f <= '9') precision = precision * 10 + (int)(*f++ - '0');
      }
    }
    // Size prefix: bits of the integer argument, or wide/narrow for characters.
    int bits = 32;
    int wide = -1;  // -1: by conversion letter, 0: narrow, 1: wide
    // I64 and I32 are tested before the bare I, which would otherwise consume their 'I'. 'l' and
    // 'w' select 32 bits and wide text, and 'h' and 'hh' select narrow text.
    if (f[0] == 'I' && f[1] == '6' && f[2] == '4') {
      bits = 64;
      f += 3;
    } else if (f[0] == 'I' && f[1] == '3' && f[2] == '2') {
      bits = 32;
      f += 3;
    } else if (*f == 'I' || *f == 'z' || *f == 't' || *f == 'j') {
      bits = 64;
      ++f;
    } else if (f[0] == 'l' && f[1] == 'l') {
      bits = 64;
      f += 2;
    } else if (*f == 'l' || *f == 'w') {
      bits = 32;
      wide = 1;
      ++f;
    } else if (f[0] == 'h' && f[1] == 'h') {
      bits = 8;
      wide = 0;
      f += 2;
    } else if (*f == 'h') {
      bits = 16;
      wide = 0;
      ++f;
    } else if (*f == 'L') {
      bits = 64;
      ++f;
    }
    // Only ASCII counts as a conversion letter. A wide format unit of 0x80 or above becomes 0 and
    // falls to the default case.
    char conv = (*f > 0 && *f < 0x80) ? (char)*f : 0;
    // When the format ends inside a spec, everything from the '%' onward is copied literally and
    // formatting stops.
    if (!*f) {
      for (const Ch* p = specStart; *p; ++p) PutUnit(out, (char16_t)*p);
      break;
    }
    ++f;
    bool left = flags.find('-') != std::string::npos;
    size_t start = out.size();
    // Which letter means UTF-16 text: lower case in the wide routines, upper case here.
    bool upper = conv == 'S' || conv == 'C';
    // In the narrow routines, %s gives upper false, so wideText is false; %S reads UTF-16. The
    // wide routines do the reverse. A 'l'/'w' prefix forces wide and 'h' forces narrow, whatever
    // the letter.
    bool wideText = wide == 1 || (wide == -1 && (kWideFormat ? !upper : upper));
    switch (conv) {
      case 'd':
      case 'i':
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        bool isSigned = conv == 'd' || conv == 'i';
        // Variadic promotion passes anything shorter than 64 bits as a 32-bit value, which is then
        // cut to the prefix's size. For example, %hhd with 300 gives raw 300, then (signed char)
        // 44.
        unsigned long long raw = bits == 64 ? va_arg(ap, unsigned long long) : (unsigned long long)va_arg(ap, unsigned);
        long long sv;
        unsigned long long uv;
        switch (bits) {
          case 8:
            sv = (signed char)raw;
            uv = (unsigned char)raw;
            break;
          case 16:
            sv = (short)raw;
            uv = (unsigned short)raw;
            break;
          case 32:
            sv = (int)(unsigned)raw;
            uv = (unsigned)raw;
            break;
          default:
            sv = (long long)raw;
            uv = raw;
            break;
        }
        // The conversion is rebuilt with "ll" so the host printf formats the already-sized value.
        // Flags, width and precision pass through unchanged, so no Pad call is needed here.
        std::string conversion = "%" + flags;
        if (width >= 0) conversion += std::to_string(width);
        if (precision >= 0) conversion += "." + std::to_string(precision);
        conversion += "ll";
        conversion += conv;
        char buf[128];
        if (isSigned)
          std::snprintf(buf, sizeof buf, conversion.c_str(), sv);
        else
          std::snprintf(buf, sizeof buf, conversion.c_str(), uv);
        PutText(out, buf);
        break;
      }
      case 'p': {
        void* p = va_arg(ap, void*);
        char buf[32];
        // Always 16 uppercase hex digits, whatever flags or precision ask for. Only the width
        // takes effect, through Pad.
        std::snprintf(buf, sizeof buf, "%016llX", (unsigned long long)(uintptr_t)p);
        PutText(out, buf);
        Pad(out, start, width, left);
        break;
      }
      case 'c':
      case 'C': {
        int v = va_arg(ap, int);
        if (wideText)
          PutUnit(out, (char16_t)v);
        else
          Put(out, (char)v);
        Pad(out, start, width, left);
        break;
      }
      case 's':
      case 'S': {
        if (wideText)
          AppendWide(out, va_arg(ap, const char16_t*), precision);
        else
          AppendNarrow(out, va_arg(ap, const char*), precision);
        Pad(out, start, width, left);
        break;
      }
      case 'Z': {
        // The counted strings are not read to a terminator. UNICODE_STRING's Length is in bytes,
        // hence Length / 2 units; ANSI_STRING's Length is a byte count.
        if (wide == 1) {
          const UNICODE_STRING* u = va_arg(ap, const UNICODE_STRING*);
          if (!u || !u->Buffer) {
            PutText(out, "(null)");
          } else {
            for (USHORT i = 0; i < u->Length / 2; ++i) PutUnit(out, u->Buffer[i]);
          }
        } else {
          const ANSI_STRING* a = va_arg(ap, const ANSI_STRING*);
          if (!a || !a->Buffer) {
            PutText(out, "(null)");
          } else {
            for (USHORT i = 0; i < a->Length; ++i) Put(out, a->Buffer[i]);
          }
        }
        Pad(out, start, width, left);
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A': {
        // Floating conversions go to the host snprintf with their own letter and no size prefix,
        // since a double is always passed as one.
        double d = va_arg(ap, double);
        std::string conversion = "%" + flags;
        if (width >= 0) conversion += std::to_string(width);
        if (precision >= 0) conversion += "." + std::to_string(precision);
        conversion += conv;
        char buf[512];
        std::snprintf(buf, sizeof buf, conversion.c_str(), d);
        PutText(out, buf);
        break;
      }
      case 'n':
        (void)va_arg(ap, void*);  // never written: the kernel ignores %n
        break;
      default:
        // An unknown letter is echoed along with its whole spec. For example, "%5q" appears in the
        // output as "%5q".
        for (const Ch* p = specStart; p < f; ++p) PutUnit(out, (char16_t)*p);
        break;
    }
  }
  va_end(ap);
}

}  // namespace

// Byte output: DbgPrint and the A routines come through here. Wide characters in the arguments
// narrow through NarrowUnit.
void FormatWindows(std::string& out, const char* format, va_list args) { Format(out, format, args); }

void FormatWindowsWide(std::u16string& out, const char16_t* format, va_list args) { Format(out, format, args); }

namespace {

// The accumulated log text, guarded by `lock`. `echo` is an optional stream that also receives
// each message; nullptr means none.
struct DebugLog {
  std::mutex lock;
  std::string text;
  std::FILE* echo = nullptr;
};
DebugLog& Log() {
  static DebugLog log;
  return log;
}

}  // namespace

// Only the text is cleared; an echo stream that was set stays in place.
void ResetDebugLog() {
  std::lock_guard<std::mutex> g(Log().lock);
  Log().text.clear();
}

}  // namespace platform::kernel::detail

namespace platform::kernel {

std::string DebugLogText() {
  auto& log = detail::Log();
  std::lock_guard<std::mutex> g(log.lock);
  return log.text;
}

// Splits on '\n'. A trailing newline adds no empty last line, "a\n\nb" gives "a", "" and "b", and
// an empty log gives no lines.
std::vector<std::string> DebugLogLines() {
  std::string text = DebugLogText();
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

void ClearDebugLog() { detail::ResetDebugLog(); }

// The text is copied under the lock and written without it. The file is opened in binary mode so
// newlines are stored untranslated. The result is false if the file cannot be opened or the write
// fails.
bool SaveDebugLog(const std::filesystem::path& path) {
  std::string text = DebugLogText();
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  f.write(text.data(), (std::streamsize)text.size());
  return (bool)f;
}

// The stream is not owned here, and passing nullptr stops the echo. Every later message is written
// to it and flushed at once.
void EchoDebugLog(std::FILE* stream) {
  auto& log = detail::Log();
  std::lock_guard<std::mutex> g(log.lock);
  log.echo = stream;
}

}  // namespace platform::kernel

// The component and level are ignored, so every message is logged. Formatting happens before the
// lock is taken.
ULONG vDbgPrintEx(ULONG, ULONG, PCSTR Format, va_list arglist) {
  std::string line;
  platform::kernel::detail::FormatWindows(line, Format, arglist);
  auto& log = platform::kernel::detail::Log();
  std::lock_guard<std::mutex> g(log.lock);
  log.text += line;
  // The search for a newline starts at from - 1. If that byte is already '\n', the cut falls
  // exactly at `from`; otherwise it falls after the next newline, leaving at most `keep` bytes.
  // With no newline at all, the cut is made mid-line at `from`.
  if (log.text.size() > platform::kernel::kDebugLogKept) {
    // The older lines go, the newest half stays: the log starts on a whole line.
    const size_t keep = platform::kernel::kDebugLogKept / 2;
    const size_t from = log.text.size() - keep;
    const size_t nl = log.text.find('\n', from - 1);
    log.text.erase(0, nl == std::string::npos ? from : nl + 1);
  }
  // The echo gets the whole formatted message, even when the log itself has just been trimmed.
  if (log.echo) {
    std::fwrite(line.data(), 1, line.size(), log.echo);
    std::fflush(log.echo);
  }
  return STATUS_SUCCESS;
}

// Forwards with component and level 0, which vDbgPrintEx ignores anyway.
ULONG DbgPrint(PCSTR Format, ...) {
  va_list ap;
  va_start(ap, Format);
  ULONG r = vDbgPrintEx(0, 0, Format, ap);
  va_end(ap);
  return r;
}

ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...) {
  va_list ap;
  va_start(ap, Format);
  ULONG r = vDbgPrintEx(ComponentId, Level, Format, ap);
  va_end(ap);
  return r;
}
