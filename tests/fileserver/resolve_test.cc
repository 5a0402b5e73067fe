/*
 * Checks how request paths are cleaned, validated and mapped below a served root, and that
 * FileService keeps to the same rules when it answers. Tables pin named cases, while exhaustive
 * loops compare the cleaning and mapping functions with plainer versions written here.
 * ReferenceMap() is built on ReferenceClean(), so the exhaustive checks all rest on that one
 * function. The last two suites build temporary trees on disk, send requests through the
 * in-process harness and look at redirect targets and at attempts to climb out of the root.
 */
#include "fileserver/resolve.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/fileserver/file_service_harness.h"

namespace fileserver {
namespace {

// The description becomes part of the gtest name, so it must be unique within its table and hold
// only letters, digits and underscores.
struct CleanCase {
  std::string description;
  std::string in;
  std::string want;
};

class CleanPathTest : public testing::TestWithParam<CleanCase> {};

TEST_P(CleanPathTest, Cleans) { EXPECT_EQ(CleanPath(GetParam().in), GetParam().want); }

// The case with a NUL gives its length explicitly: a std::string made from the bare literal would
// stop at the NUL and test "/a" instead.
INSTANTIATE_TEST_SUITE_P(
    Table, CleanPathTest,
    testing::ValuesIn(std::vector<CleanCase>{
        {"Empty", "", "."},
        {"Root", "/", "/"},
        {"SlashRun", "//", "/"},
        {"DotDotAtRoot", "/..", "/"},
        {"DotDotAboveRootDropped", "/../../etc/hosts", "/etc/hosts"},
        {"RelativeDotDotKept", "../a", "../a"},
        {"RelativeClimb", "a/../..", ".."},
        {"Dot", ".", "."},
        {"DotSlash", "./", "."},
        {"CancelledElement", "a/..", "."},
        {"TrailingDot", "/a/.", "/a"},
        {"TrailingSlashRemoved", "abc/./def//", "abc/def"},
        {"DeepClimb", "/a/b/../../../c", "/c"},
        {"ThreeDotsIsAName", "/.../a", "/.../a"},
        {"DotPrefixedNames", "/..a/b..", "/..a/b.."},
        {"BackslashIsNotASeparator", "/a\\..\\b", "/a\\..\\b"},
        {"RootJoinedWithDot", "./.", "."},
        {"AbsoluteRootWithDot", "/srv/www/.", "/srv/www"},
        {"JoinTrailingSlashRoot", "www//a/b", "www/a/b"},
        {"NulKept", std::string("/a\0b", 4), std::string("/a\0b", 4)},
    }),
    [](const auto& info) { return info.param.description; });

// An independent formulation of the cleaning, by a stack of elements.
std::string ReferenceClean(const std::string& path) {
  // Decides the leading slash of the result and also whether a ".." with nothing left to cancel is
  // dropped or kept.
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string> stack;
  size_t start = 0;
  // When start equals the size, substr() yields one last empty element, which is skipped. With no
  // slash left, start moves to size + 1 and the loop ends, so an empty path takes one pass.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string element = path.substr(start, slash - start);
    start = slash + 1;
    // Empty elements come from slash runs and from leading or trailing slashes; skipping them
    // turns "a//b/" into "a/b".
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // A kept ".." must not be cancelled by the next one, or "../.." would become ".". For
      // "a/../.." the "a" is pushed and popped, then ".." is pushed. A rooted path takes neither
      // branch once the stack is empty: "/a/b/../../../c" drops its third ".." and ends as "/c".
      if (!stack.empty() && stack.back() != "..") {
        stack.pop_back();
      } else if (!rooted) {
        stack.push_back("..");
      }
      continue;
    }
    stack.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < stack.size(); ++i) out += (i ? "/" : "") + stack[i];
  // Only a relative path can get here empty, since a rooted one already holds its "/".
  if (out.empty()) out = ".";
  return out;
}

// Every string of up to 8 bytes over "/", "." and "a" (9840 of them), so the
// already-clean fast path and the rebuilding path are both checked against
// the reference, including inputs the fast path must not accept.
TEST(CleanPathExhaustive, MatchesReferenceOnAllShortPaths) {
  const char kAlphabet[] = {'/', '.', 'a'};
  // Holds the strings of the previous length; each round extends them by one character, giving 3,
  // 9, 27 and so on. The empty string is only a seed and is not checked here, but the table above
  // has it.
  std::vector<std::string> level = {""};
  for (int len = 1; len <= 8; ++len) {
    std::vector<std::string> next;
    for (const std::string& prefix : level) {
      for (char c : kAlphabet) next.push_back(prefix + c);
    }
    for (const std::string& path : next) {
      ASSERT_EQ(CleanPath(path), ReferenceClean(path)) << "input: " << path;
    }
    level = std::move(next);
  }
}

