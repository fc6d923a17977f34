#include "apps/capture/progress.h"

#include <unistd.h>

#include <cstdio>

namespace vorlix::capture {

namespace {

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;  // a status line is not worth failing the run for
    done += (size_t)n;
  }
}

}  // namespace

Progress::Progress(int fd) : fd_(fd), terminal_(::isatty(fd) == 1) {}

std::string Progress::Text(const std::string& what, double done, double total,
                           const std::vector<std::pair<std::string, uint64_t>>& counts) {
  char head[96];
  std::snprintf(head, sizeof(head), "  %s %.1f of %g s", what.c_str(), done < total ? done : total, total);
  std::string text = head;
  for (size_t i = 0; i < counts.size(); i++)
    text += (i ? ", " : ": ") + counts[i].first + " " + std::to_string(counts[i].second);
  return text;
}

void Progress::Show(const std::string& what, double done, double total,
                    const std::vector<std::pair<std::string, uint64_t>>& counts) {
  if (!terminal_) return;
  const auto now = std::chrono::steady_clock::now();
  if (up_ && now - last_ < std::chrono::milliseconds(250)) return;
  last_ = now;
  // Back to the line's start, the new text, and whatever the old one had beyond it wiped.
  WriteAll(fd_, "\r" + Text(what, done, total, counts) + "\x1b[K");
  up_ = true;
}

void Progress::Clear() {
  if (!up_) return;
  WriteAll(fd_, "\r\x1b[K");
  up_ = false;
}

}  // namespace vorlix::capture
