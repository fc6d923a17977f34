// A program that used the jumping test clock exits cleanly without resetting the machine
// first: the helper runs as a process of its own and its exit status is checked.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>

extern char** environ;

namespace {

TEST(JumpingClockExit, AProgramThatNeverResetsExitsWithItsOwnStatus) {
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    char path[] = JUMPING_CLOCK_EXIT_HELPER;
    char* argv[] = {path, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, path, nullptr, nullptr, argv, environ), 0) << std::strerror(errno);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
