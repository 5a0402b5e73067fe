// The file service over a real directory tree, one request at a time, with
// the reply captured from a recording connection.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fileserver/listing.h"
#include "fileserver/resolve.h"
#include "tests/fileserver/file_service_harness.h"

namespace fileserver {
namespace {

namespace fs = std::filesystem;
using testing_fileserver::Get;
using testing_fileserver::Reply;
using testing_fileserver::RequestInput;

// 784111777 is Sun, 06 Nov 1994 08:49:37 GMT.
constexpr time_t kTime = 784111777;
constexpr char kTimeText[] = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr char kNotFound[] = "404 page not found\n";

// Sets access and modification time alike. AT_SYMLINK_NOFOLLOW stamps a link itself, not its
// target. A failed ASSERT returns from this helper alone; the calling test is marked failed but
// runs on.
void SetMtime(const fs::path& path, time_t sec, long nsec) {
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The stream flushes and closes on return, so a SetMtime that follows is not undone by a late
// write.
void WriteFile(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// The count includes the descriptor that opendir itself holds. Both readings in a before-and-after
// comparison carry that extra one, so it cancels out. Returns -1 when /proc cannot be read.
int OpenDescriptorCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (struct dirent* ent = readdir(dir)) {
    if (ent->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

// Builds a fresh tree under /tmp for each test, so a test may add files, change modes or change
// directory without affecting the next one.
class FileServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array, and base_ can
    // be taken from it only after the call.
    char tmpl[] = "/tmp/file_service_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ / "root";
    fs::create_directories(root_ / "docs");
    fs::create_directories(root_ / "my dir");
    fs::create_directories(root_ / "site");
    // Here index.html is a directory, which lets the listing and redirect tests tell an index file
    // from a mere name.
    fs::create_directories(root_ / "nested" / "index.html");
    fs::create_directories(root_ / "a");
    WriteFile(root_ / "notes.txt", "hello");
    WriteFile(root_ / "docs" / "a.txt", "A");
    WriteFile(root_ / "site" / "index.html", "<p>hi</p>");
    WriteFile(root_ / "nested" / "index.html" / "inner.txt", "inner");
    WriteFile(root_ / ".hidden", "dot");
    WriteFile(root_ / "a" / "b", "in a");
    WriteFile(root_ / "README", "just some plain words\n");
    // The name is the single byte FF, which is not valid UTF-8. It appears in the root listing,
    // yet a request for it gets 404.
    WriteFile(root_ / "\xFF", "not reachable");
    WriteFile(root_ / "epoch.txt", "old");
    // Link targets are relative to the directory that holds the link, so this one leads to
    // root_/docs. The next link names itself, so opening it fails with a loop error.
    fs::create_directory_symlink("docs", root_ / "linkdir");
    fs::create_symlink("loop", root_ / "loop");
    ASSERT_EQ(mkfifo((root_ / "fifo").c_str(), 0644), 0);
    // Times are stamped after the whole tree exists, because creating an entry in docs would move
    // the modification time of docs. The nanosecond part is as large as it can be: rounding would
    // give 08:49:38, cutting off gives 08:49:37.
    SetMtime(root_ / "notes.txt", kTime, 999999999);
    SetMtime(root_ / "docs", kTime, 500000000);
    SetMtime(root_ / "epoch.txt", 0, 0);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    cwd_ = cwd;
  }
  void TearDown() override {
    // Leaves the tree before deleting it; otherwise later tests would start in a removed
    // directory. remove_all deletes symbolic links themselves and does not follow them.
    ASSERT_EQ(chdir(cwd_.c_str()), 0);
    fs::remove_all(base_);
  }

  fs::path base_;
  fs::path root_;
  std::string cwd_;
};

struct RedirectCase {
  std::string description;
  std::string path;
  std::string query;
  std::string location;
};

// Locations are relative to the request URL. For /docs the base directory is /, so docs/ leads to
// /docs/. For /notes.txt/ the base is /notes.txt/, so one step up is needed: ../notes.txt. A path
// ending in /index.html is redirected by name alone, even when nothing exists there. In the last
// case no x exists on disk, so the dots must be resolved in the text of the path; the Location
// still uses the final element as sent, giving ../.
TEST_F(FileServiceTest, RelativeRedirects) {
  const std::vector<RedirectCase> cases = {
      {"IndexAtRoot", "/index.html", "", "./"},
      {"IndexWithQuery", "/docs/index.html", "lang=en", "./?lang=en"},
      {"IndexThatDoesNotExist", "/nowhere/index.html", "", "./"},
      {"DirectoryWithoutSlash", "/docs", "", "docs/"},
      {"DirectoryWithQuery", "/docs", "a=1", "docs/?a=1"},
      {"FileWithSlash", "/notes.txt/", "", "../notes.txt"},
      {"FileWithSlashAndQuery", "/notes.txt/", "x=y", "../notes.txt?x=y"},
      {"DecodedSpaceStaysLiteral", "/my dir", "", "my dir/"},
      {"SymlinkToDirectory", "/linkdir", "", "linkdir/"},
      {"PathWithoutLeadingSlash", "docs", "", "docs/"},
      {"NestedDirectory", "/nested/index.html/x/..", "", "../"},
  };
  FileService service(root_.string());
  for (const RedirectCase& c : cases) {
    SCOPED_TRACE(c.description);
    Reply reply = Get(service, c.path, c.query);
    EXPECT_EQ(reply.status_line, "HTTP/1.1 301 Moved Permanently");
    EXPECT_EQ(reply.Header("Location"), c.location);
    EXPECT_EQ(reply.Header("Content-Length"), "0");
    // The exact count also catches an added header, such as a Content-Type on the empty body.
    EXPECT_EQ(reply.headers.size(), 3u);  // Location, Date, Content-Length
    EXPECT_EQ(reply.body, "");
  }
}

struct ErrorCase {
  std::string description;
  std::string path;
  int status;
  std::string body;
};

// The NUL case passes its length, 4, because a plain literal would end at the NUL and become /a,
// an existing directory. A path that continues below a regular file counts as not found, while the
// symlink loop is a server error.
TEST_F(FileServiceTest, ErrorReplies) {
  const std::vector<ErrorCase> cases = {
      {"Missing", "/missing.txt", 404, kNotFound},
      {"BelowARegularFile", "/notes.txt/more", 404, kNotFound},
      {"NulByte", std::string("/a\0b", 4), 404, kNotFound},
      // A file named with the byte FF exists; the path never reaches it.
      {"NotUtf8", "/\xFF", 404, kNotFound},
      {"SymlinkLoop", "/loop", 500, "500 Internal Server Error\n"},
  };
  FileService service(root_.string());
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.description);
    Reply reply = Get(service, c.path);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(reply.Has("Last-Modified"));
  }
}

TEST_F(FileServiceTest, FileContent) {
  FileService service(root_.string());
  Reply reply = Get(service, "/notes.txt");
  EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.body, "hello");
  EXPECT_EQ(reply.Header("Content-Length"), "5");
  EXPECT_EQ(reply.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.Header("Accept-Ranges"), "bytes");
  EXPECT_EQ(reply.Header("Last-Modified"), kTimeText);  // .999999999 cut off

