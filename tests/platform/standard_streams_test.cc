// Filling closed standard descriptors, in a forked child each time, as the
// test runner's own descriptors must stay as they are.
#include "platform/standard_streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace {

// Runs `body` in a forked child and returns its exit status, or -1.
int InChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(ReserveStandardDescriptorsTest, FillsClosedOnesAndLeavesOpenOnesAlone) {
  // 0 closed, 1 and 2 open on something else: only 0 changes, and the next
  // descriptor opened is above 2.
  int status = InChild([] {
    int other = ::open("/", O_RDONLY);
    if (::dup2(other, 1) != 1 || ::dup2(other, 2) != 2) return 10;
    ::close(other);
    ::close(0);
    if (!platform::ReserveStandardDescriptors()) return 11;
    if ((::fcntl(0, F_GETFL) & O_ACCMODE) != O_RDONLY) return 12;
    char byte;
    if (::read(0, &byte, 1) != 0) return 13;  // /dev/null: end of input
    // 1 and 2 still name the directory opened above.
    struct stat one, two;
    if (::fstat(1, &one) != 0 || ::fstat(2, &two) != 0 || !S_ISDIR(one.st_mode) || !S_ISDIR(two.st_mode)) return 14;
    int next = ::open("/dev/null", O_RDONLY);
    return next > 2 ? 0 : 15;
  });
  EXPECT_EQ(status, 0);
}

TEST(ReserveStandardDescriptorsTest, FailsWhenThePlaceholderCannotBeOpened) {
  int status = InChild([] {
    ::close(2);
    if (platform::ReserveStandardDescriptors("/nonexistent/placeholder")) return 10;
    // Nothing open is touched when all three are open.
    if (::open("/dev/null", O_WRONLY) != 2) return 11;
    return platform::ReserveStandardDescriptors("/nonexistent/placeholder") ? 0 : 12;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
