// A program that used the jumping test clock exits cleanly without resetting the machine
// first: the helper runs as a process of its own and its exit status is checked.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

TEST(JumpingClockExit, AProgramThatNeverResetsExitsWithItsOwnStatus) {
  // Threaded: with the machine's threads running too, so the timer thread is still
  // waiting when the program's statics are destroyed; under the thread sanitizer this
  // also shows that what it waits on outlives it.
  const std::vector<std::string> modes = {"manual", "threaded"};
  for (const std::string& mode : modes) {
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(mode + " run " + std::to_string(run));
      char path[] = JUMPING_CLOCK_EXIT_HELPER;
      std::string arg = mode;
      char* argv[] = {path, arg.data(), nullptr};
      pid_t pid = 0;
      ASSERT_EQ(posix_spawn(&pid, path, nullptr, nullptr, argv, environ), 0) << std::strerror(errno);
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
  }
}

}  // namespace