  // The service does not reject other methods: POST and DELETE get the same reply as GET, and HEAD
  // gets the same headers with no body.
  for (std::string method : {"HEAD", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    RequestInput input;
    input.method = method;
    input.path = "/notes.txt";
    Reply other = testing_fileserver::Serve(service, input);
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.body, method == "HEAD" ? "" : "hello");
    EXPECT_EQ(other.Header("Content-Length"), "5");
    EXPECT_EQ(other.Header("Last-Modified"), kTimeText);
  }
}

// Files with different times served in turn from one thread each carry
// their own date, also when a date was formatted just before.
TEST_F(FileServiceTest, LastModifiedFollowsEachFile) {
  // The times differ widely, and the second round makes /old.txt follow /notes.txt, so a formatted
  // date carried over from the previous request would show up as a mismatch.
  WriteFile(root_ / "old.txt", "old");
  WriteFile(root_ / "older.txt", "older");
  SetMtime(root_ / "old.txt", 1000000000, 0);
  SetMtime(root_ / "older.txt", 1, 0);
  FileService service(root_.string());
  const std::pair<std::string, std::string> expected[] = {
      {"/old.txt", "Sun, 09 Sep 2001 01:46:40 GMT"},
      {"/older.txt", "Thu, 01 Jan 1970 00:00:01 GMT"},
      {"/notes.txt", kTimeText},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& [path, date] : expected) {
      EXPECT_EQ(Get(service, path).Header("Last-Modified"), date) << path << " round " << round;
    }
  }
  // Time zero yields no header, even right after a request that had one. One second later, as in
  // older.txt, the date is sent.
  EXPECT_FALSE(Get(service, "/epoch.txt").Has("Last-Modified"));
  EXPECT_EQ(Get(service, "/older.txt").Header("Last-Modified"), "Thu, 01 Jan 1970 00:00:01 GMT");
}