// Every string of up to `max_length` bytes over "/", "." and "a".
std::vector<std::string> ShortPaths(size_t max_length) {
  std::vector<std::string> paths = {""};
  // The vector is its own work queue: strings appended here are visited later by the same loop.
  // Those at max_length are kept but not extended, which ends it. ShortPaths(2) gives 1 + 3 + 9 =
  // 13 strings, the empty one included.
  for (size_t begin = 0; begin < paths.size(); ++begin) {
    if (paths[begin].size() == max_length) continue;
    for (char c : {'/', '.', 'a'}) paths.push_back(paths[begin] + c);
  }
  return paths;
}

// CleanPathInto() replaces whatever `out` held, both when the input is
// already clean and when it is rebuilt.
TEST(CleanPathIntoTest, MatchesCleanPathWhateverOutHeld) {
  std::string out;
  for (const std::string& path : ShortPaths(6)) {
    // The long value is longer than any path tried, so a tail that was not cleared would show up
    // in the comparison.
    for (const char* before : {"", "junk/that/was/there/before/and/is/long"}) {
      out = before;
      CleanPathInto(path, &out);
      ASSERT_EQ(out, ReferenceClean(path)) << "input: " << path << " after: " << before;
    }
  }
}

// The mapping as a whole, written the long way: re-root and clean the
// lookup path, check it, then clean the root and the rest joined.
bool ReferenceMap(const std::string& root, const std::string& lookup, std::string* out) {
  // The added slash roots the lookup path, so a leading ".." has nothing to climb to: "../a"
  // becomes "/../a", then "/a", and substr(1) leaves "a".
  const std::string rest_or_empty = ReferenceClean("/" + lookup).substr(1);
  // "." stands for the root itself: "www" joined with it is "www/.", which cleans back to "www".
  const std::string rest = rest_or_empty.empty() ? "." : rest_or_empty;
  if (rest == ".." || rest.starts_with("../")) return false;
  // A NUL would cut the path short in a system call that takes a C string. Both checks come before
  // the write to *out, so a rejected path leaves it as it was.
  if (rest.find('\0') != std::string::npos || !IsValidUtf8(rest)) return false;
  *out = ReferenceClean((root.empty() ? "." : root) + "/" + rest);
  return true;
}

// FileSystemPath() and the variant for a clean root agree with the long
// way on every pairing of short roots and lookup paths over "/", "." and
// "a", and on named roots and paths.
TEST(FileSystemPathExhaustive, MatchesReferenceOnShortRootsAndPaths) {
  std::vector<std::string> roots = ShortPaths(4);
  for (const char* root : {"www/", "/srv//www/./", "../www", "../../a/", "/..", "a/../..", "/srv/www"}) {
    roots.push_back(root);
  }
  std::vector<std::string> lookups = ShortPaths(5);
  // These add what the three-letter alphabet cannot form: NUL bytes, valid, malformed and
  // truncated UTF-8, and a backslash. Some put the bad byte after a valid multi-byte character, so
  // a check that stops early is caught.
  for (const std::string& lookup : std::vector<std::string>{
           "/index.html", "/a/b/", "/../x/../../y", "x/./y", std::string("/a\0b", 4), "/\xC3\xA9",
           "/\xFF", "/\xC0\xAE\xC0\xAE/x", "/..\\a", std::string("/\xC3\xA9\0", 4),
           "/\xC3\xA9/\xFF", "/x/\xE2\x82"}) {
    lookups.push_back(lookup);
  }
  for (const std::string& root : roots) {
    // FileSystemPathBelowCleanRoot() is given a root that is already clean, so the cleaning is
    // done once here, outside the lookup loop.
    const std::string clean_root = CleanPath(root);
    for (const std::string& lookup : lookups) {
      std::string want;
      const bool want_ok = ReferenceMap(root, lookup, &want);
      std::string out = "untouched";
      ASSERT_EQ(FileSystemPath(root, lookup, &out), want_ok) << root << " | " << lookup;
      // On failure FileSystemPath() must leave the output alone.
      ASSERT_EQ(out, want_ok ? want : "untouched") << root << " | " << lookup;
      std::string reused = "left over from an earlier request, longer than any path here";
      ASSERT_EQ(FileSystemPathBelowCleanRoot(clean_root, lookup, &reused), want_ok)
          << root << " | " << lookup;
      // For the clean-root variant the output is compared only on success; what it holds after a
      // failure is not pinned down.
      if (want_ok) {
        ASSERT_EQ(reused, want) << root << " | " << lookup;
      }
    }
  }
}

struct Utf8Case {
  std::string description;
  std::string bytes;
  bool valid;
};

class Utf8Test : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, Validates) { EXPECT_EQ(IsValidUtf8(GetParam().bytes), GetParam().valid); }

