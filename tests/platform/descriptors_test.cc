// The descriptors left under a lowered limit, in a forked child, as the
// test runner's own limit must stay as it is.
#include "platform/descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

// Opens descriptors until the kernel refuses one; returns how many opened,
// or -1 when the refusal was not EMFILE.
int OpenUntilRefused() {
  for (int opened = 0;; ++opened) {
    if (::open("/dev/null", O_RDONLY | O_CLOEXEC) < 0) return errno == EMFILE ? opened : -1;
  }
}

// What it counts is what opens then succeed, with the numbers in use spread
// out (a hole below others) and whatever the limit.
TEST(DescriptorsLeftTest, CountsWhatOpensBeforeEmfile) {
  for (int limit : {12, 40, 300}) {
    SCOPED_TRACE(limit);
    int status = InChild([limit] {
      int low = ::open("/dev/null", O_RDONLY);
      int high = ::open("/dev/null", O_RDONLY);
      if (low < 0 || high < 0) return 20;
      ::close(low);
      rlimit lowered{};
      if (::getrlimit(RLIMIT_NOFILE, &lowered) != 0) return 21;
      lowered.rlim_cur = static_cast<rlim_t>(limit);
      if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return 22;
      const int left = platform::DescriptorsLeft();
      const int opened = OpenUntilRefused();
      if (left < 0 || opened < 0) return 23;
      return left == opened ? 0 : 100 + (left - opened);
    });
    EXPECT_EQ(status, 0);
  }
}

}  // namespace