struct ContentCase {
  std::string description;
  std::string path;
  std::string body;
  std::string content_type;
};

// Paths reach the service already decoded, so a slash sent as %2F looks like any other slash by
// then. An empty content_type in a case skips that check.
TEST_F(FileServiceTest, WhatIsServed) {
  const std::vector<ContentCase> cases = {
      {"DotFile", "/.hidden", "dot", ""},
      {"EncodedSlashIsASeparator", "/a/b", "in a", ""},
      {"IndexFileTypedByItsExtension", "/site/", "<p>hi</p>", "text/html; charset=utf-8"},
      {"SniffedWithoutExtension", "/README", "just some plain words\n", "text/plain; charset=utf-8"},
      {"DotDotInsideRoot", "/docs/../notes.txt", "hello", "text/plain; charset=utf-8"},
  };
  FileService service(root_.string());
  for (const ContentCase& c : cases) {
    SCOPED_TRACE(c.description);
    Reply reply = Get(service, c.path);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.body);
    if (!c.content_type.empty()) {
      EXPECT_EQ(reply.Header("Content-Type"), c.content_type);
    }
  }
}

TEST_F(FileServiceTest, EpochModificationTimeSetsNoLastModified) {
  FileService service(root_.string());
  Reply reply = Get(service, "/epoch.txt");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "old");
  EXPECT_FALSE(reply.Has("Last-Modified"));
}

TEST_F(FileServiceTest, Listings) {
  FileService service(root_.string());
  // The expected page comes from ListingPageBytes, so this comparison checks which entries are
  // listed and their directory flag. The literal links further down pin the markup itself.
  const std::string docs_page = ListingPageBytes({{"a.txt", false}});
  for (std::string path : {"/docs/", "/linkdir/"}) {
    SCOPED_TRACE(path);
    Reply reply = Get(service, path);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, docs_page);
    EXPECT_EQ(reply.Header("Content-Type"), "text/html; charset=utf-8");
    // Holds for /linkdir/ too, so the date is that of the target directory; the link's own time
    // was never set to kTime. The half second on docs is cut off.
    EXPECT_EQ(reply.Header("Last-Modified"), kTimeText);
    EXPECT_EQ(reply.Header("Content-Length"), std::to_string(docs_page.size()));
  }
  // An index.html that is a directory is listed in place of its parent.
  Reply nested = Get(service, "/nested/");
  EXPECT_EQ(nested.body, ListingPageBytes({{"inner.txt", false}}));

  // The root listing: a symbolic link to a directory has no "/", the FIFO
  // and the dot-file are listed.
  Reply top = Get(service, "/");
  // Entries are described by their own type, so the link gets no slash although it leads to a
  // directory. In the lines below, the href is percent-encoded while the visible text keeps the
  // space and the raw FF byte.
  EXPECT_NE(top.body.find("<a href=\"linkdir\">linkdir</a>\n"), std::string::npos) << top.body;
  EXPECT_NE(top.body.find("<a href=\"my%20dir/\">my dir/</a>\n"), std::string::npos);
  EXPECT_NE(top.body.find("<a href=\".hidden\">.hidden</a>\n"), std::string::npos);
  EXPECT_NE(top.body.find("<a href=\"%FF\">\xFF</a>\n"), std::string::npos);
}