// The valid cases reach the upper edges, U+FFFF in three bytes and U+10FFFF in four; F4 90 80 80
// would be U+110000, one past the end. The overlong cases ending in AF spell "/" in more bytes
// than needed, and must fail so that a separator cannot hide from the path cleaning.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Test,
    testing::ValuesIn(std::vector<Utf8Case>{
        {"Empty", "", true},
        {"Ascii", "abc/def.txt", true},
        {"TwoByte", "caf\xC3\xA9", true},
        {"ThreeByteMax", "\xEF\xBF\xBF", true},
        {"FourByte", "\xF0\x9F\x98\x80", true},
        {"HighestCodePoint", "\xF4\x8F\xBF\xBF", true},
        {"LoneFF", "\xFF", false},
        {"LoneContinuation", "\x80", false},
        {"OverlongTwoByteSlash", "\xC0\xAF", false},
        {"OverlongC1", "\xC1\xBF", false},
        {"OverlongThreeByte", "\xE0\x80\xAF", false},
        {"OverlongFourByte", "\xF0\x80\x80\xAF", false},
        {"Surrogate", "\xED\xA0\x80", false},
        {"AboveMaximum", "\xF4\x90\x80\x80", false},
        {"F5Lead", "\xF5\x80\x80\x80", false},
        {"TruncatedTwoByte", "a\xC3", false},
        {"TruncatedThreeByte", "\xE2\x82", false},
        {"BadContinuation", "\xE2\x28\xA1", false},
    }),
    [](const auto& info) { return info.param.description; });

struct MapCase {
  std::string description;
  std::string root;
  std::string lookup;
  std::string want;  // "" for an invalid path
};

class FileSystemPathTest : public testing::TestWithParam<MapCase> {};

TEST_P(FileSystemPathTest, Maps) {
  const MapCase& c = GetParam();
  std::string out = "untouched";
  bool ok = FileSystemPath(c.root, c.lookup, &out);
  // An empty want can mark rejection because a successful mapping is never empty: the shortest
  // result is ".".
  if (c.want.empty()) {
    EXPECT_FALSE(ok);
    EXPECT_EQ(out, "untouched");
  } else {
    EXPECT_TRUE(ok);
    EXPECT_EQ(out, c.want);
  }
}

// Only the lookup path is confined. A ".." in the root is kept, so "../www" with "/x" gives
// "../www/x", while "/../../etc/hosts" is first reduced to "/etc/hosts" and then lands below
// "/srv/www".
INSTANTIATE_TEST_SUITE_P(
    Table, FileSystemPathTest,
    testing::ValuesIn(std::vector<MapCase>{
        {"EmptyRootIsWorkingDirectory", "", "/", "."},
        {"DotAndDot", ".", "/", "."},
        {"RootWithTrailingSlash", "www/", "/a/b", "www/a/b"},
        {"AbsoluteRoot", "/srv/www", "/", "/srv/www"},
        {"RootIsCleanedToo", "/srv//www/./", "/x", "/srv/www/x"},
        {"RelativeRootAbove", "../www", "/x", "../www/x"},
        {"FileSystemRoot", "/", "/etc", "/etc"},
        {"EncodedDotDotStaysInside", "/srv/www", "/../../etc/hosts", "/srv/www/etc/hosts"},
        {"UnrootedDotDotStaysInside", "/srv/www", "../secret", "/srv/www/secret"},
        {"DecodedSlashIsSeparator", "root", "/a/b", "root/a/b"},
        {"BackslashIsAName", "root", "/..\\secret", "root/..\\secret"},
        {"Utf8Name", "root", "/\xC3\xA9", "root/\xC3\xA9"},
        {"NulRejected", "root", std::string("/a\0b", 4), ""},
        {"InvalidUtf8Rejected", "root", "/\xFF", ""},
        {"OverlongDotRejected", "root", "/\xC0\xAE\xC0\xAE/x", ""},
    }),
    [](const auto& info) { return info.param.description; });

// Names that a relative reference would misread if they went into Location
// as they stand: a ":" in the first segment reads as a scheme, "?" starts a
// query, "#" a fragment and "%" an escape (RFC 3986 4.2, 3.4, 3.5, 2.1).
class RedirectTargetTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp() writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/redirect_target_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = new std::filesystem::path(tmpl);
    // Directories come first because "x/y/k:v" below needs its parent to exist.
    for (const char* dir : {"c:d", "a?b", "a#b", "50%", "%3F", "my dir", "\xC3\xBC:n", "x/c:d", "x/y"}) {
      std::filesystem::create_directories(*root_ / dir);
    }
    for (const char* file : {"q?.txt", "x:y.txt", "100%.txt", "a#1", "line\nfeed", "x/y/k:v"}) {
      std::ofstream(*root_ / file) << file;
    }
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*root_);
    delete root_;
  }
  // One tree shared by the whole suite, made in SetUpTestSuite() and deleted in
  // TearDownTestSuite(). Tests should only read it.
  static std::filesystem::path* root_;
};

