#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace platform {
namespace {

class ReadDirectoryTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/files_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void MakeFile(const std::string& name) {
    int fd = open((dir_ + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    close(fd);
  }

  // The entries as "name" or "name/", sorted.
  std::vector<std::string> Read(int* err) {
    int fd = OpenReadOnly(dir_);
    EXPECT_GE(fd, 0);
    std::vector<DirectoryEntry> entries;
    *err = ReadDirectory(fd, &entries);
    CloseHandle(fd);
    std::vector<std::string> names;
    for (const DirectoryEntry& e : entries) names.push_back(e.name + (e.is_directory ? "/" : ""));
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

// Files, a directory, a dot file and a link to a directory; "." and ".."
// are left out, and the link is not a directory.
TEST_F(ReadDirectoryTest, EveryEntryWithItsOwnType) {
  MakeFile("a.txt");
  MakeFile(".hidden");
  MakeFile("x<y & z");
  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink("sub", (dir_ + "/link").c_str()), 0);
  int err = -1;
  EXPECT_EQ(Read(&err), (std::vector<std::string>{".hidden", "a.txt", "link", "sub/", "x<y & z"}));
  EXPECT_EQ(err, 0);
}

TEST_F(ReadDirectoryTest, EmptyDirectory) {
  int err = -1;
  EXPECT_TRUE(Read(&err).empty());
  EXPECT_EQ(err, 0);
}

// Names of 200 bytes, 1500 of them: far more than one read of the kernel's
// records takes, so the entries come in several batches.
TEST_F(ReadDirectoryTest, DirectoryLargerThanOneBatch) {
  std::vector<std::string> expected;
  for (int i = 0; i < 1500; ++i) {
    std::string name = std::to_string(i) + std::string(200, 'n');
    MakeFile(name);
    expected.push_back(name);
  }
  std::sort(expected.begin(), expected.end());
  int err = -1;
  EXPECT_EQ(Read(&err), expected);
  EXPECT_EQ(err, 0);
}

TEST_F(ReadDirectoryTest, NotADirectoryFailsAndDropsEntries) {
  MakeFile("plain");
  int fd = OpenReadOnly(dir_ + "/plain");
  ASSERT_GE(fd, 0);
  std::vector<DirectoryEntry> entries = {{"left over", false}};
  DirectoryReadFailure failure;
  EXPECT_EQ(ReadDirectory(fd, &entries, &failure), ENOTDIR);
  CloseHandle(fd);
  EXPECT_TRUE(entries.empty());
  EXPECT_STREQ(failure.operation, "readdirent");
  EXPECT_EQ(failure.entry, "");
}

}  // namespace
}  // namespace platform