// For a listing only If-Modified-Since changes the outcome. The docs directory is stamped half a
// second past kTime, so the 304 for an equal date requires a comparison in whole seconds; a date
// one second earlier gets the full page.
TEST_F(FileServiceTest, ListingConditionalsAndRange) {
  FileService service(root_.string());
  const std::string page = ListingPageBytes({{"a.txt", false}});
  struct Case {
    std::string description;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"IfModifiedSinceEqual", {{"If-Modified-Since", kTimeText}}, 304},
      {"IfModifiedSinceEarlier", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}}, 200},
      {"RangeIgnored", {{"Range", "bytes=0-1"}}, 200},
      {"IfNoneMatchIgnored", {{"If-None-Match", "*"}}, 200},
      {"IfUnmodifiedSinceIgnored", {{"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    RequestInput input;
    input.path = "/docs/";
    input.headers = c.headers;
    Reply reply = testing_fileserver::Serve(service, input);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 304) {
      // The test runs before Last-Modified would have been set.
      EXPECT_FALSE(reply.Has("Last-Modified"));
      EXPECT_EQ(reply.body, "");
    } else {
      EXPECT_EQ(reply.body, page);
    }
  }
}

// A named pipe is answered as an empty file without being read: the reply
// neither waits for a writer nor takes bytes that a writer has put in.
TEST_F(FileServiceTest, NamedPipeAnsweredEmptyWithoutReading) {
  FileService service(root_.string());
  // On Linux, opening a FIFO for both reading and writing succeeds without a peer. Holding this
  // end open also keeps the queued bytes in the pipe across the requests.
  int pipe_end = open((root_ / "fifo").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(pipe_end, 0);
  ASSERT_EQ(write(pipe_end, "queued", 6), 6);

  for (std::string method : {"GET", "HEAD"}) {
    RequestInput input;
    input.method = method;
    input.path = "/fifo";
    Reply reply = testing_fileserver::Serve(service, input);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("Content-Length"), "0");
    EXPECT_EQ(reply.body, "");
  }
  char buf[16];
  // All six bytes are still there, so neither request consumed any.
  EXPECT_EQ(read(pipe_end, buf, sizeof buf), 6);
  close(pipe_end);

  // Without any writer the open does not block either.
  Reply reply = Get(service, "/fifo");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("Content-Length"), "0");
}

// With a file as root, both / and the empty path name the root itself and give 500, while /x lies
// below a regular file and is simply not found.
TEST_F(FileServiceTest, RootIsARegularFile) {
  FileService service((root_ / "notes.txt").string());
  Reply slash = Get(service, "/");
  EXPECT_EQ(slash.status, 500);
  EXPECT_EQ(slash.body, "http: attempting to traverse a non-directory\n");
  EXPECT_EQ(Get(service, "").status, 500);
  EXPECT_EQ(Get(service, "/x").status, 404);
}

// A service can be built on a directory that does not exist; the failure appears per request. The
// index.html redirect still comes first, since it needs no lookup.
TEST_F(FileServiceTest, MissingRoot) {
  FileService service((base_ / "absent").string());
  EXPECT_EQ(Get(service, "/").status, 404);
  EXPECT_EQ(Get(service, "/x/y").body, kNotFound);
  EXPECT_EQ(Get(service, "/x/index.html").status, 301);
}

// An empty root means the current directory. Each chdir precedes both construction and requests,
// so the roots refer to the intended place. Leading dots cannot climb above the root:
// /../notes.txt is served as /notes.txt.
TEST_F(FileServiceTest, EmptyAndRelativeRoots) {
  ASSERT_EQ(chdir(root_.c_str()), 0);
  FileService empty("");
  EXPECT_EQ(Get(empty, "/notes.txt").body, "hello");
  EXPECT_EQ(Get(empty, "/../notes.txt").body, "hello");

  ASSERT_EQ(chdir(base_.c_str()), 0);
  FileService relative("root");
  EXPECT_EQ(Get(relative, "/notes.txt").body, "hello");
  FileService dotted("./root/../root/");
  EXPECT_EQ(Get(dotted, "/docs/a.txt").body, "A");
}

