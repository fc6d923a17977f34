// The run's progress while its pins run. On a terminal it is one status line, rewritten in
// place (seconds done of the run's, buffers per pin) and wiped before the summary's next
// line; anywhere else (a pipe, a file) it writes nothing, so redirected output holds the
// summary's lines alone, with no control codes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vorlix::capture {

class Progress {
 public:
  // Shows on `fd` when it is a terminal.
  explicit Progress(int fd);
  ~Progress() { Clear(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  bool shown() const { return terminal_; }
  // "  <what> 2.0 of 5 s: preview 60, main 60, ..." at most every quarter second.
  void Show(const std::string& what, double done, double total,
            const std::vector<std::pair<std::string, uint64_t>>& counts);
  // Wipes the status line, if one is up.
  void Clear();

  // The status line's text (without control codes), for the tests.
  static std::string Text(const std::string& what, double done, double total,
                          const std::vector<std::pair<std::string, uint64_t>>& counts);

 private:
  int fd_;
  bool terminal_;
  bool up_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace vorlix::capture