std::filesystem::path* RedirectTargetTest::root_ = nullptr;

struct RedirectTargetCase {
  std::string description;
  std::string path;  // decoded, as the request path holds it
  std::string query;
  std::string location;  // as sent
};

// A directory asked for without its slash is sent to its last segment plus "/"; a file asked for
// with one is sent to "../" plus its name. The "./" is needed only where the colon would fall in
// the first segment, so "../x:y.txt" goes without. The query is passed on unchanged: "/%3F" with
// "y=%3F" escapes the path to "%253F" but leaves the query alone. The index redirect is expected
// although "c:d" holds no index.html.
TEST_F(RedirectTargetTest, TargetsReadBackAsTheNames) {
  const std::vector<RedirectTargetCase> cases = {
      {"ColonInDirectory", "/c:d", "", "./c:d/"},
      {"ColonInDirectoryWithQuery", "/c:d", "x=1", "./c:d/?x=1"},
      {"ColonInNestedDirectory", "/x/c:d", "", "./c:d/"},
      {"ColonAfterNonAscii", "/\xC3\xBC:n", "", "./\xC3\xBC:n/"},
      {"QuestionMarkInDirectory", "/a?b", "", "a%3Fb/"},
      {"HashInDirectory", "/a#b", "", "a%23b/"},
      {"PercentInDirectory", "/50%", "", "50%25/"},
      {"EscapeLookalikeInDirectory", "/%3F", "y=%3F", "%253F/?y=%3F"},
      {"QuestionMarkInFile", "/q?.txt/", "", "../q%3F.txt"},
      {"QuestionMarkInFileWithQuery", "/q?.txt/", "v=1", "../q%3F.txt?v=1"},
      {"ColonInFileAfterDotDot", "/x:y.txt/", "", "../x:y.txt"},
      {"ColonInNestedFile", "/x/y/k:v/", "", "../k:v"},
      {"PercentInFile", "/100%.txt/", "", "../100%25.txt"},
      {"HashInFile", "/a#1/", "", "../a%231"},
      {"SpaceStays", "/my dir", "", "my dir/"},
      {"LineFeedSentAsSpace", "/line\nfeed/", "", "../line feed"},
      {"IndexRedirectUnchanged", "/c:d/index.html", "", "./"},
  };
  FileService service(root_->string());
  for (const RedirectTargetCase& c : cases) {
    SCOPED_TRACE(c.description);
    testing_fileserver::Reply reply = testing_fileserver::Get(service, c.path, c.query);
    EXPECT_EQ(reply.status, 301);
    EXPECT_EQ(reply.Header("Location"), c.location);
  }
}

// A temporary tree: <tmp>/root is served and <tmp>/secret lies beside it.
class SecretBesideRoot : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/resolve_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    std::filesystem::create_directory(base_ / "root");
    std::filesystem::create_directory(base_ / "root" / "sub");
    // The marker must not occur in any other reply, and root must not gain a file named "secret",
    // or the 404 checks below would fail.
    std::ofstream(base_ / "secret") << "TOP-SECRET";
    std::ofstream(base_ / "root" / "public.txt") << "public";
  }
  void TearDown() override { std::filesystem::remove_all(base_); }
  std::filesystem::path base_;
};

TEST_F(SecretBesideRoot, TraversalNeverReachesTheSecret) {
  FileService service((base_ / "root").string());
  // The harness passes these as already decoded paths, so "%2F" here is literal text in a name and
  // not a slash. The backslash is likewise an ordinary character.
  const std::vector<std::string> paths = {
      "/../secret",        "/../../secret",   "/sub/../../secret", "../secret",
      "/./../secret",      "/sub/../../secret/", "//../secret",    "/..//secret",
      "/sub/..%2F..%2Fsecret", "/..\\secret", "/\xC0\xAE\xC0\xAE/secret",
  };
  for (const std::string& path : paths) {
    testing_fileserver::Reply reply = testing_fileserver::Get(service, path);
    // Searches the raw reply, so a leak in the headers would be caught as well as one in the body.
    EXPECT_EQ(reply.raw.find("TOP-SECRET"), std::string::npos) << path;
    EXPECT_EQ(reply.status, 404) << path;
  }
  // The same file is served when it is inside the root.
  testing_fileserver::Reply inside = testing_fileserver::Get(service, "/../public.txt");
  // Shows that ".." at the top is dropped and not refused: "/../public.txt" maps to
  // root/public.txt, so the 404s above come from the names being absent inside the root or
  // invalid.
  EXPECT_EQ(inside.status, 200);
  EXPECT_EQ(inside.body, "public");
}

}  // namespace
}  // namespace fileserver