// Checked in a child that gives up root, since root reads every file.
TEST_F(FileServiceTest, UnreadableFileIsForbidden) {
  // Mode 0 denies even the owner, so a run without root privileges can check the reply directly.
  ASSERT_EQ(chmod((root_ / "notes.txt").c_str(), 0), 0);
  FileService service(root_.string());
  if (geteuid() != 0) {
    Reply reply = Get(service, "/notes.txt");
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, "403 Forbidden\n");
    return;
  }
  // mkdtemp creates the directory with mode 0700, which would keep the unprivileged child from
  // reaching anything inside it.
  ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group must change first, because after setuid the process no longer has the right to
    // change it. Exit code 2 marks a failed switch, 1 a wrong reply.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    Reply denied = Get(service, "/notes.txt");
    // A readable file must still be served, which shows that the 403 comes from the file's mode
    // and not from an unreachable tree.
    Reply allowed = Get(service, "/docs/a.txt");
    bool ok = denied.status == 403 && denied.body == "403 Forbidden\n" && allowed.status == 200;
    // Test failures recorded in the child would not reach the parent, so the result travels as an
    // exit code. _exit also keeps the child from returning into the test runner and deleting the
    // shared tree in TearDown.
    _exit(ok ? 0 : 1);
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
}

TEST_F(FileServiceTest, NoDescriptorLeaksOverAThousandRequests) {
  FileService service(root_.string());
  const std::vector<std::string> paths = {
      "/notes.txt", "/docs/",      "/docs",  "/site/",           "/nested/", "/missing",
      "/loop",      "/notes.txt/", "/fifo",  "/notes.txt/more", "/README",  "/index.html",
  };
  Get(service, "/notes.txt");  // lets one-time set-up (media-type table) open its files
  const int before = OpenDescriptorCount();
  // Also rejects the -1 of a failed count, which would otherwise compare equal to a second
  // failure.
  ASSERT_GT(before, 0);
  for (int i = 0; i < 1000; ++i) {
    RequestInput input;
    input.path = paths[i % paths.size()];
    // This assigns and the next line appends, so the order matters: at i = 35 both headers are
    // sent. The 12 paths and the steps 7 and 5 share no factor, so each path meets each header
    // combination within 420 requests.
    if (i % 7 == 0) input.headers = {{"If-Modified-Since", kTimeText}};
    if (i % 5 == 0) input.headers.push_back({"Range", "bytes=0-1,3-4"});
    testing_fileserver::Serve(service, input);
  }
  EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST_F(FileServiceTest, HundredThousandEntryListing) {
  const fs::path big = root_ / "big";
  fs::create_directory(big);
  std::vector<platform::DirectoryEntry> entries;
  entries.reserve(100000);
  for (int i = 0; i < 100000; ++i) {
    // 7919 shares no factor with 100000, so each number from 0 to 99999 occurs once, in scrambled
    // order: i = 1 gives 7919 and i = 13 gives 2947. The largest product, about 792 million, fits
    // in an int. Every third name gets a space and a question mark, which need encoding in a link.
    std::string name = "entry-" + std::to_string(i * 7919 % 100000) + (i % 3 == 0 ? " x?" : "");
    if (i % 1000 == 0) {
      ASSERT_EQ(mkdir((big / name).c_str(), 0755), 0);
      entries.push_back({name, true});
    } else {
      int fd = open((big / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      // Closed at once, since holding tens of thousands of files open would run into the
      // descriptor limit.
      close(fd);
      entries.push_back({name, false});
    }
  }
  FileService service(root_.string());
  auto start = std::chrono::steady_clock::now();
  Reply reply = Get(service, "/big/");
  // Only the request is timed, not the creation of the entries.
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reply.status, 200);
  // A page this large outgrows the response buffer before its length is known, unlike the small
  // docs listing, which carries a Content-Length.
  EXPECT_EQ(reply.Header("Transfer-Encoding"), "chunked");
  // Lines are written one by one into the response's 2048-byte buffer, so
  // the first chunk is a full buffer.
  size_t head_end = reply.raw.find("\r\n\r\n");
  // Chunk sizes are written in hexadecimal: 800 is 2048.
  EXPECT_EQ(reply.raw.substr(head_end + 4, 5), "800\r\n");
  // Compared through a boolean so that a failure does not print two huge pages.
  EXPECT_TRUE(reply.body == ListingPageBytes(entries)) << "listing differs";
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), 10);
}

}  // namespace
}  // namespace fileserver
