// The status line while the pins run: on a terminal, rewritten in place and wiped before
// the summary's next line; into a pipe, nothing at all.
#include "apps/capture/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "apps/capture/report.h"

namespace {

using vorlix::capture::Progress;

std::string ReadAvailable(int fd) {
  std::string got;
  char buffer[512];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) > 0;) got.append(buffer, (size_t)n);
  return got;
}

TEST(Progress, TextNamesTheSecondsAndEveryPinsBuffers) {
  EXPECT_EQ(Progress::Text("capturing", 2.04, 5, {{"preview", 61}, {"main", 60}, {"audio", 95}}),
            "  capturing 2.0 of 5 s: preview 61, main 60, audio 95");
  // Past the end (the last drain) it stays at the run's length.
  EXPECT_EQ(Progress::Text("virtual camera", 3.2, 3, {}), "  virtual camera 3.0 of 3 s");
}

TEST(Progress, WritesNothingIntoAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  {
    Progress progress(fds[1]);
    EXPECT_FALSE(progress.shown());
    progress.Show("capturing", 1, 5, {{"main", 30}});
    progress.Clear();
  }
  EXPECT_EQ(ReadAvailable(fds[0]), "");
  ::close(fds[0]);
  ::close(fds[1]);
}

// On a terminal: the line is drawn from its start and its old tail wiped, and the
// summary's next line first wipes it, so the two never share a line.
TEST(Progress, OnATerminalIsOneLineWipedBeforeTheSummarysNext) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  std::ostringstream out;
  {
    Progress progress(terminal);
    EXPECT_TRUE(progress.shown());
    vorlix::capture::Summary summary{out};
    summary.progress = &progress;
    progress.Show("capturing", 1, 5, {{"main", 30}});
    progress.Show("capturing", 1.1, 5, {{"main", 33}});  // within a quarter second: skipped
    summary.Line("pins stop", "ok");
    summary.Line("main pin", "150 buffers");  // nothing up: nothing to wipe
  }
  ::usleep(10000);
  EXPECT_EQ(ReadAvailable(master), "\r  capturing 1.0 of 5 s: main 30\x1b[K\r\x1b[K");
  EXPECT_EQ(out.str(), "  pins stop               ok\n  main pin                150 buffers\n");
  ::close(terminal);
  ::close(master);
}

}  // namespace
