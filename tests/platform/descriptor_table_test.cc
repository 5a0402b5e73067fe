// Growing the descriptor table ahead of need, seen from the kernel's own
// count of the table's size (FDSize in /proc/self/status). A table never
// shrinks, so each case runs in a child process of its own.
#include "platform/descriptor_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

namespace platform {
namespace {

// The size of this process's descriptor table; -1 if unknown.
long TableSize() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("FDSize:", 0) == 0) return std::stol(line.substr(7));
  }
  return -1;
}

int OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (::readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count;
}

// Runs `body` in a child; its report ("" when all was as expected) comes
// back.
std::string InChild(const std::function<std::string()>& body) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    const std::string report = body();
    (void)!::write(out[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string report;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += " (the child did not end normally)";
  return report;
}

TEST(DescriptorTableTest, GrowsToTheSoftLimitWithoutOpeningOrClosingAnything) {
  if (TableSize() < 0) GTEST_SKIP() << "no FDSize in /proc/self/status";
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  struct Case {
    const char* name;
    rlim_t soft;
    bool last_taken;  // the last number under the limit is open already
  };
  const Case cases[] = {
      {"a small limit", 1000, false},
      {"a limit past a few doublings", 5000, false},
      {"the last number open already: kept", 5000, true},
      {"the limit as it is", limit.rlim_cur, false},
      {"a limit past the most reserved", rlim_t{1} << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.soft > limit.rlim_max) {
      std::printf("skipped \"%s\": the hard limit is %llu\n", c.name, static_cast<unsigned long long>(limit.rlim_max));
      continue;
    }
    const std::string report = InChild([&c]() -> std::string {
      rlimit lowered{};
      ::getrlimit(RLIMIT_NOFILE, &lowered);
      lowered.rlim_cur = c.soft;
      if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return "setrlimit failed";
      const long room = static_cast<long>(std::min<rlim_t>(c.soft, kMostReservedDescriptors));
      int pipe_ends[2];
      if (::pipe(pipe_ends) != 0) return "pipe failed";
      const int last = static_cast<int>(c.soft - 1);
      if (c.last_taken && ::dup2(pipe_ends[1], last) != last) return "dup2 failed";
      const int open_before = OpenDescriptors();
      const long before = TableSize();
      // Inherited large enough, the table shows nothing here.
      if (before >= room && !c.last_taken) return "skip: the table held " + std::to_string(before) + " already";
      const int result = GrowDescriptorTable();
      const long after = TableSize();
      std::string report;
      if (result != 0) report += "result " + std::to_string(result) + "; ";
      if (after < room) report += "table " + std::to_string(after) + " < " + std::to_string(room) + "; ";
      // The kernel rounds the size up to a power of two.
      if (after > 2 * static_cast<long>(kMostReservedDescriptors)) report += "table " + std::to_string(after) + "; ";
      if (OpenDescriptors() != open_before) report += "descriptors open changed; ";
      if (c.last_taken && (::write(last, "x", 1) != 1 || ::fcntl(last, F_GETFD) == -1)) report += "last one lost; ";
      return report;
    });
    if (report.rfind("skip: ", 0) == 0) {
      std::printf("skipped \"%s\": %s\n", c.name, report.c_str() + 6);
      continue;
    }
    EXPECT_EQ(report, "");
  }
}

}  // namespace
}  // namespace platform
